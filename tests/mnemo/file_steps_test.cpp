// The file jobs of the packaged configuration (the memory agent's tools) over a real workspace.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "mnemo/config/app_config.hpp"
#include "mnemo/mnemo.hpp"
#include "mnemo/utils/day_index.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testsupport::read_text;
using testsupport::write_text;

// Each test gets a fresh temporary workspace and a started Application with logging off. Two extra
// jobs are added: apply, which runs update_index_step alone, and read_with_neighbors, a read that
// lists linked notes, at most one per direction.
class FileStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers the built-in backends before the configuration below names them.
    mnemo::register_builtins();
    json overrides = {{"workspace_dir", dir_.path().string()},
                      {"enable_logo", false},
                      {"log_to_console", false},
                      {"log_to_file", false}};
    // apply feeds a list of {change, path} entries straight to update_index_step; index() uses it
    // to make links known to the graph.
    overrides["jobs"]["apply"] = {{"backend", "base"}, {"steps", json::array({{{"backend", "update_index_step"}}})}};
    // The limit of one neighbour per direction matters to the neighbour test: note a links to two
    // notes, but only one outlink is listed.
    overrides["jobs"]["read_with_neighbors"] = {
        {"backend", "base"},
        {"steps", json::array({{{"backend", "read_step"}, {"with_neighbors", true}, {"max_neighbors_per_direction", 1}}})}};
    app_ = std::make_unique<mnemo::Application>(mnemo::resolve_app_config(overrides));
    app_->start();
    // Canonical root, so expected paths compare equal to the tools' answers even when the
    // temporary directory sits behind a symlink.
    root_ = fs::canonical(dir_.path());
  }
  // Closes the components while the workspace still exists; dir_ is declared first, so it is
  // destroyed last.
  void TearDown() override { app_->close(); }

  // Each file tool is reached by its job name. Bad input comes back as a Response with success
  // false and an "Error: ..." answer, which the refusal cases compare word for word.
  mnemo::Response run(const std::string& job, const json& args) { return app_->run_job(job, args); }
  // Indexes files so their links are known to the graph, as the watcher would.
  void index(const std::vector<std::string>& paths) {
    json changes = json::array();
    for (const auto& path : paths) changes.push_back({{"change", "added"}, {"path", path}});
    // ASSERT_TRUE in a void helper only returns from index(); the calling test goes on, so a
    // failed index also shows up later as link mismatches.
    ASSERT_TRUE(run("apply", {{"changes", changes}}).success);
  }

  // Declared before app_, so the directory outlives the Application during destruction.
  testsupport::TempDir dir_;
  fs::path root_;
  std::unique_ptr<mnemo::Application> app_;
};

// Each bad call must fail with its exact message. The checks after the loop look for the files
// that escaping writes would have created.
TEST_F(FileStepsTest, RefusesBadPathsAndWritesNothing) {
  struct Case {
    std::string job;
    json args;
    std::string answer;
  };
  // '.' and '..' fail on the per-component rule. Paths outside the root, the root itself and the
  // metadata directory all count as outside the workspace. daily_write checks its name as a single
  // component, reports all missing fields together and rejects month 13. A start_line given as the
  // string "2" is refused, not converted.
  const std::vector<Case> cases{
      {"write", {{"path", "../../x"}, {"content", "pwned"}}, "Error: path component cannot be '.' or '..': '..'"},
      {"write", {{"path", "/tmp/elsewhere.md"}, {"content", "pwned"}}, "Error: `path` must stay inside the workspace"},
      {"read", {{"path", "/etc/passwd"}}, "Error: `path` must stay inside the workspace"},
      {"write",
       {{"path", "notes/CON.txt"}, {"content", "x"}},
       "Error: path component is a Windows-reserved device name: 'CON.txt'"},
      {"delete", {{"path", "."}}, "Error: path component cannot be '.' or '..': '.'"},
      {"delete", {{"path", root_.string()}}, "Error: `path` must stay inside the workspace"},
      {"delete", {{"path", "metadata"}}, "Error: `path` must stay inside the workspace"},
      {"daily_write",
       {{"name", "../x"}, {"description", "d"}, {"session_id", "s1"}, {"content", "c"}},
       "Error: name contains invalid characters (one of < > : \" / \\ | ? * or a control char): '../x'"},
      {"daily_write",
       {{"name", "x"}, {"content", "c"}},
       "Error: missing required parameter(s): description, session_id"},
      {"daily_write",
       {{"name", "x"}, {"description", "d"}, {"session_id", "s1"}, {"content", "c"}, {"date", "2024-13-01"}},
       "Error: date must be YYYY-MM-DD"},
      {"read", {{"path", "nothing"}, {"start_line", "2"}}, "Error: start_line must be an integer, got '2'"},
  };
  for (const auto& c : cases) {
    const auto response = run(c.job, c.args);
    EXPECT_FALSE(response.success) << c.job << " " << c.args.dump();
    EXPECT_EQ(response.answer_text(), c.answer) << c.args.dump();
  }
  // Resolved from the root, "../../x" lands two levels up, and write adds the .md suffix, so the
  // file would have been x.md there.
  EXPECT_FALSE(fs::exists(root_.parent_path().parent_path() / "x.md"));
  EXPECT_FALSE(fs::exists("/tmp/elsewhere.md"));
  // Deleting metadata was refused, so the directory is still there.
  EXPECT_TRUE(fs::is_directory(root_ / "metadata"));
  // A daily_write without a date would have written under today's date in that time zone.
  EXPECT_FALSE(fs::exists(root_ / "daily" / mnemo::today_iso("Asia/Shanghai") / "x.md"));
}

