// The file layer's building blocks: the path rule, the decoding ladder, the note codec, the
// path-lock table, truncation, the link rewriter and a crash in the middle of a note write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/failpoint.hpp"
#include "mnemo/steps/index/index_steps.hpp"
#include "mnemo/utils/atomic_file.hpp"
#include "mnemo/utils/day_index.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/path_locks.hpp"
#include "mnemo/utils/text_decoding.hpp"
#include "mnemo/utils/truncation.hpp"
#include "mnemo/utils/wikilink.hpp"
#include "mnemo/utils/workspace_path.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Reads the whole file as raw bytes, so comparisons see exactly what was written.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WorkspacePathRule, NamesAndPaths) {
  struct Case {
    std::string value;
    std::string expected;  // empty: accepted
  };
  // An accepted name gives no reason; each rejection names its rule. COM10 is accepted while lpt9
  // is not.
  const std::vector<Case> names{
      {"plan", ""},
      {"", "name is required"},
      {"..", "name cannot be '.' or '..': '..'"},
      {" plan", "name cannot have leading or trailing whitespace: ' plan'"},
      {"a/b", "name contains invalid characters (one of < > : \" / \\ | ? * or a control char): 'a/b'"},
      {"tab\there", "name contains invalid characters (one of < > : \" / \\ | ? * or a control char): 'tab\\there'"},
      {"plan.", "name cannot end with '.': 'plan.'"},
      {"CON.txt", "name is a Windows-reserved device name: 'CON.txt'"},
      {"lpt9", "name is a Windows-reserved device name: 'lpt9'"},
      {"COM10", ""},
  };
  for (const auto& c : names) {
    const auto reason = mnemo::check_name_component(c.value, "name");
    EXPECT_EQ(reason.value_or(""), c.expected) << c.value;
  }

  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "notes");
  // A symlink inside the workspace that points out of it: a path through it must be refused once
  // resolved.
  fs::create_symlink("/etc", dir.path() / "notes/escape");
  const fs::path root = fs::canonical(dir.path());
  const std::vector<Case> paths{
      {"notes/a.md", ""},
      {"notes/CON.txt", "path component is a Windows-reserved device name: 'CON.txt'"},
      {"../x.md", "path component cannot be '.' or '..': '..'"},
      {"/etc/passwd", "`path` must stay inside the workspace"},
      {(root / "notes/a.md").string(), ""},
      {"notes/escape/passwd", "`path` must stay inside the workspace"},
      {"", "`path` is required"},
  };
  // Each accepted case, whether relative or absolute, resolves to the same canonical file.
  for (const auto& c : paths) {
    const auto resolved = mnemo::resolve_workspace_path(dir.path(), c.value);
    EXPECT_EQ(resolved.error, c.expected) << c.value;
    if (c.expected.empty()) {
      EXPECT_EQ(resolved.absolute, root / "notes/a.md");
    }
  }
  // With the third argument, an empty path is allowed and resolves to the root itself.
  EXPECT_EQ(mnemo::resolve_workspace_path(dir.path(), "", true).absolute, root);
  // markdown_gate adds .md to a path without a suffix and reports a .txt path as not Markdown.
  EXPECT_EQ(mnemo::markdown_gate("notes/a").path, "notes/a.md");
  EXPECT_FALSE(mnemo::markdown_gate("notes/a.txt").markdown);
}

TEST(TextDecoding, LadderAndWriteBack) {
  struct Case {
    std::string bytes;
    std::string suffix;
    std::string text;
    std::string encoding;
  };
  const std::string gbk_hello("\xC4\xE3\xBA\xC3", 4);  // 你好 in GBK
  // The cases cover a UTF-8 BOM, both UTF-16 BOMs, GBK bytes in a .csv, plain UTF-8, and invalid
  // UTF-8 decoded with a replacement character.
  const std::vector<Case> cases{
      {"\xEF\xBB\xBFplain", ".md", "plain", "utf-8-sig"},
      {std::string("\xFF\xFEh\0i\0", 6), ".txt", "hi", "utf-16le"},
      {std::string("\xFE\xFF\0h\0i", 6), ".dat", "hi", "utf-16be"},
      {"a," + gbk_hello + "\n", ".csv", "a,\xE4\xBD\xA0\xE5\xA5\xBD\n", "gbk"},
      {"caf\xC3\xA9", ".md", "caf\xC3\xA9", "utf-8"},
      {"bad \xFF byte", ".md", "bad \xEF\xBF\xBD byte", "utf-8"},
  };
  for (const auto& c : cases) {
    const auto decoded = mnemo::decode_text(c.bytes, c.suffix);
    EXPECT_EQ(decoded.text, c.text) << c.encoding;
    EXPECT_EQ(decoded.encoding, c.encoding);
    // The lossy decode is skipped: the replacement character cannot give back the original 0xFF
    // byte.
    if (c.encoding != "utf-8" || c.bytes.find('\xFF') == std::string::npos) {
      EXPECT_EQ(mnemo::encode_text(decoded.text, decoded.encoding).value_or("?"), c.bytes) << c.encoding;
    }
  }
  // Text GBK cannot hold is reported, so the caller can fall back to UTF-8.
  EXPECT_FALSE(mnemo::encode_text("\xF0\x9F\x98\x80", "gbk").has_value());
}

