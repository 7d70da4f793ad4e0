// The session store against real `corvane chat-worker` processes and the scripted model server.
#include "src/api/session_store.hpp"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/process.hpp"
#include "mnemo/core/application.hpp"
#include "src/api/chat_worker.hpp"
#include "src/api/session_store_process.hpp"
#include "src/memory/mnemo_runtime.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::api::ActiveChatRun;
using corvane::api::RunModelSettings;
using corvane::api::SessionEntry;
using corvane::api::SessionStore;
using corvane::api::StoreSettings;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds one scripted reply for the fake model server. It is a single streamed chunk carrying one
// tool call at index 0, with the arguments serialized to a JSON string, and it ends with
// finish_reason "tool_calls". The tests use it to make the worker run a bash command before the
// next scripted reply is served.
json tool_call_response(const std::string& id, const std::string& name, const json& arguments) {
  return {{"chunks", {{{"tool_calls", {{{"index", 0}, {"id", id}, {"name", name}, {"arguments", arguments.dump()}}}}}}},
          {"finish_reason", "tool_calls"}};
}

// Builds a final scripted reply: one content chunk and finish_reason "stop". The tests expect its
// text as the "response" of the last "result" protocol line.
json answer_response(const std::string& text) {
  return {{"chunks", {{{"content", text}}}}, {"finish_reason", "stop"}};
}

