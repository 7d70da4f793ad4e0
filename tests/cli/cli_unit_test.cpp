/*
 * Unit tests for the command-line output layer: the terminal helpers that strip control sequences
 * and measure display width, the chat view's short argument text and its coalesced token writer,
 * and the markdown renderer with and without styles. The coalesced-view test sends a FILE* through
 * a counting cookie stream, so it can see how many writes the view's flusher makes and check that
 * the view flushes on its own while the test waits. Each Terminal is built on a stream and a flag,
 * and the flag set to true is what brings style codes into the output.
 */
#include <gmock/gmock.h>
#include <stdio.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/api/chat_view.hpp"
#include "src/api/markdown.hpp"
#include "src/api/terminal.hpp"

namespace {

using corvane::cli::Terminal;

// Each pair is an input and its expected output: CSI colour codes, an OSC title sequence ended by
// BEL, bare BEL, backspace and CR, the two-byte C1 introducer and DEL are removed, while tab,
// newline and non-ASCII text stay; backspace is dropped, not applied.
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
  // Escape codes take no columns, so bold "ab" is 2 wide; each CJK character takes two columns, so
  // two of them plus "a" make 5.
  EXPECT_EQ(corvane::cli::display_width("\x1b[1mab\x1b[0m"), 2u);
  EXPECT_EQ(corvane::cli::display_width("中文a"), 5u);
}

TEST(ChatView, ShortArgumentsUseLiteralsAndCut) {
  // The expected text shows keys in sorted order, booleans as True, and strings single-quoted with
  // the quote and the newline escaped.
  EXPECT_EQ(corvane::cli::cli_short_arguments({{"path", "a'b\nc"}, {"n", 2}, {"f", true}}),
            "f=True, n=2, path='a\\'b\\nc'");
  nlohmann::json many;
  // Six 30-character values give a text far longer than the cut, which ends in "..." and is fixed
  // at 83 bytes.
  for (int i = 0; i < 6; ++i) many["k" + std::to_string(i)] = std::string(30, 'x');
  const std::string cut = corvane::cli::cli_short_arguments(many);
  EXPECT_THAT(cut, ::testing::EndsWith("..."));
  EXPECT_EQ(cut.size(), 83u);
}

// A stream that counts the writes that reach it, as a pipe would see them.
struct CountedStream {
  std::mutex mutex;  // guards the fields: the view's flusher writes from its own thread
  std::string text;
  int writes = 0;

  // Matches the fopencookie write hook: the cookie is the CountedStream, and each call is one
  // write stdio hands down, so writes counts flushes, not tokens. Returning size tells stdio that
  // everything was taken.
  static ssize_t write(void* cookie, const char* data, size_t size) {
    auto* self = static_cast<CountedStream*>(cookie);
    std::lock_guard lock(self->mutex);
    self->text.append(data, size);
    ++self->writes;
    return static_cast<ssize_t>(size);
  }
  // Copies both fields under the lock, so the test can poll while the flusher thread is appending.
  std::pair<std::string, int> seen() {
    std::lock_guard lock(mutex);
    return {text, writes};
  }
};

TEST(ChatView, CoalescedViewGathersTokensAndFlushesWithinTheInterval) {
  CountedStream counted;
  // Only the write hook is given; read, seek and close are null.
  FILE* stream = fopencookie(&counted, "w", {nullptr, &CountedStream::write, nullptr, nullptr});
  ASSERT_NE(stream, nullptr);
  // A 1 MiB full buffer means stdio never flushes these 8004 bytes by itself, so each write that
  // arrives comes from the view flushing.
  setvbuf(stream, nullptr, _IOFBF, 1 << 20);
  Terminal out(stream, false);
  {
    corvane::cli::ChatView view(out, /*coalesced=*/true);
    const auto callbacks = view.callbacks();
    // 2000 four-byte tokens make 8000 bytes.
    for (int i = 0; i < 2000; ++i) callbacks.on_token("tok ", "master");
    // A pause in the answer: what arrived reaches the reader without waiting for more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 5 ms for up to 10 s with no new tokens, so the bytes can arrive only through the
    // view's own timed flush.
    while (counted.seen().first.size() < 8000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(counted.seen().first.size(), 8000u);
    callbacks.on_token("end", "master");
    view.finish();
  }
  const auto [text, writes] = counted.seen();
  EXPECT_EQ(text.size(), 8004u);  // "end" and the closing newline
  // Fewer than 50 writes for 2000 tokens shows that tokens are gathered before they are written.
  EXPECT_LT(writes, 50) << "one write per token";
  fclose(stream);
}

TEST(Markdown, RendersBlocksAndTablesWithoutStyles) {
  Terminal plain(stdout, false);
  const std::string out = corvane::cli::render_markdown(
      "# Title\n\nSome *text* with `code`.\n\n- one\n- two\n\n| a | bb |\n|---|---|\n| 1 | 2 |\n\n```\nx = 1\n```\n",
      plain);
  // Plain output drops heading marks, emphasis and backticks, turns list items into bullets, draws
  // the table with box characters padded to each column's widest cell ("bb" widens column two, so
  // "2" gets a trailing space), and indents the code block by four spaces with no final newline.
  EXPECT_EQ(out,
            "Title\n\nSome text with code.\n\n• one\n• two\n\n"
            "┌───┬────┐\n│ a │ bb │\n├───┼────┤\n│ 1 │ 2  │\n└───┴────┘\n\n    x = 1");
}

TEST(Markdown, StyledOutputCleansModelText) {
  Terminal styled(stdout, true);
  // The model text carries a clear-screen sequence; the renderer's own bold codes must appear
  // while the injected sequence is removed.
  const std::string out = corvane::cli::render_markdown("**bold** \x1b[2Jwipe", styled);
  EXPECT_THAT(out, ::testing::HasSubstr("\x1b[1mbold\x1b[22m"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("\x1b[2J")));
}

}  // namespace