TEST(NoteCodec, RoundTripsAndRejectsBrokenYaml) {
  // The values are ones YAML could read as booleans, numbers, dates or lists, plus non-ASCII text
  // with a newline and nested nulls; each must come back as the same string or type. The body
  // loses its trailing newline.
  const std::vector<ojson> mappings{
      {{"name", "yes"}, {"description", "1.0"}},
      {{"name", "多行\n文本"}, {"tags", {"a", "b: c", "#x"}}, {"nested", {{"k", nullptr}, {"n", 3}}}},
      {{"description", "- starts like a list"}, {"when", "2024-05-01"}, {"flag", true}},
  };
  for (const auto& mapping : mappings) {
    ojson read;
    std::string body;
    ASSERT_TRUE(mnemo::split_note(mnemo::render_note(mapping, "# Body\n\ntext\n"), read, body));
    EXPECT_EQ(read, mapping);
    EXPECT_EQ(body, "# Body\n\ntext");
  }
  ojson read;
  std::string body;
  // Without front matter the result is false, and the whole text, with its trailing newline cut,
  // becomes the body.
  EXPECT_FALSE(mnemo::split_note("no front matter\n", read, body));
  EXPECT_EQ(body, "no front matter");
  EXPECT_THROW(mnemo::split_note("---\nname: [unclosed\n---\nbody", read, body), mnemo::FrontMatterError);
  // Front matter that parses but is not a mapping is rejected too.
  EXPECT_THROW(mnemo::split_note("---\n- a list\n---\nbody", read, body), mnemo::FrontMatterError);
}

TEST(PathLockTable, NeverDropsAHeldLock) {
  // Capacity 4: after 20 other paths at most 5 entries remain, the held one included, and asking
  // for it again gives the same lock object.
  mnemo::PathLockTable table(4);
  auto held = table.get("/w/held");
  std::unique_lock lock(*held);
  for (int i = 0; i < 20; ++i) table.get("/w/other" + std::to_string(i));
  EXPECT_LE(table.size(), 5u);  // unused entries were dropped to make room
  EXPECT_EQ(table.get("/w/held"), held);
}

TEST(Truncation, ReadExcerptNamesTheNextLine) {
  std::string excerpt;
  for (int i = 0; i < 600; ++i) excerpt += std::string(99, 'x') + "\n";  // 60,000 bytes, 100 per line
  const std::string out = mnemo::truncate_read_excerpt(excerpt, 1, 601, "/w/a.md");
  const std::size_t marker = out.find("<<TRUNCATION_NOTICE>>");
  ASSERT_EQ(marker, 51200u);
  EXPECT_NE(out.find("contains 601 lines in total."), std::string::npos);
  EXPECT_NE(out.find("call `read` with file=/w/a.md start_line=513 to read more."), std::string::npos);
  // 40,000 bytes is under the limit, so the excerpt comes back unchanged.
  EXPECT_EQ(mnemo::truncate_read_excerpt(excerpt.substr(0, 40000), 1, 401, "/w/a.md"), excerpt.substr(0, 40000));
  // A cut never splits a character.
  const std::string wide = std::string(51199, 'a') + "\xE4\xBD\xA0";
  // The three-byte character would cross byte 51,200, so the cut backs off to 51,199 bytes.
  EXPECT_EQ(mnemo::utf8_cut(wide, 51200).size(), 51199u);
  // The generic tool-result truncation adds the same marker to 60,000 bytes.
  EXPECT_NE(mnemo::truncate_tool_result(std::string(60000, 'y')).find("<<TRUNCATION_NOTICE>>"), std::string::npos);
}