// Reads the worker's protocol stream to its end and reaps the worker.
std::vector<json> drain(ActiveChatRun& run) {
  // Everything the worker writes is collected first and split afterwards, because a read can end
  // in the middle of a line.
  std::string out;
  char buffer[8192];
  // A read that returns 0 means end of stream, which ends the loop. EINTR is retried. Any other
  // error stops reading and keeps what was read so far.
  for (ssize_t n; (n = ::read(run.process->output_fd(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  // The worker is reaped only after its output closed, so the later exit_status() checks see a
  // finished process.
  run.process->wait();
  std::vector<json> lines;
  // Each protocol line starts with PROTOCOL_PREFIX, which is skipped before parsing. For a line
  // running from start to the newline at end, the JSON is the end - start - prefix characters
  // after start + prefix.
  const std::size_t prefix = corvane::worker::PROTOCOL_PREFIX.size();
  std::size_t start = 0;
  // Only newline-terminated lines are parsed, so an unterminated tail is dropped. A line that is
  // not valid JSON throws and fails the test.
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(json::parse(out.substr(start + prefix, end - start - prefix)));
  }
  return lines;
}

// The given pid is compared with each process's session id, so a session leader's pid finds any
// process in its session, including ones in other process groups. Zombies ('Z') are treated as
// gone because they have already exited.
bool alive_with_name(pid_t sid, const std::string& name) {
  for (const auto& info : common::list_processes()) {
    if (info.sid == sid && info.name == name && info.state != 'Z') return true;
  }
  return false;
}

// Polls up to 500 times at 10 ms, about five seconds in all, then gives the final answer from one
// last check.
bool eventually_alive(pid_t sid, const std::string& name) {
  for (int i = 0; i < 500 && !alive_with_name(sid, name); ++i) ::usleep(10000);
  return alive_with_name(sid, name);
}

// The mirror of eventually_alive: it waits up to about five seconds for every matching process in
// the session to exit.
bool eventually_gone(pid_t sid, const std::string& name) {
  for (int i = 0; i < 500 && alive_with_name(sid, name); ++i) ::usleep(10000);
  return !alive_with_name(sid, name);
}

class SessionStoreTest : public testsupport::TempHomeTest {
 protected:
  // The worker gets a minimal environment whose HOME is the temporary home, so its sessions land
  // under canonical_dir. temp_root is the scratch directory, so staging_left can see every staging
  // copy. A 200 ms abort_grace keeps the abort tests short.
  StoreSettings settings() const {
    StoreSettings s;
    s.worker_program = testsupport::corvane_exe();
    s.worker_env = {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "KESTREL_LOG_LEVEL=WARNING"};
    s.model = "gpt-4o";
    s.temp_root = scratch_.path();
    s.abort_grace = std::chrono::milliseconds(200);
    return s;
  }

  // Points the worker at the fake server's base URL with a fixed token and the same model name as
  // the store settings.
  RunModelSettings model_for(const testsupport::FakeLlmServer& server) const {
    RunModelSettings model;
    model.access_token = "tok";
    model.model = "gpt-4o";
    model.base_url = server.base_url();
    return model;
  }

  // Where a session's committed files live under the temporary home: transcript.jsonl, meta.json,
  // artifacts/ and agents/.
  fs::path canonical_dir(const std::string& id) const { return home() / ".corvane" / "sessions" / id; }
  // Any entry at all in the scratch directory counts, so a leftover staging directory or run
  // record both make this true.
  bool staging_left() const { return !fs::is_empty(scratch_.path()); }

  // Declared before store: members are built in declaration order, so settings() can read
  // scratch_.path() while store is being built.
  testsupport::TempDir scratch_;
  SessionStore store{settings()};
};

// A whole run: staged, committed after the session was evicted, history in UTC, staging removed.
TEST_F(SessionStoreTest, CommittedRunReachesTheCanonicalSessionEvenAfterEviction) {
  // Prints 9000 'a' characters. The output is large enough that the worker keeps it as a file
  // under artifacts/tool-results, which the loop at 141 expects to find named in the transcript.
  const std::string command = "head -c 9000 /dev/zero | tr '\\0' a";
  testsupport::FakeLlmServer server(
      home(), json::array({tool_call_response("call_1", "bash", {{"command", command}}), answer_response("Done.")}));
  // A missing id asks the store for a new session. The returned id is used for every later call.
  auto [id, entry] = store.get_or_create(std::nullopt, "tok");
  // The guard is truthy only when the run lock was taken. It is held until the reset at 151.
  auto guard = store.try_lock_run(id);
  ASSERT_TRUE(guard);
  store.begin_run(id, "Make a long output");
  // The run id "run-abcdefgh-1" shows up shortened in the stage name. The check below expects
  // "corvane-", the first 8 characters of the session id, "-run-abcd-", and then a suffix.
  auto run = store.start_worker(entry, "run-abcdefgh-1", model_for(server), "Make a long output", "", "");
  // The stage path is copied before the commit so the transcript can later be checked for any
  // remaining mention of it.
  const std::string stage = run->stage_dir.string();
  EXPECT_THAT(run->stage_dir.filename().string(), ::testing::StartsWith("corvane-" + id.substr(0, 8) + "-run-abcd-"));

  // The session is evicted while its worker still runs. The next line expects its run lock to stay
  // taken regardless.
  ASSERT_TRUE(store.evict(id));
  EXPECT_FALSE(store.try_lock_run(id)) << "an evicted session whose run still goes must stay busy";
  // Blocks until the worker closes its output, so every line it wrote is in lines.
  const auto lines = drain(*run);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (json{{"kind", "result"}, {"response", "Done."}}));
  EXPECT_EQ(run->process->exit_status(), 0);

  // The order matters: the staged files are committed first, then finish_run clears active_run.
  // After both, no staging copy may remain.
  store.commit_staged_run(*entry, run->stage_dir);
  store.finish_run(*entry, run);
  store.append_history_events(
      id, ordered_json::array({{{"type", "user"}, {"content", "Make a long output"}}, {{"type", "end"}}}));
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(entry->active_run, nullptr);

  const std::string transcript = testsupport::read_text(canonical_dir(id) / "transcript.jsonl");
  EXPECT_THAT(transcript, HasSubstr("Done."));
  EXPECT_THAT(transcript, Not(HasSubstr(stage)));
  ASSERT_TRUE(fs::is_directory(canonical_dir(id) / "artifacts" / "tool-results"));
  for (const auto& artifact : fs::directory_iterator(canonical_dir(id) / "artifacts" / "tool-results")) {
    EXPECT_THAT(transcript, HasSubstr(artifact.path().string()));
  }
  EXPECT_THAT(testsupport::read_text(canonical_dir(id) / "meta.json"), HasSubstr("gpt-4o"));

  const auto history = corvane::load_chat_history(id);
  ASSERT_TRUE(history && history->size() == 2u);
  // regex_match must cover the whole string, so each timestamp is exactly YYYY-MM-DDTHH:MM:SS,
  // with no fraction or zone suffix after the seconds.
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");
  for (const auto& event : *history) EXPECT_TRUE(std::regex_match(event["timestamp"].get<std::string>(), utc));

  // Releasing the lock of an evicted session lets get_or_create load it again from disk as a new
  // entry object.
  guard.reset();
  auto [again, restored] = store.get_or_create(id, "tok");
  EXPECT_EQ(again, id);
  EXPECT_NE(restored, entry);
  // The same event count shows that the reloaded context came from the committed transcript.
  EXPECT_EQ(restored->context().events().size(), entry->context().events().size());
  EXPECT_EQ(store.load_history(id)->size(), 2u);
  EXPECT_TRUE(store.try_lock_run(id));
}

// Sub-agent files and artifacts the worker left in staging are merged with canonical paths.
TEST_F(SessionStoreTest, CommitCopiesAssetsAndRewritesStagePaths) {
  auto [id, entry] = store.get_or_create(std::nullopt, "tok");
  // The stage name contains a double quote, so its JSON-escaped form differs from the raw path.
  // The rewrite must match the escaped form inside JSON text.
  const fs::path stage = scratch_.path() / "corvane-stage\"q";
  const std::string canonical = canonical_dir(id).string();
  const json stage_path = stage.string();
  // This canonical artifact exists before the commit and must survive it: staged artifacts are
  // merged in, not swapped for the directory.
  testsupport::write_text(canonical_dir(id) / "artifacts" / "tool-results" / "old.txt", "kept");
  testsupport::write_text(stage / "artifacts" / "tool-results" / "new.txt", "fresh");
  // A path stored as a JSON value inside a sub-agent's meta.json. It is expected at 183 to be
  // rewritten to the canonical directory, with "n" untouched.
  testsupport::write_text(stage / "agents" / "sub1" / "meta.json",
                          json{{"dir", stage.string() + "/agents/sub1"}, {"n", 3}}.dump());
  const json nested = {{"kind", "message"}, {"role", "tool"}, {"content", json{{"path", stage_path}}.dump()}};
  testsupport::write_text(stage / "agents" / "sub1" / "transcript.jsonl", nested.dump() + "\n");
  // A plain path in a top-level transcript line. After the commit it must name the canonical
  // artifacts directory, both in memory and on disk.
  const json event = {{"kind", "message"},
                      {"role", "assistant"},
                      {"content", "see " + stage.string() + "/artifacts/tool-results/new.txt"}};
  testsupport::write_text(stage / "transcript.jsonl", event.dump() + "\n");

  store.commit_staged_run(*entry, stage);

  const fs::path results = canonical_dir(id) / "artifacts" / "tool-results";
  EXPECT_EQ(testsupport::read_text(results / "old.txt"), "kept");
  EXPECT_EQ(testsupport::read_text(results / "new.txt"), "fresh");
  const json meta = json::parse(testsupport::read_text(canonical_dir(id) / "agents" / "sub1" / "meta.json"));
  EXPECT_EQ(meta, (json{{"dir", canonical + "/agents/sub1"}, {"n", 3}}));
  const json sub_line = json::parse(testsupport::read_text(canonical_dir(id) / "agents" / "sub1" / "transcript.jsonl"));
  EXPECT_EQ(json::parse(sub_line["content"].get<std::string>())["path"], canonical);
  // The commit also loads the staged transcript into the entry's context. The entry was new, so
  // the single staged line is its only event.
  const auto events = entry->context().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["content"], "see " + canonical + "/artifacts/tool-results/new.txt");
  EXPECT_THAT(testsupport::read_text(canonical_dir(id) / "transcript.jsonl"), HasSubstr(canonical + "/artifacts"));
}

// A link or a FIFO planted in the staging tree is neither followed nor copied.
TEST_F(SessionStoreTest, CommitCopiesOnlyRegularFilesAndDirectories) {
  auto [id, entry] = store.get_or_create(std::nullopt, "tok");
  const fs::path stage = scratch_.path() / "corvane-links";
  testsupport::TempDir outside;
  testsupport::write_text(outside.path() / "secret" / "key.txt", "secret");
  testsupport::write_text(outside.path() / "note.json", R"({"a":1})");
  testsupport::write_text(stage / "artifacts" / "tool-results" / "real.txt", "real");
  testsupport::write_text(stage / "transcript.jsonl", "");
  // A directory link that points outside the stage. If it were followed, the outside secret
  // directory would be copied into the session.
  fs::create_directory_symlink(outside.path() / "secret", stage / "artifacts" / "linked-dir");
  fs::create_symlink(outside.path() / "secret" / "key.txt", stage / "artifacts" / "tool-results" / "linked.txt");
  fs::create_directories(stage / "agents" / "sub1");
  fs::create_symlink(outside.path() / "note.json", stage / "agents" / "sub1" / "meta.json");
  // Opening a FIFO to read it blocks until there is a writer, so a commit that tried to copy it
  // could hang.
  ASSERT_EQ(::mkfifo((stage / "artifacts" / "pipe").c_str(), 0600), 0);

  store.commit_staged_run(*entry, stage);

  const fs::path artifacts = canonical_dir(id) / "artifacts";
  EXPECT_EQ(testsupport::read_text(artifacts / "tool-results" / "real.txt"), "real");
  // symlink_status looks at the entry itself rather than its target, so a copied link counts as
  // present even if its target is missing.
  for (const fs::path& planted : {artifacts / "linked-dir", artifacts / "tool-results" / "linked.txt",
                                  artifacts / "pipe", canonical_dir(id) / "agents" / "sub1" / "meta.json"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted))) << planted;
  }
  EXPECT_EQ(testsupport::read_text(outside.path() / "note.json"), R"({"a":1})") << "a link target is never rewritten";
}

