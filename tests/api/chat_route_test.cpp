// The chat route's supervision of a worker, with small shell scripts standing in for the worker so
// each protocol situation can be produced exactly.
#include "src/api/chat_route.hpp"

#include <gmock/gmock.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "src/skills_v1/skill_service.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::api::ChatRequest;
using corvane::api::ChatRoute;
using corvane::api::SessionStore;
using corvane::api::StoreSettings;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// Collects events; can play a client that leaves after `fail_after` writes.
class RecordingSink final : public corvane::api::EventSink {
 public:
  // Every call counts against `fail_after`, even one that is refused, and a refused event is not
  // recorded. With `fail_after` = 2, calls 0 and 1 succeed and every later call returns false.
  bool send(const ordered_json& event) override {
    if (writes_++ >= fail_after) return false;
    events.push_back(event);
    return true;
  }
  // Keep-alives share the write counter with events, so a keep-alive can use up the client's
  // allowance without leaving anything in `events`.
  bool keep_alive() override { return writes_++ < fail_after; }
  // The shutdown test sets `stop` before the run begins, so the route sees a stopping server from
  // the start.
  bool stopping() const override { return stop; }

  // Gives the "type" of each recorded event in arrival order, so tests can compare whole event
  // sequences at once.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event["type"]);
    return out;
  }

  // SIZE_MAX means the sink never refuses a write unless a test lowers this.
  std::size_t fail_after = SIZE_MAX;
  bool stop = false;
  std::vector<ordered_json> events;

 private:
  // Counts both sends and keep-alives, including refused ones, and is never reset. Tests that
  // reuse the sink assign a fresh RecordingSink.
  std::size_t writes_ = 0;
};

// Builds a shell line that prints the protocol marker followed by the compact JSON. The message is
// single-quoted so the shell passes it through without expanding it.
std::string line(const ordered_json& message) {
  return "printf '%s\\n' '@@CORVANE@@" + message.dump() + "'\n";
}

// Wraps an event in the {"kind":"event"} envelope that the route forwards to the client.
std::string event_line(const ordered_json& event) {
  return line({{"kind", "event"}, {"event", event}});
}

// Every `run` call replaces `store_` and `route_`, so each case inside a test gets a new store and
// route over the same temporary home and staging root.
class ChatRouteTest : public testsupport::TempHomeTest {
 protected:
  // A route whose worker is `script` run by /bin/sh after it has read its job.
  void run(const std::string& script, const ChatRequest& request) {
    StoreSettings settings;
    settings.worker_program = "/bin/sh";
    // `cat >/dev/null` drains standard input up to end of file, so the script starts only after
    // the job has been read.
    settings.worker_args = {"-c", "cat >/dev/null\n" + script};
    // HOME is the test's temporary home, which is where scripts write their child.pid files for
    // the tests to read back.
    settings.worker_env = {"HOME=" + home().string(), "PATH=/usr/bin:/bin"};
    settings.model = "m";
    // The staging root is checked by `stage_left` after each run to confirm that nothing was left
    // behind.
    settings.temp_root = stage_root_.path();
    // A short abort grace keeps the abort and disconnect tests fast.
    settings.abort_grace = std::chrono::milliseconds(200);
    store_ = std::make_unique<SessionStore>(settings);
    corvane::api::ChatRouteSettings route_settings;
    route_settings.version = "test";
    route_settings.local_client = [] { return std::nullopt; };
    // A 50 ms keep-alive gives the route frequent writes to the client while a silent worker
    // sleeps. This is how the disconnect test's sink gets to refuse a write.
    route_settings.keep_alive_interval = std::chrono::milliseconds(50);
    route_ = std::make_unique<ChatRoute>(*store_, route_settings);
    // The run is synchronous: when it returns, the sink holds every event, and the worker's fate
    // has already been decided.
    route_->run(request, sink_);
  }

  // The default message "hello" is what appears as "user:hello" at the start of every expected
  // history.
  static ChatRequest request(const std::string& message = "hello") {
    ChatRequest r;
    r.access_token = "token";
    r.message = message;
    return r;
  }