TEST_F(FileStepsTest, WriteReadEditAndFrontMatter) {
  // A name of only spaces is dropped and a null metadata value is removed. The front matter
  // therefore holds just tags and description, with the metadata keys first.
  auto response = run("write", {{"path", "notes/a"},
                                {"content", "line one\nline two"},
                                {"name", "  "},
                                {"description", "d"},
                                {"metadata", {{"tags", {"x"}}, {"gone", nullptr}}}});
  ASSERT_TRUE(response.success) << response.answer_text();
  const fs::path note = root_ / "notes/a.md";
  // The byte count is the file's size after writing, front matter included.
  EXPECT_EQ(response.answer_text(), "Wrote " + note.string() + " (" + std::to_string(fs::file_size(note)) + " bytes)");
  EXPECT_EQ(read_text(note), "---\ntags:\n  - x\ndescription: d\n---\n\nline one\nline two\n");

  // Nine lines: the text ends with a newline, so an empty last line counts.
  EXPECT_EQ(run("read", {{"path", "notes/a"}, {"start_line", 8}}).answer_text(), "line two\n");
  // Lines count over the whole file: 1 to 5 are the front matter, 6 is the blank line and 7 to 8
  // are the body. A bounded range comes back without its last newline, while reading to the end
  // keeps it.
  EXPECT_EQ(run("read", {{"path", "notes/a"}, {"start_line", 7}, {"end_line", 7}}).answer_text(), "line one");
  // 10 is past the 9 lines, so the read gives an error rather than an empty excerpt.
  EXPECT_EQ(run("read", {{"path", "notes/a"}, {"start_line", 10}}).answer_text(),
            "Error: start_line 10 exceeds file length (9 lines)");
  EXPECT_EQ(run("read", {{"path", "notes/a"}, {"start_line", 5}, {"end_line", 3}}).answer_text(),
            "Error: start_line (5) > end_line (3)");

  // "tags" appears only in the front matter, and edit searches only the body, so nothing is
  // replaced.
  response = run("edit", {{"path", "notes/a.md"}, {"old", "tags"}, {"new", "labels"}});
  EXPECT_EQ(response.answer_text(), "Error: text to replace was not found in the body of " + note.string() +
                                        " (front matter is excluded from edit)");
  // Every occurrence is replaced, not just the first: "line" appears twice.
  response = run("edit", {{"path", "notes/a.md"}, {"old", "line"}, {"new", "row"}});
  EXPECT_EQ(response.answer_text(), "Replaced 2 occurrence(s) in " + note.string());
  EXPECT_NE(read_text(note).find("row one\nrow two\n"), std::string::npos);

  // Overwriting still succeeds; the answer only gains a notice.
  response = run("write", {{"path", "notes/a.md"}, {"content", "new"}});
  EXPECT_NE(response.answer_text().find("[system notice: target already existed and was overwritten]"),
            std::string::npos);
  // A non-.md path is written exactly as given, with no front matter, and the answer gains a
  // notice.
  response = run("write", {{"path", "notes/b.txt"}, {"content", "plain"}});
  EXPECT_NE(response.answer_text().find("[system notice: non-markdown file detected;"), std::string::npos);
  EXPECT_EQ(read_text(root_ / "notes/b.txt"), "plain");

  // Written directly, not through the tools, to set up known front matter.
  write_text(note, "---\nname: a\nkeep: 1\n---\n\nbody\n");
  // The update merges: name is replaced, extra is added and keep stays until the delete below.
  response = run("frontmatter_update", {{"path", "notes/a.md"}, {"metadata", {{"name", "b"}, {"extra", "x"}}}});
  ASSERT_TRUE(response.success) << response.answer_text();
  // A key that is not there is reported under missing; the call does not fail.
  response = run("frontmatter_delete", {{"path", "notes/a.md"}, {"keys", {"keep", "absent"}}});
  EXPECT_EQ((*response.metadata)["deleted"], json({"keep"}));
  EXPECT_EQ((*response.metadata)["missing"], json({"absent"}));
  response = run("frontmatter_read", {{"path", "notes/a.md"}});
  EXPECT_EQ((*response.metadata)["frontmatter"], json({{"name", "b"}, {"extra", "x"}}));
  // The merged keys keep their original order and the new key is appended.
  EXPECT_EQ(read_text(note), "---\nname: b\nextra: x\n---\n\nbody\n");
  EXPECT_EQ(run("frontmatter_read", {{"path", "notes/b.txt"}}).answer_text(), "Error: not markdown");
  EXPECT_EQ(run("frontmatter_update", {{"path", "notes/a.md"}, {"metadata", json::object()}}).answer_text(),
            "Error: no fields to update");
  // An unclosed flow sequence makes the YAML unparseable. Only the start of the message is
  // checked; the parser's detail after it is left open.
  write_text(root_ / "notes/broken.md", "---\nname: [oops\n---\nbody\n");
  EXPECT_EQ(run("frontmatter_read", {{"path", "notes/broken.md"}})
                .answer_text()
                .rfind("Error: failed to parse frontmatter in " + (root_ / "notes/broken.md").string(), 0),
            0u);
}

