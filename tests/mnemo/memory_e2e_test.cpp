// Memory through `corvane serve`: a chat turn against tools/fake_llm becomes a daily note with its
// transcript and day index, filed by the memory agent with only its job and read-only tools, and a
// later chat recalls it; two quick turns of one session write their memory one after the other.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/strings.hpp"
#include "src/memory/mnemo_runtime.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using testsupport::is_memory_request;

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Polls `done` every 50 ms for up to `seconds`.
template <class F>
bool eventually(F done, int seconds = 30) {
  // The condition is checked once more after the deadline, so one that became true during the last
  // sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::string header(const json& request, const std::string& name) {
  for (const auto& [key, value] : request["headers"].items()) {
    // Only the stored key is lowered, so callers must pass `name` in lower case; a missing header
    // gives an empty string.
    if (common::to_lower_ascii(key) == name) return value.get<std::string>();
  }
  return {};
}

std::string system_prompt(const json& request) {
  // Takes the first message's content as the system prompt.
  return request["body"]["messages"][0]["content"].get<std::string>();
}

std::vector<std::string> tool_names(const json& request) {
  std::vector<std::string> names;
  // A request without a "tools" field gives an empty list.
  for (const auto& tool : request["body"].value("tools", json::array())) names.push_back(tool["function"]["name"]);
  return names;
}

class MemoryE2eTest : public testsupport::TempHomeTest {
 protected:
  ~MemoryE2eTest() override { stop(); }

  void start(const std::string& model_url) {
    // The child sees only these variables. Its model base URL points at the fake server, and its
    // HOME is the test home where the memory workspace lives.
    std::vector<std::string> env = {"HOME=" + home().string(),        "PATH=/usr/bin:/bin",
                                    "OPENAI_API_KEY=server-key",      "OPENAI_BASE_URL=" + model_url,
                                    "TMPDIR=" + tmp_.path().string(), "KESTREL_LOG_LEVEL=INFO"};
    log_path_ = home() / "serve.log";
    // Port 0 lets the system choose a free port; the server's first output line carries its URL,
    // from which the port is parsed.
    const auto process = testsupport::start_corvane({"serve", "--port", "0"}, env, home(), log_path_);
    pid_ = process.pid;
    const std::string first = process.first_line;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(first, match, std::regex(R"(http://[0-9.]+:(\d+))"))) << first;
    port_ = std::stoi(match[1]);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::kill(-pid_, SIGKILL);
    // Resetting pid_ makes stop() a no-op the next time, including from the destructor.
    pid_ = -1;
  }

  // Runs one chat turn to its end; the session id the server used.
  std::string chat(const std::string& message, const std::string& session_id = "") {
    json body = {{"access_token", "user-token"}, {"message", message}};
    if (!session_id.empty()) body["session_id"] = session_id;
    common::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/chat";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    request.total_timeout = std::chrono::seconds(60);
    const auto response = common::http_send(request);
    EXPECT_EQ(response.status, 200);
    std::smatch match;
    // The session id must be exactly 32 lowercase hex characters.
    static const std::regex session(R"re("session_id"\s*:\s*"([0-9a-f]{32})")re");
    EXPECT_TRUE(std::regex_search(response.body, match, session)) << response.body;
    EXPECT_THAT(response.body, HasSubstr("\"done\"")) << response.body;
    // If the search failed the match is empty, so an empty string is returned after the failed
    // expectation.
    return match.size() > 1 ? match[1].str() : std::string();
  }

  fs::path workspace() const { return home() / ".corvane" / "memory"; }
  std::vector<fs::path> notes() const {
    std::vector<fs::path> found;
    std::error_code ec;
    if (!fs::exists(workspace() / "daily")) return found;
    // The error_code overload makes an iteration error end the loop instead of throwing.
    for (fs::recursive_directory_iterator it(workspace() / "daily", ec), end; it != end; it.increment(ec)) {
      // Only .md files inside a day subdirectory count as notes; the day index files sitting
      // directly in daily/ are skipped.
      if (it->path().extension() == ".md" && it->path().parent_path() != workspace() / "daily") found.push_back(*it);
    }
    return found;
  }
  std::string log_text() const { return common::read_file(log_path_); }

  testsupport::TempDir tmp_;
  testsupport::TempDir model_dir_;
  fs::path log_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

json text_response(const std::string& text, int delay_ms = 0) {
  // One scripted model reply: a single content chunk, finishing with "stop" after an optional
  // delay in milliseconds.
  return {{"chunks", json::array({{{"content", text}}})}, {"finish_reason", "stop"}, {"delay_ms", delay_ms}};
}

