// `corvane serve` as a desktop front end meets it: a real server process on a loopback port, real
// chat workers, the scripted model server, and raw HTTP so a client can leave mid-stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <ifaddrs.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/process.hpp"
#include "mnemo/mnemo.hpp"
#include "src/api/http_server.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a scripted model reply that streams one chunk holding a single bash tool call. Its
// arguments are a JSON-encoded string with the command and a 60 second timeout, and the finish
// reason is "tool_calls".
json tool_call(const std::string& id, const std::string& command) {
  return {{"chunks",
           {{{"tool_calls",
              {{{"index", 0},
                {"id", id},
                {"name", "bash"},
                {"arguments", json{{"command", command}, {"timeout", 60}}.dump()}}}}}}},
          {"finish_reason", "tool_calls"}};
}

// Builds a scripted final answer in two content chunks. The stream shows these as two "token"
// events before "done". The full response joins them, so "All " and "done." give "All done.".
json answer(const std::string& first, const std::string& second) {
  return {{"chunks", {{{"content", first}}, {{"content", second}}}}, {"finish_reason", "stop"}};
}

struct HttpReply {
  // Stays 0 unless a status line was parsed, so a connection closed without a reply reads as
  // status 0.
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// Opens a blocking IPv4 TCP connection. SOCK_CLOEXEC keeps the descriptor out of programs the test
// later starts with exec. A failed connect closes the socket and throws std::runtime_error.
int connect_to(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

std::string request_text(const std::string& method, const std::string& path, const std::string& body,
                         const std::vector<std::string>& headers, bool with_length = true) {
  std::string text = method + " " + path + " HTTP/1.1\r\nConnection: close\r\n";
  bool has_host = false;
  for (const auto& header : headers) {
    text += header + "\r\n";
    has_host = has_host || header.starts_with("Host:");
  }
  if (!has_host) text += "Host: 127.0.0.1\r\n";
  if (with_length) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

void send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    // MSG_NOSIGNAL turns a write to a connection the server already closed into an error return,
    // instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may answer and close before a large body is in
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until the server closes; a chunked body is returned with its chunk framing.
HttpReply read_reply(int fd) {
  std::string raw;
  char buffer[65536];
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    // Each wait for data is capped at 30 seconds. A timeout ends the read like end of file,
    // keeping whatever arrived so far.
    if (::poll(&watch, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  HttpReply reply;
  // If no blank line separates head and body, the whole text counts as head and the body is empty.
  const auto split = raw.find("\r\n\r\n");
  reply.head = raw.substr(0, split);
  reply.body = split == std::string::npos ? "" : raw.substr(split + 4);
  // The status code is the three characters after "HTTP/1.1 ", which is nine characters long:
  // "HTTP/1.1 413 ..." gives 413. A reply of 12 characters or fewer leaves status 0.
  if (raw.size() > 12) reply.status = std::stoi(raw.substr(9, 3));
  return reply;
}

HttpReply http(int port, const std::string& method, const std::string& path, const std::string& body = "",
               std::vector<std::string> headers = {}, bool with_length = true) {
  // A JSON content type is added only when there is a body and no headers at all. Callers that
  // pass their own headers must include it themselves, which lets the admission cases send other
  // types.
  if (!body.empty() && headers.empty()) headers.push_back("Content-Type: application/json");
  const int fd = connect_to("127.0.0.1", port);
  send_all(fd, request_text(method, path, body, headers, with_length));
  return read_reply(fd);
}

json json_body(const HttpReply& reply) {
  return json::parse(reply.body);
}

// The `data:` events of a stream, read as they arrive; the client can leave at any moment.
class EventStream {
 public:
  // The request is sent in full at construction. Events are read only when next() is called.
  EventStream(int port, const json& body) : fd_(connect_to("127.0.0.1", port)) {
    send_all(fd_, request_text("POST", "/chat", body.dump(), {"Content-Type: application/json"}));
  }
  ~EventStream() { close(); }

  // The next event, or nullopt once the stream ended.
  std::optional<json> next() {
    for (;;) {
      // An event is found as "\ndata: " followed by text up to the next newline. The seven
      // characters of that marker are skipped before parsing.
      const auto at = buffer_.find("\ndata: ");
      if (at != std::string::npos) {
        const auto end = buffer_.find('\n', at + 1);
        if (end != std::string::npos) {
          json event = json::parse(buffer_.substr(at + 7, end - at - 7));
          // The buffer is erased up to the line's newline but not past it. That newline stays at
          // the front, where it begins the marker of the next data line.
          buffer_.erase(0, end);
          return event;
        }
      }
      // Once the socket is closed, only events still held in the buffer are returned.
      if (fd_ < 0) return std::nullopt;
      pollfd watch{fd_, POLLIN, 0};
      char chunk[65536];
      // A poll that times out after 60 seconds, a read error and end of file all count as the end
      // of the stream. The socket is closed and the loop runs once more to hand out any complete
      // event still buffered.
      const ssize_t n = ::poll(&watch, 1, 60000) > 0 ? ::recv(fd_, chunk, sizeof chunk, 0) : 0;
      if (n <= 0) {
        close();
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads to the end; the types in order and the events.
  std::vector<json> rest() {
    // Collects events until next() reports the end, so it returns only once the server closes the
    // connection or a read times out.
    std::vector<json> events;
    while (auto event = next()) events.push_back(*event);
    return events;
  }

  // Closing mid-stream is how a test client leaves. A second call does nothing, since fd_ is -1
  // after the first.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  // Starts with a newline so that a data line at the very front of the buffer still matches the
  // "\ndata: " marker.
  std::string buffer_ = "\n";
};

// Gives one entry per event, in order, so tests can compare whole sequences.
std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event["type"]);
  return types;
}

// Live processes whose command line contains `marker`.
std::vector<pid_t> processes_with(const std::string& marker) {
  // Zombies are skipped, as their commands have ended. Arguments in /proc cmdline are
  // NUL-separated, so a marker such as "41.5" matches the argument of a sleep command. Each test
  // sleeps for its own duration so that its marker finds only its own command.
  std::vector<pid_t> found;
  for (const auto& info : common::list_processes()) {
    if (info.state == 'Z') continue;
    std::string cmdline;
    try {
      cmdline = testsupport::read_text(fs::path("/proc") / std::to_string(info.pid) / "cmdline");
    } catch (const std::exception&) {
      continue;  // the process ended meanwhile
    }
    if (cmdline.find(marker) != std::string::npos) found.push_back(info.pid);
  }
  return found;
}

// Lists only direct, non-zombie children. Grandchildren, such as a worker's shell commands, are
// not listed.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& info : common::list_processes()) {
    if (info.ppid == parent && info.state != 'Z') found.push_back(info.pid);
  }
  return found;
}

// Polls `done` for up to ten seconds.
template <typename F>
bool eventually(F done) {
  // Tries 1000 times, 10 ms apart, then makes one final check, so a condition that turns true
  // right at the end still counts.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    ::usleep(10000);
  }
  return done();
}

class ServerTest : public testsupport::TempHomeTest {
 protected:
  // Kills with SIGKILL any server a test left running, so no server outlives its test. After an
  // earlier stop(), pid_ is -1 and this does nothing.
  ~ServerTest() override { stop(SIGKILL); }

  // Starts `corvane serve --port 0` against `model_url`; returns its start line.
  std::string start(const std::string& model_url, std::vector<std::string> extra_env = {},
                    std::vector<std::string> args = {"serve", "--port", "0"}) {
    // The environment is built from scratch, with HOME and TMPDIR inside the test's own folders.
    // The server's own key, "server-key", differs from every token the tests send, so a test can
    // tell which credential reached the model. extra_env entries are appended after these.
    std::vector<std::string> env = {"HOME=" + home().string(),        "PATH=/usr/bin:/bin",
                                    "OPENAI_API_KEY=server-key",      "OPENAI_BASE_URL=" + model_url,
                                    "TMPDIR=" + tmp_.path().string(), "KESTREL_LOG_LEVEL=INFO"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    log_path_ = home() / "serve.log";
    const auto process = testsupport::start_corvane(args, env, home(), log_path_);
    pid_ = process.pid;
    const std::string first = process.first_line;
    const std::regex pattern(R"(Starting Corvane API on http://[0-9.]+:(\d+))");
    std::smatch match;
    if (!std::regex_match(first, match, pattern)) throw std::runtime_error("unexpected start line: " + first);
    port_ = std::stoi(match[1]);
    return first;
  }

  // Signals the server and reaps it; returns the wait status.
  int stop(int signal = SIGTERM) {
    // Returns 0 without signalling when no server is running, so a second call, or the destructor
    // after one, does nothing.
    if (pid_ <= 0) return 0;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::kill(-pid_, SIGKILL);  // whatever was left in its session
    // Reset after reaping so the helpers and the destructor treat the server as gone.
    pid_ = -1;
    return status;
  }

  fs::path session_file(const std::string& id, const std::string& name) const {
    return home() / ".corvane" / "sessions" / id / name;
  }

  std::vector<std::string> history_types(const std::string& id) const {
    // A missing history.json gives an empty list. Abort turns gain ":" and their content, as in
    // "abort:Chat aborted by user.", so tests can tell a user abort from a disconnect.
    std::vector<std::string> out;
    const fs::path file = session_file(id, "history.json");
    if (!fs::exists(file)) return out;
    const json history = json::parse(testsupport::read_text(file));
    for (const auto& turn : history.at("turns")) {
      out.push_back(turn["type"].get<std::string>() +
                    (turn["type"] == "abort" ? ":" + turn["content"].get<std::string>() : ""));
    }
    return out;
  }

  bool staging_left() const {
    // Staging entries are items in the test's TMPDIR whose names carry the server's prefix. Any
    // such item left after a run means its clean-up did not happen.
    for (const auto& item : fs::directory_iterator(tmp_.path())) {
      if (item.path().filename().string().starts_with("corvane-")) return true;
    }
    return false;
  }

  std::string log_text() const { return testsupport::read_text(log_path_); }

  // Pids of the workers the log says took a run, in order.
  std::vector<pid_t> started_workers() const {
    // The log is reread on every call, and each match's captured pid is appended in log order.
    static const std::regex started(R"(chat worker started - session=\w+ run=\w+ pid=(\d+))");
    std::vector<pid_t> pids;
    const std::string log = log_text();
    for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) {
      pids.push_back(std::stoi((*it)[1]));
    }
    return pids;
  }

  // The server's children that took a run; the worker waiting for its job is not one of them.
  std::vector<pid_t> run_workers() const {
    const auto started = started_workers();
    std::vector<pid_t> running;
    // A child counts as a run worker only if the log names its pid. A worker started ahead and
    // still without a job is left out.
    for (const pid_t child : children_of(pid_)) {
      if (std::find(started.begin(), started.end(), child) != started.end()) running.push_back(child);
    }
    return running;
  }

  // The server's children still waiting for a job.
  std::vector<pid_t> waiting_workers() const {
    const auto started = started_workers();
    std::vector<pid_t> waiting;
    for (const pid_t child : children_of(pid_)) {
      // The complement of run_workers(): children the log never named.
      if (std::find(started.begin(), started.end(), child) == started.end()) waiting.push_back(child);
    }
    return waiting;
  }

  // tmp_ becomes the server's TMPDIR, and model_dir_ is handed to each FakeLlmServer.
  testsupport::TempDir tmp_;
  testsupport::TempDir model_dir_;
  fs::path log_path_;
  // -1 whenever no server is running.
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(ServerTest, HealthDocsAndRoutesOfAFullBuild) {
  // None of these routes needs a model, so the model URL points at a loopback port the test does
  // not serve.
  start("http://127.0.0.1:9/v1");
  EXPECT_EQ(json_body(http(port_, "GET", "/health")),
            (json{{"status", "ok"}, {"version", "2.2.4"}, {"build_profile", "full"}, {"connectors_enabled", true}}));
  // The full build has no provider routes. The OpenAPI document below leaves "/providers" out as
  // well.
  EXPECT_EQ(http(port_, "GET", "/providers").status, 404) << "provider routes are not part of this build yet";
  const json doc = json_body(http(port_, "GET", "/openapi.json"));
  EXPECT_EQ(doc["info"]["title"], "Corvane API");
  for (const char* path : {"/chat", "/health", "/sessions", "/sessions/{session_id}", "/sessions/{session_id}/abort",
                           "/sessions/{session_id}/history", "/sessions/{session_id}/skill-trace",
                           "/sessions/{session_id}/connector-skills"}) {
    EXPECT_TRUE(doc["paths"].contains(path)) << path;
  }
  EXPECT_FALSE(doc["paths"].contains("/providers"));
  for (const char* path : {"/databases/connect_database", "/local-runtime/model/install"}) {
    EXPECT_TRUE(doc["paths"].contains(path)) << path;
  }
  const HttpReply docs = http(port_, "GET", "/docs");
  EXPECT_EQ(docs.status, 200);
  EXPECT_THAT(docs.head, HasSubstr("text/html"));
  // stop() sends SIGTERM by default. Exit status 0 shows an orderly shutdown, after which the log
  // lines below are checked.
  EXPECT_EQ(WEXITSTATUS(stop()), 0);
  EXPECT_THAT(log_text(), HasSubstr("startup — version=2.2.4 profile=full connectors=True"));
  EXPECT_THAT(log_text(), HasSubstr("embedded Mnemo started — workspace="));
  EXPECT_THAT(log_text(), HasSubstr("embedded Mnemo stopped"));
  EXPECT_THAT(log_text(), HasSubstr("shutdown"));
}

// Keys, credentials and transcripts live under ~/.corvane: it is private from the server's first
// start, whichever part of the server writes there first.
TEST_F(ServerTest, TheAppFolderIsPrivateFromTheFirstStart) {
  start("http://127.0.0.1:9/v1");
  ASSERT_EQ(http(port_, "GET", "/health").status, 200);
  struct stat info {};
  ASSERT_EQ(::stat((home() / ".corvane").c_str(), &info), 0);
  // Only permission bits are compared: read, write and search for the owner, nothing for group or
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(WEXITSTATUS(stop()), 0);
}

TEST_F(ServerTest, CoreBuildAnswersAnEmptyProviderList) {
  // The build profile is chosen by an environment variable at start. The core build serves an
  // empty provider list and reports connectors off.
  start("http://127.0.0.1:9/v1", {"CORVANE_BUILD_PROFILE=core"});
  const json health = json_body(http(port_, "GET", "/health"));
  EXPECT_EQ(health["build_profile"], "core");
  EXPECT_EQ(health["connectors_enabled"], false);
  EXPECT_EQ(json_body(http(port_, "GET", "/providers")), (json{{"providers", json::array()}}));
}

TEST_F(ServerTest, ChatWithAToolCallIsStreamedCommittedAndBrowsable) {
  // Two scripted replies: a tool call, then the final answer once the tool's result has been sent
  // back.
  testsupport::FakeLlmServer model(model_dir_.path(),
                                   json::array({tool_call("call_1", "echo from-the-tool"), answer("All ", "done.")}));
  start(model.base_url());
  EventStream stream(port_, {{"access_token", "user-token"}, {"message", "run it"}});
  const auto events = stream.rest();
  // The stream runs session_start, then the tool's start and end, then two tokens for "All " and
  // "done.", then done.
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"session_start", "tool", "tool", "token", "token", "done"}));
  const std::string id = events.at(0)["session_id"];
  EXPECT_EQ(events[1]["status"], "start");
  EXPECT_EQ(events[1]["detail"]["command"], "\"echo from-the-tool\"");
  EXPECT_EQ(events[2]["status"], "end");
  EXPECT_EQ(events.back()["full_response"], "All done.");
  // The server's own key is "server-key", so the Bearer value must come from the request's
  // access_token.
  EXPECT_THAT(model.requests().at(0)["headers"]["Authorization"].get<std::string>(), HasSubstr("Bearer user"))
      << "the request's token, not the server's own key";

  // History records the user turn, the tool's start and end, one assistant turn for both tokens,
  // and the end.
  EXPECT_EQ(history_types(id), (std::vector<std::string>{"user", "tool", "tool", "assistant", "end"}));
  EXPECT_THAT(testsupport::read_text(session_file(id, "transcript.jsonl")), HasSubstr("from-the-tool"));
  EXPECT_FALSE(staging_left());
  EXPECT_TRUE(fs::exists(home() / ".corvane" / "access"));

  const json listed = json_body(http(port_, "GET", "/sessions"));
  ASSERT_EQ(listed["sessions"].size(), 1u);
  EXPECT_EQ(listed["sessions"][0]["session_id"], id);
  const json messages = json_body(http(port_, "GET", "/sessions/" + id))["messages"];
  EXPECT_EQ(messages.back()["content"], "All done.");
  const json turns = json_body(http(port_, "GET", "/sessions/" + id + "/history"))["turns"];
  ASSERT_EQ(turns.size(), 5u);
  // Every turn carries 13 fields. Turns of the master agent have a null agent id, and no turn has
  // a "selected_database_tables" key.
  EXPECT_EQ(turns[0].size(), 13u) << "every ChatTurn field is present";
  EXPECT_TRUE(turns[0]["agent_id"].is_null());
  EXPECT_FALSE(turns[0].contains("selected_database_tables"));
  const json trace = json_body(http(port_, "GET", "/sessions/" + id + "/skill-trace"))["events"];
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace[0]["kind"], "available_skills_injected");
  const json connectors = json_body(http(port_, "GET", "/sessions/" + id + "/connector-skills"));
  EXPECT_TRUE(connectors["skills"].is_array());
  EXPECT_EQ(connectors["available_skills_summary"], connectors["mount_summary"]);

