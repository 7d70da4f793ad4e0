// The agent loop against the scripted model server, with small in-test tools.
#include "src/agent/agent.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_util.hpp"
#include "common/utf8.hpp"
#include "src/chat_aborted.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using corvane::Agent;
using corvane::AgentCallbacks;
using corvane::AgentOptions;
using corvane::ToolCallContext;
using corvane::ToolResult;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A tool whose behaviour is a lambda; it accepts one optional argument "x".
class LambdaTool : public corvane::Tool {
 public:
  using Body = std::function<ToolResult(const json&, const ToolCallContext&)>;
  // priority feeds bridge_priority and run_context feeds requires_run_context; the test below
  // shows that tools requiring a run context run one after another, lowest priority first, before
  // the rest.
  LambdaTool(std::string name, Body body, int priority = 2, bool run_context = false)
      : name_(std::move(name)), body_(std::move(body)), priority_(priority), run_context_(run_context) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "Test tool " + name_ + "."; }
  // A JSON schema object with a single optional string property "x".
  json parameters() const override { return {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}; }
  ToolResult execute(const json& arguments, const ToolCallContext& context) override { return body_(arguments, context); }
  int bridge_priority() const override { return priority_; }
  bool requires_run_context() const override { return run_context_; }

 private:
  std::string name_;
  Body body_;
  int priority_;
  bool run_context_;
};

// One streamed chunk carrying one tool call, with its arguments as a JSON string, e.g. {"x":"a"}.
json call_chunk(int index, const std::string& id, const std::string& name, const std::string& x) {
  return {{"tool_calls", {{{"index", index}, {"id", id}, {"name", name}, {"arguments", json({{"x", x}}).dump()}}}}};
}

// A scripted reply made only of tool calls, with finish_reason "tool_calls".
json tool_response(const std::vector<json>& calls) {
  json chunks = json::array();
  for (const auto& c : calls) chunks.push_back(c);
  return {{"chunks", chunks}, {"finish_reason", "tool_calls"}};
}

// A single content chunk; passing "length" as finish marks the answer as cut off.
json text_response(const std::string& text, const std::string& finish = "stop") {
  return {{"chunks", {{{"content", text}}}}, {"finish_reason", finish}};
}

class AgentLoopTest : public testsupport::TempHomeTest {
 protected:
  std::unique_ptr<Agent> make_agent(const json& script, corvane::ToolSet tools, int max_rounds = 256,
                                    std::optional<std::string> session_id = std::nullopt) {
    // Each call replaces server_, so requests() only ever covers the most recently made agent.
    server_ = std::make_unique<testsupport::FakeLlmServer>(home(), script);
    corvane::LLMTransportOptions transport;
    // The sleeper does nothing, so retries inside the transport never wait in real time.
    transport.sleeper = [](std::chrono::milliseconds) {};
    auto llm = std::make_shared<corvane::LLM>("test-model", "k", server_->base_url(), std::nullopt, std::nullopt,
                                              common::HttpHeaders{}, json::object(), transport);
    AgentOptions options;
    options.tools = std::move(tools);
    options.max_rounds = max_rounds;
    options.session_id = std::move(session_id);
    return std::make_unique<Agent>(std::move(llm), std::move(options));
  }

  // The transcript's events of one kind, as (role or tool call id, content).
  std::vector<std::string> contents(const Agent& agent, const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& event : agent.context().events()) {
      if (event["kind"] == kind) out.push_back(event["content"].get<std::string>());
    }
    return out;
  }

  std::unique_ptr<testsupport::FakeLlmServer> server_;
};