TEST_F(FileStepsTest, EditWritesGbkAndUtf16BackInTheirEncoding) {
  const std::string gbk_hello("\xC4\xE3\xBA\xC3", 4);  // 你好
  // The file holds GBK bytes while old and new are given in UTF-8. The match happens on the
  // decoded text, and the result is written back as GBK.
  write_text(root_ / "data/t.csv", "k," + gbk_hello + "\n");
  auto response = run("edit", {{"path", "data/t.csv"}, {"old", "\xE4\xBD\xA0\xE5\xA5\xBD"}, {"new", "\xE4\xBD\xA0"}});
  ASSERT_TRUE(response.success) << response.answer_text();
  EXPECT_EQ(read_text(root_ / "data/t.csv"), "k,\xC4\xE3\n");
  // A UTF-16LE file with a byte-order mark: the edit keeps the mark and the two-byte units, and
  // read returns the decoded text.
  write_text(root_ / "data/u.txt", std::string("\xFF\xFEh\0i\0", 6));
  response = run("edit", {{"path", "data/u.txt"}, {"old", "i"}, {"new", "o"}});
  ASSERT_TRUE(response.success) << response.answer_text();
  EXPECT_EQ(read_text(root_ / "data/u.txt"), std::string("\xFF\xFEh\0o\0", 6));
  EXPECT_EQ(run("read", {{"path", "data/u.txt"}}).answer_text(), "ho");
}