TEST_F(SessionStoreTest, AbortedCommitRecordsTheAbortAndPersists) {
  auto [id, entry] = store.get_or_create(std::nullopt, "tok");
  store.begin_run(id, "hello");
  store.commit_aborted_run(*entry);
  const auto loaded = corvane::load_session(id);
  ASSERT_TRUE(loaded);
  // Expects two events: the user's message with a time stamp before it, then the assistant's abort
  // note.
  ASSERT_EQ(loaded->events.size(), 2u);
  // The stamp is "[YYYY-MM-DD HH:MM]" followed by a newline, and the message text follows it
  // unchanged.
  const std::regex stamped(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d\]\nhello)");
  EXPECT_TRUE(std::regex_match(loaded->events[0]["content"].get<std::string>(), stamped)) << loaded->events[0];
  EXPECT_EQ(loaded->events[1]["role"], "assistant");
  EXPECT_EQ(loaded->events[1]["content"], "[chat aborted by user]");
}

// A hard abort kills the worker and the long shell command it started; nothing of its session is left.
TEST_F(SessionStoreTest, HardAbortLeavesNoProcessOfTheWorker) {
  // The scripted tool call starts a 300-second sleep, which keeps the worker busy until it is
  // aborted.
  testsupport::FakeLlmServer server(
      home(),
      json::array({tool_call_response("call_s", "bash", {{"command", "sleep 300"}}), answer_response("never")}));
  auto [id, entry] = store.get_or_create(std::nullopt, "tok");
  // request_abort has three outcomes: false for a loaded session with no run, nullopt for an id
  // that is not loaded, and true once it acted on a run.
  EXPECT_EQ(store.request_abort(id), false);
  EXPECT_EQ(store.request_abort("not-loaded"), std::nullopt);
  auto run = store.start_worker(entry, "run-sleep", model_for(server), "sleep", "", "");
  const pid_t worker = run->process->pid();
  // Waits for the sleep to appear in the worker's session. The assertion stops the wait if the
  // worker exits first, so the loop cannot spin forever.
  while (!alive_with_name(worker, "sleep")) {
    ASSERT_TRUE(common::process_alive(worker)) << "the worker ended before its shell command started";
    ::usleep(10000);
  }
  // The checks right after this expect the worker to be reaped and its whole session emptied by
  // the time request_abort returns.
  EXPECT_EQ(store.request_abort(id), true);
  EXPECT_TRUE(run->abort_requested);
  EXPECT_TRUE(run->process->exit_status().has_value());
  EXPECT_TRUE(corvane::api::session_members(worker).empty());
  EXPECT_FALSE(alive_with_name(worker, "sleep"));
  // An aborted run is committed the same way a cancelled one is, and finish_run must still remove
  // its staging copy.
  store.commit_aborted_run(*entry);
  store.finish_run(*entry, run);
  EXPECT_FALSE(staging_left());
}