TEST_F(AgentLoopTest, ParallelCallsAreStoredInTheModelsOrder) {
  // Every call waits until all three have started, so they can only finish when run at once; the
  // first one then finishes last.
  std::mutex started_mutex;
  std::condition_variable all_started;
  int started = 0;
  bool overlapped = false;
  auto sleepy = std::make_shared<LambdaTool>("sleepy", [&](const json& args, const ToolCallContext&) {
    {
      std::unique_lock lock(started_mutex);
      ++started;
      all_started.notify_all();
      // The wait ends early once all three calls have started, and overlapped is set only then; if
      // they ran one after another, the first would time out after 10 seconds with overlapped
      // still false.
      if (all_started.wait_for(lock, std::chrono::seconds(10), [&] { return started == 3; })) overlapped = true;
    }
    // Call "a" is the first in the model's order but finishes last, so the ordered results prove
    // storage follows the model, not completion order.
    if (args["x"] == "a") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ToolResult("done " + args["x"].get<std::string>());
  });
  auto agent = make_agent(json::array({tool_response({call_chunk(0, "c1", "sleepy", "a"), call_chunk(1, "c2", "sleepy", "b"),
                                                      call_chunk(2, "c3", "sleepy", "c")}),
                                       text_response("all done")}),
                          {sleepy});
  std::mutex events_mutex;
  std::vector<std::string> events;
  AgentCallbacks callbacks;
  callbacks.on_tool = [&](const std::string& name, const json&, const std::string& status, const std::string& id) {
    std::lock_guard guard(events_mutex);
    events.push_back(name + ":" + status + ":" + id);
  };
  EXPECT_EQ(agent->chat("go", callbacks), "all done");
  EXPECT_THAT(contents(*agent, "tool_result"), ElementsAre("done a", "done b", "done c"));
  EXPECT_TRUE(overlapped) << "the three calls ran at the same time";
  // Two tool events per call for three calls.
  EXPECT_EQ(events.size(), 6u);
  // The second request carries the results as tool messages after the assistant's calls.
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& messages = requests[1]["body"]["messages"];
  EXPECT_EQ(messages[0]["role"], "system");
  // The user message is prefixed with a bracketed date-and-time line before its text.
  EXPECT_THAT(messages[1]["content"].get<std::string>(), ::testing::MatchesRegex("\\[[0-9-]+ [0-9:]+\\]\ngo"));
  EXPECT_EQ(messages[2]["tool_calls"].size(), 3u);
  // Indices 3 to 5 are the three tool messages, in the order c1, c2, c3.
  EXPECT_EQ(messages[3]["tool_call_id"], "c1");
  EXPECT_EQ(messages[5]["content"], "done c");
}

TEST_F(AgentLoopTest, RunContextToolsRunSeriallyByPriorityAndUnknownToolsReportAnError) {
  std::vector<std::string> order;
  const auto recorder = [&](const std::string& name) {
    return [&, name](const json&, const ToolCallContext& context) {
      // Only tools that require a run context get a tool_run_id, which is what the "+run" suffix
      // records.
      order.push_back(name + (context.tool_run_id.empty() ? "" : "+run"));
      return ToolResult(name + " ok");
    };
  };
  auto search = std::make_shared<LambdaTool>("tool_search", recorder("tool_search"), 0, true);
  auto execute = std::make_shared<LambdaTool>("defer_execute_tool", recorder("defer_execute_tool"), 1, true);
  auto bash = std::make_shared<LambdaTool>("bash", recorder("bash"));
  auto agent = make_agent(
      json::array({tool_response({call_chunk(0, "c1", "bash", "1"), call_chunk(1, "c2", "defer_execute_tool", "2"),
                                  call_chunk(2, "c3", "tool_search", "3"), call_chunk(3, "c4", "nosuch", "4")}),
                   text_response("fine")}),
      {bash, search, execute});
  EXPECT_EQ(agent->chat("go"), "fine");
  // Run-context tools go first, in priority order 0 then 1, followed by the rest; the unknown tool
  // never runs.
  EXPECT_THAT(order, ElementsAre("tool_search+run", "defer_execute_tool+run", "bash"));
  // Stored results still follow the model's order, and the unknown tool gets an error text in its
  // own slot instead of ending the turn.
  EXPECT_THAT(contents(*agent, "tool_result"),
              ElementsAre("bash ok", "defer_execute_tool ok", "tool_search ok", "Error: unknown tool 'nosuch'"));
}