TEST_F(FileStepsTest, MoveRetargetsLinksAndDeleteReportsThem) {
  // a links to itself and b links to a twice, once as an embed. Indexing both lets the move find
  // all three links.
  write_text(root_ / "notes/a.md", "---\nname: a\n---\n\nself [[notes/a.md#top]]\n");
  write_text(root_ / "notes/b.md", "---\nname: b\n---\n\nsee [[notes/a.md|Alias]] and ![[notes/a.md#x]]\n");
  index({"notes/a.md", "notes/b.md"});
  // A destination directly in the root is refused; it must contain a directory.
  EXPECT_EQ(run("move", {{"src_path", "notes/a.md"}, {"dst_path", "top.md"}}).answer_text(),
            "Error: dst_path must be relative to the workspace with a directory component");
  auto response = run("move", {{"src_path", "notes/a.md"}, {"dst_path", "arch/a.md"}});
  ASSERT_TRUE(response.success) << response.answer_text();
  EXPECT_EQ(response.answer_text(), "Moved notes/a.md \u2192 arch/a.md");
  EXPECT_TRUE((*response.metadata)["src_removed"].get<bool>());
  // Three links changed: a's link to itself plus b's two, each keeping its alias, anchor or embed
  // mark.
  EXPECT_EQ((*response.metadata)["retarget"]["links_changed"], 3);
  EXPECT_FALSE(fs::exists(root_ / "notes/a.md"));
  EXPECT_EQ(read_text(root_ / "notes/b.md"), "---\nname: b\n---\n\nsee [[arch/a.md|Alias]] and ![[arch/a.md#x]]\n");
  EXPECT_EQ(read_text(root_ / "arch/a.md"), "---\nname: a\n---\n\nself [[arch/a.md#top]]\n");

  // A destination the link syntax cannot name: the copy is made, the source stays.
  response = run("move", {{"src_path", "notes/b.md"}, {"dst_path", "arch/b#1.md"}});
  // Still a success: only src_removed tells the caller that the source stayed.
  ASSERT_TRUE(response.success);
  EXPECT_FALSE((*response.metadata)["src_removed"].get<bool>());
  EXPECT_TRUE(fs::exists(root_ / "notes/b.md"));
  EXPECT_TRUE(fs::exists(root_ / "arch/b#1.md"));

  // Re-indexing lets the graph see b's links, which now point at arch/a.md, before the directory
  // is deleted.
  index({"notes/b.md", "arch/a.md"});
  response = run("delete", {{"path", "arch"}});
  ASSERT_TRUE(response.success) << response.answer_text();
  EXPECT_EQ(response.answer_text(), "Deleted directory arch (2 file(s))");
  // arch holds a.md and the copy b#1.md, hence 2 files. Only notes/b.md points in, with its two
  // links to arch/a.md; the self link inside the deleted directory adds nothing.
  EXPECT_EQ((*response.metadata)["inbound"]["files_touched"], 1);
  EXPECT_EQ((*response.metadata)["inbound"]["links_total"], 2);
  EXPECT_FALSE(fs::exists(root_ / "arch"));
  // A second delete finds nothing and fails.
  EXPECT_EQ(run("delete", {{"path", "arch"}}).answer_text(), "Error: not found");
}

// With neighbours on, a Markdown read ends with the note's links in both directions (at most the
// configured number of neighbours each way); a note without links and other files read as always.
TEST_F(FileStepsTest, ReadWithNeighboursAppendsTheNotesLinks) {
  // a has a predicate link to b with an anchor and a plain link to d; c links to a twice, once
  // with an anchor; t.txt links to a but is not Markdown.
  const std::string a = "---\nname: a\n---\n\nrelated:: [[notes/b.md#sec]]\nsee [[notes/d.md]]\n";
  write_text(root_ / "notes/a.md", a);
  write_text(root_ / "notes/b.md", "---\nname: b\ndescription: the b note\n---\n\nb\n");
  write_text(root_ / "notes/c.md", "points at [[notes/a.md]] twice: [[notes/a.md#top]]\n");
  write_text(root_ / "notes/d.md", "---\nname: d\n---\n\nd\n");
  write_text(root_ / "notes/alone.md", "no links here\n");
  write_text(root_ / "notes/t.txt", "[[notes/a.md]]\n");
  index({"notes/a.md", "notes/b.md", "notes/c.md", "notes/d.md", "notes/alone.md", "notes/t.txt"});

  // Only b is listed of a's two outlinks. c's two links collapse into one inlink with two edges,
  // and c has no front matter, hence "(no meta)".
  auto response = run("read_with_neighbors", {{"path", "notes/a"}});
  ASSERT_TRUE(response.success) << response.answer_text();
  EXPECT_EQ(response.answer_text(), a +
                                        "\n\n========== Related neighbors (outlinks=1, inlinks=1) ==========\n"
                                        "  outlinks (1):\n"
                                        "    \u2192 notes/b.md  name=\"b\"  description=\"the b note\"\n"
                                        "        via predicate=related, anchor=#sec\n"
                                        "  inlinks (1):\n"
                                        "    \u2190 notes/c.md  (no meta)\n"
                                        "        via plain\n"
                                        "        via anchor=#top");
  // The metadata holds the same neighbours in structured form, keyed by the note's relative path.
  const json& expansion = (*response.metadata)["link_expansion"]["notes/a.md"];
  EXPECT_EQ(expansion["outlinks"].size(), 1u);
  EXPECT_EQ(expansion["outlinks"][0]["path"], "notes/b.md");
  EXPECT_EQ(expansion["inlinks"][0]["edges"].size(), 2u);

  for (const std::string path : {"notes/alone", "notes/t.txt"}) {
    response = run("read_with_neighbors", {{"path", path}});
    EXPECT_EQ(response.answer_text(), run("read", {{"path", path}}).answer_text());
    EXPECT_FALSE(response.metadata->contains("link_expansion")) << path;
  }
  EXPECT_EQ(run("read", {{"path", "notes/a"}}).answer_text(), a);
}

