// The packaged configuration end to end inside one process: start-up scan, watcher, search job and
// saved state, over a real workspace on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_util.hpp"
#include "mnemo/config/app_config.hpp"
#include "mnemo/mnemo.hpp"
#include "mnemo/utils/jsonl_zst.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parent directories are created first, so a test can write into nested workspace folders that do
// not exist yet. The stream is a temporary, so the file is flushed and closed before the function
// returns, and any earlier content is truncated.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Each test gets a fresh temporary workspace in dir_. SetUp calls register_builtins before any
// test builds an application from its configuration.
class StoreStepsTest : public ::testing::Test {
 protected:
  void SetUp() override { mnemo::register_builtins(); }

  // Builds an application over dir_ with the logo and logging turned off, but does not start it;
  // each test calls start() and close() itself. index_watch gets a watcher that polls every 30 ms
  // with a 60 ms debounce over three directories and only .md files. Every change it sees is sent
  // to update_index_step.
  std::unique_ptr<mnemo::Application> make_app() {
    json overrides = {{"workspace_dir", dir_.path().string()},
                      {"enable_logo", false},
                      {"log_to_console", false},
                      {"log_to_file", false}};
    // A quick watcher, so a test does not wait the production debounce.
    overrides["jobs"]["index_watch"]["steps"] =
        json::array({{{"backend", "watch_changes_step"},
                      {"watch_dirs", {"daily_dir", "digest_dir", "resource_dir"}},
                      {"watch_suffixes", {"md"}},
                      {"poll_delay_ms", 30},
                      {"step", 10},
                      {"debounce", 60},
                      {"dispatch_steps", {"update_index_step"}}}});
    // apply, nodes and traverse become plain "base" jobs with one step each, so the tests can run
    // update_index_step, node_search_step and traverse_step directly with their own arguments
    // through run_job.
    overrides["jobs"]["apply"] = {{"backend", "base"}, {"steps", json::array({{{"backend", "update_index_step"}}})}};
    overrides["jobs"]["nodes"] = {{"backend", "base"}, {"steps", json::array({{{"backend", "node_search_step"}}})}};
    overrides["jobs"]["traverse"] = {{"backend", "base"}, {"steps", json::array({{{"backend", "traverse_step"}}})}};
    return std::make_unique<mnemo::Application>(mnemo::resolve_app_config(overrides));
  }

  // The limit is 5 hits. A failed job counts as a non-fatal test failure, but its text is still
  // returned. The tests below treat an empty answer as no hits.
  std::string search(mnemo::Application& app, const std::string& query) {
    const auto response = app.run_job("search", {{"query", query}, {"limit", 5}});
    EXPECT_TRUE(response.success) << response.answer_text();
    return response.answer_text();
  }

