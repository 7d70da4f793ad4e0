// The chat worker's protocol pieces: tool-name split, argument detail, failure lines, and whole
// lines under concurrent writers.
#include "src/api/chat_worker.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/utf8.hpp"
#include "src/chat_aborted.hpp"
#include "src/llm.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using corvane::worker::PROTOCOL_PREFIX;
using corvane::worker::ProtocolWriter;
using nlohmann::json;
using nlohmann::ordered_json;

class ChatWorkerProtocolTest : public testsupport::TempHomeTest {};

TEST_F(ChatWorkerProtocolTest, ToolNamesSplitIntoAgentAndTool) {
  struct Case {
    std::string full;
    std::string agent_id;
    std::string name;
  };
  // A name is split only when it begins exactly with "[sub-agent:" and has "] " after the id.
  // Every other form keeps agent "master" and the full string as the tool name. That includes a
  // bracket with no space after it, an unclosed bracket, and text before the prefix.
  const std::vector<Case> cases = {
      {"[sub-agent:1a2b3c4d] bash", "1a2b3c4d", "bash"},
      {"[sub-agent:x] write_file", "x", "write_file"},
      {"bash", "master", "bash"},
      {"[sub-agent:1a2b3c4d]bash", "master", "[sub-agent:1a2b3c4d]bash"},  // no "] " separator
      {"[sub-agent:unterminated bash", "master", "[sub-agent:unterminated bash"},
      {"x[sub-agent:1] bash", "master", "x[sub-agent:1] bash"},
  };
  for (const auto& c : cases) {
    const auto [agent_id, name] = corvane::worker::split_tool_name(c.full);
    EXPECT_EQ(agent_id, c.agent_id) << c.full;
    EXPECT_EQ(name, c.name) << c.full;
  }
}

TEST_F(ChatWorkerProtocolTest, DetailQuotesTextsAndCutsLongValuesByCharacter) {
  // 150 plain ASCII characters, more than the cut keeps, to check the simple case.
  const std::string long_text(150, 'a');
  std::string chinese;
  // 120 copies of one multi-byte character: a cut counted in bytes would land inside a character,
  // so this value checks that the cut counts characters.
  for (int i = 0; i < 120; ++i) chinese += "\u6c49";
  const json arguments = {
      {"command", "ls -la"}, {"count", 3}, {"long", long_text}, {"wide", chinese}, {"flags", {{"a", true}}}};
  const ordered_json detail = corvane::worker::tool_detail(arguments);
  // A string is shown as its JSON text, quotes included. Numbers and objects are shown as compact
  // JSON dumps.
  EXPECT_EQ(detail["command"], "\"ls -la\"");
  EXPECT_EQ(detail["count"], "3");
  EXPECT_EQ(detail["flags"], "{\"a\":true}");
  // Worked: 150 'a's become an opening quote plus 99 'a's, 100 characters in all, then "...". The
  // closing quote is cut off with the rest of the text.
  EXPECT_EQ(detail["long"], "\"" + std::string(99, 'a') + "...");
  const std::string wide = detail["wide"].get<std::string>();
  // The same rule counted in characters: a quote, 99 wide characters and three dots make 103. The
  // result must still be valid UTF-8.
  EXPECT_EQ(common::utf8_length(wide), 103u);
  EXPECT_TRUE(common::is_valid_utf8(wide));
  EXPECT_EQ(wide.substr(wide.size() - 3), "...");
  // Arguments that are not an object give an empty detail.
  EXPECT_TRUE(corvane::worker::tool_detail(json::array({1, 2})).empty());
}

TEST_F(ChatWorkerProtocolTest, FailuresBecomeTheirProtocolLines) {
  struct Case {
    std::exception_ptr failure;
    std::string kind;
    std::string code;
    std::string message;
  };
  // There is one case per exception type the worker maps. A std::runtime_error falls back to code
  // "chat_error" with its what() text. A thrown value that is not an exception at all, an int
  // here, falls back to "unknown failure".
  const std::vector<Case> cases = {
      {std::make_exception_ptr(corvane::AuthenticationFailed()), "error", "authentication_failed",
       "Access token expired"},
      {std::make_exception_ptr(corvane::CreditsInsufficient()), "error", "credits_insufficient",
       "Insufficient credits"},
      {std::make_exception_ptr(corvane::NetworkError()), "error", "network_error", "Network error"},
      {std::make_exception_ptr(corvane::ProviderError("model overloaded", 503)), "error", "provider_error",
       "model overloaded"},
      {std::make_exception_ptr(std::runtime_error("disk full")), "error", "chat_error", "disk full"},
      {std::make_exception_ptr(42), "error", "chat_error", "unknown failure"},
  };
  for (const auto& c : cases) {
    const ordered_json line = corvane::worker::failure_message(c.failure);
    EXPECT_EQ(line["kind"], c.kind);
    EXPECT_EQ(line["code"], c.code);
    EXPECT_EQ(line["message"], c.message);
    // For every error kind, the traceback field must at least contain the message.
    EXPECT_THAT(line["traceback"].get<std::string>(), ::testing::HasSubstr(c.message));
  }
  // An aborted chat is not an error line. The whole object must equal exactly these three keys,
  // carrying the reason and the partial answer.
  const ordered_json aborted =
      corvane::worker::failure_message(std::make_exception_ptr(corvane::ChatAborted("half an answer", "user_abort")));
  EXPECT_EQ(aborted,
            (ordered_json{{"kind", "aborted"}, {"reason", "user_abort"}, {"partial_content", "half an answer"}}));
}