TEST_F(AgentLoopTest, CutOffAnswerIsContinuedAndStoredAsOneMessage) {
  // A "length" finish makes the agent ask for a continuation, and the two halves are joined into
  // one answer.
  auto agent = make_agent(json::array({text_response("first half, ", "length"), text_response("second half.")}), {});
  EXPECT_EQ(agent->chat("write"), "first half, second half.");
  EXPECT_THAT(contents(*agent, "message").back(), "first half, second half.");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& messages = requests[1]["body"]["messages"];
  // The second request ends with the partial assistant message followed by the continuation
  // prompt.
  EXPECT_EQ(messages[messages.size() - 2]["content"], "first half, ");
  EXPECT_THAT(messages.back()["content"].get<std::string>(), HasSubstr("Your last response was cut off"));
}

TEST_F(AgentLoopTest, BlankAnswerAfterToolsAsksOnceForASummary) {
  auto noop = std::make_shared<LambdaTool>("noop", [](const json&, const ToolCallContext&) { return ToolResult("ok"); });
  // "  " counts as blank and triggers one summary request; when that reply is empty too, the agent
  // gives a fixed placeholder instead of asking again.
  auto agent = make_agent(json::array({tool_response({call_chunk(0, "c1", "noop", "")}), text_response("  "),
                                       text_response("")}),
                          {noop});
  EXPECT_EQ(agent->chat("go"), "(Task completed. No summary was generated.)");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[2]["body"].contains("tools")) << "the summary request offers no tools";
  EXPECT_THAT(requests[2]["body"]["messages"].back()["content"].get<std::string>(),
              HasSubstr("Your previous response was empty."));
}

TEST_F(AgentLoopTest, TruncatedToolCallsAreRetriedTwiceThenGivenUp) {
  // break_after ends the stream after the first chunk with no finish reason, so the tool call
  // arrives with incomplete arguments.
  const json truncated = {{"chunks", {call_chunk(0, "c1", "noop", "x")}}, {"break_after", 1}};
  auto noop = std::make_shared<LambdaTool>("noop", [](const json&, const ToolCallContext&) { return ToolResult("ok"); });
  // Three scripted replies: the first attempt and two retries, after which the agent gives up.
  auto agent = make_agent(json::array({truncated, truncated, truncated}), {noop});
  std::string streamed;
  AgentCallbacks callbacks;
  callbacks.on_token = [&](const std::string& text, const std::string&) { streamed += text; };
  const std::string answer = agent->chat("go", callbacks);
  EXPECT_THAT(answer, ::testing::StartsWith("I could not safely parse the tool call arguments after retrying."));
  // The give-up text is streamed through on_token as well, so what was displayed equals what was
  // returned.
  EXPECT_EQ(streamed, answer);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first retry gives one notice and the second a stronger one, each appended as the last
  // message.
  EXPECT_THAT(requests[1]["body"]["messages"].back()["content"].get<std::string>(),
              HasSubstr("arguments were invalid or truncated JSON"));
  EXPECT_THAT(requests[2]["body"]["messages"].back()["content"].get<std::string>(),
              HasSubstr("arguments were again invalid"));
}

TEST_F(AgentLoopTest, RoundLimitEndsWithAToolFreeSummary) {
  auto noop = std::make_shared<LambdaTool>("noop", [](const json&, const ToolCallContext&) { return ToolResult("ok"); });
  auto agent = make_agent(json::array({tool_response({call_chunk(0, "c1", "noop", "")}),
                                       tool_response({call_chunk(0, "c2", "noop", "")}), text_response("summary")}),
                          {noop}, /*max_rounds=*/2);
  EXPECT_EQ(agent->chat("go"), "(max rounds reached — partial result)\nsummary");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[2]["body"].contains("tools"));
  EXPECT_THAT(requests[2]["body"]["messages"].back()["content"].get<std::string>(),
              HasSubstr("maximum number of tool-call rounds"));
}