  // Polls the search job until `needle` shows up (the background jobs index asynchronously).
  std::string wait_for_hit(mnemo::Application& app, const std::string& query, const std::string& needle) {
    std::string answer;
    // At most 500 tries with 20 ms sleeps between them, about ten seconds plus search time. On
    // timeout the last answer is returned instead of failing, so the caller's own expectation
    // shows what was actually found.
    for (int i = 0; i < 500; ++i) {
      answer = search(app, query);
      if (answer.find(needle) != std::string::npos) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return answer;
  }

  // dir_ is a fixture member, so it outlives every application a test builds, including the one
  // restarted over the same workspace.
  testsupport::TempDir dir_;
};

TEST_F(StoreStepsTest, WatcherTakesUpWhatChangedBeforeItsFirstLook) {
  // A note written after the start-up scan but before the watcher's first look used to be missed
  // until the next start. Here no start-up scan runs at all, and the note's time stamp says it was
  // written after the application began starting: only the watcher can find it.
  const fs::path note = dir_.path() / "daily/2024-05-02/late.md";
  write(note, "# Late\n\nThe harpsichord tuning is on Friday.\n");
  // Access and modification times are set 30 seconds ahead of now, so the note counts as written
  // after the application began starting.
  const struct timespec later[2] = {{::time(nullptr) + 30, 0}, {::time(nullptr) + 30, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, note.c_str(), later, 0), 0);
  json overrides = {{"workspace_dir", dir_.path().string()},
                    {"enable_logo", false},
                    {"log_to_console", false},
                    {"log_to_file", false}};
  // An empty step list for index_init means no start-up scan runs, so the watcher is the only way
  // the note can reach the index.
  overrides["jobs"]["index_init"]["steps"] = json::array();
  overrides["jobs"]["index_watch"]["steps"] = json::array({{{"backend", "watch_changes_step"},
                                                            {"watch_dirs", {"daily_dir"}},
                                                            {"watch_suffixes", {"md"}},
                                                            {"poll_delay_ms", 30},
                                                            {"step", 10},
                                                            {"debounce", 30},
                                                            {"dispatch_steps", {"update_index_step"}}}});
  // This application is built directly, not through make_app, so index_init can be emptied and
  // only daily_dir is watched, with a 30 ms debounce.
  mnemo::Application app(mnemo::resolve_app_config(overrides));
  app.start();
  // This passes only if the watcher's first look treats files stamped after start-up as changes
  // and sends them to update_index_step.
  EXPECT_NE(wait_for_hit(app, "harpsichord tuning", "late.md").find("late.md"), std::string::npos);
  app.close();
}

TEST_F(StoreStepsTest, NotesAtStartAndAddedLaterAreFoundAndStateIsSaved) {
  write(dir_.path() / "daily/2024-05-01/trip.md",
        "---\nname: trip\ndescription: travel plan\n---\n# Trip\n\nThe zebra safari starts in Nairobi on Monday.\n");
  write(dir_.path() / "daily/2024-05-01/other.md", "# Other\n\nGroceries: milk and bread.\n");
  write(dir_.path() / "digest/wiki/熊猫.md", "# 熊猫\n\n成都的大熊猫基地每天早上八点开门。\n");
  write(dir_.path() / "daily/ignored.txt", "zebra zebra zebra\n");
  // A named pipe with a .md suffix. Opening it for reading would wait for a writer, so the scan
  // must not hang on it.
  ASSERT_EQ(::mkfifo((dir_.path() / "daily/blocked.md").c_str(), 0600), 0);  // must not block the scan
  testsupport::TempDir outside;
  write(outside.path() / "secret.md", "zebra secret password\n");
  // A link inside the workspace that points outside it. The check below, that "secret" never
  // appears, requires the indexer not to follow links out of the workspace.
  fs::create_symlink(outside.path() / "secret.md", dir_.path() / "daily/linked.md");
  // Kept so the check after the block can show that running and closing the application left the
  // working directory unchanged.
  const fs::path cwd_before = fs::current_path();
  {
    auto app = make_app();
    app->start();
    const std::string english = wait_for_hit(*app, "When does the zebra safari start?", "trip.md");
    EXPECT_EQ(english.find("========== daily/2024-05-01/trip.md:5-7 [score="), 0u) << english;
    EXPECT_EQ(english.find("secret"), std::string::npos) << "a link out of the workspace was indexed";
    EXPECT_EQ(english.find("ignored.txt"), std::string::npos);
    // A query without spaces must still find the Chinese note, and the header must carry its
    // non-ASCII file name.
    const std::string chinese = wait_for_hit(*app, "熊猫基地几点开门？", "熊猫.md");
    EXPECT_EQ(chinese.find("========== digest/wiki/熊猫.md"), 0u) << chinese;
    // Unrelated words, and a query made only of common words and punctuation, both return an empty
    // answer instead of a weak hit.
    EXPECT_EQ(search(*app, "quantum chromodynamics"), "");
    EXPECT_EQ(search(*app, "the of and ?"), "");
    // A query of only whitespace is a failed job with a fixed error text. This differs from a
    // valid query that simply matches nothing.
    const auto blank = app->run_job("search", {{"query", "   "}});
    EXPECT_FALSE(blank.success);
    EXPECT_EQ(blank.answer_text(), "Error: query cannot be empty");

    // The watcher reports what changes after its first look at the disk; a probe that shows up in
    // search proves it has looked, however slowly its thread got going on a busy machine.
    bool watching = false;
    // Up to 100 probes. Each probe has its own number, so an earlier probe cannot satisfy a later
    // search. Each probe gets 15 searches 20 ms apart, about 300 ms, before the same file is
    // rewritten with the next number.
    for (int attempt = 0; attempt < 100 && !watching; ++attempt) {
      write(dir_.path() / "resource/probe.md", "# Probe\n\nxylophone " + std::to_string(attempt) + "\n");
      for (int i = 0; i < 15 && !watching; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        watching = search(*app, "xylophone " + std::to_string(attempt)).find("probe.md") != std::string::npos;
      }
    }
    ASSERT_TRUE(watching);
    // The real note is written only after the watcher is proven live. A miss here therefore cannot
    // come from a watcher thread that has not started yet.
    write(dir_.path() / "resource/new-note.md", "# New\n\nThe violin lesson moved to Thursday.\n");
    const std::string added = wait_for_hit(*app, "violin lesson", "new-note.md");
    EXPECT_EQ(added.find("========== resource/new-note.md"), 0u) << added;
    // Deleting the file must also remove its chunks. The loop waits up to about ten seconds for
    // the search to come back empty.
    fs::remove(dir_.path() / "resource/new-note.md");
    std::string gone = added;
    for (int i = 0; i < 500 && !gone.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gone = search(*app, "violin lesson");
    }
    EXPECT_EQ(gone, "");
    // The application is closed inside the block and destroyed at the closing brace, before the
    // saved files are read back.
    app->close();
  }
  EXPECT_EQ(fs::current_path(), cwd_before);

  // Every chunk line carries the eight fields in order, embedding null without embeddings.
  const fs::path chunk_file = dir_.path() / "metadata/file_store/file_chunks_default_v1.jsonl.zst";
  std::size_t lines = 0;
  // The compressed chunk file is read back line by line. parse_ordered_json keeps the key order
  // that the comparison below checks.
  ASSERT_TRUE(mnemo::read_jsonl_zst(chunk_file, [&](std::string_view line) {
    const auto record = common::parse_ordered_json(line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "embedding", "metadata", "path", "start_line", "end_line",
                                              "scores"}));
    EXPECT_TRUE(record["embedding"].is_null());
    ++lines;
  }));
  // The four lines are trip.md, other.md, the Chinese note and the probe. new-note.md was deleted,
  // ignored.txt has the wrong suffix, and the pipe and the outside link were never indexed.
  EXPECT_EQ(lines, 4u);  // the three notes and the probe
  EXPECT_TRUE(fs::exists(dir_.path() / "metadata/file_graph/default.jsonl.zst"));
  bool snapshot = false;
  // rfind(prefix, 0) == 0 is a starts-with test. Any one keyword snapshot file with that name
  // prefix is enough.
  for (const auto& entry : fs::directory_iterator(dir_.path() / "metadata/keyword_index")) {
    snapshot = snapshot || entry.path().filename().string().rfind("bm25_default_segment_", 0) == 0;
  }
  EXPECT_TRUE(snapshot);

  // After a restart the saved state answers at once, before any scan.
  auto again = make_app();
  again->start();
  EXPECT_EQ(search(*again, "zebra safari").find("========== daily/2024-05-01/trip.md"), 0u);
  again->close();
}