TEST_F(ChatWorkerProtocolTest, CallbacksWriteEventsAndSkipReportFilesAndBlankMessages) {
  // The writer fills the pipe's write end, and this same thread reads the other end only
  // afterwards. So all of this output must fit in the pipe's buffer, or the writes would block.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The writer's scope ends before close(fds[1]). The read loop below sees end of file only once
    // the write end is closed.
    ProtocolWriter writer(fds[1]);
    const corvane::AgentCallbacks callbacks = corvane::worker::protocol_callbacks(writer);
    callbacks.on_token("Hel", "master");
    callbacks.on_tool("[sub-agent:1a2b3c4d] bash", json{{"command", "pwd"}}, "start", "call_1");
    callbacks.on_tool("[sub-agent:1a2b3c4d] bash", json{{"command", "pwd"}}, "end", "call_1");
    // A "report_files" call gives no tool event, and a whitespace-only assistant message is
    // dropped, so these nine callbacks yield seven lines.
    callbacks.on_tool("report_files", json{{"files", json::array()}}, "start", "call_2");
    callbacks.on_assistant_message("  \n ", "master");
    callbacks.on_assistant_message("Done.", "1a2b3c4d");
    callbacks.on_agent_start("1a2b3c4d", "look around", "call_0");
    callbacks.on_agent_end("1a2b3c4d", "call_0");
    callbacks.on_file_report({"/tmp/report.md"}, "the report");
  }
  ::close(fds[1]);
  std::string raw;
  char buffer[4096];
  // The loop reads until end of file, which comes only after the write end was closed above.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);

  std::vector<json> lines;
  std::size_t start = 0;
  // The output is split on newlines. Every line must start with PROTOCOL_PREFIX, and the rest must
  // parse as JSON.
  for (std::size_t end; (end = raw.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = raw.substr(start, end - start);
    ASSERT_EQ(line.rfind(PROTOCOL_PREFIX, 0), 0u) << line;
    lines.push_back(json::parse(line.substr(PROTOCOL_PREFIX.size())));
  }
  // start reaching raw.size() means the output ended in a newline, with no partial line after the
  // last one.
  EXPECT_EQ(start, raw.size());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            (json{{"kind", "event"}, {"event", {{"type", "token"}, {"delta", "Hel"}, {"agent_id", "master"}}}}));
  // The sub-agent prefix is split off: the event names tool "bash" with agent "1a2b3c4d", and its
  // detail quotes the command.
  EXPECT_EQ(lines[1]["event"], (json{{"type", "tool"},
                                     {"name", "bash"},
                                     {"status", "start"},
                                     {"detail", {{"command", "\"pwd\""}}},
                                     {"agent_id", "1a2b3c4d"},
                                     {"tool_call_id", "call_1"}}));
  // A tool's end event carries a null detail even though the arguments were passed again.
  EXPECT_TRUE(lines[2]["event"]["detail"].is_null());
  EXPECT_EQ(lines[2]["event"]["status"], "end");
  // Assistant messages go out as "history_event" lines rather than "event" lines, and they keep
  // the agent id they were given.
  EXPECT_EQ(lines[3], (json{{"kind", "history_event"},
                            {"event", {{"type", "assistant"}, {"content", "Done."}, {"agent_id", "1a2b3c4d"}}}}));
  EXPECT_EQ(lines[4]["event"], (json{{"type", "agent_start"},
                                     {"agent_id", "1a2b3c4d"},
                                     {"task", "look around"},
                                     {"parent_tool_call_id", "call_0"}}));
  EXPECT_EQ(lines[5]["event"],
            (json{{"type", "agent_end"}, {"agent_id", "1a2b3c4d"}, {"parent_tool_call_id", "call_0"}}));
  EXPECT_EQ(lines[6]["event"]["type"], "file_report");
  EXPECT_EQ(lines[6]["event"]["description"], "the report");
  // A file report is attributed to "master", since on_file_report takes no agent id.
  EXPECT_EQ(lines[6]["event"]["agent_id"], "master");
  EXPECT_EQ(lines[6]["event"]["files"].size(), 1u);
}

// Lines far longer than a pipe's atomic write size, from many threads, must still arrive whole.
TEST_F(ChatWorkerProtocolTest, ConcurrentWritersNeverInterleaveLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 8 threads times 40 lines gives 320 lines, each with a payload of 20000 to 27000 characters.
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 40;
  std::string received;
  // The reader drains the pipe while the writers run. Payloads alone total 40 × (8 × 20000 +
  // 28000) = 7,520,000 bytes, far more than a pipe holds, so without it the writers would block
  // for good.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  {
    ProtocolWriter writer(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&writer, t] {
        // Thread t fills its payload with the single letter 'a' + t. Any bytes from another thread
        // inside a line therefore show up as a foreign letter.
        const std::string payload(20000 + t * 1000, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesPerThread; ++i) {
          writer.write({{"kind", "event"}, {"event", {{"type", "token"}, {"delta", payload}, {"n", i}}}});
        }
      });
    }
    // All writers join before the writer object leaves scope, and the write end is closed after
    // that. This ends the reader's loop.
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::set<std::pair<char, int>> seen;
  std::size_t start = 0;
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = received.substr(start, end - start);
    ASSERT_EQ(line.rfind(PROTOCOL_PREFIX, 0), 0u);
    const json message = json::parse(line.substr(PROTOCOL_PREFIX.size()));
    const std::string delta = message["event"]["delta"];
    // Every character of the delta must equal its first one. A line mixed with another thread's
    // bytes fails here or in json::parse.
    ASSERT_EQ(delta.find_first_not_of(delta.front()), std::string::npos);
    seen.insert({delta.front(), message["event"]["n"].get<int>()});
  }
  EXPECT_EQ(start, received.size());
  // 320 distinct (letter, index) pairs show that every line of every thread arrived.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
}

}  // namespace