TEST_F(AgentLoopTest, CancelDuringASingleToolStoresTheMarkerAndRaises) {
  std::atomic<bool> cancel{false};
  auto slow = std::make_shared<LambdaTool>("slow", [&](const json&, const ToolCallContext& context) -> ToolResult {
    // The tool raises the cancel flag itself, so its own cancelled() check is the first to see it.
    cancel = true;
    if (context.cancelled()) throw corvane::ChatAborted("half");
    return ToolResult("not reached");
  });
  auto agent = make_agent(json::array({tool_response({call_chunk(0, "c1", "slow", "")})}), {slow});
  AgentCallbacks callbacks;
  callbacks.should_cancel = [&] { return cancel.load(); };
  EXPECT_THROW(agent->chat("go", callbacks), corvane::ChatAborted);
  // The tool's result is replaced by the cancel marker rather than left missing.
  EXPECT_THAT(contents(*agent, "tool_result"), ElementsAre("Tool call cancelled by user."));
  // The partial text carried by ChatAborted is stored after the abort marker.
  EXPECT_EQ(contents(*agent, "message").back(), "[chat aborted by user]\nPartial assistant output before abort:\nhalf");
}

TEST_F(AgentLoopTest, CancelDuringAStalledStreamKeepsWhatArrived) {
  // After the first chunk the server stalls for 5 s; the cancel must cut that wait short.
  const json stalled = {{"chunks", {{{"content", "so far"}}}}, {"stall_after", 1}, {"stall_ms", 5000}};
  auto agent = make_agent(json::array({stalled, text_response("next")}), {});
  std::atomic<bool> cancel{false};
  AgentCallbacks callbacks;
  // The first streamed token sets the flag, so the cancel lands during the stall that follows.
  callbacks.on_token = [&](const std::string&, const std::string&) { cancel = true; };
  callbacks.should_cancel = [&] { return cancel.load(); };
  try {
    agent->chat("go", callbacks);
    FAIL() << "expected ChatAborted";
  } catch (const corvane::ChatAborted& aborted) {
    EXPECT_EQ(aborted.partial_content, "so far");
  }
  EXPECT_EQ(contents(*agent, "message").back(),
            "[chat aborted by user]\nPartial assistant output before abort:\nso far");
  // The next turn works.
  EXPECT_EQ(agent->chat("again"), "next");
}

TEST_F(AgentLoopTest, CancelBeforeTheFirstCallAndDuringAParallelBatch) {
  auto agent = make_agent(json::array({text_response("unused")}), {});
  AgentCallbacks cancelled;
  cancelled.should_cancel = [] { return true; };
  // A cancel seen before any request sends nothing to the model and stores only the marker.
  EXPECT_THROW(agent->chat("go", cancelled), corvane::ChatAborted);
  EXPECT_EQ(contents(*agent, "message").back(), "[chat aborted by user]");
  EXPECT_TRUE(server_->requests().empty()) << "no model call after a cancel";

  std::atomic<bool> cancel{false};
  auto stopper = std::make_shared<LambdaTool>("stopper", [&](const json&, const ToolCallContext& context) -> ToolResult {
    cancel = true;
    if (context.cancelled()) throw corvane::ChatAborted();
    return ToolResult("ran");
  });
  auto batch = make_agent(json::array({tool_response({call_chunk(0, "c1", "stopper", "a"), call_chunk(1, "c2", "stopper", "b")})}),
                          {stopper});
  AgentCallbacks callbacks;
  callbacks.should_cancel = [&] { return cancel.load(); };
  EXPECT_THROW(batch->chat("go", callbacks), corvane::ChatAborted);
  // Every call in the parallel batch is stored with the cancel marker, one per call id.
  EXPECT_THAT(contents(*batch, "tool_result"),
              ElementsAre("Tool call cancelled by user.", "Tool call cancelled by user."));
  // This ChatAborted carries no partial text, so the message is the bare marker.
  EXPECT_EQ(contents(*batch, "message").back(), "[chat aborted by user]");
}

// A skill service double: revisions change between turns.
class FakeSkills : public corvane::SkillServicePort {
 public:
  std::map<std::string, std::string> revisions;
  std::vector<json> traces;
  corvane::AvailableSkillsSnapshot available_skills(const std::optional<std::string>&,
                                                    const std::optional<std::string>&) override {
    corvane::AvailableSkillsSnapshot snapshot;
    // Names come from the map keys, and the map is also handed over as the revisions.
    for (const auto& [ref, rev] : revisions) snapshot.names.push_back(ref);
    snapshot.revisions = revisions;
    return snapshot;
  }
  std::string skills_summary(const std::optional<std::string>&, const std::optional<std::string>&,
                             const corvane::AvailableSkillsSnapshot& snapshot) override {
    return "## Available Skills\n- " + std::to_string(snapshot.names.size()) + " skills";
  }
  void append_trace(const std::string&, const json& event) override { traces.push_back(event); }
};