TEST_F(FileStepsTest, DailyNotesAndTheDayIndex) {
  // The metadata tries to set session_id to another value, but the file keeps the argument s1.
  // session_id and source_conversation come first, then the caller's metadata, then name and
  // description.
  auto response = run("daily_write", {{"name", "plan"},
                                      {"description", "the plan"},
                                      {"session_id", "s1"},
                                      {"content", "We chose the harpsichord."},
                                      {"date", "2024-05-01"},
                                      {"metadata", {{"topic", "music"}, {"session_id", "forged"}}}});
  ASSERT_TRUE(response.success) << response.answer_text();
  EXPECT_EQ(read_text(root_ / "daily/2024-05-01/plan.md"),
            "---\nsession_id: s1\nsource_conversation: \"[[session/dialog/s1.jsonl]]\"\ntopic: music\nname: "
            "plan\ndescription: the plan\n---\n\nWe chose the harpsichord.\n");
  // The write also rebuilds the day index daily/<date>.md. Its auto block lists each note with
  // name, description and extra fields, but not session_id or source_conversation.
  EXPECT_EQ(read_text(root_ / "daily/2024-05-01.md"),
            "---\nname: \"2024-05-01\"\ndescription: \"1 note(s) today.\"\n---\n\n<!-- notes:auto -->\n- "
            "[[daily/2024-05-01/plan.md]] name: plan description: the plan topic: music\n<!-- /notes:auto -->\n");

  // Hand-written text around the block stays; only the block follows the notes.
  write_text(root_ / "daily/2024-05-01.md",
      "---\nname: My day\n---\n\nIntro.\n\n<!-- notes:auto -->\nstale\n"
      "<!-- /notes:auto -->\n\nOutro.\n");
  // This note is written by hand, not through daily_write, and its quoted description holds an
  // escaped newline. Reindex must pick it up and flatten the description to one line.
  write_text(root_ / "daily/2024-05-01/zeta.md", "---\nname: zeta\ndescription: \"two\\nlines\"\n---\n\nz\n");
  // The hand-set name "My day" stays; only description is recomputed, to 2 notes.
  response = run("daily_reindex", {{"date", "2024-05-01"}});
  EXPECT_EQ(response.answer_text(), "Reindexed daily/2024-05-01.md (2 note(s))");
  EXPECT_EQ(read_text(root_ / "daily/2024-05-01.md"),
            "---\nname: My day\ndescription: \"2 note(s) today.\"\n---\n\nIntro.\n\n<!-- notes:auto -->\n- "
            "[[daily/2024-05-01/plan.md]] name: plan description: the plan topic: music\n- "
            "[[daily/2024-05-01/zeta.md]] name: zeta description: two lines\n<!-- /notes:auto -->\n\nOutro.\n");

  // Unlike the index block, daily_list shows every front-matter field of each note, path first.
  response = run("daily_list", {{"date", "2024-05-01"}});
  EXPECT_EQ(response.answer_text(),
            "- path: daily/2024-05-01/plan.md name: plan description: the plan session_id: s1 source_conversation: "
            "[[session/dialog/s1.jsonl]] topic: music\n- path: daily/2024-05-01/zeta.md name: zeta description: two "
            "lines");
  EXPECT_EQ((*response.metadata)["count"], 2);

  // A day with no notes gets no index file and reports created false.
  response = run("daily_reindex", {{"date", "2024-05-02"}});
  EXPECT_FALSE((*response.metadata)["created"].get<bool>());
  EXPECT_FALSE(fs::exists(root_ / "daily/2024-05-02.md"));
  EXPECT_EQ(run("daily_list", {{"date", "2024-05-02"}}).answer_text(), "No notes found for 2024-05-02");
}