TEST_F(SessionStoreTest, ShutdownKillsEveryRunningWorker) {
  // Two sessions are created, each starting one worker. The script holds one sleep tool call for
  // each worker's first request.
  testsupport::FakeLlmServer server(home(),
                                    json::array({tool_call_response("c1", "bash", {{"command", "sleep 300"}}),
                                                 tool_call_response("c2", "bash", {{"command", "sleep 300"}})}));
  std::vector<std::shared_ptr<ActiveChatRun>> runs;
  for (int i = 0; i < 2; ++i) {
    auto [id, entry] = store.get_or_create(std::nullopt, "tok");
    runs.push_back(store.start_worker(entry, "run-" + std::to_string(i), model_for(server), "go", "", ""));
  }
  // Every run is expected to come out marked as aborted, reaped, and with no process left in its
  // session.
  store.shutdown_active_runs();
  for (const auto& run : runs) {
    EXPECT_TRUE(run->abort_requested);
    EXPECT_TRUE(run->process->exit_status().has_value());
    EXPECT_TRUE(corvane::api::session_members(run->process->pid()).empty());
  }
}

// What the runs of a server killed outright left: their commands, staging copies and records, and
// the temporary files of interrupted writes; what a live server owns, or may be making, stays.
TEST_F(SessionStoreTest, StartUpRemovesWhatDeadRunsLeft) {
  using corvane::api::ProcessIdentity;
  // A worker that died with its server: its session's other process group lives on.
  const pid_t leader =
      common::spawn_process({"/bin/sh",
                             {"-c", "perl -e 'setpgrp(0, 0); exec \"sleep\", \"301\"' & sleep 0.2; exec sleep 302"},
                             std::nullopt,
                             true});
  ::usleep(100000);
  // Captures the leader's identity while it is alive, so the run record can name it after it has
  // been killed.
  const ProcessIdentity worker = corvane::api::identify_process(leader).value();
  ASSERT_TRUE(eventually_alive(leader, "sleep"));
  ::kill(leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
  // The perl child moved into its own process group but kept the session, so killing the leader
  // leaves it running as the dead run's command.
  ASSERT_TRUE(alive_with_name(leader, "sleep")) << "the orphaned command is running";

  // This process's pid paired with a start value that is not its own, so the record names a server
  // that is not running.
  const ProcessIdentity dead_server{::getpid(), 1.0};
  // Only a record decides what happens at first: orphaned names a dead server, live names this
  // process, and unrecorded has no record. keep-me lacks the corvane- prefix.
  const fs::path orphaned = scratch_.path() / "corvane-aaaaaaaa-bbbbbbbb-Ab12Cd";
  const fs::path live = scratch_.path() / "corvane-cccccccc-dddddddd-Ef34Gh";
  const fs::path unrecorded = scratch_.path() / "corvane-eeeeeeee-ffffffff-Ij56Kl";
  const fs::path unrelated = scratch_.path() / "keep-me";
  for (const auto& dir : {orphaned, live, unrecorded, unrelated}) testsupport::write_text(dir / "transcript.jsonl", "");
  corvane::api::write_run_record(orphaned, {dead_server, worker});
  corvane::api::write_run_record(live, {corvane::api::this_process(), std::nullopt});
  const fs::path stray = scratch_.path() / "corvane-gggggggg-hhhhhhhh-Mn78Op";
  corvane::api::write_run_record(stray, {dead_server, std::nullopt});
  auto [id, entry] = store.get_or_create(std::nullopt, "tok");
  // Dot-prefixed names with a random suffix, as an interrupted write would leave beside meta.json
  // and a sub-agent transcript.
  const fs::path half_written = canonical_dir(id) / ".meta.json.Qr90St";
  const fs::path nested = canonical_dir(id) / "agents" / "sub1" / ".transcript.jsonl.Uv12Wx";
  testsupport::write_text(half_written, "{");
  testsupport::write_text(nested, "");
  testsupport::write_text(canonical_dir(id) / "notes.txt", "mine");

  // With the default grace, unrecorded directories and temporary files are kept, since they could
  // belong to a write that is still in progress.
  store.recover_leftovers();  // within the grace: only what a dead server's record names
  EXPECT_FALSE(fs::exists(orphaned));
  EXPECT_FALSE(fs::exists(corvane::api::run_record_path(orphaned)));
  EXPECT_FALSE(fs::exists(corvane::api::run_record_path(stray)));
  EXPECT_TRUE(eventually_gone(leader, "sleep")) << "the dead run's command was killed";
  EXPECT_TRUE(fs::exists(unrecorded)) << "may be a staging copy another server is making";
  EXPECT_TRUE(fs::exists(half_written));

  StoreSettings later = settings();
  // A zero grace makes everything unrecorded old enough to remove. The live record, the directory
  // without the prefix, and ordinary session files still stay.
  later.leftover_grace = std::chrono::milliseconds(0);
  SessionStore(later).recover_leftovers();
  EXPECT_FALSE(fs::exists(unrecorded));
  EXPECT_FALSE(fs::exists(half_written));
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(live)) << "a live server's run";
  EXPECT_TRUE(fs::exists(corvane::api::run_record_path(live)));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_EQ(testsupport::read_text(canonical_dir(id) / "notes.txt"), "mine");
}