TEST_F(MemoryE2eTest, AChatTurnBecomesADailyNoteThatTheNextChatRecalls) {
  const json agent_calls = {
      {"chunks",
       json::array(
           {{{"tool_calls",
              json::array({{{"index", 0},
                            {"id", "w1"},
                            {"name", "daily_write"},
                            {"arguments",
                             json({{"name", "../evil"}, {"description", "bad"}, {"content", "should never be written"}})
                                 .dump()}},
                           {{"index", 1},
                            {"id", "w2"},
                            {"name", "daily_write"},
                            {"arguments", json({{"name", "Tea preference"},
                                                {"description", "the user's drink"},
                                                {"content", "The user prefers jasmine tea."}})
                                              .dump()}}})}}})},
      {"finish_reason", "tool_calls"}};
  // The replies are served in order: the chat answer, the memory agent's two daily_write calls
  // (one with a path-like name), the agent's closing text, then "ok" repeated for every later
  // request.
  testsupport::FakeLlmServer model(
      model_dir_.path(),
      json{{"responses", json::array({text_response("Jasmine tea it is."), agent_calls,
                                      text_response("Saved the tea preference."), text_response("ok")})},
           {"when_exhausted", "repeat_last"}});
  start(model.base_url());
  const std::string session = chat("Remember that I prefer jasmine tea.");
  ASSERT_TRUE(eventually([&] { return model.requests().size() >= 3 && !notes().empty(); }));
  ASSERT_TRUE(eventually([&] { return log_text().find("Mnemo memory saved") != std::string::npos; }));

  const auto requests = model.requests();
  ASSERT_GE(requests.size(), 3u);
  // Request 0 is the chat turn, request 1 the agent's first call, and request 2 the agent's call
  // that carries the tool results.
  EXPECT_FALSE(is_memory_request(requests[0])) << "the chat turn itself";
  const json& agent = requests[1];
  ASSERT_TRUE(is_memory_request(agent));
  // The recorded authorization header appears in masked form. Its "user" prefix shows the agent
  // called the model with the turn's access token, not the server key.
  EXPECT_EQ(header(agent, "authorization"), "Bearer user****") << "the turn's key";
  EXPECT_THAT(tool_names(agent), ElementsAre("glob", "grep", "read_file", "daily_write"));
  const std::string results = requests[2]["body"]["messages"].dump();
  // The name with path characters was refused and its error was returned to the model; only the
  // second write produced a file.
  EXPECT_THAT(results, HasSubstr("Error: name contains invalid characters")) << "the bad name came back refused";

  const auto written = notes();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].filename(), "Tea preference.md");
  const std::string engine_id = corvane::memory::engine_session_id(session);
  const std::string note = common::read_file(written[0]);
  EXPECT_THAT(note, HasSubstr(engine_id));
  // The note links back to the transcript file named by the engine session id.
  EXPECT_THAT(note, HasSubstr("source_conversation: \"[[session/dialog/" + engine_id + ".jsonl]]\""));
  const std::string day = written[0].parent_path().filename();
  EXPECT_THAT(common::read_file(workspace() / "daily" / (day + ".md")), HasSubstr("Tea preference.md"));
  const std::string transcript = common::read_file(workspace() / "session" / "dialog" / (engine_id + ".jsonl"));
  // One turn writes two transcript lines.
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 2);
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("user-token")));

  // The index watcher picks the note up within seconds; a new conversation then recalls it.
  bool recalled = false;
  // Indexing runs in the background, so a new chat is tried up to 20 times, one second apart,
  // until a non-memory request carries the note in its system prompt.
  for (int attempt = 0; attempt < 20 && !recalled; ++attempt) {
    const std::size_t before = model.requests().size();
    chat("Which jasmine tea do I prefer?");
    const auto after = model.requests();
    for (std::size_t i = before; i < after.size(); ++i) {
      if (!is_memory_request(after[i]) && system_prompt(after[i]).find("jasmine tea") != std::string::npos) {
        recalled = true;
      }
    }
    if (!recalled) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!recalled) {
    std::string memory_lines;
    // On failure only log lines that mention memory or Mnemo are reported, to keep the message
    // short.
    for (const auto& line : common::split(log_text(), '\n')) {
      if (line.find("memory") != std::string::npos || line.find("Mnemo") != std::string::npos)
        memory_lines += line + "\n";
    }
    ADD_FAILURE() << "no later chat carried the note in its system prompt; the server said:\n" << memory_lines;
  }
}

TEST_F(MemoryE2eTest, TwoQuickTurnsOfOneSessionWriteTheirMemoryOneAfterTheOther) {
  // Each reply is delayed 100 ms, so the second turn arrives while the first turn's memory job can
  // still be running.
  testsupport::FakeLlmServer model(model_dir_.path(), json{{"responses", json::array({text_response("ok", 100)})},
                                                           {"when_exhausted", "repeat_last"}});
  start(model.base_url());
  const std::string session = chat("turn one about green tea");
  chat("turn two about black tea", session);
  const std::string engine_id = corvane::memory::engine_session_id(session);
  const fs::path transcript = workspace() / "session" / "dialog" / (engine_id + ".jsonl");
  ASSERT_TRUE(eventually([&] {
    if (!fs::exists(transcript)) return false;
    const std::string text = common::read_file(transcript);
    // Two turns give four transcript lines.
    return std::count(text.begin(), text.end(), '\n') == 4;
  }));
  ASSERT_TRUE(eventually([&] {
    const std::string log = log_text();
    std::size_t count = 0;
    for (auto at = log.find("Mnemo memory saved"); at != std::string::npos;
         at = log.find("Mnemo memory saved", at + 1)) {
      ++count;
    }
    // Both memory jobs must have logged a save before their requests are inspected.
    return count == 2;
  }));
  std::vector<std::string> order;
  for (const auto& request : model.requests()) {
    if (!is_memory_request(request)) continue;
    const std::string prompt = request["body"]["messages"].dump();
    order.push_back(prompt.find("turn two") != std::string::npos ? "two" : "one");
  }
  ASSERT_FALSE(order.empty());
  // The comparator ranks "one" before "two", so is_sorted fails exactly when a "one" request
  // follows a "two". The front and back checks also require that both jobs made requests.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(),
                             [](const std::string& a, const std::string& b) { return a == "one" && b == "two"; }) &&
              order.front() == "one" && order.back() == "two")
      << "every request of the second job follows all of the first's";
  std::vector<std::string> ids;
  std::ifstream in(transcript);
  for (std::string line; std::getline(in, line);) ids.push_back(json::parse(line)["content"][0]["text"]);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], "turn one about green tea");
  EXPECT_EQ(ids[2], "turn two about black tea");
}

}  // namespace
