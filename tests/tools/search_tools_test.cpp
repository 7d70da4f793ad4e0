// glob and grep over real directory trees.
#include "src/tools/search_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempDir;
using testsupport::write_text;

// Hides one file name from the read side.
class HideName final : public PathGuard {
 public:
  // Refuses a path only when its last component equals name_ exactly, giving the reason "hidden";
  // a directory higher up with that name does not trigger it, and every other path passes.
  explicit HideName(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> refusal(const fs::path& path) const override {
    if (path.filename() == name_) return "hidden";
    return std::nullopt;
  }

 private:
  std::string name_;
};

// Gives options whose read guard hides one file name, so glob and grep leave such files out as if
// they were absent, as the guarded-file cases below show.
SearchToolOptions hiding(const std::string& name) {
  SearchToolOptions options;
  options.read_guard = std::make_shared<HideName>(name);
  return options;
}

// match_limit is not the 200-line output cap; the test below uses it as the work budget within
// which a single line's regex must finish.
SearchToolOptions limited(std::uint32_t match_limit) {
  SearchToolOptions options;
  options.match_limit = match_limit;
  return options;
}

class SearchTools : public testsupport::TempHomeTest {
 protected:
  fs::path root() const { return work_.path(); }
  void put(const std::string& name, const std::string& text) { write_text(root() / name, text); }
  // cwd is filled in only when the caller left it empty, so a test can point the tools elsewhere;
  // relative path arguments are resolved against it, and the empty object is the call context.
  std::string glob(const json& args, SearchToolOptions options = {}) {
    if (!options.cwd) options.cwd = root();
    return GlobTool(options).execute(args, {}).content;
  }
  std::string grep(const json& args, SearchToolOptions options = {}) {
    if (!options.cwd) options.cwd = root();
    return GrepTool(options).execute(args, {}).content;
  }

 private:
  TempDir work_;
};

TEST_F(SearchTools, GlobListsTheHundredNewestWithTheCountLine) {
  // Times start 1000 hours back and rise by one minute per index, so f149 is the newest; the seven
  // d folders scatter the files, so the listing order can only come from the timestamps.
  const auto base_time = fs::file_time_type::clock::now() - std::chrono::hours(1000);
  for (int i = 0; i < 150; ++i) {
    const fs::path file = root() / ("d" + std::to_string(i % 7)) / "n" / ("f" + std::to_string(i) + ".md");
    write_text(file, "x");
    fs::last_write_time(file, base_time + std::chrono::minutes(i));
  }
  put("other.txt", "x");
  // 150 .md files match and other.txt does not. Newest first puts f149 at the top (149 % 7 = 2, so
  // d2) and f50 hundredth (50 % 7 = 1, so d1). One count line follows, 101 lines in all.
  const auto lines = common::split(glob({{"pattern", "**/*.md"}}), '\n');
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[0], (root() / "d2" / "n" / "f149.md").string());
  EXPECT_EQ(lines[99], (root() / "d1" / "n" / "f50.md").string());
  EXPECT_EQ(lines[100], "... (150 matches, showing first 100)");
}

TEST_F(SearchTools, GlobMatchesHiddenEntriesDirectoriesAndFollowsSymlinksOnce) {
  put("a/.hidden.md", "x");
  put("a/b/c.md", "x");
  put("outside/o.md", "x");
  // Following the loop link must not walk a again, or the listing would repeat entries; ext leads
  // out of a and is followed.
  fs::create_directory_symlink(root() / "a", root() / "a" / "loop");  // a cycle back to itself
  fs::create_directory_symlink(root() / "outside", root() / "a" / "ext");
  const std::string out = glob({{"pattern", "**/*.md"}, {"path", "a"}});
  auto lines = common::split(out, '\n');
  // Sorted because this check is about the set of hits, not their order: the dotfile is included
  // and nothing under loop appears.
  std::sort(lines.begin(), lines.end());
  const fs::path a = root() / "a";
  EXPECT_EQ(lines, (std::vector<std::string>{(a / ".hidden.md").string(), (a / "b" / "c.md").string(),
                                             (a / "ext" / "o.md").string()}));
  // A one-level pattern also lists directories, here a/b itself.
  EXPECT_NE(glob({{"pattern", "a/*"}}).find((root() / "a" / "b").string()), std::string::npos);
}

TEST_F(SearchTools, GlobReportsNoHitsBadDirectoriesAndGuardedFiles) {
  put("f.txt", "x");
  put("SKILL.md", "x");
  // Each failure comes back as answer text, not an exception. A path that is a file and one that
  // is absent get the same not-a-directory message, and a pattern starting with / is refused.
  EXPECT_EQ(glob({{"pattern", "*.py"}}), "No files matched.");
  EXPECT_EQ(glob({{"pattern", "*"}, {"path", "f.txt"}}), "Error: f.txt is not a directory");
  EXPECT_EQ(glob({{"pattern", "*"}, {"path", "missing"}}), "Error: missing is not a directory");
  EXPECT_EQ(glob({{"pattern", "/etc/*"}}), "Error: Non-relative patterns are unsupported");
  EXPECT_EQ(glob({{"pattern", "*.md"}}, hiding("SKILL.md")), "No files matched.");
}