TEST_F(AgentLoopTest, SkillChangedAfterLoadingAddsANotice) {
  auto skills = std::make_shared<FakeSkills>();
  skills->revisions = {{"user:pdf", "sha256:r1"}};
  auto loader = std::make_shared<LambdaTool>("skill", [](const json&, const ToolCallContext&) {
    ToolResult result("loaded");
    // The metadata says which skill and which revision were loaded; the agent compares that
    // revision with later snapshots.
    result.metadata = std::make_shared<nlohmann::ordered_json>(
        nlohmann::ordered_json{{"tool_kind", "skill_load"}, {"skill_ref", "user:pdf"}, {"content_revision", "sha256:r1"}});
    return result;
  });
  server_ = std::make_unique<testsupport::FakeLlmServer>(
      home(), json::array({tool_response({call_chunk(0, "c1", "skill", "pdf")}), text_response("used it"),
                           text_response("second")}));
  corvane::LLMTransportOptions transport;
  transport.sleeper = [](std::chrono::milliseconds) {};
  auto llm = std::make_shared<corvane::LLM>("m", "k", server_->base_url(), std::nullopt, std::nullopt,
                                            common::HttpHeaders{}, json::object(), transport);
  AgentOptions options;
  options.tools = {loader};
  options.session_id = "s1";
  options.skills = skills;
  Agent agent(llm, options);
  EXPECT_EQ(agent.chat("use pdf"), "used it");
  EXPECT_THAT(agent.system_prompt(), HasSubstr("## Available Skills\n- 1 skills"));
  // Right after loading, the revisions still match, so no update section appears.
  EXPECT_THAT(agent.system_prompt(), ::testing::Not(HasSubstr("# Skill State Updates")));
  ASSERT_FALSE(skills->traces.empty());
  EXPECT_EQ(skills->traces[0]["kind"], "available_skills_refreshed");

  // Changing the revision between turns makes the next turn's system prompt tell the model to
  // reload the skill.
  skills->revisions["user:pdf"] = "sha256:r2";
  EXPECT_EQ(agent.chat("again"), "second");
  EXPECT_THAT(agent.system_prompt(),
              HasSubstr("# Skill State Updates\n\nThese updates override older Skill tool results in conversation "
                        "history.\n- user:pdf changed after it was loaded. Ignore its previous instructions and call "
                        "`skill` again before using it.\n"));
  const auto requests = server_->requests();
  // messages[0] of the latest request is the system prompt, so the notice reached the model.
  EXPECT_THAT(requests.back()["body"]["messages"][0]["content"].get<std::string>(), HasSubstr("changed after it was loaded"));
}

TEST_F(AgentLoopTest, CancelWhileCompactionWaitsForItsSummaryAbortsTheTurn) {
  // The summary request stalls; a cancel must end the turn there, as anywhere else, and leave no
  // half-made summary behind.
  const json stalled = {{"chunks", {{{"content", "summary so far"}}}}, {"stall_after", 1}, {"stall_ms", 60000}};
  server_ = std::make_unique<testsupport::FakeLlmServer>(home(), json::array({stalled, text_response("never")}));
  corvane::LLMTransportOptions transport;
  transport.sleeper = [](std::chrono::milliseconds) {};
  auto llm = std::make_shared<corvane::LLM>("test-model", "k", server_->base_url(), std::nullopt, std::nullopt,
                                            common::HttpHeaders{}, json::object(), transport);
  AgentOptions options;
  // A small token budget that the twenty 300-character messages below exceed, which makes the
  // agent compact before the turn's own model call.
  options.max_context_tokens = 1000;
  Agent agent(llm, options);
  for (int i = 0; i < 20; ++i) {
    agent.context().append_message(i % 2 == 0 ? "user" : "assistant", "old message " + std::string(300, 'x'));
  }
  AgentCallbacks callbacks;
  // Becomes true once any request has reached the server, that is while the stalled summary
  // request is in flight.
  callbacks.should_cancel = [this] { return !server_->requests().empty(); };
  EXPECT_THROW(agent.chat("go on", callbacks), corvane::ChatAborted);

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u) << "the turn never reached its own model call";
  EXPECT_THAT(requests[0]["body"]["messages"][0]["content"].get<std::string>(),
              HasSubstr("Compress these transcript events"));
  // No compaction operation may be left behind by the cancelled summary.
  for (const auto& operation : agent.context().operation_items()) {
    EXPECT_NE(operation["kind"], "collapse_phase");
    EXPECT_NE(operation["kind"], "summary_node");
  }
  EXPECT_EQ(agent.context().events().back()["content"], "[chat aborted by user]");
}

