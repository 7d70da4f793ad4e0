// `corvane chat-worker` as the server runs it: a job on standard input, protocol lines on standard
// output, against the scripted model server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/build_paths.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The same marker the worker prefixes to every protocol line; `run_worker` strips it before
// parsing.
constexpr std::string_view PREFIX = "@@CORVANE@@";

struct WorkerRun {
  int status = -1;
  std::string out;
  std::string err;
  // Only lines that carry the marker are parsed into this list.
  std::vector<json> lines;  // the protocol messages, in order
};

// Feeds `payload` to a fresh worker and collects both streams until it exits.
WorkerRun run_worker(const std::string& payload, const std::vector<std::string>& env, const fs::path& cwd,
                     const std::vector<std::string>& args = {"chat-worker"}) {
  // The payload is sent to the worker on standard input; both output streams are captured until
  // exit.
  const testsupport::ProcessResult result =
      testsupport::run_process(testsupport::corvane_exe(), args, env, cwd, payload);
  WorkerRun run{result.status, result.out, result.err, {}};
  std::size_t start = 0;
  // Each newline-terminated stdout line must start with PREFIX, or the whole run throws. This is
  // how the tests enforce that nothing but protocol reaches standard output.
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = run.out.substr(start, end - start);
    if (line.rfind(PREFIX, 0) != 0) throw std::runtime_error("not a protocol line: " + line);
    run.lines.push_back(json::parse(line.substr(PREFIX.size())));
  }
  // Trailing output without a final newline is treated as a broken protocol stream.
  if (start != run.out.size()) throw std::runtime_error("unterminated protocol line");
  return run;
}

std::vector<json> events_of(const WorkerRun& run, const std::string& type) {
  std::vector<json> found;
  for (const auto& line : run.lines) {
    if (line["kind"] == "event" && line["event"]["type"] == type) found.push_back(line["event"]);
  }
  return found;
}

// Scripts one model reply with a single streamed tool call, whose arguments travel as a JSON
// string, ending with finish_reason "tool_calls".
json tool_call_response(const std::string& id, const std::string& name, const json& arguments) {
  return {{"chunks", {{{"tool_calls", {{{"index", 0}, {"id", id}, {"name", name}, {"arguments", arguments.dump()}}}}}}},
          {"finish_reason", "tool_calls"}};
}

// Splits the answer into two content chunks at the midpoint to exercise streaming: "Hello world"
// (11 chars) becomes "Hello" and " world".
json answer_response(const std::string& text) {
  return {{"chunks", {{{"content", text.substr(0, text.size() / 2)}}, {{"content", text.substr(text.size() / 2)}}}},
          {"finish_reason", "stop"}};
}

class ChatWorkerTest : public testsupport::TempHomeTest {
 protected:
  // The session's workspace and the staging directory must exist before the worker runs.
  ChatWorkerTest() {
    fs::create_directories(workspace());
    fs::create_directories(stage_dir());
  }

  fs::path workspace() const { return home() / ".corvane" / "workspace" / session_id; }
  // Staging lives in the scratch directory, apart from the canonical session directory under the
  // home, so tests can tell which copy the worker wrote.
  fs::path stage_dir() const { return scratch_.path() / "corvane-stage"; }
  fs::path canonical_dir() const { return home() / ".corvane" / "sessions" / session_id; }

  // The access token has a distinctive value so tests can search both output streams for it. The
  // skills summary is empty, so the system prompt falls back to mounted connector skills when
  // those are given.
  json job(const testsupport::FakeLlmServer& server) const {
    return {{"session_id", session_id},
            {"run_id", "run-0001"},
            {"stage_dir", stage_dir().string()},
            {"workspace", workspace().string()},
            {"access_token", "tok-secret-value"},
            {"model", "gpt-4o"},
            {"base_url", server.base_url()},
            {"extra_headers", {{"x-client", "desktop"}}},
            {"temperature", 0.3},
            {"max_tokens", 1024},
            {"max_context_tokens", 131072},
            {"user_input", "Write the file please"},
            {"extra_params", nullptr},
            {"recalled_memory", "The user likes short answers."},
            {"available_skills_summary", ""}};
  }

