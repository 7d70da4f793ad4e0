// The request body on the wire when the conversation is sent as kept text: byte for byte the body
// of the JSON message list, round after round of a transcript that grows and is compacted, with the
// kept renderings of a long-lived context against a context freshly loaded from the same logs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/json_util.hpp"
#include "src/context.hpp"
#include "src/llm.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/net.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A loopback server that keeps each request body as the bytes that arrived and answers "ok".
class BodyRecorder {
 public:
  BodyRecorder() {
    listener_ = testsupport::listen_on_loopback(8, port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        serve(fd);
      }
    });
  }
  ~BodyRecorder() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string last_body() {
    std::lock_guard lock(mutex_);
    return bodies_.empty() ? std::string() : bodies_.back();
  }

 private:
  void serve(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t header_end = std::string::npos;
    std::size_t needed = std::string::npos;
    bool continued = false;
    while (needed == std::string::npos || data.size() < needed) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string head = data.substr(0, header_end);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = head.find("content-length:");
        needed = header_end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
        if (!continued && head.find("expect: 100-continue") != std::string::npos) {
          continued = true;
          const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
          send(fd, go.data(), go.size(), MSG_NOSIGNAL);
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(header_end == std::string::npos ? std::string() : data.substr(header_end + 4));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n"
        "data: [DONE]\n\n";
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards bodies_ between the server thread and the test
  std::vector<std::string> bodies_;
};

// Where two bodies part, with a little of each around it (the bodies are too long to print whole).
std::string first_difference(const std::string& a, const std::string& b) {
  const auto at = static_cast<std::size_t>(
      std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())), b.begin()).first -
      a.begin());
  const std::size_t from = at > 80 ? at - 80 : 0;
  return "byte " + std::to_string(at) + "\n  sent:     " + a.substr(from, 200) + "\n  expected: " + b.substr(from, 200);
}

class FixedSummary : public corvane::SummaryModel {
 public:
  std::string complete(const json&) override { return "summary " + std::to_string(++calls_) + " — naïve"; }

 private:
  int calls_ = 0;
};

// One step of a replayed conversation, appended the way the agent appends.
void replay_round(corvane::ContextManager& context, int round) {
  const std::string n = std::to_string(round);
  context.append_message("user", "[2026-01-02 03:04]\nstep " + n + " — 中文 \"quoted\"\n\ttab");
  switch (round % 6) {
    case 0: {  // a tool call with its result, the result long enough to be externalised
      const ordered_json calls = ordered_json::array(
          {{{"id", "call_" + n},
            {"type", "function"},
            {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a_" + n + ".txt\"}"}}}}});
      context.append_thinking("thinking " + n);
      context.append_message("assistant", "Reading.", calls, std::string("why " + n));
      context.append_tool_result("call_" + n, std::string(7000, 'x') + n, "read_file");
      break;
    }
    case 1: {  // two calls answered; one result carries a sub-agent's metadata
      const ordered_json calls = ordered_json::array(
          {{{"id", "a_" + n}, {"type", "function"}, {"function", {{"name", "agent"}, {"arguments", "{}"}}}},
           {{"id", "b_" + n}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", "{\"c\":1}"}}}}});
      context.append_message("assistant", "", calls);
      const ordered_json meta = {
          {"sub_agent", {{"agent_id", "0a1b2c3d"}, {"status", "completed"}, {"task", "look \u00e9 " + n}}}};
      context.append_tool_result("a_" + n, "sub result " + n, "agent", std::nullopt, meta);
      context.append_tool_result("b_" + n, std::string(900, 'b') + "\x01 error failed", "bash");
      break;
    }
    case 2:  // a call whose result never came: the model sees the historical note
      context.append_message(
          "assistant", "calling",
          ordered_json::array(
              {{{"id", "lost_" + n}, {"type", "function"}, {"function", {{"name", "glob"}, {"arguments", "{}"}}}}}));
      context.append_message("assistant", "answer after a lost call " + n);
      break;
    case 3:  // a result without its call, and text that is not valid UTF-8
      context.append_tool_result("orphan_" + n, "orphan \xff\xfe result", "grep");
      context.append_message("assistant", "bad bytes \xc3\x28 kept " + n);
      break;
    default:
      context.append_message("assistant", "plain answer " + n + " decided to edit src/x_" + n + ".cpp");
  }
}

struct ReplayCase {
  std::string name;
  std::int64_t budget;  // tokens; small budgets make every compaction stage run
  bool with_dir;
  std::optional<std::string> system;
};

class RequestBodyReplayTest : public testsupport::TempHomeTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(RequestBodyReplayTest, KeptTextSendsTheBytesOfTheJsonList) {
  const ReplayCase& c = GetParam();
  BodyRecorder recorder;
  corvane::LLM llm("deepseek-chat", "sk-test", recorder.base_url(), std::string("s1"), std::string("r1"), {},
                   json{{"temperature", 0.7}, {"max_tokens", 65536}});
  const json tools =
      json::array({{{"type", "function"},
                    {"function",
                     {{"name", "read_file"},
                      {"description", "Reads — a file"},
                      {"parameters", {{"type", "object"}, {"properties", {{"messages", {{"type", "string"}}}}}}}}}}});
  const json extra_params = {{"temperature", 0.2}, {"extra_body", {{"top_k", 5}}}};
  const std::optional<std::filesystem::path> dir =
      c.with_dir ? std::optional(home() / "ctx") : std::optional<std::filesystem::path>();
  corvane::ContextManager context(c.budget, dir);
  FixedSummary summary;