TEST(Wikilinks, RewriteKeepsAnchorAliasAndEmbed) {
  const std::string text = "See [[a.md|Alias]], ![[a.md#x]], [[ a.md #Intro ]] and [[b.md]].";
  // With no new target the text is unchanged and only the count is returned: three links to a.md,
  // the spaced one included; b.md does not count.
  const auto counted = mnemo::scan_and_rewrite(text, "a.md", std::nullopt);
  EXPECT_EQ(counted.count, 3u);
  EXPECT_EQ(counted.text, text);
  const auto moved = mnemo::scan_and_rewrite(text, "a.md", "b/a.md");
  // Rewriting drops the spaces before and after the target but keeps those before the closing
  // brackets.
  EXPECT_EQ(moved.text, "See [[b/a.md|Alias]], ![[b/a.md#x]], [[b/a.md#Intro ]] and [[b.md]].");
}

TEST(DayDates, TodayAndShift) {
  // Shifting crosses month and year boundaries, including the leap day; an impossible date gives
  // no value.
  EXPECT_EQ(mnemo::shift_iso_date("2024-03-01", -1).value(), "2024-02-29");
  EXPECT_EQ(mnemo::shift_iso_date("2023-12-31", 1).value(), "2024-01-01");
  EXPECT_FALSE(mnemo::shift_iso_date("2024-02-30", 0).has_value());
  EXPECT_TRUE(mnemo::is_iso_date(mnemo::today_iso("Asia/Shanghai")));
  // An unknown time zone still yields a valid date rather than failing.
  EXPECT_TRUE(mnemo::is_iso_date(mnemo::today_iso("No/Such_Zone")));
}

TEST(NoteWrite, KeepsModeAndSurvivesAKillBeforeTheRename) {
  testsupport::TempDir dir;
  const fs::path note = dir.path() / "daily/2024-05-01/plan.md";
  fs::create_directories(note.parent_path());
  std::ofstream(note) << "old note\n";
  ASSERT_EQ(::chmod(note.c_str(), 0640), 0);
  // Overwriting keeps the existing file's permission bits.
  mnemo::write_note_file(note, "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The child kills itself at the failpoint inside write_note_file, before the rename the test is
  // named for; the parent must still find "second" in the note.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    common::set_failpoint_hook([](std::string_view name) {
      if (name == "mnemo_note_write") ::raise(SIGKILL);
    });
    mnemo::write_note_file(note, "third, never seen\n");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(slurp(note), "second\n");
  std::vector<fs::path> temporaries;
  for (const auto& entry : fs::directory_iterator(note.parent_path())) {
    if (entry.path() != note) temporaries.push_back(entry.path());
  }
  ASSERT_EQ(temporaries.size(), 1u);  // the killed writer's temporary is left behind...
  EXPECT_EQ(temporaries[0].filename().string().rfind(".plan.md.", 0), 0u);
  // ...and no watcher, whatever suffixes it takes, ever sees it.
  const std::vector<mnemo::WatchRule> rules{{dir.path() / "daily", {}}};
  // Scanning the daily rule finds only plan.md; the dot-prefixed temporary is skipped.
  const auto found = mnemo::scan_files(rules, true, dir.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(fs::path(found.begin()->first).filename(), "plan.md");
  for (const char* name : {"x.part", "x.crdownload", ".x.swp", "x.md~", "x.tmp"}) {
    EXPECT_FALSE(rules[0].matches(dir.path() / "daily" / name)) << name;
  }
  // Listing the day takes the abandoned temporary away, but never one a live writer may still own.
  const fs::path fresh = note.parent_path() / (".other.md." + std::string(32, 'a') + ".tmp");
  std::ofstream(fresh) << "in progress";
  // A temporary with a recent modification time counts as possibly owned, so the first listing
  // removes neither file. Once the abandoned one is dated two hours back, the next listing removes
  // it and keeps the fresh one.
  EXPECT_EQ(mnemo::list_day_notes(dir.path(), "daily", "2024-05-01").size(), 1u);
  EXPECT_TRUE(fs::exists(temporaries[0]));
  fs::last_write_time(temporaries[0], fs::file_time_type::clock::now() - std::chrono::hours(2));
  mnemo::list_day_notes(dir.path(), "daily", "2024-05-01");
  EXPECT_FALSE(fs::exists(temporaries[0]));
  EXPECT_TRUE(fs::exists(fresh));
}

}  // namespace