  // The first DELETE succeeds with 204, and a second finds nothing, 404. The in-memory abort route
  // no longer knows the session either, yet its history still reads back five turns from disk.
  EXPECT_EQ(http(port_, "DELETE", "/sessions/" + id).status, 204);
  EXPECT_EQ(http(port_, "DELETE", "/sessions/" + id).status, 404);
  EXPECT_EQ(json_body(http(port_, "POST", "/sessions/" + id + "/abort", "", {}, false))["detail"],
            "Session '" + id + "' not found in memory.");
  EXPECT_EQ(json_body(http(port_, "GET", "/sessions/" + id + "/history"))["turns"].size(), 5u) << "read from disk";
  // A well-formed id with no session behind it gives 404.
  EXPECT_EQ(http(port_, "GET", "/sessions/0123456789abcdef/history").status, 404);
}

// Works like tool_call, but with any tool name and arguments, encoded as a JSON string.
json named_call(const std::string& id, const std::string& name, const json& arguments) {
  return {{"chunks", {{{"tool_calls", {{{"index", 0}, {"id", id}, {"name", name}, {"arguments", arguments.dump()}}}}}}},
          {"finish_reason", "tool_calls"}};
}

TEST_F(ServerTest, SubAgentEventsAreStreamedKeptInHistoryAndCommittedWithCanonicalPaths) {
  // The script is consumed in order across both agents. First the parent calls "agent", then the
  // sub-agent runs bash and then report_files. Next comes the sub-agent's answer, and last the
  // parent's answer after the sub-agent returns.
  testsupport::FakeLlmServer model(
      model_dir_.path(),
      json::array({named_call("p1", "agent", {{"task", "build the report"}}), tool_call("s1", "echo sub-agent-ran"),
                   named_call("s2", "report_files", {{"files", {"/tmp/report.txt"}}, {"description", "The report"}}),
                   answer("Sub ", "answer."), answer("Parent ", "answer.")}));
  start(model.base_url());
  EventStream stream(port_, {{"access_token", "user-token"}, {"message", "delegate"}});
  const auto events = stream.rest();
  // The first "tool" is the parent's "agent" call starting, and the report_files call appears only
  // as "file_report". The sub-agent's two tokens come before "agent_end", and the last "tool" ends
  // the parent's "agent" call.
  EXPECT_EQ(types_of(events),
            (std::vector<std::string>{"session_start", "tool", "agent_start", "tool", "tool", "file_report", "token",
                                      "token", "agent_end", "tool", "token", "token", "done"}));
  const std::string id = events.at(0)["session_id"];
  const std::string agent_id = events.at(2)["agent_id"];
  // A sub-agent id is eight lowercase hex digits.
  ASSERT_THAT(agent_id, ::testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(events[1]["name"], "agent");
  EXPECT_EQ(events[1]["agent_id"], "master");
  EXPECT_EQ(events[2]["task"], "build the report");
  EXPECT_EQ(events[2]["parent_tool_call_id"], "p1");
  EXPECT_EQ(events[3]["name"], "bash");
  EXPECT_EQ(events[3]["agent_id"], agent_id);
  EXPECT_EQ(events[5]["files"], json::array({"/tmp/report.txt"}));
  EXPECT_EQ(events[6]["agent_id"], agent_id);
  EXPECT_EQ(events[8]["agent_id"], agent_id);
  EXPECT_EQ(events.back()["full_response"], "Parent answer.");

  // History keeps the stream's order, with each agent's streamed tokens folded into one
  // "assistant" turn.
  EXPECT_EQ(history_types(id), (std::vector<std::string>{"user", "tool", "agent_start", "tool", "tool", "file_report",
                                                         "assistant", "agent_end", "tool", "assistant", "end"}));
  const json turns = json_body(http(port_, "GET", "/sessions/" + id + "/history"))["turns"];
  EXPECT_EQ(turns[6]["agent_id"], agent_id);
  EXPECT_EQ(turns[6]["content"], "Sub answer.");

  // The sub-agent's files live under the session's agents/<id> folder. Its meta.json must name
  // that final location for both its folder and its transcript.
  const fs::path canonical = home() / ".corvane" / "sessions" / id / "agents" / agent_id;
  const json meta = json::parse(testsupport::read_text(canonical / "meta.json"));
  EXPECT_EQ(meta["status"], "completed");
  EXPECT_EQ(meta["session_dir"], canonical.string());
  EXPECT_EQ(meta["transcript"], (canonical / "transcript.jsonl").string());
  EXPECT_THAT(testsupport::read_text(canonical / "transcript.jsonl"), HasSubstr("sub-agent-ran"));
  // The sub-agent's shell command is written only to its own transcript, never to the parent's.
  EXPECT_THAT(testsupport::read_text(session_file(id, "transcript.jsonl")), Not(HasSubstr("echo sub-agent-ran")));
  EXPECT_FALSE(staging_left());
}

TEST_F(ServerTest, BusySessionAbortDisconnectAndRecovery) {
  // Three replies, one per run: a sleep for the first, a sleep for the second, and an answer for
  // the last. Each sleep's duration is the marker processes_with looks for.
  testsupport::FakeLlmServer model(
      model_dir_.path(),
      json::array({tool_call("c1", "sleep 41.5"), tool_call("c2", "sleep 42.5"), answer("back ", "again")}));
  start(model.base_url());
  std::string id;
  {
    EventStream first(port_, {{"access_token", "t"}, {"message", "first"}});
    // Waiting for the tool's start event ensures the sleep is running when the next request
    // arrives.
    id = first.next().value()["session_id"];
    ASSERT_EQ(first.next().value()["status"], "start");
    // A second run on a session that is still running is refused with a single "session_busy"
    // error and no session_start.
    EventStream second(port_, {{"access_token", "t"}, {"message", "second"}, {"session_id", id}});
    const auto refused = second.rest();
    ASSERT_EQ(types_of(refused), std::vector<std::string>{"error"});
    EXPECT_EQ(refused[0]["code"], "session_busy");

    // The abort POST carries no body and no Content-Length.
    const json aborted = json_body(http(port_, "POST", "/sessions/" + id + "/abort", "", {}, false));
    EXPECT_EQ(aborted["aborted"], true);
    EXPECT_EQ(aborted["message"], "The active chat process and its local child processes were stopped.");
    const auto rest = first.rest();
    ASSERT_FALSE(rest.empty());
    // The aborted stream ends with an abort event whose reason is "user_abort". The sleep it
    // started is gone by the time the abort reply has been read.
    EXPECT_EQ(rest.back(), (json{{"type", "abort"}, {"session_id", id}, {"reason", "user_abort"}}));
    EXPECT_TRUE(processes_with("41.5").empty());
  }
  // The abort is recorded as its own turn between the user's turn and the end.
  EXPECT_EQ(history_types(id), (std::vector<std::string>{"user", "abort:Chat aborted by user.", "end"}));
  {
    EventStream leaving(port_, {{"access_token", "t"}, {"message", "again"}, {"session_id", id}});
    ASSERT_EQ(leaving.next().value()["type"], "session_start");
    ASSERT_EQ(leaving.next().value()["status"], "start");
    // The client leaves only once the second sleep is running, so the server must notice the
    // dropped connection in the middle of a tool.
    ASSERT_TRUE(eventually([] { return !processes_with("42.5").empty(); }));
    leaving.close();
  }
  // The disconnect is handled in the background, so the history is polled until the second run's
  // three turns are written.
  EXPECT_TRUE(eventually([&] { return history_types(id).size() == 6; }));
  EXPECT_EQ(history_types(id), (std::vector<std::string>{"user", "abort:Chat aborted by user.", "end", "user",
                                                         "abort:Chat aborted after client disconnected.", "end"}));
  EXPECT_TRUE(eventually([] { return processes_with("42.5").empty(); }));
  EXPECT_TRUE(eventually([&] { return run_workers().empty(); })) << "no chat worker may outlive its client";
  EXPECT_TRUE(eventually([&] { return !staging_left(); }));

  // The run lock goes only when the abandoned stream's handler returns, a moment after its clean-up
  // became visible: a request in between is refused as busy, which is right, so ask again.
  std::vector<json> events;
  // Each attempt opens a new stream. A lone session_busy error means the lock was still held, so
  // the attempt repeats until a stream yields anything else.
  ASSERT_TRUE(eventually([&] {
    EventStream next(port_, {{"access_token", "t"}, {"message", "still there?"}, {"session_id", id}});
    events = next.rest();
    return !(events.size() == 1 && events[0].value("code", "") == "session_busy");
  }));
  // The third scripted reply answers this run.
  ASSERT_EQ(types_of(events).back(), "done") << events.back().dump();
  EXPECT_EQ(events.back()["full_response"], "back again");
  const json messages = json_body(http(port_, "GET", "/sessions/" + id))["messages"];
  EXPECT_THAT(messages.dump(), HasSubstr("[chat aborted by user]"));
}

TEST_F(ServerTest, ExpiredTokenEndsTheRunWithAnAuthenticationError) {
  // A single scripted reply with HTTP status 401 and an error body.
  testsupport::FakeLlmServer model(model_dir_.path(),
                                   json::array({{{"status", 401}, {"body", {{"error", {{"message", "expired"}}}}}}}));
  start(model.base_url());
  EventStream stream(port_, {{"access_token", "old"}, {"message", "hi"}});
  const auto events = stream.rest();
  // The stream stops right after session_start with one error. History records the user turn and
  // the end, with no assistant turn.
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"session_start", "error"}));
  EXPECT_EQ(events[1]["code"], "authentication_failed");
  EXPECT_EQ(events[1]["message"], "Access token expired");
  EXPECT_EQ(history_types(events[0]["session_id"]), (std::vector<std::string>{"user", "end"}));
}