TEST_F(StoreStepsTest, ApplyingABatchReportsPerFileResults) {
  write(dir_.path() / "daily/good.md", "# Good\n\nuseful words here\n");
  // One byte past 32 MiB: (32 << 20) + 1 = 33554433 bytes. The step must refuse this file with
  // "file too large to index".
  write(dir_.path() / "daily/huge.md", std::string((32u << 20) + 1, 'x'));
  // A directory with a .md name must come back as "not a file".
  fs::create_directories(dir_.path() / "daily/dir.md");
  auto app = make_app();
  app->start();
  // Six entries: relative and absolute paths, a directory, a delete of a file that never existed,
  // a "renamed" change and a bare string. Only four results come back, so the last two produce no
  // per-file entry.
  const json changes = json::array({{{"change", "added"}, {"path", "daily/good.md"}},
                                    {{"change", "added"}, {"path", (dir_.path() / "daily/huge.md").string()}},
                                    {{"change", "added"}, {"path", "daily/dir.md"}},
                                    {{"change", "deleted"}, {"path", "daily/never-was.md"}},
                                    {{"change", "renamed"}, {"path", "daily/good.md"}},
                                    json("not a change")});
  const auto response = app->run_job("apply", {{"changes", changes}, {"persist", false}});
  // The job as a whole reports failure because some files failed, yet good.md is still indexed, as
  // the search at the end checks.
  EXPECT_FALSE(response.success);
  const json results = *response.answer;
  ASSERT_EQ(results.size(), 4u) << results.dump();
  std::map<std::string, json> by_name;
  // Results are keyed by file name, because huge.md was given as an absolute path and the others
  // as relative ones.
  for (const auto& item : results) by_name[fs::path(item["path"].get<std::string>()).filename().string()] = item;
  EXPECT_TRUE(by_name["good.md"]["success"].get<bool>());
  EXPECT_EQ(by_name["huge.md"]["error"], "file too large to index");
  EXPECT_EQ(by_name["dir.md"]["error"], "not a file");
  EXPECT_TRUE(by_name["never-was.md"]["success"].get<bool>());
  EXPECT_EQ(by_name["never-was.md"]["change"], "deleted");
  EXPECT_NE(search(*app, "useful words").find("daily/good.md"), std::string::npos);
  app->close();
}

