#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "src/api/chat_view.hpp"
#include "src/api/markdown.hpp"
#include "src/api/terminal.hpp"

namespace {

using corvane::cli::Terminal;

TEST(Terminal, StripsEscapeSequencesAndControlCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain\ttext\n", "plain\ttext\n"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"title\x1b]0;evil\x07 after", "title after"},
      {"bell\x07 back\x08space\r", "bell backspace"},
      {"c1\xC2\x9B" "31m", "c131m"},
      {"中文\x7f", "中文"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(corvane::cli::strip_control(in), out) << in;
}

TEST(Terminal, DisplayWidthIgnoresStylesAndCountsWideCharacters) {
  EXPECT_EQ(corvane::cli::display_width("\x1b[1mab\x1b[0m"), 2u);
  EXPECT_EQ(corvane::cli::display_width("中文a"), 5u);
}

TEST(ChatView, ShortArgumentsUseLiteralsAndCut) {
  EXPECT_EQ(corvane::cli::cli_short_arguments({{"path", "a'b\nc"}, {"n", 2}, {"f", true}}),
            "f=True, n=2, path='a\\'b\\nc'");
  nlohmann::json many;
  for (int i = 0; i < 6; ++i) many["k" + std::to_string(i)] = std::string(30, 'x');
  const std::string cut = corvane::cli::cli_short_arguments(many);
  EXPECT_THAT(cut, ::testing::EndsWith("..."));
  EXPECT_EQ(cut.size(), 83u);
}

TEST(Markdown, RendersBlocksAndTablesWithoutStyles) {
  Terminal plain(stdout, false);
  const std::string out = corvane::cli::render_markdown(
      "# Title\n\nSome *text* with `code`.\n\n- one\n- two\n\n| a | bb |\n|---|---|\n| 1 | 2 |\n\n```\nx = 1\n```\n",
      plain);
  EXPECT_EQ(out,
            "Title\n\nSome text with code.\n\n• one\n• two\n\n"
            "┌───┬────┐\n│ a │ bb │\n├───┼────┤\n│ 1 │ 2  │\n└───┴────┘\n\n    x = 1");
}

TEST(Markdown, StyledOutputCleansModelText) {
  Terminal styled(stdout, true);
  const std::string out = corvane::cli::render_markdown("**bold** \x1b[2Jwipe", styled);
  EXPECT_THAT(out, ::testing::HasSubstr("\x1b[1mbold\x1b[22m"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("\x1b[2J")));
}

}  // namespace
