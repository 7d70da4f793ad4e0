// The agent-bound tools against the scripted model server: sub-agents with real `bash`, recall of
// compacted transcript spans, and file reports.
#include <gmock/gmock.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_util.hpp"
#include "common/utf8.hpp"
#include "src/agent/agent.hpp"
#include "src/agent/bound_tools.hpp"
#include "src/chat_aborted.hpp"
#include "src/session.hpp"
#include "src/skills_v1/manage/manage_tool.hpp"
#include "src/skills_v1/skill_tool.hpp"
#include "src/tools/bash_tool.hpp"
#include "src/tools/deferred/bridge_tools.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::Agent;
using corvane::AgentCallbacks;
using corvane::AgentOptions;
using corvane::ToolCallContext;
using corvane::ToolResult;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds one streamed chunk holding a single tool call; the arguments go in as a dumped JSON
// string, and `index` tells apart several calls sent in one response. For example, call("p1",
// "agent", {{"task", "x"}}) gives a chunk whose tool_calls entry has index 0, id "p1", name
// "agent" and arguments "{\"task\":\"x\"}".
json call(const std::string& id, const std::string& name, const json& arguments, int index = 0) {
  return {{"tool_calls", {{{"index", index}, {"id", id}, {"name", name}, {"arguments", arguments.dump()}}}}};
}

// Wraps chunks into one scripted model response that ends with finish_reason "tool_calls", so the
// agent runs the tools and then asks the model again, which takes the next script entry.
json calls(const std::vector<json>& chunks) {
  return {{"chunks", chunks}, {"finish_reason", "tool_calls"}};
}

// A final answer that ends the turn with "stop". It carries a fixed usage of 7 prompt and 3
// completion tokens, and the prompt_tokens check in the first test relies on that number.
json text(const std::string& content) {
  return {{"chunks", {{{"content", content}}}},
          {"finish_reason", "stop"},
          {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}};
}

// Reads the whole file as text and parses it; used for the meta.json files the sub-agents write.
json read_json(const fs::path& path) {
  return common::parse_json(testsupport::read_text(path));
}

// A sub-agent tool whose result carries a skill mutation, as `skill_manage` will.
class MutatingTool : public corvane::Tool {
 public:
  std::string name() const override { return "mutate"; }
  std::string description() const override { return "Changes a skill."; }
  json parameters() const override { return {{"type", "object"}, {"properties", json::object()}}; }
  // Ignores its arguments and always succeeds; only the metadata matters, since the parent is
  // expected to copy it into skill_mutations and refresh its own prompt from it.
  ToolResult execute(const json&, const ToolCallContext&) override {
    ToolResult result("modified");
    // The metadata is held behind a shared pointer to const JSON, so the tool builds a fresh
    // object on each call.
    result.metadata = std::make_shared<const nlohmann::ordered_json>(
        nlohmann::ordered_json{{"catalog_changed", true}, {"skill_ref", "user:demo"}, {"action", "modify"}});
    return result;
  }
};