TEST_F(ServerTest, AdmissionRulesAndBadInput) {
  start("http://127.0.0.1:9/v1");
  struct Case {
    std::string method, path, body;
    std::vector<std::string> headers;
    int status;
    std::string detail_part;
  };
  const std::string json_type = "Content-Type: application/json";
  // Each case sends one request and checks its status and a piece of its body. A foreign Host or
  // Origin gives 403, and a non-JSON type or any Content-Encoding gives 415. Broken or incomplete
  // JSON gives 422 naming the problem. A 17 MiB body (17 << 20 bytes) gives 413 with an empty
  // expected piece, since the server may answer before the whole body is sent. 400000 brackets
  // nested 200000 deep give 422.
  const std::vector<Case> cases = {
      {"GET", "/health", "", {"Host: attacker.example:8000"}, 403, "Host"},
      {"GET", "/health", "", {"Origin: http://attacker.example"}, 403, "Origin"},
      {"POST", "/chat", R"({"access_token":"t","message":"m"})", {"Content-Type: text/plain"}, 415, "application/json"},
      {"POST", "/chat", R"({"access_token":"t","message":)", {json_type}, 422, "json_invalid"},
      {"POST", "/chat", R"({"access_token":"t"})", {json_type}, 422, "[\"body\",\"message\"]"},
      {"POST", "/chat", std::string(17u << 20, ' '), {json_type}, 413, ""},
      {"POST",
       "/chat",
       R"({"access_token":"t","message":"m"})",
       {json_type, "Content-Encoding: gzip"},
       415,
       "Content-Encoding"},
      {"POST", "/chat", std::string(200000, '[') + std::string(200000, ']'), {json_type}, 422, "json_invalid"},
      {"GET", "/sessions/bad%20id/history", "", {}, 422, "session_id contains unsupported characters"},
      {"DELETE", "/sessions/..", "", {}, 422, "session_id contains unsupported characters"},
      {"GET", "/sessions/nothing-here", "", {}, 404, "Session 'nothing-here' not found."},
      {"GET", "/no/such/route", "", {}, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = http(port_, c.method, c.path, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_THAT(reply.body, HasSubstr(c.detail_part)) << c.method << " " << c.path;
  }
  // An allowed local origin gets 200, with that origin echoed in Access-Control-Allow-Origin.
  const HttpReply allowed = http(port_, "GET", "/health", "", {"Origin: http://localhost:5173"});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_THAT(allowed.head, HasSubstr("Access-Control-Allow-Origin: http://localhost:5173"));
  // A preflight from another loopback origin is answered 200, listing the allowed methods and
  // echoing the requested header.
  const HttpReply preflight = http(port_, "OPTIONS", "/chat", "",
                                   {"Origin: http://127.0.0.1:3000", "Access-Control-Request-Method: POST",
                                    "Access-Control-Request-Headers: content-type"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_THAT(preflight.head, HasSubstr("Access-Control-Allow-Methods:"));
  EXPECT_THAT(preflight.head, HasSubstr("Access-Control-Allow-Headers: content-type"));

  // A session id with ".." sent in a chat body gets no error event: the stream just ends, and the
  // server keeps serving.
  EventStream invalid(port_, {{"access_token", "t"}, {"message", "m"}, {"session_id", "../../etc"}});
  EXPECT_TRUE(invalid.rest().empty()) << "an invalid session id ends the stream without an event";
  EXPECT_EQ(json_body(http(port_, "GET", "/health"))["status"], "ok") << "the server is still serving";
}

TEST_F(ServerTest, NullOriginIsForeignUnlessListed) {
  start("http://127.0.0.1:9/v1");
  const std::vector<std::string> preflight = {"Origin: null", "Access-Control-Request-Method: POST"};
  const HttpReply refused = http(port_, "OPTIONS", "/chat", "", preflight);
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.head, Not(HasSubstr("Access-Control-Allow-Origin")));
  // A chat request from origin null is refused before any run starts, so no session exists
  // afterwards.
  const HttpReply chat = http(port_, "POST", "/chat", R"({"access_token":"t","message":"m","model_type":"local"})",
                              {"Content-Type: application/json", "Origin: null"});
  EXPECT_EQ(chat.status, 403);
  EXPECT_TRUE(json_body(http(port_, "GET", "/sessions"))["sessions"].empty()) << "no run started";
  stop();

  // After a restart with "null" listed in the CORS origins, the same preflight is accepted and the
  // origin is echoed.
  start("http://127.0.0.1:9/v1", {"CORVANE_CORS_ORIGINS=null"});
  const HttpReply listed = http(port_, "OPTIONS", "/chat", "", preflight);
  EXPECT_EQ(listed.status, 200);
  EXPECT_THAT(listed.head, HasSubstr("Access-Control-Allow-Origin: null"));
}

TEST_F(ServerTest, FailedAccessHandOffStartsNoWorker) {
  // Each chat's memory write asks the model too: answer every request alike.
  testsupport::FakeLlmServer model(
      model_dir_.path(), json{{"responses", json::array({answer("a ", "turn")})}, {"when_exhausted", "repeat_last"}});
  start(model.base_url());
  EventStream first(port_, {{"access_token", "t1"}, {"message", "hi"}});
  const auto done = first.rest();
  ASSERT_EQ(types_of(done).back(), "done");
  const std::string id = done.at(0)["session_id"];
  const auto history_before = history_types(id);
  const fs::path access = home() / ".corvane" / "access";
  // Replacing the access file with a directory makes the next hand-off of the access token fail.
  fs::remove(access);
  fs::create_directory(access);

  EventStream failing(port_, {{"access_token", "t2"}, {"message", "again"}, {"session_id", id}});
  // The failure is reported as a single supervision error that mentions access, with no
  // session_start before it.
  const auto events = failing.rest();
  ASSERT_EQ(types_of(events), std::vector<std::string>{"error"});
  EXPECT_EQ(events[0]["code"], "chat_supervision_error");
  EXPECT_THAT(events[0]["message"].get<std::string>(), HasSubstr("access"));
  // The model's request count is still the one from the first chat: the failed run never reached
  // the model, its history is unchanged, and no run worker is left.
  EXPECT_EQ(model.chat_requests().size(), 1u) << "no worker may run on a stale hand-off file";
  EXPECT_EQ(history_types(id), history_before);
  EXPECT_TRUE(run_workers().empty());

  // With the directory gone, the next run on the same session succeeds.
  fs::remove(access);
  EventStream next(port_, {{"access_token", "t3"}, {"message", "and now?"}, {"session_id", id}});
  EXPECT_EQ(types_of(next.rest()).back(), "done") << "the run lock was released";
}

// A chunked body of `chunks` pieces of one MiB each, sent to `path`.
HttpReply chunked_post(int port, const std::string& path, int chunks) {
  const int fd = connect_to("127.0.0.1", port);
  send_all(fd, "POST " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  // Each chunk's size line is hex: 0x100000 is 1048576, exactly the 1 << 20 spaces that follow.
  const std::string piece = "100000\r\n" + std::string(1u << 20, ' ') + "\r\n";
  for (int i = 0; i < chunks; ++i) send_all(fd, piece);
  // The zero-size chunk ends the body.
  send_all(fd, "0\r\n\r\n");
  return read_reply(fd);
}

TEST_F(ServerTest, ChunkedBodiesAreHeldToTheSizeLimit) {
  start("http://127.0.0.1:9/v1");
  // 17 chunks make 17 MiB, refused with 413 and its message. A route that does not exist is
  // refused the same way, so the size is held whatever the path.
  const HttpReply large = chunked_post(port_, "/chat", 17);
  EXPECT_EQ(large.status, 413);
  EXPECT_THAT(large.body, HasSubstr("Request body too large."));
  EXPECT_EQ(chunked_post(port_, "/no/such/route", 17).status, 413);
  // One MiB of spaces is under the limit: it is read in full and then rejected as invalid JSON
  // with 422.
  const HttpReply small = chunked_post(port_, "/chat", 1);
  EXPECT_EQ(small.status, 422) << "a chunked body under the limit is read and parsed";
  EXPECT_THAT(small.body, HasSubstr("json_invalid"));
  EXPECT_EQ(json_body(http(port_, "GET", "/health"))["status"], "ok");
}

// Connections that sent half a request, so each holds its server thread until it is closed.
std::vector<int> open_idle_connections(int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to("127.0.0.1", port);
    // Only the request line is sent, never the blank line that ends the headers, so the server
    // keeps waiting on each connection.
    send_all(fd, "GET /health HTTP/1.1\r\n");
    fds.push_back(fd);
  }
  return fds;
}

// A refused connection counts as unhealthy instead of throwing.
bool health_ok(int port) {
  try {
    return http(port, "GET", "/health").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

TEST_F(ServerTest, ThreadsThatCannotStartDoNotEndTheServer) {
  start("http://127.0.0.1:9/v1");
  ASSERT_TRUE(health_ok(port_));
  // Room for a few dozen thread stacks beyond what the server maps now, far fewer than the connections.
  const std::string status = testsupport::read_text(fs::path("/proc") / std::to_string(pid_) / "status");
  std::smatch size;
  ASSERT_TRUE(std::regex_search(status, size, std::regex(R"(VmSize:\s+(\d+) kB)")));
  // VmSize is given in kB, so shifting by 10 gives bytes, and 200u << 20 adds 200 MiB. For
  // example, 500000 kB gives a cap of 512000000 + 209715200 bytes.
  const rlim_t limit = (std::stoull(size[1]) << 10) + (200u << 20);
  const rlimit cap{limit, limit};
  // prlimit sets both the soft and hard address-space limits of the already running server from
  // outside it.
  ASSERT_EQ(::prlimit(pid_, RLIMIT_AS, &cap, nullptr), 0);

  // 300 connections that each hold a server thread go past what that cap leaves room for, so some
  // threads cannot start.
  std::vector<int> idle = open_idle_connections(port_, 300);
  // The server process must still exist after that.
  EXPECT_TRUE(eventually([&] { return fs::exists(fs::path("/proc") / std::to_string(pid_)); }));
  // Once the connections close, their threads end, and the server must answer health checks again.
  for (const int fd : idle) ::close(fd);
  EXPECT_TRUE(eventually([&] { return health_ok(port_); })) << "the server still serves";
  int wait_status = 0;
  // WNOHANG returns 0 while the child is alive and unreaped.
  EXPECT_EQ(::waitpid(pid_, &wait_status, WNOHANG), 0) << "the server is still running";
}

TEST(HttpServerLimitsTest, ConnectionsBeyondTheCapAreRefusedAtOnce) {
  // A server with just one health route, run inside this process.
  corvane::api::ApiRoute health{
      "GET", "/health", "health", false, corvane::api::RouteGuard::none, false, [](const corvane::api::ApiRequest&) {
        return corvane::api::ApiResponse::json(200, {{"status", "ok"}});
      }};
  corvane::api::HttpServerOptions options;
  options.port = 0;
  // The three idle connections below fill this cap.
  options.max_connections = 3;
  corvane::api::HttpServer server({health}, options);
  // bind() with port 0 returns the port the system chose. listen() then runs on another thread
  // until stop() is called.
  const int port = server.bind();
  std::thread serving([&] { server.listen(); });

  std::vector<int> idle = open_idle_connections(port, 3);
  // A fourth connection made while the three idle ones hold their slots must get 503 or be closed
  // without a reply, which reads as status 0.
  ASSERT_TRUE(eventually([&] {
    const HttpReply reply = http(port, "GET", "/health");
    return reply.status == 503 || reply.status == 0;
  })) << "a fourth connection is closed or refused while three are open";
  // Closing the idle connections frees their slots, so health checks succeed again.
  for (const int fd : idle) ::close(fd);
  EXPECT_TRUE(eventually([&] { return health_ok(port); }));
  // stop() ends the listen() loop so the serving thread can be joined.
  server.stop();
  serving.join();
}

// A shut-down signal may come between the server's start line and its listening loop: the stop
// must not be lost there, or the server never ends.
TEST(HttpServerLimitsTest, AStopBeforeListeningIsNotLost) {
  corvane::api::HttpServerOptions options;
  options.port = 0;
  corvane::api::HttpServer server({}, options);
  server.bind();
  // stop() is called after bind() but before listen() has started.
  server.stop();
  std::promise<void> returned;
  // The promise is fulfilled only when listen() returns, so the wait below shows whether the
  // earlier stop was kept.
  std::thread serving([&] {
    server.listen();
    returned.set_value();
  });
  const bool ended = returned.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "listen() went on after stop()";
  if (!ended) server.stop();  // a second stop reaches the running loop, so the test can end
  serving.join();
}

TEST_F(ServerTest, KilledWorkerTakesItsShellCommandsAlong) {
  testsupport::FakeLlmServer model(model_dir_.path(), json::array({tool_call("c1", "sleep 45.5")}));
  start(model.base_url());
  EventStream stream(port_, {{"access_token", "t"}, {"message", "long"}});
  ASSERT_EQ(stream.next().value()["type"], "session_start");
  // The test waits until the worker's shell command is running, then kills the only run worker
  // outright.
  ASSERT_TRUE(eventually([] { return !processes_with("45.5").empty(); }));
  const auto workers = run_workers();
  ASSERT_EQ(workers.size(), 1u);
  ::kill(workers[0], SIGKILL);
  const auto rest = stream.rest();
  ASSERT_FALSE(rest.empty());
  // The stream ends with "chat_worker_error" once the worker dies without a reply.
  EXPECT_EQ(rest.back()["code"], "chat_worker_error");
  EXPECT_TRUE(eventually([] { return processes_with("45.5").empty(); })) << "the command outlived its worker";
}

TEST_F(ServerTest, NextStartCleansUpAfterAKilledServer) {
  testsupport::FakeLlmServer model(model_dir_.path(), json::array({tool_call("c1", "sleep 46.5")}));
  start(model.base_url());
  EventStream stream(port_, {{"access_token", "t"}, {"message", "long"}});
  ASSERT_EQ(stream.next().value()["type"], "session_start");
  ASSERT_TRUE(eventually([] { return !processes_with("46.5").empty(); }));
  // A server killed with SIGKILL gets no chance to clean up: the command keeps running and its
  // staging stays in TMPDIR.
  stop(SIGKILL);
  ASSERT_FALSE(processes_with("46.5").empty()) << "the command outlives a server killed outright";
  ASSERT_TRUE(staging_left());

  // The second start must end the leftover command and remove the staging before its start line.
  // Both are therefore checked at once, with no polling.
  start(model.base_url());
  EXPECT_TRUE(processes_with("46.5").empty()) << "killed before the server accepts requests; the log:\n" << log_text();
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(json_body(http(port_, "GET", "/health"))["status"], "ok");
}

TEST_F(ServerTest, SigtermStopsWorkersAndTheServer) {
  testsupport::FakeLlmServer model(model_dir_.path(), json::array({tool_call("c1", "sleep 43.5")}));
  start(model.base_url());
  EventStream stream(port_, {{"access_token", "t"}, {"message", "long"}});
  ASSERT_EQ(stream.next().value()["type"], "session_start");
  ASSERT_EQ(stream.next().value()["status"], "start");
  ASSERT_TRUE(eventually([] { return !processes_with("43.5").empty(); }));
  const pid_t server = pid_;
  // SIGTERM must end in a normal exit rather than death by signal. It must also stop the running
  // command and leave the server with no children.
  const int status = stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(processes_with("43.5").empty());
  EXPECT_TRUE(children_of(server).empty());
  EXPECT_THAT(log_text(), HasSubstr("shutdown"));
}

TEST_F(ServerTest, EachWarmWorkerServesOneRunAndNoneOutlivesTheServer) {
  testsupport::FakeLlmServer model(model_dir_.path(),
                                   {{"responses", json::array({answer("o", "k")})}, {"when_exhausted", "repeat_last"}});
  start(model.base_url());
  // 200 chats run one after another, each read until its done event.
  constexpr int CHATS = 200;
  for (int i = 0; i < CHATS; ++i) {
    EventStream chat(port_, {{"access_token", "t"}, {"message", "hi " + std::to_string(i)}});
    const auto events = chat.rest();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "done") << "chat " << i << ": " << events.back().dump();
    ASSERT_EQ(events.back()["full_response"], "ok");
  }
  // The log names one started worker per run. After sorting, std::unique finds no repeated pid, so
  // no worker took two runs.
  auto pids = started_workers();
  ASSERT_EQ(pids.size(), static_cast<std::size_t>(CHATS));
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(std::unique(pids.begin(), pids.end()), pids.end()) << "a worker served a second run";
  // "--warm" in the log shows that workers were started before their runs arrived.
  EXPECT_THAT(log_text(), HasSubstr("--warm")) << "runs were handed to workers started ahead";
  EXPECT_TRUE(eventually([&] { return run_workers().empty(); })) << "every finished run's worker is reaped";
  std::vector<pid_t> waiting;
  // After the runs, exactly one worker is kept waiting for the next job.
  ASSERT_TRUE(eventually([&] { return (waiting = waiting_workers()).size() == 1; })) << "one worker waits, no more";

  const int status = stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // After shutdown, the waiting worker's pid must no longer be found, showing it was killed and
  // reaped.
  EXPECT_FALSE(common::read_process(waiting[0])) << "the waiting worker was killed and reaped at shut-down";
}

TEST_F(ServerTest, WaitingWorkerThatDiesIsReplaced) {
  testsupport::FakeLlmServer model(model_dir_.path(), json::array({answer("still ", "here")}));
  start(model.base_url());
  std::vector<pid_t> waiting;
  // A worker waits for a job even before any chat.
  ASSERT_TRUE(eventually([&] { return (waiting = waiting_workers()).size() == 1; }));
  const pid_t crashed = waiting[0];
  ::kill(crashed, SIGKILL);
  std::vector<pid_t> replacement;
  ASSERT_TRUE(eventually([&] {
    replacement = waiting_workers();
    return replacement.size() == 1 && replacement[0] != crashed;
  })) << "a new worker waits in place of the dead one";
  EXPECT_THAT(log_text(), HasSubstr("waiting chat worker ended before its job"));

  EventStream chat(port_, {{"access_token", "t"}, {"message", "there?"}});
  const auto events = chat.rest();
  ASSERT_EQ(types_of(events).back(), "done") << events.back().dump();
  EXPECT_EQ(events.back()["full_response"], "still here");
  // The chat after that runs on the replacement, the only worker the log shows as started.
  EXPECT_EQ(started_workers(), std::vector<pid_t>{replacement[0]});
}

TEST_F(ServerTest, LongStreamsDoNotStarveOtherRoutes) {
  // More open streams than a fixed pool of request threads would hold, each waiting on a slow model.
  testsupport::FakeLlmServer model(model_dir_.path(), {{"responses", json::array({{{"headers_delay_ms", 20000}}})},
                                                       {"when_exhausted", "repeat_last"}});
  start(model.base_url());
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 10; ++i) {
    // Ten streams are opened at once and kept open.
    streams.push_back(std::make_unique<EventStream>(port_, json{{"access_token", "t"}, {"message", "wait"}}));
  }
  for (auto& stream : streams) ASSERT_EQ(stream->next().value()["type"], "session_start");
  // Health and the session list are still answered while all ten runs wait, and the list shows all
  // ten sessions.
  EXPECT_EQ(json_body(http(port_, "GET", "/health"))["status"], "ok");
  EXPECT_EQ(json_body(http(port_, "GET", "/sessions"))["sessions"].size(), 10u);
  // After SIGTERM, any stream that still yields events must end with an abort event.
  const int status = stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status));
  for (auto& stream : streams) {
    const auto rest = stream->rest();
    if (!rest.empty()) {
      EXPECT_EQ(rest.back()["type"], "abort") << "shut-down ends a run as an abort";
    }
  }
}

// The local-only guard needs a peer that is not loopback: one of this machine's own other addresses.
std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  // The walk stops at the first IPv4 address outside 127.x. Entries without an address, or of
  // another family, are skipped.
  for (ifaddrs* item = list; item && !found; item = item->ifa_next) {
    if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(item->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string(text).starts_with("127.")) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(ServerTest, LocalOnlyRoutesRefuseOtherPeers) {
  const auto address = non_loopback_ipv4();
  // Without such an address the peer could only be loopback, so the test is skipped.
  if (!address) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  start("http://127.0.0.1:9/v1", {"CORVANE_BUILD_PROFILE=core"}, {"serve", "--host", "0.0.0.0", "--port", "0"});
  const int fd = connect_to(*address, port_);
  // The Host header names the address actually used, so the 403 comes from the peer not being
  // loopback.
  send_all(fd, request_text("GET", "/providers", "", {"Host: " + *address}));
  const HttpReply reply = read_reply(fd);
  EXPECT_EQ(reply.status, 403);
  EXPECT_THAT(reply.body, HasSubstr("Connector control-plane routes are available only from localhost."));
  // The same route over loopback is allowed.
  EXPECT_EQ(http(port_, "GET", "/providers").status, 200);

  // Database routes connect out with stored credentials: the same guard, with their own text.
  const int db_fd = connect_to(*address, port_);
  send_all(db_fd, request_text("GET", "/databases/list_connected_databases", "", {"Host: " + *address}));
  const HttpReply db_reply = read_reply(db_fd);
  EXPECT_EQ(db_reply.status, 403);
  EXPECT_THAT(db_reply.body, HasSubstr("Database routes are available only from localhost."));
  // Over loopback the database route answers 200.
  EXPECT_EQ(http(port_, "GET", "/databases/list_connected_databases").status, 200);
}

}  // namespace

namespace {

// Returns the text of the first message in a recorded request's body, read as the system prompt.
// .at throws if any part is missing.
std::string system_prompt_of(const json& request) {
  return request.at("body").at("messages").at(0).at("content").get<std::string>();
}

}  // namespace

// Memory that cannot start (embeddings asked for without their model) is logged with its cause and
// the chat runs on without a recalled-memory section.
TEST_F(ServerTest, MemoryThatCannotStartNeverBlocksChat) {
  testsupport::FakeLlmServer model(model_dir_.path(), json::array({answer("Still ", "here.")}));
  // Asking for embeddings without their model setting makes memory fail at start.
  start(model.base_url(), {"CORVANE_MEMORY_EMBEDDINGS=1"});
  EventStream stream(port_, {{"access_token", "user-token"}, {"message", "which tea do I like"}});
  const auto events = stream.rest();
  ASSERT_EQ(types_of(events).back(), "done");
  EXPECT_EQ(events.back()["full_response"], "Still here.");
  // The prompt sent to the model carries no recalled-memory section.
  EXPECT_THAT(system_prompt_of(model.requests().at(0)), Not(HasSubstr("<recalled_memory>")));
  // The log names the cause of the failure.
  EXPECT_THAT(log_text(), HasSubstr("running without memory — error=Config references undefined env var: "
                                    "MNEMO_EMBEDDING_MODEL"));
}

// Needs the engine's store and search components; runs as soon as they are registered.
TEST_F(ServerTest, NotesAreRecalledIntoCloudChatsAndStateIsSaved) {
  // The engine's built-in components are registered first, so the test can check whether a search
  // step exists in this build.
  mnemo::register_builtins();
  if (!mnemo::registry().get_step("search_step")) GTEST_SKIP() << "the engine's search is not in this build";
  const fs::path memory = home() / ".corvane" / "memory";
  // Two notes are written before start: an English one under daily and a Chinese one under digest.
  testsupport::write_text(memory / "daily" / "2025-06-01" / "tea.md",
                          "---\nname: tea\n---\n\nThe user's favourite tea is oolong from Fujian.\n");
  testsupport::write_text(memory / "digest" / "travel.md", "# 旅行\n\n用户计划明年春天去京都看樱花。\n");
  // Chats and the memory writes after them share the script: the same answer for every request.
  testsupport::FakeLlmServer model(
      model_dir_.path(), json{{"responses", json::array({answer("Noted", ".")})}, {"when_exhausted", "repeat_last"}});
  start(model.base_url());
  // Notes present at start are indexed by the start-up scan, which runs in the background.
  auto chat = [&](const std::string& message) {
    EventStream stream(port_, {{"access_token", "user-token"}, {"message", message}});
    return stream.rest();
  };
  // The scan saves its state when done: wait for a state file besides the writer lock.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(memory / "metadata", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      // The writer's lock file does not count as saved state.
      if (it->is_regular_file() && it->path().filename() != ".lock") return true;
    }
    return false;
  }));
  // The first chat matches the tea note, and the second matches the Chinese note by its own words.
  // The third uses unrelated words and must recall nothing.
  chat("Which favourite tea does the user drink, oolong?");
  chat("京都 樱花 计划");
  chat("zebra quantum bicycle");
  const auto requests = model.chat_requests();
  // chat_requests() must report exactly one request per chat.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(system_prompt_of(requests[0]), HasSubstr("<recalled_memory>"));
  EXPECT_THAT(system_prompt_of(requests[0]), HasSubstr("oolong from Fujian"));
  EXPECT_THAT(system_prompt_of(requests[1]), HasSubstr("京都"));
  EXPECT_THAT(system_prompt_of(requests[2]), Not(HasSubstr("# Recalled long-term memory")));

  // A note added while the server runs reaches recall once the watcher has polled and debounced it
  // (seconds with the packaged settings).
  testsupport::write_text(memory / "resource" / "bike.md", "The user's bicycle is a green Brompton.\n");
  bool found = false;
  // Up to 50 tries with 800 ms pauses between chats give the watcher about 40 seconds plus the
  // chats' own time.
  for (int attempt = 0; attempt < 50 && !found; ++attempt) {
    chat("Brompton bicycle colour");
    found = system_prompt_of(model.chat_requests().back()).find("green Brompton") != std::string::npos;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  EXPECT_TRUE(found) << "the added note was never recalled";

  // After a restart the first chat recalls from the saved state at once.
  EXPECT_EQ(WEXITSTATUS(stop()), 0);
  // The restarted server must recall from the state saved by the first run.
  start(model.base_url());
  const std::size_t before = model.chat_requests().size();
  chat("oolong tea");
  // Exactly one new chat request is made, and it must already carry the tea note.
  ASSERT_EQ(model.chat_requests().size(), before + 1);
  EXPECT_THAT(system_prompt_of(model.chat_requests().back()), HasSubstr("oolong from Fujian"));
  // Nothing of the engine lands in the server's working directory (the temporary HOME here).
  for (const auto& entry : fs::directory_iterator(home())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == ".corvane" || name == "serve.log") << name;
  }
  // The engine's workspace must be the memory folder under the app folder.
  EXPECT_THAT(log_text(), HasSubstr("embedded Mnemo started — workspace=" + memory.string()));
}