TEST_F(SearchTools, GrepFindsLinesWithPathAndNumber) {
  put("src/a.py", "import os\nx = 1   \n\ndef f():\n    return x\n");
  put("src/b.txt", "x marks\n");
  put("node_modules/m.py", "x = 2\n");
  put("src/.git/config", "x\n");
  const std::string a = (root() / "src" / "a.py").string();
  // The include filter keeps only .py files and node_modules is skipped, so its x = 2 never shows.
  // Trailing spaces of a hit line are cut while leading indentation stays, and each hit reads
  // path:line: text.
  EXPECT_EQ(grep({{"pattern", "\\bx\\b"}, {"include", "*.py"}}), a + ":2: x = 1\n" + a + ":5:     return x");
  // A path naming a file searches just that file.
  EXPECT_EQ(grep({{"pattern", "^def"}, {"path", "src/a.py"}}), a + ":4: def f():");
  EXPECT_EQ(grep({{"pattern", "nothing here"}}), "No matches found.");
  EXPECT_EQ(grep({{"pattern", "x"}, {"path", "nope"}}), "Error: nope not found");
  // With a.py hidden, the only remaining match for x is in b.txt.
  EXPECT_EQ(grep({{"pattern", "x"}}, hiding("a.py")), (root() / "src" / "b.txt").string() + ":1: x marks");
}

TEST_F(SearchTools, GrepSkipsEverythingBelowASkippedDirectoryName) {
  put("build/inner/f.txt", "needle\n");
  SearchToolOptions options;
  // The search starts inside build itself and still finds nothing, so a skipped name anywhere in
  // the path excludes the files, not only folders met during the walk.
  options.cwd = root() / "build";
  EXPECT_EQ(grep({{"pattern", "needle"}}, options), "No matches found.");
}

TEST_F(SearchTools, GrepInvalidRegexHasNoErrorPrefix) {
  // An unbalanced group fails to compile. The answer starts with this prefix followed by the regex
  // library's message, with no Error: in front.
  const std::string out = grep({{"pattern", "("}});
  EXPECT_EQ(out.rfind("Invalid regex: ", 0), 0u);
  EXPECT_GT(out.size(), std::string("Invalid regex: ").size());
}

TEST_F(SearchTools, GrepStopsAtTwoHundredMatches) {
  std::string text;
  // 250 hits in one file plus one in another exceed the cap: 200 hit lines and the note make 201
  // lines.
  for (int i = 0; i < 250; ++i) text += "hit\n";
  put("many.txt", text);
  put("zzz.txt", "hit\n");
  const auto lines = common::split(grep({{"pattern", "hit"}}), '\n');
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines.back(), "... (200 match limit reached)");
}

TEST_F(SearchTools, GrepCountsLinesOverTheMatchLimitAsNoMatchAndNamesTheFile) {
  // On evil.txt's first line, ^(a|aa)+$ tries a very large number of ways to split forty a's
  // before the ! rules it out, which runs past a limit of 1000. That line counts as no match,
  // while the short ab lines still match by the second branch.
  put("evil.txt", std::string(40, 'a') + "!\nab\n");
  put("calm.txt", "ab\n");
  const std::string out = grep({{"pattern", "^(a|aa)+$|ab"}}, limited(1000));
  const std::string evil = (root() / "evil.txt").string(), calm = (root() / "calm.txt").string();
  EXPECT_NE(out.find(evil + ":2: ab"), std::string::npos);
  EXPECT_NE(out.find(calm + ":1: ab"), std::string::npos);
  EXPECT_EQ(out.find(evil + ":1:"), std::string::npos);
  // The note is the text after the last newline; it names evil.txt, whose line hit the limit, and
  // not calm.txt.
  const std::string note = out.substr(out.rfind('\n') + 1);
  EXPECT_NE(note.find(evil), std::string::npos) << out;
  EXPECT_EQ(note.find(calm), std::string::npos) << out;
}

TEST_F(SearchTools, GrepLeavesOutBinaryFiles) {
  // The first line of this file reads needle, so only treating the whole file as binary keeps it
  // out of the results. Using sizeof minus one drops the literal's closing NUL while the embedded
  // NULs stay.
  const char binary[] = "needle\n\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe";
  put("bin.dat", std::string(binary, sizeof binary - 1));
  put("text.txt", "needle\n");
  EXPECT_EQ(grep({{"pattern", "needle"}}), (root() / "text.txt").string() + ":1: needle");
}

}  // namespace
}  // namespace corvane