// The fixture builds a parent agent against a new fake model server on each make_parent call;
// server_ keeps the server alive after chat so tests can inspect the requests it recorded.
class SubAgentTest : public testsupport::TempHomeTest {
 protected:
  // A parent whose context lives in `dir` (none: in memory) and whose sub-agents get `bash`,
  // `report_files` and `mutate`.
  // `sub_tools` replaces that set; `skills` lists the parent's skills.
  std::unique_ptr<Agent> make_parent(const json& script, std::optional<fs::path> dir, int depth = 0,
                                     std::function<corvane::ToolSet()> sub_tools = {},
                                     std::shared_ptr<corvane::SkillServicePort> skills = nullptr) {
    // Replaces any earlier server, so each parent starts from its own script, and the entries are
    // handed out one per model request.
    server_ = std::make_unique<testsupport::FakeLlmServer>(home(), script);
    corvane::LLMTransportOptions transport;
    // A sleeper that returns at once, so any wait the transport asks for costs no wall time in
    // tests.
    transport.sleeper = [](std::chrono::milliseconds) {};
    // Points the model client at the fake server's URL with a placeholder key; the nullopt and
    // empty arguments leave the other client settings at their defaults.
    auto llm = std::make_shared<corvane::LLM>("test-model", "k", server_->base_url(), std::nullopt, std::nullopt,
                                              common::HttpHeaders{}, json::object(), transport);
    const fs::path workspace = home() / "ws";
    fs::create_directories(workspace);
    // The default factory builds fresh tool instances each time it is called. Bash runs in the
    // workspace, so a relative path like out.txt lands in home()/ws.
    if (!sub_tools) {
      sub_tools = [workspace] {
        corvane::BashToolOptions bash;
        bash.cwd = workspace;
        return corvane::ToolSet{std::make_shared<corvane::BashTool>(bash), std::make_shared<corvane::ReportFilesTool>(),
                                std::make_shared<MutatingTool>()};
      };
    }
    AgentOptions options;
    // A parent gets a fixed 32-hex session id only when it has a directory; the first test expects
    // this id echoed back as parent_session_id in the sub-agent's meta.json.
    options.session_id = dir ? std::optional<std::string>("0123456789abcdef0123456789abcdef") : std::nullopt;
    options.session_dir = dir;
    options.workspace = workspace.string();
    options.depth = depth;
    options.skills = std::move(skills);
    // The parent's own tools are the sub-agent spawner (built from sub_tools), report_files and
    // recall. The three sub-agent tools are what the sub-agent's request lists, which is checked
    // as a count of 3.
    options.tools = {std::make_shared<corvane::AgentTool>(sub_tools), std::make_shared<corvane::ReportFilesTool>(),
                     std::make_shared<corvane::RecallOperationSourceTool>()};
    auto agent = std::make_unique<Agent>(std::move(llm), std::move(options));
    // Recalled memory is set on the parent only; the first test checks that it also reaches the
    // sub-agent's first message.
    agent->set_recalled_memory("remembered fact");
    return agent;
  }

  fs::path session() const { return home() / "session"; }

  // Keeps only tool_result events. Each one is round-tripped through dump and parse so callers get
  // plain json they can index and compare.
  std::vector<json> tool_results(const Agent& agent) const {
    std::vector<json> out;
    for (const auto& event : agent.context().events()) {
      if (event["kind"] == "tool_result") out.push_back(json::parse(event.dump()));
    }
    return out;
  }

  std::unique_ptr<testsupport::FakeLlmServer> server_;
};