// Records name processes by their start in time since boot, which no setting of the wall clock
// moves; a record of an older server, in wall-clock seconds, still names the same processes.
TEST_F(SessionStoreTest, RunRecordsNameTheirProcessesByTheirStartSinceBoot) {
  // Gives this process's start both since boot and as start_time, the form an older record stored.
  const auto self = common::read_process(::getpid()).value();
  const fs::path current = scratch_.path() / "corvane-aaaaaaaa-bbbbbbbb-Ab12Cd";
  corvane::api::write_run_record(current, {corvane::api::this_process(), std::nullopt});
  const json written = json::parse(testsupport::read_text(corvane::api::run_record_path(current)));
  // A record written now stores the server's start since boot, to within 1e-9.
  EXPECT_NEAR(written["server"]["since_boot"].get<double>(), self.since_boot, 1e-9);

  const fs::path older = scratch_.path() / "corvane-cccccccc-dddddddd-Ef34Gh";
  // An older record with "started" instead of "since_boot". Reading it must still find the same
  // running server.
  testsupport::write_text(corvane::api::run_record_path(older),
                          json{{"server", {{"pid", ::getpid()}, {"started", self.start_time}}}, {"worker", nullptr}}.dump());
  for (const auto& stage : {current, older}) {
    const auto record = corvane::api::read_run_record(corvane::api::run_record_path(stage));
    ASSERT_TRUE(record.has_value()) << stage;
    EXPECT_TRUE(corvane::api::still_running(record->server)) << stage;
  }
  // A server entry with a pid but no start at all is refused rather than read.
  testsupport::write_text(corvane::api::run_record_path(older), R"({"server":{"pid":1},"worker":null})");
  EXPECT_FALSE(corvane::api::read_run_record(corvane::api::run_record_path(older)).has_value());
}

// The names that land in `dir` by rename while `action` runs, in order.
template <typename Action>
std::vector<std::string> renames_into(const fs::path& dir, Action&& action) {
  // A non-blocking descriptor makes the read loop end once the queued events are used up, instead
  // of waiting for more.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO), 0);
  // Renames that land while action runs are queued by inotify and read only after it returns.
  action();
  std::vector<std::string> landed;
  // The alignment makes the casts to inotify_event below valid at the start of the buffer.
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // len is 0 for an event about the watched directory itself. Otherwise name is
      // null-terminated within len bytes.
      landed.emplace_back(event->len ? event->name : "");
      // Each record is the fixed header plus len bytes of padded name, so this steps to the next
      // one.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  return landed;
}

// The files a save puts in place, in the order their renames land.
TEST_F(SessionStoreTest, SaveWritesTheTranscriptBeforeTheMetadata) {
  auto [id, entry] = store.get_or_create(std::nullopt, "tok");
  store.begin_run(*entry, "hello");
  // persist may rename other files too. The filter below keeps only the two whose order is
  // checked.
  std::vector<std::string> landed = renames_into(canonical_dir(id), [&] { store.persist(*entry); });
  std::erase_if(landed, [](const std::string& name) { return name != "meta.json" && name != "transcript.jsonl"; });
  // The transcript lands before meta.json, so a meta.json that is in place never describes a
  // transcript that is not yet written.
  EXPECT_EQ(landed, (std::vector<std::string>{"transcript.jsonl", "meta.json"}));
}

// A message is appended to the transcript the session already has: a long conversation is not
// rewritten for each message, and what was there stays byte for byte.
TEST_F(SessionStoreTest, EachNewMessageIsAppendedNotRewritten) {
  auto [id, entry] = store.get_or_create(std::nullopt, "tok");
  store.begin_run(*entry, "first");
  // After this, the transcript holds two events: the first message and the abort note.
  store.commit_aborted_run(*entry);
  const fs::path transcript = canonical_dir(id) / "transcript.jsonl";
  const std::string before = testsupport::read_text(transcript);

  // Only meta.json is renamed into place. The transcript is extended in its own file, which the
  // prefix check at 389 confirms byte for byte.
  const auto landed = renames_into(canonical_dir(id), [&] { store.begin_run(*entry, "second"); });
  EXPECT_EQ(landed, (std::vector<std::string>{"meta.json"}));

  const std::string after = testsupport::read_text(transcript);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.substr(0, before.size()), before);
  const auto loaded = corvane::load_session(id);
  ASSERT_TRUE(loaded);
  // The three events are the first message, the abort note and the second message. meta.json's
  // message_count must match them.
  ASSERT_EQ(loaded->events.size(), 3u);
  EXPECT_NE(loaded->events[2]["content"].get<std::string>().find("second"), std::string::npos);
  const auto meta = nlohmann::json::parse(testsupport::read_text(canonical_dir(id) / "meta.json"));
  EXPECT_EQ(meta["message_count"], 3);
}