  WorkerRun run(const json& payload) const { return run(payload.dump()); }
  WorkerRun run(const std::string& payload) const {
    // The worker runs with the scratch directory as its working directory and with
    // KESTREL_CHAT_WORKER=1 in its environment.
    return run_worker(
        payload,
        {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "KESTREL_LOG_LEVEL=WARNING", "KESTREL_CHAT_WORKER=1"},
        scratch_.path());
  }

  // A 32-hex-character id; `BadJobFieldsEndWithChatError` replaces it with a path-like id to test
  // refusal.
  const std::string session_id = "0123456789abcdef0123456789abcdef";
  const fs::path& scratch_dir() const { return scratch_.path(); }

 private:
  testsupport::TempDir scratch_;
};

TEST_F(ChatWorkerTest, AnswerStreamsTokensAndEndsWithOneResult) {
  json answer = answer_response("Hello world");
  // A reasoning chunk placed before the answer must come out as a single thinking event from the
  // master agent.
  answer["chunks"].insert(answer["chunks"].begin(), json{{"reasoning", "Pondering."}});
  testsupport::FakeLlmServer server(home(), json::array({answer}));
  json payload = job(server);
  // extra_params entries are expected to be merged into the request body, where top_p shows up
  // below.
  payload["extra_params"] = {{"top_p", 0.5}};
  payload["mounted_connector_skills_summary"] = "- mail-digest: summarises the inbox";
  const WorkerRun result = run(payload);
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_FALSE(result.lines.empty());
  std::string streamed;
  for (const auto& token : events_of(result, "token")) {
    EXPECT_EQ(token["agent_id"], "master");
    streamed += token["delta"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Hello world");
  const auto thinking = events_of(result, "thinking");
  ASSERT_EQ(thinking.size(), 1u);
  EXPECT_EQ(thinking[0], (json{{"type", "thinking"}, {"delta", "Pondering."}, {"agent_id", "master"}}));
  EXPECT_EQ(result.lines.back(), (json{{"kind", "result"}, {"response", "Hello world"}}));
  // Every line before the final result must be an event or a history_event, so the result is the
  // only terminal line.
  for (std::size_t i = 0; i + 1 < result.lines.size(); ++i) {
    EXPECT_THAT(result.lines[i]["kind"].get<std::string>(), ::testing::AnyOf("event", "history_event"));
  }

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // run_id is sent as x-query-id and the session id as x-session-id, alongside the job's extra
  // headers.
  EXPECT_EQ(requests[0]["headers"]["x-query-id"], "run-0001");
  EXPECT_EQ(requests[0]["headers"]["x-session-id"], session_id);
  EXPECT_EQ(requests[0]["headers"]["x-client"], "desktop");
  EXPECT_EQ(requests[0]["body"]["max_tokens"], 1024);
  EXPECT_DOUBLE_EQ(requests[0]["body"]["temperature"].get<double>(), 0.3);
  EXPECT_DOUBLE_EQ(requests[0]["body"]["top_p"].get<double>(), 0.5);
  const std::string system_prompt = requests[0]["body"]["messages"][0]["content"];
  EXPECT_THAT(system_prompt, HasSubstr("The user likes short answers."));
  // An empty skills summary falls back to the mounted connector skills.
  EXPECT_THAT(system_prompt, HasSubstr("- mail-digest: summarises the inbox"));
  // The access token must not appear in the worker's stderr log.
  EXPECT_THAT(result.err, Not(HasSubstr("tok-secret-value")));
}

// A tool run is announced with its cut arguments, and the turn is saved to the staging copy only.
TEST_F(ChatWorkerTest, ToolRunIsAnnouncedAndSavedToStagingOnly) {
  // Canonical transcript and meta files are seeded so the test can show the worker left them
  // byte-for-byte unchanged.
  testsupport::write_text(canonical_dir() / "transcript.jsonl",
                          "{\"kind\":\"message\",\"role\":\"user\",\"content\":\"old\"}\n");
  testsupport::write_text(canonical_dir() / "meta.json", "{\"id\":\"x\",\"model\":\"gpt-4o\"}");
  // The 150-character content is long enough that the tool-start announcement must cut it.
  const std::string content(150, 'z');
  testsupport::FakeLlmServer server(
      home(),
      json::array({tool_call_response("call_w1", "write_file", {{"file_path", "notes.txt"}, {"content", content}}),
                   answer_response("Saved it.")}));
  const WorkerRun result = run(job(server));
  EXPECT_EQ(result.status, 0) << result.err;

  const auto tools = events_of(result, "tool");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "write_file");
  EXPECT_EQ(tools[0]["status"], "start");
  EXPECT_EQ(tools[0]["agent_id"], "master");
  EXPECT_EQ(tools[0]["tool_call_id"], "call_w1");
  EXPECT_EQ(tools[0]["detail"]["file_path"], "\"notes.txt\"");
  // The detail holds each argument as JSON text cut to 100 characters plus "...". For content that
  // is the opening quote and 99 of the 150 'z's.
  EXPECT_EQ(tools[0]["detail"]["content"], "\"" + std::string(99, 'z') + "...");
  EXPECT_EQ(tools[1]["status"], "end");
  // The end announcement carries a null detail.
  EXPECT_TRUE(tools[1]["detail"].is_null());
  EXPECT_EQ(result.lines.back(), (json{{"kind", "result"}, {"response", "Saved it."}}));
  // The tool itself received the full, uncut content and wrote it into the session workspace.
  EXPECT_EQ(testsupport::read_text(workspace() / "notes.txt"), content);

  const std::string staged = testsupport::read_text(stage_dir() / "transcript.jsonl");
  EXPECT_THAT(staged, HasSubstr("Write the file please"));
  EXPECT_THAT(staged, HasSubstr("call_w1"));
  EXPECT_THAT(staged, HasSubstr("Saved it."));
  EXPECT_EQ(testsupport::read_text(canonical_dir() / "transcript.jsonl"),
            "{\"kind\":\"message\",\"role\":\"user\",\"content\":\"old\"}\n");
  EXPECT_EQ(testsupport::read_text(canonical_dir() / "meta.json"), "{\"id\":\"x\",\"model\":\"gpt-4o\"}");
  // The skill trace keeps its own cross-process rules; the session's own files are the store's alone.
  for (const char* name : {"operations.jsonl", "artifacts", "agents"}) {
    EXPECT_FALSE(fs::exists(canonical_dir() / name)) << name;
  }
}

// The staged events keep pointing at the canonical session's artifacts, so recall reads them there.
TEST_F(ChatWorkerTest, RecallInAStagedRunReadsTheCanonicalArtifact) {
  // The artifact exists only in the canonical directory; the staged transcript refers to it by its
  // absolute path.
  const fs::path artifact = canonical_dir() / "artifacts" / "tool-results" / "1_evt_a_x.txt";
  testsupport::write_text(artifact, "the-full-canonical-output");
  json event = {{"id", "evt_a"}, {"kind", "tool_result"}, {"tool_call_id", "c0"}, {"content", "short preview"}};
  event["artifact"] = {{"ref", "artifact://tool-results/1_evt_a_x.txt"}, {"path", artifact.string()}};
  testsupport::write_text(stage_dir() / "transcript.jsonl", event.dump() + "\n");
  // The snip_span operation covers evt_a, so recalling op_1 has to fetch evt_a's full content from
  // its artifact.
  testsupport::write_text(stage_dir() / "operations.jsonl",
                          json({{"id", "op_1"}, {"kind", "snip_span"}, {"covers", {"evt_a"}}}).dump() + "\n");
  testsupport::FakeLlmServer server(
      home(), json::array({tool_call_response("call_r", "recall_operation_source", {{"operation_id", "op_1"}}),
                           answer_response("Recalled.")}));
  const WorkerRun result = run(job(server));
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string staged = testsupport::read_text(stage_dir() / "transcript.jsonl");
  // The recalled source in the staged transcript names the artifact reference and includes the
  // full canonical text, not the short preview.
  EXPECT_THAT(staged, HasSubstr("content_source: artifact artifact://tool-results/1_evt_a_x.txt"));
  EXPECT_THAT(staged, HasSubstr("the-full-canonical-output"));
}

// Whatever a tool's process prints, even straight onto the worker's own standard output, stays off
// the protocol stream (run_worker refuses any line that is not protocol).
// A worker the server started ahead of need runs in the environment and directory its preamble
// names, not the ones it was started with; without a usable preamble it runs nothing.
TEST_F(ChatWorkerTest, WarmWorkerTakesItsRunsEnvironmentAndDirectoryFromThePreamble) {
  testsupport::FakeLlmServer server(
      scratch_dir(), json::array({tool_call_response("c1", "bash", {{"command", "pwd; echo \"marker=$RUN_MARKER\""}}),
                                  answer_response("Done.")}));
  // The process starts with RUN_MARKER=stale and the scratch directory; the preamble supplies
  // RUN_MARKER=fresh and the workspace, which the bash tool's output must reflect.
  const std::vector<std::string> started_with = {"HOME=" + home().string(), "PATH=/usr/bin:/bin",
                                                 "KESTREL_LOG_LEVEL=WARNING", "RUN_MARKER=stale"};
  const json preamble = {{"cwd", workspace().string()},
                         {"env",
                          {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "KESTREL_LOG_LEVEL=WARNING",
                           "KESTREL_CHAT_WORKER=1", "RUN_MARKER=fresh"}}};
  // The preamble is the first stdin line, followed by the job, and `--warm` makes the worker read
  // it.
  const WorkerRun run =
      run_worker(preamble.dump() + "\n" + job(server).dump(), started_with, scratch_dir(), {"chat-worker", "--warm"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back()["kind"], "result") << run.lines.back().dump();
  const std::string staged = testsupport::read_text(stage_dir() / "transcript.jsonl");
  // The transcript stores bash output JSON-escaped, so pwd's newline appears as a literal
  // backslash-n before "marker=fresh".
  EXPECT_THAT(staged, HasSubstr(workspace().string() + "\\nmarker=fresh"));
  EXPECT_THAT(staged, Not(HasSubstr("stale")));

  // Three unusable preambles: not JSON, wrong field types, and a directory that does not exist.
  // Each must exit with 127 and print no protocol.
  for (const std::string& bad : {std::string("not json\n"), std::string("{\"cwd\": 1, \"env\": []}\n"),
                                 std::string("{\"cwd\": \"/no/such/dir\", \"env\": []}\n")}) {
    const WorkerRun refused =
        run_worker(bad + job(server).dump(), started_with, scratch_dir(), {"chat-worker", "--warm"});
    EXPECT_EQ(refused.status, 127) << bad;
    EXPECT_TRUE(refused.lines.empty()) << bad;
  }
}

TEST_F(ChatWorkerTest, ToolOutputNeverReachesTheProtocolStream) {
  // The markers are computed by the shell so the announced command itself does not contain them.
  const std::string command =
      "echo CAPTURED_$((1+1)); echo CAPTURED_$((2+1)) >&2; echo STRAY_$((40+2)) > /proc/$PPID/fd/1";
  testsupport::FakeLlmServer server(
      home(), json::array({tool_call_response("call_b1", "bash", {{"command", command}}), answer_response("ok")}));
  const WorkerRun result = run(job(server));
  EXPECT_EQ(result.status, 0) << result.err;
  // The output written through /proc is expected on stderr instead of the protocol stream, and the
  // tool's own stdout and stderr are captured away from it.
  EXPECT_THAT(result.out, Not(HasSubstr("STRAY_42")));
  EXPECT_THAT(result.out, Not(HasSubstr("CAPTURED_2")));
  EXPECT_THAT(result.out, Not(HasSubstr("CAPTURED_3")));
  EXPECT_THAT(result.err, HasSubstr("STRAY_42"));
  EXPECT_EQ(events_of(result, "tool").size(), 2u);
  EXPECT_EQ(result.lines.back()["kind"], "result");
}

TEST_F(ChatWorkerTest, ServiceRefusalsEndWithTheirErrorCode) {
  struct Case {
    json response;
    std::string code;
    std::string message;
  };
  // HTTP 401 maps to authentication_failed and 429 to credits_insufficient, each with its own
  // user-facing message instead of the server's text.
  const std::vector<Case> cases = {
      {{{"status", 401}, {"body", {{"error", {{"message", "bad token"}}}}}},
       "authentication_failed",
       "Access token expired"},
      {{{"status", 429}, {"body", {{"error", {{"message", "quota exceeded"}}}}}},
       "credits_insufficient",
       "Insufficient credits"},
  };
  for (const auto& c : cases) {
    testsupport::FakeLlmServer server(home(), json::array({c.response}));
    const WorkerRun result = run(job(server));
    // A service refusal still exits with status 0; the failure is reported as a final error line
    // carrying a traceback string.
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_FALSE(result.lines.empty()) << result.err;
    EXPECT_EQ(result.lines.back()["kind"], "error");
    EXPECT_EQ(result.lines.back()["code"], c.code);
    EXPECT_THAT(result.lines.back()["message"].get<std::string>(), HasSubstr(c.message));
    EXPECT_TRUE(result.lines.back()["traceback"].is_string());
    EXPECT_THAT(result.out + result.err, Not(HasSubstr("tok-secret-value")));
  }
}

TEST_F(ChatWorkerTest, UnusableInputEndsWithStatusOneAndNoProtocol) {
  struct Case {
    std::string payload;
    std::string message;
  };
  // Empty or whitespace-only input reads as a missing payload; truncated JSON or a non-object
  // reads as invalid. Either way the worker exits 1 with no stdout.
  const std::vector<Case> cases = {
      {"", "missing worker payload"},
      {"  \n", "missing worker payload"},
      {"{\"session_id\": ", "invalid worker payload"},
      {"[1, 2]", "invalid worker payload"},
  };
  for (const auto& c : cases) {
    const WorkerRun result = run(c.payload);
    EXPECT_EQ(result.status, 1) << c.payload;
    EXPECT_THAT(result.err, HasSubstr(c.message)) << c.payload;
    EXPECT_EQ(result.out, "") << c.payload;
  }
}

// A job the worker cannot run still ends with one error line, so the server always learns why.
TEST_F(ChatWorkerTest, BadJobFieldsEndWithChatError) {
  testsupport::FakeLlmServer server(home(), json::array({answer_response("never")}));
  json bad_id = job(server);
  // Resolving "../../etc" under home/.corvane/workspace would reach home/etc, which the last check
  // confirms was never created.
  bad_id["session_id"] = "../../etc";
  json no_stage = job(server);
  no_stage.erase("stage_dir");
  for (const json& payload : {bad_id, no_stage}) {
    const WorkerRun result = run(payload);
    EXPECT_EQ(result.status, 0) << result.err;
    // Each bad job produces exactly one protocol line, a chat_error, with exit status 0.
    ASSERT_EQ(result.lines.size(), 1u) << result.out;
    EXPECT_EQ(result.lines[0]["kind"], "error");
    EXPECT_EQ(result.lines[0]["code"], "chat_error");
  }
  // Neither bad job may reach the model server.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(home() / "etc"));
}

}  // namespace
