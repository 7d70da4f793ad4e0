/*
 * Tests for building the system prompt, adding recalled memory to it, and the optional prompt log
 * that records each LLM call. system_prompt combines the tool descriptors, a PromptEnvironment and
 * two optional skill summaries into fixed sections whose exact text and spacing are checked. The
 * log tests set environment variables with ScopedEnv inside a temporary home. They check the
 * on/off switch, how log file names are made, how render_prompt_call lays out messages and tools,
 * and that dump_prompt_call appends blocks to one file per session only while logging is on.
 */
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "src/prompt.hpp"
#include "src/prompt_log.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ScopedEnv;

// The fields are the working directory, OS text, runtime line and Windows flag; the runtime line
// is inserted into the prompt as given.
const corvane::PromptEnvironment kEnv{"/work/demo", "Linux 6.1.0 (x86_64)", "- Runtime: native C++ build", false};
const std::vector<corvane::ToolDescriptor> kTools = {{"bash", "Run it."}, {"read_file", "Read it."}};

TEST(SystemPrompt, LayoutWithoutSkills) {
  // Both skill summaries are absent, so the tools list is followed directly by the skill rules,
  // with three newlines between them.
  const std::string prompt = corvane::system_prompt(kTools, kEnv, std::nullopt, std::nullopt);
  EXPECT_THAT(prompt, StartsWith("You are Tallyforge, an AI coding assistant running in the user's terminal.\n"
                                 "You help with software engineering: writing code, fixing bugs, refactoring, "
                                 "explaining code, running commands, and more.\n\n"
                                 "# Environment\n"
                                 "- Working directory: /work/demo\n"
                                 "- OS: Linux 6.1.0 (x86_64)\n"
                                 "- Runtime: native C++ build\n"
                                 "- Shell: bash\n\n"
                                 "# Tools\n"
                                 "- **bash**: Run it.\n"
                                 "- **read_file**: Read it.\n\n\n"
                                 "# Skill Rules\n"
                                 "1. Use the `skill` tool as the only skill entrypoint.\n"));
  // The hint about SKILL.md files appears only when a skill summary is included.
  EXPECT_THAT(prompt, Not(HasSubstr("SKILL.md files when the `skill` tool")));
  EXPECT_THAT(prompt, HasSubstr("\n\n# Rules\n1. **Read before edit."));
  EXPECT_THAT(prompt, HasSubstr("\n20. **No unsolicited mobile H5 style adaptation."));
  // Rule 9 of the skill rules spans five lines, continuations indented by three blanks.
  const auto start = prompt.find("\n9. To list");
  const auto end = prompt.find("\n\n# Rules");
  ASSERT_NE(start, std::string::npos);
  const std::string rule9 = prompt.substr(start + 1, end - start - 1);
  // Four newlines within the rule give five lines, the first ending where the next rule begins.
  EXPECT_EQ(std::count(rule9.begin(), rule9.end(), '\n'), 4);
  EXPECT_THAT(rule9, HasSubstr("\n   "));
}

TEST(SystemPrompt, SkillsSummaryAndWindowsShell) {
  corvane::PromptEnvironment windows = kEnv;
  windows.windows = true;
  // An empty available summary counts as none, so the mounted summary is used instead, followed by
  // the SKILL.md hint.
  const std::string prompt = corvane::system_prompt(kTools, windows, std::string(""), std::string("## Mounted\n- x"));
  EXPECT_THAT(prompt, HasSubstr("- Shell: PowerShell (Windows)\n"));
  EXPECT_THAT(prompt, HasSubstr("- **read_file**: Read it.\n\n## Mounted\n- x\nDo not use glob, grep, or read_file to "
                                "discover or read SKILL.md files when the `skill` tool can load the skill.\n\n\n"
                                "# Skill Rules\n"));
  // When the available summary is non-empty it is used and the mounted one is left out.
  const std::string available = corvane::system_prompt(kTools, kEnv, std::string("## Avail"), std::string("## M"));
  EXPECT_THAT(available, HasSubstr("\n## Avail\n"));
  EXPECT_THAT(available, Not(HasSubstr("## M\n")));
}

TEST(SystemPrompt, RecalledMemorySection) {
  // Memory that is all whitespace, or absent, leaves the prompt unchanged.
  EXPECT_EQ(corvane::with_recalled_memory("P", std::string(" \n\t ")), "P");
  EXPECT_EQ(corvane::with_recalled_memory("P", std::nullopt), "P");
  // The memory is trimmed to "x", placed inside recalled_memory tags under its own heading, and
  // the result ends with a newline.
  const std::string out = corvane::with_recalled_memory("P", std::string("  x \n"));
  EXPECT_THAT(out, StartsWith("P\n\n# Recalled long-term memory\n"));
  EXPECT_THAT(out, HasSubstr("\n\n<recalled_memory>\nx\n</recalled_memory>\n"));
  EXPECT_EQ(out.back(), '\n');
}

class PromptLogTest : public testsupport::TempHomeTest {};