// Re-indexing a note replaces its chunks in one step: a search running meanwhile finds the old
// chunks or the new ones, never neither.
TEST_F(StoreStepsTest, ANoteBeingReindexedIsNeverMissingFromSearch) {
  write(dir_.path() / "daily/good.md", "# Good\n\nuseful words here\n");
  auto app = make_app();
  app->start();
  ASSERT_NE(wait_for_hit(*app, "useful words", "daily/good.md").find("daily/good.md"), std::string::npos);
  std::atomic<bool> done = false;
  // A background thread re-applies "modified" to the same unchanged note 300 times.
  std::thread reindex([&] {
    const json changes = json::array({{{"change", "modified"}, {"path", "daily/good.md"}}});
    for (int i = 0; i < 300; ++i) app->run_job("apply", {{"changes", changes}, {"persist", false}});
    done = true;
  });
  int searches = 0;
  int misses = 0;
  // Meanwhile this thread searches in a tight loop until the re-indexing ends. Any search without
  // good.md counts as a miss.
  while (!done) {
    ++searches;
    if (search(*app, "useful words").find("daily/good.md") == std::string::npos) ++misses;
  }
  reindex.join();
  EXPECT_EQ(misses, 0) << "of " << searches << " searches";
  app->close();
}

TEST_F(StoreStepsTest, SearchDeduplicatesPerToolContext) {
  write(dir_.path() / "daily/a.md", "# A\n\nkiwi fruit one\n");
  write(dir_.path() / "daily/b.md", "# B\n\nkiwi fruit two\n");
  auto app = make_app();
  app->start();
  wait_for_hit(*app, "kiwi", "b.md");
  // Same context id "t1" and a limit of 1 on every call. Each call must return a hit not yet shown
  // in that context, so the third call finds nothing and reports both earlier hits as skipped.
  const json args = {{"query", "kiwi"}, {"limit", 1}, {"tool_context_id", "t1"}};
  const auto first = app->run_job("search", args);
  const auto second = app->run_job("search", args);
  const auto third = app->run_job("search", args);
  EXPECT_NE(first.answer_text(), second.answer_text());
  EXPECT_FALSE(second.answer_text().empty());
  EXPECT_EQ(third.answer_text(), "");
  EXPECT_EQ((*third.metadata)["dedup"]["skipped_seen"], 2);
  // Context "t2" keeps its own record of shown hits, so it gets the same top hit as the first call
  // in "t1".
  const auto other = app->run_job("search", {{"query", "kiwi"}, {"limit", 1}, {"tool_context_id", "t2"}});
  EXPECT_EQ(other.answer_text(), first.answer_text());
  app->close();
}

TEST_F(StoreStepsTest, DigestNodeSearchAndGraphTraversal) {
  write(dir_.path() / "daily/2024-05-01/d.md", "# D\n\nmango harvest notes\n");
  // The digest note has front matter with a name and description. It links to itself twice: once
  // through a "see::" line and once through a bracketed "part::" field.
  write(dir_.path() / "digest/wiki/m.md",
        "---\nname: Mango\ndescription: fruit facts\n---\n# M\n\nmango season\n\nsee:: [[digest/wiki/m.md]]\n"
        "[part:: [[digest/wiki/m.md]]]\n");
  auto app = make_app();
  app->start();
  wait_for_hit(*app, "mango season", "m.md");
  // The word mango appears in both notes, yet node search reports one hit, the digest note with
  // its name and description. "harvest" appears only in the daily note, so it gets "(no digest
  // hits)".
  const auto nodes = app->run_job("nodes", {{"query", "mango"}});
  EXPECT_TRUE(nodes.success);
  EXPECT_EQ(nodes.answer_text().rfind("=== node_search query='mango' hits=1/100 ===\n[", 0), 0u) << nodes.answer_text();
  EXPECT_NE(nodes.answer_text().find("digest/wiki/m.md\n  name: Mango\n  description: fruit facts"), std::string::npos);
  const auto none = app->run_job("nodes", {{"query", "harvest"}});
  EXPECT_NE(none.answer_text().find("(no digest hits)"), std::string::npos) << none.answer_text();

  // Walking outward to depth 2 from the digest note must give exactly two edges, "see" before
  // "part", with the first at depth 1.
  const auto walk = app->run_job("traverse", {{"path", "digest/wiki/m.md"}, {"depth", 2}, {"direction", "out"}});
  const json edges = (*walk.metadata)["edges"];
  ASSERT_EQ(edges.size(), 2u) << walk.answer_text();
  EXPECT_EQ(edges[0]["depth"], 1);
  EXPECT_EQ(edges[0]["predicate"], "see");
  EXPECT_EQ(edges[1]["predicate"], "part");
  EXPECT_EQ(
      walk.answer_text().rfind("Traversed 2 edge(s) from digest/wiki/m.md\n\n[depth=1] digest/wiki/m.md --see--> ", 0),
      0u)
      << walk.answer_text();
  app->close();
}

}  // namespace