  // Assumes the first event carries the session id, as session_start does. `at(0)` throws if
  // nothing was sent.
  std::string session_id() const { return sink_.events.at(0)["session_id"]; }

  // Formats each stored history event as "type:content", using "-" when the event has no content.
  // So "end:" means an end event whose content is an empty string.
  std::vector<std::string> history() const {
    std::vector<std::string> out;
    const auto stored = store_->load_history(session_id());
    for (const auto& event : stored.value()) {
      out.push_back(event["type"].get<std::string>() + ":" + event.value("content", std::string("-")));
    }
    return out;
  }

  // True if anything, file or directory, remains under the staging root.
  bool stage_left() const { return !fs::is_empty(stage_root_.path()); }

  testsupport::TempDir stage_root_;
  std::unique_ptr<SessionStore> store_;
  std::unique_ptr<ChatRoute> route_;
  RecordingSink sink_;
};

TEST_F(ChatRouteTest, OnlyProtocolEventsReachTheClientAndHistoryIsStagedPerAgent) {
  // Ordinary output, a non-JSON payload and a JSON array after the marker must all be dropped. The
  // thinking deltas are interleaved between agents 11111111 and 22222222.
  const std::string script =
      "echo 'ordinary output'\n"
      "printf '@@CORVANE@@not json\\n'\n"
      "printf '@@CORVANE@@[1,2]\\n'\n" +
      event_line({{"type", "thinking"}, {"delta", "sub one "}, {"agent_id", "11111111"}}) +
      event_line({{"type", "thinking"}, {"delta", "sub two"}, {"agent_id", "22222222"}}) +
      event_line({{"type", "thinking"}, {"delta", "more"}, {"agent_id", "11111111"}}) +
      event_line({{"type", "tool"}, {"name", "bash"}, {"status", "start"}, {"agent_id", "master"}}) +
      event_line({{"type", "token"}, {"delta", "Hi"}, {"agent_id", "master"}}) +
      line({{"kind", "history_event"}, {"event", {{"type", "assistant"}, {"content", "Hi"}, {"agent_id", "master"}}}}) +
      line({{"kind", "result"}, {"response", "Hi"}});
  run(script, request());
  // Only session_start, the forwarded events and done reach the client; the history_event and
  // result lines are not forwarded.
  EXPECT_EQ(sink_.types(),
            (std::vector<std::string>{"session_start", "thinking", "thinking", "thinking", "tool", "token", "done"}));
  EXPECT_EQ(sink_.events.back()["full_response"], "Hi");
  // History joins each agent's thinking deltas even though they were interleaved: "sub one " +
  // "more" becomes "sub one more". Tokens are not stored; the assistant text comes from the
  // history_event.
  EXPECT_EQ(history(), (std::vector<std::string>{"user:hello", "thinking:sub one more", "thinking:sub two", "tool:-",
                                                 "assistant:Hi", "end:"}));
  EXPECT_FALSE(stage_left());
  // Exactly one skill-trace entry is expected for the run, recording that the available skills
  // were injected.
  const auto trace = corvane::load_skill_trace(session_id());
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0]["kind"], "available_skills_injected");
}

TEST_F(ChatRouteTest, WorkerFailuresBecomeErrorEvents) {
  struct Case {
    std::string script;
    std::string code;
    std::string message;
  };
  // "kill -9 $$" is reported as code -9, a signal given as a negative number. A result followed by
  // a nonzero exit is still an error. An error line without code or message falls back to
  // chat_error and "Worker failed.". About 17 MB with no newline ends in a supervision error whose
  // message contains "longer than".
  const std::vector<Case> cases = {
      {"exit 3\n", "chat_worker_error", "Chat worker exited with code 3."},
      {line({{"kind", "result"}, {"response", "x"}}) + "exit 2\n", "chat_worker_error",
       "Chat worker exited with code 2."},
      {"kill -9 $$\n", "chat_worker_error", "Chat worker exited with code -9."},
      {line({{"kind", "error"}, {"code", "authentication_failed"}, {"message", "Access token expired"}}) + "exit 1\n",
       "authentication_failed", "Access token expired"},
      {line({{"kind", "error"}}) + "exit 1\n", "chat_error", "Worker failed."},
      {"head -c 17000000 /dev/zero | tr '\\0' a; sleep 30\n", "chat_supervision_error", "longer than"},
  };
  for (const auto& c : cases) {
    // The sink's private write counter and events persist, so each case starts from a fresh sink.
    sink_ = RecordingSink();
    run(c.script, request());
    // The first 80 characters of the script identify the failing case without dumping the 17 MB
    // case's whole command.
    ASSERT_EQ(sink_.types(), (std::vector<std::string>{"session_start", "error"})) << c.script.substr(0, 80);
    EXPECT_EQ(sink_.events[1]["code"], c.code);
    EXPECT_THAT(sink_.events[1]["message"].get<std::string>(), HasSubstr(c.message));
    // A failed run keeps only the user message and the end marker in history.
    EXPECT_EQ(history(), (std::vector<std::string>{"user:hello", "end:"}));
    EXPECT_FALSE(stage_left());
  }
}