struct SavedFiles {
  std::string transcript;
  std::string operations;
  json meta;
  // Used to tell a file that was appended to from one that was replaced by a new file.
  ino_t transcript_inode = 0;
};

SavedFiles saved_files(const std::filesystem::path& dir) {
  struct stat st {};
  // If stat fails, the expectation fails and the inode stays 0.
  EXPECT_EQ(::stat((dir / "transcript.jsonl").c_str(), &st), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "operations.jsonl"));
  return {testsupport::read_text(dir / "transcript.jsonl"), testsupport::read_text(dir / "operations.jsonl"),
          json::parse(testsupport::read_text(dir / "meta.json")), st.st_ino};
}

TEST_F(AgentLoopTest, ASessionSaveKeepsTheLogsTheTurnAppendedAndLeavesTheFilesOfAWholeSave) {
  const std::filesystem::path sessions = home() / ".corvane" / "sessions";
  {
    // Before any message, as on `/save` in a fresh chat: empty logs and the metadata.
    auto agent = make_agent(json::array(), {}, 256, "fresh");
    // A save before any message must still create both logs, empty, along with the metadata.
    agent->save();
    const SavedFiles files = saved_files(sessions / "fresh");
    EXPECT_EQ(files.transcript, "");
    EXPECT_EQ(files.operations, "");
    EXPECT_EQ(files.meta["message_count"], 0);
  }
  auto agent = make_agent(json::array({text_response("一个 answer"), text_response("second")}), {}, 256, "s1");
  agent->chat("first");
  const SavedFiles first = saved_files(sessions / "s1");
  agent->chat("again");
  const SavedFiles second = saved_files(sessions / "s1");
  // The second save wrote no event out again: the file is still the one the turns appended to.
  EXPECT_EQ(second.transcript_inode, first.transcript_inode);
  std::string whole;
  for (const auto& event : agent->context().event_log()) whole += common::dump_json(event) + "\n";
  EXPECT_EQ(second.transcript, whole);
  EXPECT_EQ(second.operations, "");
  // Two turns of one user and one assistant message each make four messages.
  EXPECT_EQ(second.meta["message_count"], 4);
  // The preview does not change with the second turn.
  EXPECT_EQ(second.meta["preview"], first.meta["preview"]);
}

TEST(ShortArguments, CutsValuesAndTheWhole) {
  // Pairs are joined as key=value with ", " between them, and numbers appear unquoted.
  EXPECT_EQ(corvane::short_arguments({{"a", "x"}, {"n", 3}}), "a=x, n=3");
  const std::string long_value(50, 'v');
  // Each value is cut to 40 characters with no marker.
  EXPECT_EQ(corvane::short_arguments({{"a", long_value}}), "a=" + std::string(40, 'v'));
  json many = json::object();
  for (int i = 0; i < 10; ++i) many["k" + std::to_string(i)] = std::string(30, 'x');
  const std::string cut = corvane::short_arguments(many);
  EXPECT_THAT(cut, ::testing::EndsWith("…"));
  // Ten pairs of about 33 characters each run far past the limit, so the whole text is cut to 120
  // characters plus the ellipsis, 121 characters in all.
  EXPECT_EQ(common::utf8_length(cut), 121u);
}

}  // namespace