// Idle sessions leave memory (least recently used past the cap, or idle too long); running ones stay.
TEST_F(SessionStoreTest, IdleSessionsAreDroppedButRunningOnesStay) {
  StoreSettings few = settings();
  // With a cap of 2 and four sessions made below, two have to leave memory.
  few.max_live_sessions = 2;
  SessionStore small(few);
  auto [running, running_entry] = small.get_or_create(std::nullopt, "tok");
  const auto guard = small.try_lock_run(running);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(small.get_or_create(std::nullopt, "tok").first);
  // request_abort serves as a probe here: nullopt means not loaded, false means loaded and idle.
  // The oldest session stays because it holds the run lock.
  EXPECT_EQ(small.request_abort(running), false) << "a running session is never dropped";
  // ids[0] and ids[1] were the least recently used idle sessions, so they went. The running one
  // and ids[2] make up the two kept.
  EXPECT_EQ(small.request_abort(ids[0]), std::nullopt);
  EXPECT_EQ(small.request_abort(ids[1]), std::nullopt);
  EXPECT_EQ(small.request_abort(ids[2]), false);

  StoreSettings quick = settings();
  // A zero idle timeout means the first session is gone when probed, while the newest is still
  // loaded.
  quick.idle_timeout = std::chrono::milliseconds(0);
  SessionStore brief(quick);
  const std::string first = brief.get_or_create(std::nullopt, "tok").first;
  const std::string second = brief.get_or_create(std::nullopt, "tok").first;
  EXPECT_EQ(brief.request_abort(first), std::nullopt);
  EXPECT_EQ(brief.request_abort(second), false);
}

// Ids: unknown ones get a fresh empty session, bad ones are refused, saved ones are found.
TEST_F(SessionStoreTest, SessionIdsAndDetails) {
  auto [unknown, fresh] = store.get_or_create(std::string("never-saved"), "tok");
  // An unknown id is not adopted: a new session with its own id and no events is made instead.
  EXPECT_NE(unknown, "never-saved");
  EXPECT_EQ(fresh->context().events().size(), 0u);
  // An id that could escape the sessions directory throws rather than answering false.
  EXPECT_THROW(store.has_session("../etc"), corvane::InvalidSessionId);
  EXPECT_FALSE(store.has_session("never-saved"));
  EXPECT_FALSE(store.load_session_detail("never-saved"));

  store.begin_run(unknown, "remember me");
  ASSERT_TRUE(store.evict(unknown));
  // The first eviction saved and dropped the session, so a second one finds nothing loaded and
  // returns false. The saved copy is still found on disk.
  EXPECT_FALSE(store.evict(unknown));
  EXPECT_TRUE(store.has_session(unknown));
  const auto detail = store.load_session_detail(unknown);
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["model"], "gpt-4o");
  // The only message is the one begin_run recorded. The model comes from the store settings.
  ASSERT_EQ((*detail)["messages"].size(), 1u);
  EXPECT_THAT((*detail)["messages"][0]["content"].get<std::string>(), HasSubstr("remember me"));
  ASSERT_EQ(store.list_sessions().size(), 1u);
  EXPECT_EQ(store.list_sessions()[0].id, unknown);
}

}  // namespace

namespace {

// Records what the store asks of memory; `remember` fails for "fail" and blocks for "block" until cancelled.
class RecordingMemory final : public corvane::api::MemoryRuntime {
 public:
  // A model named "unstartable" makes start throw, so callers can check how the store handles a
  // failed start.
  void start(const corvane::api::MemoryModelConfig& model) override {
    if (model.model == "unstartable") throw std::runtime_error("engine cannot start");
    started = true;
  }
  bool ready() const override { return started; }
  std::string recall(const std::string& query) override { return "recalled:" + query; }
  // "fail" throws before anything is recorded. "block" spins until cancelled is set and is then
  // recorded with ":cancelled".
  bool remember(const std::string& session_id, const std::string& user_input, const std::string&,
                const corvane::api::MemoryModelConfig&, const std::atomic<bool>& cancelled) override {
    if (user_input == "fail") throw std::runtime_error("memory store unreachable");
    while (user_input == "block" && !cancelled) ::usleep(1000);
    // remember runs off the test thread, so the list is guarded by the mutex.
    std::lock_guard lock(mutex);
    remembered.push_back(session_id + ":" + user_input + (cancelled ? ":cancelled" : ""));
    return true;
  }
  // Counts the catch-up requests. It is atomic because they come from the background write.
  bool schedule_dream_catchup(const corvane::api::MemoryModelConfig&) override {
    ++dreams;
    return true;
  }
  void close() override { ++closed; }