TEST_F(SubAgentTest, SubAgentRunsBashKeepsItsOwnContextAndAnswersTheParent) {
  // The script is used in order: the parent's first request, the sub-agent's three requests (bash,
  // report_files, then the answer "three files"), and finally the parent's follow-up "parent
  // done".
  auto parent = make_parent(json::array({calls({call("p1", "agent", {{"task", "count files"}})}),
                                         calls({call("s1", "bash", {{"command", "echo from-sub > out.txt"}})}),
                                         calls({call("s2", "report_files", {{"files", {"/tmp/out.txt"}}})}),
                                         text("three files"), text("parent done")}),
                            session());
  // Guards the event list in case callbacks arrive from another thread than the test's.
  std::mutex mutex;
  std::vector<std::string> events;
  AgentCallbacks callbacks;
  const auto record = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    events.push_back(line);
  };
  callbacks.on_tool = [&](const std::string& name, const json&, const std::string& status, const std::string& id) {
    record("tool " + name + " " + status + " " + id);
  };
  callbacks.on_agent_start = [&](const std::string& id, const std::string& task, const std::string& call_id) {
    // Records only the length of the agent id, because the id is random; 8 matches the hex id
    // checked further down.
    record("start " + std::to_string(id.size()) + " " + task + " " + call_id);
  };
  callbacks.on_agent_end = [&](const std::string& id, const std::string& call_id) {
    record("end " + std::to_string(id.size()) + " " + call_id);
  };
  callbacks.on_file_report = [&](const std::vector<std::string>& files, const std::string&) {
    record("report " + files.at(0));
  };
  callbacks.on_assistant_message = [&](const std::string& text, const std::string& agent_id) {
    // The parent reports itself as "master", which is kept as is; a sub-agent's random id is
    // reduced to its length.
    record("assistant " + (agent_id == "master" ? agent_id : std::to_string(agent_id.size())) + " " + text);
  };
  EXPECT_EQ(parent->chat("delegate", callbacks), "parent done");
  // Shows that bash really ran, inside the workspace and not in the test's own working directory.
  EXPECT_EQ(testsupport::read_text(home() / "ws" / "out.txt"), "from-sub\n");

  const auto results = tool_results(*parent);
  // The sub-agent's bash and report_files results stay in its own context, so the parent sees
  // exactly one tool result: the agent call.
  ASSERT_EQ(results.size(), 1u);
  const json sub = results[0]["metadata"]["sub_agent"];
  const std::string id = sub["agent_id"];
  ASSERT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}"));
  // The parent's result names the agent id and its context_ref, then gives the sub-agent's final
  // answer after a blank line.
  EXPECT_EQ(results[0]["content"],
            "[Sub-agent completed]\nagent_id: " + id + "\ncontext_ref: agents/" + id + "\n\nthree files");
  const std::string tag = "[sub-agent:" + id + "] ";
  // The sub-agent's tool events carry the "[sub-agent:<id>] " tag. The file report fires between
  // the start and end of report_files, and the sub-agent's answer comes before its end event and
  // before the parent's tool ends.
  EXPECT_THAT(events,
              ElementsAre("tool agent start p1", "start 8 count files p1", "tool " + tag + "bash start s1",
                          "tool " + tag + "bash end s1", "tool " + tag + "report_files start s2", "report /tmp/out.txt",
                          "tool " + tag + "report_files end s2", "assistant 8 three files", "end 8 p1",
                          "tool agent end p1", "assistant master parent done"));

  // Each sub-agent gets a directory of its own under the parent session's agents/<id>.
  const fs::path dir = session() / "agents" / id;
  const json meta = read_json(dir / "meta.json");
  EXPECT_EQ(meta["status"], "completed");
  EXPECT_EQ(meta["task"], "count files");
  EXPECT_EQ(meta["parent_tool_call_id"], "p1");
  EXPECT_EQ(meta["parent_session_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(meta["context_ref"], "agents/" + id);
  EXPECT_EQ(meta["session_dir"], dir.string());
  EXPECT_EQ(meta["transcript"], (dir / "transcript.jsonl").string());
  // Six messages are the task, then an assistant call and a tool result for each of the two tool
  // rounds, then the answer; rounds counts the three model requests.
  EXPECT_EQ(meta["message_count"], 6) << "user, two tool rounds and the answer";
  EXPECT_EQ(meta["rounds"], 3);
  // Only the final text() response carries usage, so summing over the three rounds gives 7, not
  // 21.
  EXPECT_EQ(meta["prompt_tokens"], 7) << "summed from the sub-agent's own responses";
  // Only the length of the timestamp is checked, since its value changes on every run.
  EXPECT_EQ(meta["created_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(json::parse(sub.dump())["status"], "completed");
  EXPECT_THAT(testsupport::read_text(dir / "transcript.jsonl"), HasSubstr("echo from-sub"));
  // The sub-agent's command is written only to its own transcript, never to the parent's.
  EXPECT_THAT(testsupport::read_text(session() / "transcript.jsonl"), Not(HasSubstr("echo from-sub")));

  // The sub-agent starts fresh but with the parent's memory and budget; the model sees its tools.
  const auto requests = server_->requests();
  // Request 0 is the parent's; request 1 is the sub-agent's first, which holds just a leading
  // message and the task, not the parent's history.
  const auto& sub_request = requests[1]["body"];
  EXPECT_EQ(sub_request["messages"].size(), 2u);
  EXPECT_THAT(sub_request["messages"][0]["content"].get<std::string>(), HasSubstr("remembered fact"));
  EXPECT_EQ(sub_request["tools"].size(), 3u);
}

TEST_F(SubAgentTest, RefusalsCreateNothing) {
  struct Case {
    std::string name;
    json arguments;
    int depth;
    std::string expected;
  };
  // Both refusals are reported as tool results and the run goes on to "ok". Depth 1 marks the
  // parent itself as a sub-agent, so it may not spawn one.
  const std::vector<Case> cases{
      {"blank task", {{"task", " \n"}}, 0, "Error: bad arguments for agent: task must not be empty"},
      {"nested", {{"task", "go deeper"}}, 1, "Error: sub-agents cannot spawn further sub-agents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate directory per case, so the check that agents/ does not exist is not hidden by an
    // earlier case.
    const fs::path dir = home() / ("s" + std::to_string(c.depth));
    auto parent = make_parent(json::array({calls({call("p1", "agent", c.arguments)}), text("ok")}), dir, c.depth);
    parent->chat("go");
    EXPECT_EQ(tool_results(*parent).at(0)["content"], c.expected);
    // A refused call leaves no agent directory behind.
    EXPECT_FALSE(fs::exists(dir / "agents"));
  }
  // A spawner that is run without an agent ever binding to it reports that it has no parent
  // instead of running.
  corvane::AgentTool orphan([] { return corvane::ToolSet{}; });
  EXPECT_EQ(corvane::run_tool(orphan, {{"task", "x"}}).content, "Error: agent tool not initialized (no parent agent)");
}

TEST_F(SubAgentTest, TwoCallsGetTwoDirectoriesAndResultsInTheModelsOrder) {
  // The sub-agents share the scripted model, so which one gets which answer is a race; each result
  // must still belong to its own call's task and directory.
  auto parent = make_parent(json::array({calls({call("p1", "agent", {{"task", "task one"}}, 0),
                                                call("p2", "agent", {{"task", "task two"}}, 1)}),
                                         text("answer A"), text("answer B"), text("both done")}),
                            session());
  EXPECT_EQ(parent->chat("two"), "both done");
  const auto results = tool_results(*parent);
  ASSERT_EQ(results.size(), 2u);
  // Collects the ids so the test can check that the two calls got distinct sub-agents.
  std::set<std::string> ids;
  for (std::size_t i = 0; i < 2; ++i) {
    const json sub = results[i]["metadata"]["sub_agent"];
    EXPECT_EQ(sub["task"], i == 0 ? "task one" : "task two");
    const fs::path dir = session() / "agents" / sub["agent_id"].get<std::string>();
    EXPECT_EQ(read_json(dir / "meta.json")["parent_tool_call_id"], i == 0 ? "p1" : "p2");
    // The sub-agent's answer is the last line of the result content; finding it in the same
    // directory's transcript ties each result to its own sub-agent.
    const std::string answer =
        results[i]["content"].get<std::string>().substr(results[i]["content"].get<std::string>().rfind('\n') + 1);
    EXPECT_THAT(testsupport::read_text(dir / "transcript.jsonl"), HasSubstr(answer));
    ids.insert(sub["agent_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(SubAgentTest, LongCjkAnswerIsCutByCodePointsAndInMemoryParentWritesNothing) {
  std::string long_answer;
  // 6000 code points but 18000 bytes, since each of these characters is three bytes in UTF-8; a
  // cut by bytes would not give the expected split.
  for (int i = 0; i < 6000; ++i) long_answer += i < 3000 ? "漢" : "字";
  auto parent =
      make_parent(json::array({calls({call("p1", "agent", {{"task", "write a lot"}})}), text(long_answer), text("ok")}),
                  std::nullopt);
  parent->chat("go");
  const std::string content = tool_results(*parent).at(0)["content"];
  EXPECT_THAT(content, HasSubstr("\ncontext_ref: (in-memory only)\n\n"));
  // The answer text starts after the first blank line of the result header.
  const std::string shown = content.substr(content.find("\n\n") + 2);
  std::string expected;
  // The cut keeps the first 2500 and the last 2500 code points around a marker, 5000 in all, as
  // checked on the next lines.
  for (int i = 0; i < 2500; ++i) expected += "漢";
  expected += "\n...[truncated]...\n";
  for (int i = 0; i < 2500; ++i) expected += "字";
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(common::utf8_length(shown), 5000u + common::utf8_length("\n...[truncated]...\n"));
  // With no session directory, the metadata holds a null context_ref while the text reads
  // "(in-memory only)".
  EXPECT_TRUE(tool_results(*parent).at(0)["metadata"]["sub_agent"]["context_ref"].is_null());
  // The sub-agent here never ran bash, so the workspace stays empty, and an in-memory parent
  // creates no sessions directory.
  EXPECT_TRUE(fs::is_empty(home() / "ws"));
  EXPECT_FALSE(fs::exists(home() / ".corvane" / "sessions"));
}

TEST_F(SubAgentTest, SkillMutationOfASubAgentRefreshesTheParentsPrompt) {
  auto parent = make_parent(json::array({calls({call("p1", "agent", {{"task", "edit skill"}})}),
                                         calls({call("s1", "mutate", json::object())}), text("edited"), text("ok")}),
                            session());
  parent->chat("go");
  // The parent's tool result lifts the sub-agent's skill change: catalog_changed at the top level,
  // plus a skill_mutations list holding each tool's metadata.
  const json metadata = tool_results(*parent).at(0)["metadata"];
  EXPECT_EQ(metadata["catalog_changed"], true);
  EXPECT_EQ(metadata["skill_mutations"],
            json::parse(R"([{"catalog_changed": true, "skill_ref": "user:demo", "action": "modify"}])"));
  // The parent's system prompt gains a change notice built from skill_ref and action.
  EXPECT_THAT(parent->system_prompt(), HasSubstr("- user:demo was modified."));
}

TEST_F(SubAgentTest, SkillManageCreateOfASubAgentListsTheSkillToTheParent) {
  const fs::path workspace = home() / "ws";
  // Each sub-agent gets the deferred bridge over a registry holding the real `skill_manage`.
  const auto sub_tools = [workspace] {
    // A fresh registry and deferred context are made each time the factory runs, so state is not
    // shared between sub-agents; the model reaches skill_manage through tool_search and
    // defer_execute_tool.
    const auto registry = corvane::make_deferred_registry();
    corvane::register_skill_manage_tool(registry, workspace, std::nullopt, std::nullopt, std::nullopt);
    const auto context = corvane::make_deferred_context();
    return corvane::ToolSet{corvane::make_tool_search_tool(registry, context),
                            corvane::make_defer_execute_tool(registry, context)};
  };
  const json create = {{"tool_name", "skill_manage"},
                       {"params",
                        {{"action", "create"},
                         {"name", "ledger-tidy"},
                         {"description", "Tidies ledgers."},
                         {"instructions", "Sort the rows."}}}};
  // Script: the parent's agent call, the sub-agent's search, its deferred create and its answer
  // "made", then the parent's final "ok".
  auto parent = make_parent(json::array({calls({call("p1", "agent", {{"task", "make a skill"}})}),
                                         calls({call("s1", "tool_search", {{"queries", {"create skill"}}})}),
                                         calls({call("s2", "defer_execute_tool", create)}), text("made"), text("ok")}),
                            session(), 0, sub_tools, std::make_shared<corvane::SkillServiceAdapter>());
  parent->chat("go");
  // The create really writes the skill under the temp home's .corvane/skills.
  EXPECT_TRUE(fs::exists(home() / ".corvane" / "skills" / "ledger-tidy" / "SKILL.md"));
  const json metadata = tool_results(*parent).at(0)["metadata"];
  EXPECT_EQ(metadata["catalog_changed"], true);
  ASSERT_EQ(metadata["skill_mutations"].size(), 1u) << metadata.dump();
  EXPECT_EQ(metadata["skill_mutations"][0]["skill_ref"], "user:ledger-tidy");
  EXPECT_EQ(metadata["skill_mutations"][0]["action"], "create");
  // The parent listed its skills before the sub-agent ran; only the change notice brings the new one in.
  EXPECT_THAT(parent->system_prompt(), HasSubstr("ledger-tidy"));
  // Five chat requests: the parent's first, the sub-agent's three, and the parent's follow-up.
  // Only the last one, sent after the change, may mention the new skill.
  const auto requests = server_->chat_requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_THAT(requests.front().dump(), Not(HasSubstr("ledger-tidy")));
  EXPECT_THAT(requests.back().dump(), HasSubstr("ledger-tidy"));
}

TEST_F(SubAgentTest, FailedSubAgentIsReportedAndRecorded) {
  // The script ends after the parent's call: the sub-agent's request fails at the model.
  auto parent = make_parent(json::array({calls({call("p1", "agent", {{"task", "fail"}})})}), session());
  EXPECT_THROW(parent->chat("go"), std::exception) << "the parent's own next request fails too";
  // The failure is recorded as an ordinary tool result before the parent's own next request
  // throws.
  const json result = tool_results(*parent).at(0);
  const std::string id = result["metadata"]["sub_agent"]["agent_id"];
  EXPECT_THAT(result["content"].get<std::string>(),
              ::testing::StartsWith("Sub-agent error\nagent_id: " + id + "\ncontext_ref: agents/" + id + "\nerror: "));
  const json meta = read_json(session() / "agents" / id / "meta.json");
  EXPECT_EQ(meta["status"], "error");
  EXPECT_FALSE(meta["error"].get<std::string>().empty());
}

bool alive(pid_t pid) {
  // Signal 0 only checks whether the process exists and may be signalled; it sends nothing.
  return ::kill(pid, 0) == 0;
}

TEST_F(SubAgentTest, CancelReachesTheSubAgentsCommandAndRecordsTheAbort) {
  auto parent =
      make_parent(json::array({calls({call("p1", "agent", {{"task", "wait"}})}),
                               calls({call("s1", "bash", {{"command", "echo $$ > pid; sleep 30"}})}), text("never")}),
                  session());
  std::atomic<bool> cancel{false};
  AgentCallbacks callbacks;
  callbacks.should_cancel = [&] { return cancel.load(); };
  std::thread canceller([&] {
    // Waits up to 500 × 20 ms = 10 s for the pid file, then 100 ms more so that sleep has begun
    // before the cancel flag is set.
    for (int i = 0; i < 500 && !fs::exists(home() / "ws" / "pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  // The cancel is seen while the sub-agent's bash is running and comes out of the parent's chat as
  // ChatAborted.
  EXPECT_THROW(parent->chat("go", callbacks), corvane::ChatAborted);
  canceller.join();
  const pid_t pid = std::stoi(testsupport::read_text(home() / "ws" / "pid"));
  // Polls for up to 100 × 20 ms = 2 s, because the kill may take effect after chat returns.
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(pid)) << "the sub-agent's command group is killed";

  const auto results = tool_results(*parent);
  ASSERT_EQ(results.size(), 1u);
  // The parent records the cancelled agent call as a normal tool result and marks the aborted chat
  // in its last event.
  EXPECT_EQ(results[0]["content"], "Tool call cancelled by user.");
  EXPECT_THAT(parent->context().events().back()["content"].get<std::string>(), HasSubstr("[chat aborted by user]"));
  std::string id;
  // Only one sub-agent ran, so the single entry in agents/ is its id.
  for (const auto& entry : fs::directory_iterator(session() / "agents")) id = entry.path().filename().string();
  EXPECT_EQ(read_json(session() / "agents" / id / "meta.json")["status"], "aborted");
}

// ---- recall_operation_source ----------------------------------------------------------------

class RecallTest : public testsupport::TempHomeTest {
 protected:
  // A minimal user message event with a given id, which operations can refer to.
  static nlohmann::ordered_json event(const std::string& id, const std::string& content) {
    return {{"id", id}, {"kind", "message"}, {"role", "user"}, {"content", content}};
  }
  static nlohmann::ordered_json operation(const std::vector<std::string>& covers) {
    // A compaction operation with the fixed id op_1 that covers the given event ids.
    return {{"id", "op_1"}, {"kind", "snip_span"}, {"covers", covers}};
  }
  std::string recall(const corvane::ContextManager& context, const json& arguments) {
    // Builds a new tool bound to the given context on each call, so the tests share no cursor
    // state between calls.
    corvane::RecallOperationSourceTool tool;
    tool.bind_context(&context);
    return corvane::run_tool(tool, arguments).content;
  }
};

TEST_F(RecallTest, PagesByCodePointsUntilTheEnd) {
  corvane::ContextManager context;
  // Ten CJK code points, which are thirty bytes, so paging by bytes and by code points give
  // different results.
  context.replace({event("evt_a", "一二三四五六七八九十")}, {operation({"evt_a"})});
  const std::string whole = recall(context, {{"operation_id", "op_1"}});
  // The header ends at the first blank line; the rest is the source text that gets paged.
  const std::string source = whole.substr(whole.find("\n\n") + 2);
  EXPECT_THAT(source, ::testing::StartsWith("operation_id: op_1\noperation_kind: snip_span\ncovered_events: 1\n\n"
                                            "--- event evt_a ---\nmetadata: {\"id\":\"evt_a\""));
  EXPECT_THAT(source, ::testing::EndsWith("content_source: transcript\ncontent:\n一二三四五六七八九十"));
  const std::size_t total = common::utf8_length(source);
  // total_chars counts code points of the source, and a request with no cursor returns it all,
  // ending with "(end)".
  EXPECT_THAT(whole, HasSubstr("total_chars: " + std::to_string(total) + "\nnext_cursor: (end)\n"));

  std::string joined;
  std::size_t cursor = 0;
  for (;;) {
    // Pages through with at most 10 code points per page; each page's header must echo the cursor
    // it was given.
    const std::string page = recall(context, {{"operation_id", "op_1"}, {"cursor", cursor}, {"limit_chars", 10}});
    ASSERT_THAT(page, ::testing::StartsWith("[Recovered operation source]\noperation_id: op_1\ncursor: " +
                                            std::to_string(cursor) + "\n"));
    const std::string body = page.substr(page.find("\n\n") + 2);
    EXPECT_LE(common::utf8_length(body), 10u);
    joined += body;
    cursor += common::utf8_length(body);
    if (page.find("next_cursor: (end)") != std::string::npos) break;
    // Unless this is the last page, next_cursor is the old cursor plus this page's length in code
    // points; for example 0 + 10 = 10.
    ASSERT_THAT(page, HasSubstr("next_cursor: " + std::to_string(cursor) + "\n"));
  }
  EXPECT_EQ(joined, source);
  // A cursor equal to total_chars is already past the end and is rejected, since no page could be
  // returned.
  EXPECT_EQ(recall(context, {{"operation_id", "op_1"}, {"cursor", total}}),
            "Error: cursor " + std::to_string(total) + " is past the end of operation 'op_1' (" +
                std::to_string(total) + " chars).");
}

TEST_F(RecallTest, ErrorsAndEmptyOperations) {
  corvane::ContextManager context;
  context.replace({event("evt_a", "x")}, {operation({})});
  corvane::RecallOperationSourceTool unbound;
  EXPECT_EQ(corvane::run_tool(unbound, {{"operation_id", "op_1"}}).content,
            "Error: recall_operation_source is not bound to a session context.");
  EXPECT_EQ(recall(context, {{"operation_id", "op_9"}}), "Error: context operation 'op_9' was not found.");
  // A numeric string and a boolean are both rejected; the values must be JSON integers.
  EXPECT_EQ(recall(context, {{"operation_id", "op_1"}, {"cursor", "3"}}),
            "Error: cursor and limit_chars must be integers.");
  EXPECT_EQ(recall(context, {{"operation_id", "op_1"}, {"limit_chars", true}}),
            "Error: cursor and limit_chars must be integers.");
  // A negative cursor is clamped to 0, and an oversized limit is accepted rather than rejected.
  EXPECT_THAT(recall(context, {{"operation_id", "op_1"}, {"cursor", -4}, {"limit_chars", 99999}}),
              HasSubstr("cursor: 0\n"));
  // An operation that covers nothing still answers, with a count of 0 and a note instead of event
  // blocks.
  EXPECT_THAT(recall(context, {{"operation_id", "op_1"}}),
              ::testing::EndsWith("covered_events: 0\n\n(operation covers no transcript events)"));
}

TEST_F(RecallTest, ArtifactsAreReadOnlyInsideTheContextAndItsSourceSession) {
  // A staged run's events point at the canonical session's artifacts; another session's file and
  // a sub-agent directory of another session stay unavailable.
  const std::string own_id(32, 'a'), other_id(32, 'b');
  const fs::path canonical = corvane::session_dir(own_id);
  const fs::path other = corvane::session_dir(other_id);
  // The canonical session holds one artifact. The other session holds another artifact and a
  // sub-agent directory whose meta carries a "mark" that must never be read.
  testsupport::write_text(canonical / "artifacts" / "tool-results" / "1_e_x.txt", "canonical full text");
  testsupport::write_text(other / "artifacts" / "tool-results" / "1_e_y.txt", "other session text");
  testsupport::write_text(other / "agents" / "deadbeef" / "meta.json", R"({"agent_id": "deadbeef", "mark": "other"})");
  testsupport::write_text(other / "agents" / "deadbeef" / "transcript.jsonl", R"({"id": "evt_x", "content": "x"})"
                                                                              "\n");
  // Builds a tool_result event whose full text lives in an artifact file, with only a preview kept
  // inline.
  const auto externalised = [](const std::string& id, const fs::path& path, const std::string& ref) {
    nlohmann::ordered_json e = {{"id", id}, {"kind", "tool_result"}, {"tool_call_id", "c"}, {"content", "preview"}};
    e["artifact"] = {{"ref", ref}, {"path", path.string()}};
    return e;
  };
  // An event pointing at a sub-agent directory inside the other session.
  nlohmann::ordered_json pointer = {
      {"id", "evt_sub"}, {"kind", "tool_result"}, {"tool_call_id", "c"}, {"content", "r"}};
  pointer["metadata"]["sub_agent"] = {{"agent_id", "deadbeef"},
                                      {"session_dir", (other / "agents" / "deadbeef").string()}};
  const auto events = std::vector<nlohmann::ordered_json>{
      pointer,
      externalised("evt_own", canonical / "artifacts" / "tool-results" / "1_e_x.txt",
                   "artifact://tool-results/1_e_x.txt"),
      externalised("evt_other", other / "artifacts" / "tool-results" / "1_e_y.txt",
                   "artifact://tool-results/1_e_y.txt")};
  // Runs once without and once with the canonical session as the stage's source directory.
  for (const bool staged_from_session : {false, true}) {
    SCOPED_TRACE(staged_from_session);
    // The stage keeps its own directory under the temp home, apart from both sessions.
    corvane::ContextManager stage(corvane::DEFAULT_CONTEXT_TOKENS,
                                  home() / ("stage" + std::to_string(staged_from_session)));
    if (staged_from_session) stage.set_source_dir(canonical);
    stage.replace(events, {operation({"evt_own", "evt_other"})});
    const std::string text = recall(stage, {{"operation_id", "op_1"}});
    // The own artifact is read only when the stage names the canonical session as its source;
    // without that it falls outside the allowed directories.
    EXPECT_EQ(text.find("canonical full text") != std::string::npos, staged_from_session);
    EXPECT_EQ(text.find("content_source: artifact artifact://tool-results/1_e_x.txt") != std::string::npos,
              staged_from_session);
    EXPECT_THAT(text, Not(HasSubstr("other session text")));
    // The other session's artifact is never opened; recall falls back to the preview and names the
    // artifact as unavailable.
    EXPECT_THAT(text, HasSubstr("content_source: transcript preview; artifact unavailable: "
                                "artifact://tool-results/1_e_y.txt"));
    // The sub-agent is still found from the event's recorded metadata, but with empty events and a
    // meta that lacks "mark", so the other session's files were not read.
    const auto sub = stage.resolve_agent_context("deadbeef");
    ASSERT_TRUE(sub) << "the recorded metadata is still answered";
    EXPECT_FALSE((*sub)["meta"].contains("mark")) << "but nothing is read from the other session";
    EXPECT_TRUE((*sub)["events"].empty());
    // An id that climbs out through ../ is not resolved at all.
    EXPECT_FALSE(stage.resolve_agent_context("../../" + other_id + "/agents/deadbeef"));
  }
}

// ---- report_files -----------------------------------------------------------------------------

TEST(ReportFilesTest, ValidatesThenReportsEachFile) {
  struct Case {
    std::string name;
    json arguments;
    std::string expected;
  };
  // Every validation failure shares this prefix; the cases cover a non-array, an empty array, a
  // blank item, a non-string item and a non-string description.
  const std::string prefix = "Error: invalid arguments for report_files: ";
  const std::vector<Case> cases{
      {"not a list", {{"files", "a.txt"}}, prefix + "'files' must be an array of strings, got string"},
      {"empty", {{"files", json::array()}}, prefix + "'files' must not be empty"},
      {"blank item", {{"files", {"a", " "}}}, prefix + "every item in 'files' must be a non-empty string"},
      {"number item", {{"files", {"a", 3}}}, prefix + "every item in 'files' must be a non-empty string"},
      {"bad description",
       {{"files", {"a"}}, {"description", 5}},
       prefix + "'description' must be a string, got number"},
      {"plain", {{"files", {"/x/a.txt", "/x/b.txt"}}}, "Reported 2 file(s) to user:\n  - /x/a.txt\n  - /x/b.txt"},
      {"described",
       {{"files", {"/x/a.txt"}}, {"description", "The report"}},
       "Reported 1 file(s) to user:\n  - /x/a.txt\nDescription: The report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tool and counter per case, so one case's report cannot count toward another.
    corvane::ReportFilesTool tool;
    int reports = 0;
    AgentCallbacks callbacks;
    callbacks.on_file_report = [&](const std::vector<std::string>&, const std::string&) { ++reports; };
    tool.set_turn_callbacks(callbacks);
    EXPECT_EQ(corvane::run_tool(tool, c.arguments).content, c.expected);
    // Errors fire no report; a valid call fires exactly one report, whether it lists one file or
    // two.
    EXPECT_EQ(reports, c.expected.rfind("Error", 0) == 0 ? 0 : 1);
  }
}

}  // namespace