TEST_F(ChatRouteTest, AbortedWorkerIsRecordedAsUserAbort) {
  // The token sent after the aborted line must not be forwarded; the abort ends the stream.
  run(event_line({{"type", "token"}, {"delta", "par"}}) + line({{"kind", "aborted"}}) +
          event_line({{"type", "token"}, {"delta", "ignored"}}),
      request());
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{"session_start", "token", "abort"}));
  EXPECT_EQ(sink_.events.back()["reason"], "user_abort");
  EXPECT_EQ(history(), (std::vector<std::string>{"user:hello", "abort:Chat aborted by user.", "end:"}));
  const auto detail = store_->load_session_detail(session_id());
  // The session detail's last message records the abort as "[chat aborted by user]".
  EXPECT_EQ(detail->at("messages").back()["content"], "[chat aborted by user]");
}

// True once `pid` is gone, a zombie, or some other program (the pid was reused).
bool gone(pid_t pid, const std::string& name) {
  // Polls up to 200 times, 10 ms apart, so a process gets about two seconds to disappear.
  for (int i = 0; i < 200; ++i) {
    bool alive = false;
    for (const auto& info : common::list_processes()) {
      // A match needs the same pid, a state other than zombie and the same program name, so a pid
      // reused by another program counts as gone.
      if (info.pid == pid && info.state != 'Z' && info.name == name) alive = true;
    }
    if (!alive) return true;
    ::usleep(10000);
  }
  return false;
}

TEST_F(ChatRouteTest, ClientThatLeavesKillsTheWorkerTree) {
  sink_.fail_after = 2;  // session_start and one more write
  run("sleep 30 & echo $! > \"$HOME/child.pid\"; wait\n", request());
  // Only session_start is recorded: the allowed second write was a keep-alive, and the next write
  // is refused, which the route treats as the client leaving.
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{"session_start"}));
  EXPECT_EQ(history(),
            (std::vector<std::string>{"user:hello", "abort:Chat aborted after client disconnected.", "end:"}));
  // The worker's shell wrote its background sleep's pid here before the disconnect.
  const pid_t child = std::stoi(testsupport::read_text(home() / "child.pid"));
  EXPECT_TRUE(gone(child, "sleep")) << "the worker's child " << child << " survived";
  EXPECT_FALSE(stage_left());
}

TEST_F(ChatRouteTest, WorkerThatDiesWithoutAWordTakesItsProcessGroupsAlong) {
  // Each child gets a process group of its own, as a shell command of the agent does; the second
  // keeps the worker's output open, so its end cannot be what tells the route the worker died.
  run("perl -e 'setpgrp(0, 0); exec \"sleep\", \"60\"' >/dev/null & echo $! > \"$HOME/child.pid\"\n"
      "perl -e 'setpgrp(0, 0); exec \"sleep\", \"5\"' & echo $! > \"$HOME/holder.pid\"\n"
      "sleep 0.2; kill -9 $$\n",
      request());
  // The worker killed with no protocol line becomes a chat_worker_error after session_start.
  ASSERT_EQ(sink_.types(), (std::vector<std::string>{"session_start", "error"}));
  EXPECT_EQ(sink_.events[1]["code"], "chat_worker_error");
  for (const char* file : {"child.pid", "holder.pid"}) {
    const pid_t child = std::stoi(testsupport::read_text(home() / file));
    EXPECT_TRUE(gone(child, "sleep")) << "the dead worker's child " << child << " survived";
  }
}