TEST_F(PromptLogTest, SwitchAndFileNames) {
  // Values are trimmed and matched without regard to case, so " on " enables logging; "2" and ""
  // do not.
  const std::vector<std::pair<const char*, bool>> switches = {{"Yes", true}, {" on ", true}, {"2", false}, {"", false}};
  for (const auto& [value, enabled] : switches) {
    ScopedEnv env("KESTREL_PROMPT_LOG", std::string(value));
    EXPECT_EQ(corvane::prompt_log_enabled(), enabled) << value;
  }
  // Slashes and blanks in the session id become underscores, and ".log" is appended; with no id
  // the name is "noid-" followed by digits.
  EXPECT_EQ(corvane::prompt_log_file_name(std::string("a/b c")), "a_b_c.log");
  EXPECT_THAT(corvane::prompt_log_file_name(std::nullopt), ::testing::MatchesRegex("noid-[0-9]+\\.log"));
}

TEST_F(PromptLogTest, RendersSectionsMessagesAndTools) {
  const nlohmann::json messages = {
      {{"role", "system"}, {"content", "You are X.\nMore.\n# Tools\n- a  \n## Sub\nz"}},
      {{"role", "user"}, {"content", "hello"}},
      {{"role", "assistant"},
       {"content", ""},
       {"reasoning_content", "think"},
       {"tool_calls", {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", "{}"}}}}}}},
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ok"}},
  };
  const nlohmann::json tools = {{{"type", "function"}, {"function", {{"name", "bash"}}}},
                                {{"type", "function"}, {"function", {{"name", "grep"}}}}};
  // The fields are model, session id, run id and call number; an absent run id is printed as
  // "run=none".
  const std::string block =
      corvane::render_prompt_call({"m1", std::string("s1"), std::nullopt, 3}, messages, tools);
  EXPECT_THAT(block, ::testing::MatchesRegex("===== LLM 调用 #3 \\| session=s1 \\| run=none \\| model=m1 \\| "
                                             "[0-9-]+ [0-9:]+ \\| 约 [0-9]+ tokens =====\n\n(.|\n)*"));
  // The system message is split at each heading into three sections, and the counts in the section
  // titles include each section's trailing newline. The full content is 39 characters, the opening
  // "You are X.\nMore.\n" is 17, and "# Tools\n- a  \n" is 14. The count uses the raw text, while
  // the printed line "- a" has its trailing blanks removed.
  EXPECT_THAT(block, HasSubstr("[1/4] system（39 字符 · 3 小节）\n  ── 开头（角色与环境）（17 字符）──\n  You are X.\n  More.\n\n"
                               "  ── # Tools（14 字符）──\n  # Tools\n  - a\n\n"));
  EXPECT_THAT(block, HasSubstr("[2/4] user | （5 字符）\nhello\n\n"));
  // The header names the tools called and the reasoning length (5 for "think"), and the reasoning
  // is set off by rules before the tool calls are printed as indented JSON.
  EXPECT_THAT(block, HasSubstr("[3/4] assistant | tool_calls: bash | reasoning 5 字符\n"
                               "──────────────────────────────\n[reasoning_content]\nthink\n"
                               "──────────────────────────────\n[\n  {"));
  EXPECT_THAT(block, HasSubstr("[4/4] tool | tool_call_id: c1 | （2 字符）\nok\n\n"));
  // Each block ends with the tool count and names, then a rule of 70 '=' characters and a blank
  // line.
  EXPECT_THAT(block, ::testing::EndsWith("tools 共 2 个：bash, grep\n" + std::string(70, '=') + "\n\n"));
}

TEST_F(PromptLogTest, AppendsBlocksOnlyWhenEnabled) {
  const auto dir = home() / "plog";
  // The log directory comes from this variable, and the file inside it is named from the session
  // id.
  ScopedEnv dir_env("KESTREL_PROMPT_LOG_DIR", dir.string());
  const nlohmann::json messages = {{{"role", "user"}, {"content", "hi"}}};
  {
    ScopedEnv off("KESTREL_PROMPT_LOG", std::string("0"));
    corvane::dump_prompt_call({"m", std::string("sid"), std::string("rid"), 1}, messages, nlohmann::json::array());
    // While logging is switched off, dump_prompt_call does not create the file at all.
    EXPECT_FALSE(std::filesystem::exists(dir / "sid.log"));
  }
  ScopedEnv on("KESTREL_PROMPT_LOG", std::string("true"));
  corvane::dump_prompt_call({"m", std::string("sid"), std::string("rid"), 1}, messages, nlohmann::json::array());
  corvane::dump_prompt_call({"m", std::string("sid"), std::string("rid"), 2}, messages, nlohmann::json::array());
  const std::string text = testsupport::read_text(dir / "sid.log");
  EXPECT_THAT(text, HasSubstr("#1 | session=sid | run=rid"));
  // The second call appends to the same file, separated from the first block by a blank line.
  EXPECT_THAT(text, HasSubstr("\n\n===== LLM 调用 #2"));
}

}  // namespace