  bool started = false;
  std::atomic<int> dreams{0};
  int closed = 0;
  std::mutex mutex;
  std::vector<std::string> remembered;
};

TEST_F(SessionStoreTest, MemoryWritesRunInTheBackgroundAndShutDownCancelsStragglers) {
  auto memory = std::make_unique<RecordingMemory>();
  RecordingMemory& seen = *memory;
  StoreSettings quick = settings();
  // A zero drain means shutdown_memory waits no time for pending writes before cancelling them.
  quick.memory_drain = std::chrono::milliseconds(0);
  {
    SessionStore local(quick, std::move(memory));
    local.start_memory({});
    EXPECT_TRUE(seen.started);
    EXPECT_EQ(local.recall_memory("q"), "recalled:q");
    // The throwing write is expected to be handled inside the store, so no exception reaches the
    // test.
    local.schedule_memory_write("s1", "fail", "r");  // logged, never thrown
    local.schedule_memory_write("s2", "block", "r");
    local.shutdown_memory();
    // Only the blocked write reaches the list, marked as cancelled. The failing one threw before
    // recording anything.
    EXPECT_EQ(seen.remembered, std::vector<std::string>{"s2:block:cancelled"});
    EXPECT_EQ(seen.dreams, 0) << "a failed or cancelled write asks for no dream catch-up";
  }
  EXPECT_EQ(seen.closed, 1);
}

TEST_F(SessionStoreTest, CompletedMemoryWriteAsksForDreamCatchUp) {
  auto memory = std::make_unique<RecordingMemory>();
  RecordingMemory& seen = *memory;
  // With the default drain time, the pending write finishes before shutdown_memory returns.
  SessionStore local(settings(), std::move(memory));
  local.schedule_memory_write("abc", "hello", "hi");
  local.shutdown_memory();
  EXPECT_EQ(seen.remembered, std::vector<std::string>{"abc:hello"});
  // One completed write leads to exactly one catch-up request.
  EXPECT_EQ(seen.dreams, 1);
}

// The embedded engine failing to start (here: a configuration naming a backend nobody registered)
// is logged and the server goes on without memory.
TEST_F(SessionStoreTest, MemoryThatCannotStartLeavesTheStoreWithoutMemory) {
  // The factory gives the engine a backend name that is not registered, so starting it fails
  // inside start_memory.
  auto memory = std::make_unique<corvane::memory::MnemoMemoryRuntime>(
      corvane::memory::MnemoSettings{},
      [](const corvane::memory::MnemoSettings& memory_settings, const corvane::api::MemoryModelConfig&) {
        return std::make_unique<mnemo::Mnemo>(json{{"workspace_dir", memory_settings.workspace_dir.string()},
                                                   {"enable_logo", false},
                                                   {"service", {{"backend", "no_such_service"}}}});
      });
  corvane::memory::MnemoMemoryRuntime& runtime = *memory;
  SessionStore local(settings(), std::move(memory));
  corvane::api::MemoryModelConfig model;
  model.model = "gpt-4o";
  // The failure must not escape start_memory. The runtime stays not ready, and recall gives an
  // empty string.
  EXPECT_NO_THROW(local.start_memory(model));
  EXPECT_FALSE(runtime.ready());
  EXPECT_EQ(local.recall_memory("anything"), "");
  // With no engine, a write and the shutdown still run without throwing.
  local.schedule_memory_write("abc", "hello", "hi");
  local.shutdown_memory();
}

// A worker that cannot start, or dies before taking its job, leaves no staging directory and no
// active run behind; the broken pipe of the second case must not end this process either.
TEST_F(SessionStoreTest, WorkerThatCannotTakeItsJobLeavesNothingBehind) {
  struct Case {
    const char* name;
    fs::path program;
    std::vector<std::string> args;
    std::size_t input_size;
  };
  // The first case makes the spawn fail. In the second, /bin/true exits without reading a 4 MiB
  // input, so the write hits a closed pipe. Without handling, the SIGPIPE it raises would end the
  // test process.
  const std::vector<Case> cases = {
      {"missing program", scratch_.path() / "missing-corvane", {"chat-worker"}, 10},
      {"exits unread", "/bin/true", {}, 4 * 1024 * 1024},  // larger than a pipe: the write meets the exit
  };
  testsupport::FakeLlmServer server(home(), json::array({answer_response("never")}));
  for (const auto& c : cases) {
    StoreSettings broken = settings();
    broken.worker_program = c.program;
    broken.worker_args = c.args;
    SessionStore local(broken);
    auto [id, entry] = local.get_or_create(std::nullopt, "tok");
    const std::string input(c.input_size, 'x');
    // Both cases must throw runtime_error, with no active run set and no staging directory left
    // behind.
    EXPECT_THROW(local.start_worker(entry, "run-x", model_for(server), input, "", ""), std::runtime_error) << c.name;
    EXPECT_EQ(entry->active_run, nullptr) << c.name;
    EXPECT_FALSE(staging_left()) << c.name;
  }
  // No worker got far enough to send a request to the model server.
  EXPECT_TRUE(server.requests().empty());
}

// A waiting worker that dies after the store took it but before its job arrived: the run goes to a
// worker started for it instead of failing. The stand-in closes its input as a dead one would.
TEST_F(SessionStoreTest, WaitingWorkerThatDiesBeforeItsJobGivesWayToANewOne) {
  StoreSettings with_waiting = settings();
  with_waiting.worker_program = "/bin/sh";
  // When the last argument is --warm, the script closes its input and sleeps, acting as a waiting
  // worker that cannot take a job. Otherwise it runs the real program as chat-worker, with "$1"
  // being the path given after "sh", which becomes $0.
  with_waiting.worker_args = {"-c", "case \"$*\" in *--warm) exec 0<&-; exec sleep 61;; esac; exec \"$1\" chat-worker",
                              "sh", testsupport::corvane_exe()};
  // The store starts a waiting worker on its own. The lambda below finds that worker as this
  // process's sleeping child.
  with_waiting.warm_worker = true;
  const auto waiting = [] {
    for (const auto& info : common::list_processes()) {
      if (info.ppid == ::getpid() && info.name == "sleep" && info.state != 'Z') return info.pid;
    }
    return pid_t{0};
  };
  testsupport::FakeLlmServer server(home(), json::array({answer_response("cold but here")}));
  SessionStore local(with_waiting);
  pid_t taken = 0;
  // Polls up to about five seconds for the waiting worker to appear.
  for (int i = 0; i < 500 && !(taken = waiting()); ++i) ::usleep(10000);
  ASSERT_NE(taken, 0) << "no worker waited";
  auto [id, entry] = local.get_or_create(std::nullopt, "tok");
  auto run = local.start_worker(entry, "run-w", model_for(server), "hello", "", "");
  // A different pid shows the run went to a newly started worker, not to the one that was taken.
  EXPECT_NE(run->process->pid(), taken);
  const auto lines = drain(*run);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("kind", ""), "result") << lines.back().dump();
  EXPECT_EQ(lines.back().value("response", ""), "cold but here") << lines.back().dump();
  // read_process finds nothing because the taken worker was killed and reaped.
  EXPECT_FALSE(common::read_process(taken)) << "the dead one was killed and reaped";
  local.finish_run(*entry, run);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Chat workers find an LM Studio we installed on PATH (cold and warm workers both take this environment),
// once and first, and a missing or broken document never stands in a chat's way.
TEST_F(SessionStoreTest, WorkerEnvironmentPutsTheInstalledLmStudioFirstOnPath) {
  // The space in the directory name checks that the path is used whole, not split.
  const fs::path lms_home = home() / "lms home";
  const std::string bin = (lms_home / "bin").string();
  const fs::path config = home() / ".corvane" / "local_runtime.json";
  // Leaves the config variable unset, so the document at config, under the temporary home, is the
  // one used.
  const testsupport::ScopedEnv default_document("CORVANE_LOCAL_RUNTIME_CONFIG", std::nullopt);
  const json with_home = {
      {"model_engine", {{"lmstudio", {{"version", "0.3.1"}, {"port", 1234}, {"install_dir", lms_home.string()}}}}}};
  struct Case {
    const char* what;
    std::string document;   // empty: no document at all
    const char* installed;  // file under the home that makes it ours; empty: bin/ alone
    std::string path;
    std::string expected;
  };
  // For example, in "already on PATH" the input "/usr/bin:BIN:/bin" becomes "BIN:/usr/bin:/bin":
  // the bin directory is moved to the front and appears only once.
  const std::vector<Case> cases = {
      {"installed", with_home.dump(), "bin/lms", "/usr/bin:/bin", bin + ":/usr/bin:/bin"},
      {"marker only", with_home.dump(), ".corvane-lmstudio", "/usr/bin", bin + ":/usr/bin"},
      {"already on PATH", with_home.dump(), "bin/lms", "/usr/bin:" + bin + ":/bin", bin + ":/usr/bin:/bin"},
      {"not ours", with_home.dump(), "", "/usr/bin:/bin", "/usr/bin:/bin"},
      {"no document", "", "bin/lms", "/usr/bin:/bin", "/usr/bin:/bin"},
      {"broken document", "{\"model_engine\": [", "bin/lms", "/usr/bin:/bin", "/usr/bin:/bin"},
      {"no lmstudio section", json{{"model_engine", {{"vllm", {{"version", "0.6"}, {"port", 8000}}}}}}.dump(),
       "bin/lms", "/usr/bin", "/usr/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty bin directory and no document, so no earlier case's files
    // carry over.
    fs::remove_all(lms_home);
    fs::remove(config);
    fs::create_directories(lms_home / "bin");
    if (*c.installed) std::ofstream(lms_home / c.installed) << "#!/bin/sh\n";
    if (!c.document.empty()) {
      fs::create_directories(config.parent_path());
      std::ofstream(config) << c.document;
    }
    corvane::api::WorkerCommand command;
    command.env = {"HOME=" + home().string(), "PATH=" + c.path};
    std::vector<std::string> paths;
    for (const auto& item : corvane::api::worker_environment(command)) {
      // Every PATH entry is collected. ElementsAre with a single value requires exactly one,
      // holding the expected string.
      if (item.starts_with("PATH=")) paths.push_back(item.substr(5));
    }
    EXPECT_THAT(paths, ::testing::ElementsAre(c.expected));
  }
}

}  // namespace