  auto sent = [&](auto&& messages, const json* extra) {
    corvane::ChatOptions options;
    options.extra_params = extra;
    EXPECT_EQ(llm.chat(messages, tools, options).content, "ok");
    return recorder.last_body();
  };
  int compactions = 0;
  for (int round = 0; round < 36; ++round) {
    replay_round(context, round);
    if (context.maybe_compress(&summary, c.system)) ++compactions;
    // Today's body: the JSON list of a context loaded from the same logs, with nothing kept.
    corvane::ContextManager fresh(c.budget);
    fresh.replace(context.events(), context.operation_items());
    json list = fresh.model_messages(c.system);
    const json extra_message = {{"role", "user"}, {"content", "Continue — round " + std::to_string(round)}};
    const bool with_extra = round % 4 == 3;
    if (with_extra) list.push_back(extra_message);
    const json* extra = round % 5 == 4 ? &extra_params : nullptr;
    const std::string expected = sent(list, extra);

    corvane::MessageListText text(context.model_messages_text(c.system));
    if (with_extra) text.append(extra_message);
    const std::string actual = sent(text, extra);
    ASSERT_TRUE(actual == expected) << "round " << round << ": " << first_difference(actual, expected);
  }
  if (c.budget < 100000) {
    EXPECT_GT(compactions, 3) << "the replay never compacted";
  }
}

// Compaction reads the kept bound first and skips the exact estimate below the first threshold:
// a bound below the estimate would skip a compaction that is due.
TEST_P(RequestBodyReplayTest, KeptEstimateBoundNeverBelowTheEstimate) {
  const ReplayCase& c = GetParam();
  const std::optional<std::filesystem::path> dir =
      c.with_dir ? std::optional(home() / "ctx") : std::optional<std::filesystem::path>();
  corvane::ContextManager context(c.budget, dir);
  FixedSummary summary;
  for (int round = 0; round < 36; ++round) {
    replay_round(context, round);
    ASSERT_GE(context.projected_tokens_bound(c.system), context.projected_tokens(c.system)) << "round " << round;
    context.maybe_compress(&summary, c.system);
    ASSERT_GE(context.projected_tokens_bound(c.system), context.projected_tokens(c.system)) << "round " << round;
    corvane::ContextManager loaded(c.budget);
    loaded.replace(context.events(), context.operation_items());
    ASSERT_GE(loaded.projected_tokens_bound(c.system), loaded.projected_tokens(c.system)) << "round " << round;
  }
}

// Transcripts of one shape each, where every event is shown in its longest form: results whose
// calls are gone, assistant messages in a row (a boundary before each), calls never answered.
TEST(ProjectedTokensBoundTest, HoldsWhereEveryEventTakesItsLongestForm) {
  const std::vector<std::pair<std::string, std::function<void(corvane::ContextManager&, int)>>> shapes = {
      {"orphan results", [](auto& context, int i) { context.append_tool_result("c" + std::to_string(i), "r", "t"); }},
      {"assistants in a row", [](auto& context, int) { context.append_message("assistant", "a"); }},
      {"unanswered calls",
       [](auto& context, int i) {
         context.append_message(
             "assistant", "",
             ordered_json::array(
                 {{{"id", "c" + std::to_string(i)}, {"type", "function"}, {"function", {{"name", "x"}}}}}));
       }},
  };
  for (const auto& [name, append] : shapes) {
    corvane::ContextManager context;
    for (int i = 0; i < 60; ++i) append(context, i);
    EXPECT_GE(context.projected_tokens_bound("S"), context.projected_tokens("S")) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Transcripts, RequestBodyReplayTest,
                         ::testing::Values(ReplayCase{"compacted_with_directory", 3000, true, "SYS — prompt"},
                                           ReplayCase{"compacted_in_memory", 2000, false, std::nullopt},
                                           ReplayCase{"never_compacted", 10'000'000, true, "SYS"}),
                         testsupport::CaseName());

// The message list given as text is replaced like any field when the caller's parameters carry one.
TEST(RequestBodyTest, MessagesAmongExtraParametersWinAsInTheJsonForm) {
  BodyRecorder recorder;
  corvane::LLM llm("gpt-4o", "sk-test", recorder.base_url(), std::nullopt, std::nullopt, {}, json::object());
  const json list = json::array({{{"role", "user"}, {"content", "hi"}}});
  const json extra = {{"extra_body", {{"messages", json::array({{{"role", "user"}, {"content", "override"}}})}}}};
  corvane::ChatOptions options;
  options.extra_params = &extra;
  llm.chat(list, json::array(), options);
  const std::string expected = recorder.last_body();
  llm.chat(corvane::MessageListText(common::dump_json(list)), json::array(), options);
  EXPECT_EQ(recorder.last_body(), expected);
  EXPECT_NE(expected.find("override"), std::string::npos);
}

}  // namespace