TEST_F(ChatRouteTest, DeeplyNestedProtocolLinesAreSkipped) {
  // 5000 nested arrays form the event payload; the line must be skipped while the following result
  // still produces done.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  run("printf '%s\\n' '@@CORVANE@@{\"kind\":\"event\",\"event\":" + deep + "}'\n" +
          line({{"kind", "result"}, {"response", "ok"}}),
      request());
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{"session_start", "done"}));
}

TEST_F(ChatRouteTest, SkillServiceFailureEndsTheRunBeforeAWorkerStarts) {
  StoreSettings settings;
  settings.worker_program = "/bin/sh";
  settings.worker_args = {"-c", "touch \"$HOME/worker-ran\""};
  settings.worker_env = {"HOME=" + home().string(), "PATH=/usr/bin:/bin"};
  settings.temp_root = stage_root_.path();
  SessionStore store(settings);
  // Positional ChatRouteSettings fields: version, local_client, then keep_alive_interval.
  ChatRoute route(store, {"test", [] { return std::nullopt; }, std::chrono::milliseconds(50)});
  const auto [id, entry] = store.get_or_create(std::nullopt, "token");
  // A damaged connectors.json in the session's directory makes the skill service fail before any
  // worker is launched.
  testsupport::write_text(home() / ".corvane" / "sessions" / id / "connectors.json", "{ damaged");
  ChatRequest damaged = request();
  damaged.session_id = id;
  route.run(damaged, sink_);
  // Unlike worker failures, the error arrives without a preceding session_start.
  ASSERT_EQ(sink_.types(), std::vector<std::string>{"error"});
  EXPECT_EQ(sink_.events[0]["code"], "chat_supervision_error");
  EXPECT_FALSE(sink_.events[0]["message"].get<std::string>().empty());
  EXPECT_FALSE(fs::exists(home() / "worker-ran"));
  // Taking the run lock succeeding here shows the failed run released it.
  EXPECT_TRUE(store.try_lock_run(id)) << "the run lock was released";
}

TEST_F(ChatRouteTest, ServerShutDownEndsARunThatStartedLate) {
  sink_.stop = true;
  run("sleep 30 & echo $! > \"$HOME/child.pid\"; wait\n", request());
  // A run begun while the server is stopping still announces its session, then aborts, and the
  // worker's child is killed.
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{"session_start", "abort"}));
  const pid_t child = std::stoi(testsupport::read_text(home() / "child.pid"));
  EXPECT_TRUE(gone(child, "sleep"));
}

TEST_F(ChatRouteTest, BusyAndInvalidSessions) {
  StoreSettings settings;
  settings.worker_program = "/bin/true";
  SessionStore store(settings);
  ChatRoute route(store, {"test", [] { return std::nullopt; }, std::chrono::milliseconds(50)});
  // `held` keeps the session's run lock for the rest of the test, so the route's own attempt must
  // fail.
  const auto held = store.try_lock_run("abc123");
  ASSERT_TRUE(held);
  ChatRequest busy = request();
  busy.session_id = "abc123";
  route.run(busy, sink_);
  ASSERT_EQ(sink_.types(), std::vector<std::string>{"error"});
  EXPECT_EQ(sink_.events[0]["code"], "session_busy");
  EXPECT_EQ(sink_.events[0]["message"], "This session is already processing a request.");
  // A refused request must leave no access hand-off file under the home's .corvane directory.
  EXPECT_FALSE(fs::exists(home() / ".corvane" / "access")) << "a refused request must not replace the hand-off file";

  sink_ = RecordingSink();
  ChatRequest invalid = request();
  // A session id with a path separator and ".." is refused without sending any event, not even an
  // error.
  invalid.session_id = "../escape";
  route.run(invalid, sink_);
  EXPECT_TRUE(sink_.events.empty());
}

}  // namespace