TEST_F(FileStepsTest, ListStatAndImages) {
  // read_image returns the file's bytes in base64: four bytes encode to eight characters with
  // padding.
  write_text(root_ / "resource/pic.png", std::string("\x89PNG", 4));
  write_text(root_ / "resource/deep/x.md", "---\nname: x\n---\n\nx\n");
  // A non-numeric limit does not fail the listing, unlike read's start_line; the recursive listing
  // returns both files.
  auto response = run("list", {{"path", "resource"}, {"recursive", true}, {"limit", "many"}});
  EXPECT_EQ((*response.metadata)["items"], json({"resource/deep/x.md", "resource/pic.png"}));
  // Without recursive, only the direct child pic.png is counted.
  EXPECT_EQ(run("list", {{"path", "resource"}}).answer_text(), "Listed 1 file(s) under resource");
  response = run("stat", {{"path", "resource/deep/x.md"}});
  EXPECT_EQ((*response.metadata)["frontmatter"], json({{"name", "x"}}));
  EXPECT_EQ(run("read_image", {{"path", "resource/pic.png"}}).answer_text(), "iVBORw==");
  // A max_bytes below the file's 4 bytes marks the result oversized rather than failing.
  response = run("read_image", {{"path", "resource/pic.png"}, {"max_bytes", 2}});
  EXPECT_TRUE((*response.metadata)["oversized"].get<bool>());
  // Zero is not positive, so it is refused.
  EXPECT_EQ(run("read_image", {{"path", "resource/pic.png"}, {"max_bytes", 0}}).answer_text(),
            "Error: `max_bytes` must be a positive integer, got '0'");
}

}  // namespace

namespace {

// Builds, but does not start, an Application whose default file_graph uses the given settings.
// Building alone can throw, as the Neo4j case shows.
std::unique_ptr<mnemo::Application> graph_app(const fs::path& workspace, const json& graph) {
  mnemo::register_builtins();
  json overrides = {
      {"workspace_dir", workspace.string()}, {"enable_logo", false}, {"log_to_console", false}, {"log_to_file", false}};
  overrides["components"]["file_graph"]["default"] = graph;
  overrides["jobs"]["apply"] = {{"backend", "base"}, {"steps", json::array({{{"backend", "update_index_step"}}})}};
  return std::make_unique<mnemo::Application>(mnemo::resolve_app_config(overrides));
}

TEST(FileGraphBackends, DigraphKeepsLinksAcrossARestartAndNeo4jFailsAtStart) {
  testsupport::TempDir dir;
  write_text(dir.path() / "digest/wiki/a.md", "---\nname: a\n---\n\nsee [[digest/wiki/b.md]]\n");
  write_text(dir.path() / "digest/wiki/b.md", "---\nname: b\n---\n\nb\n");
  {
    // The first application indexes a's link to b and, once closed, leaves the graph snapshot
    // under metadata.
    auto app = graph_app(dir.path(), {{"backend", "digraph"}});
    app->start();
    ASSERT_TRUE(app->run_job("apply", {{"changes",
                                        {{{"change", "added"}, {"path", "digest/wiki/a.md"}},
                                         {{"change", "added"}, {"path", "digest/wiki/b.md"}}}}})
                    .success);
    app->close();
  }
  EXPECT_TRUE(fs::exists(dir.path() / "metadata/file_graph/default.digraph.jsonl.zst"));
  // No apply runs on this application.
  auto app = graph_app(dir.path(), {{"backend", "digraph"}});
  app->start();
  // Moving b rewrites a's link: the incoming link survived the restart in the snapshot.
  const auto moved = app->run_job("move", {{"src_path", "digest/wiki/b.md"}, {"dst_path", "digest/old/b.md"}});
  EXPECT_EQ((*moved.metadata)["retarget"]["links_changed"], 1) << moved.answer_text();
  app->close();

  // The variable is cleared for this scope, so a password could only come from the configuration.
  testsupport::ScopedEnv no_password("NEO4J_PASSWORD", std::nullopt);
  try {
    graph_app(dir.path(), {{"backend", "neo4j"}});
    ADD_FAILURE() << "a graph without password was built";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Neo4j password must be provided via the 'password' argument or the "
                                         "NEO4J_PASSWORD environment variable."),
              std::string::npos);
  }
  // With a password the application builds, and the failure moves to start.
  auto neo4j = graph_app(dir.path(), {{"backend", "neo4j"}, {"password", "pw"}});
  try {
    neo4j->start();
    ADD_FAILURE() << "started without a driver";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Neo4j driver unavailable in this build"), std::string::npos);
  }
}

}  // namespace
