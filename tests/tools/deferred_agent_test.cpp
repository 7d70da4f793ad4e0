// The real bridge tools inside agent turns against the scripted model server: a search and an
// execution in one answer run search first, and unlocks end with the turn.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "src/agent/agent.hpp"
#include "src/tools/deferred/bridge_tools.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One streamed chunk carrying a single tool call at the given index, with its arguments serialised
// to a JSON string.
json call(int index, const std::string& id, const std::string& name, const json& arguments) {
  return {{"tool_calls", {{{"index", index}, {"id", id}, {"name", name}, {"arguments", arguments.dump()}}}}};
}

// One scripted model answer that ends by asking for tool calls.
json tool_response(const std::vector<json>& calls) {
  return {{"chunks", calls}, {"finish_reason", "tool_calls"}};
}

// One scripted model answer made of plain text that ends the turn.
json text_response(const std::string& text) {
  return {{"chunks", {{{"content", text}}}}, {"finish_reason", "stop"}};
}

class DeferredAgentTest : public testsupport::TempHomeTest {
 protected:
  // skill_manage is registered again on each call, and registering a name twice throws, so each
  // test may call this only once.
  std::unique_ptr<Agent> make_agent(const json& script) {
    registry->register_definition(make_deferred_definition(
        "skill_manage", "Manage skills",
        {{"type", "object"}, {"properties", {{"action", {{"type", "string"}}}}}, {"additionalProperties", false}},
        [](const json& params, const ToolCallContext&) { return ToolResult("managed " + params.value("action", "")); },
        {"skill", "manage", "create", "modify", "delete"}));
    server_ = std::make_unique<testsupport::FakeLlmServer>(home(), script);
    LLMTransportOptions transport;
    // The sleeper does nothing, so any transport retry happens without waiting.
    transport.sleeper = [](std::chrono::milliseconds) {};
    auto llm = std::make_shared<LLM>("test-model", "k", server_->base_url(), std::nullopt, std::nullopt,
                                     common::HttpHeaders{}, json::object(), transport);
    AgentOptions options;
    // The agent holds only the two bridge tools, so skill_manage can only be reached through
    // defer_execute_tool after a search.
    options.tools = {make_tool_search_tool(registry, context), make_defer_execute_tool(registry, context)};
    return std::make_unique<Agent>(std::move(llm), std::move(options));
  }

  // Collects the content of every tool_result event in the order the agent's context stores them.
  std::vector<std::string> tool_results(const Agent& agent) const {
    std::vector<std::string> out;
    for (const auto& event : agent.context().events()) {
      if (event["kind"] == "tool_result") out.push_back(event["content"].get<std::string>());
    }
    return out;
  }

  std::shared_ptr<DeferredToolRegistry> registry = make_deferred_registry();
  std::shared_ptr<DeferredRunContext> context = make_deferred_context();
  std::unique_ptr<testsupport::FakeLlmServer> server_;
};

TEST_F(DeferredAgentTest, SearchRunsBeforeExecutionInOneAnswerAndANewRequestMustSearchAgain) {
  const json execute_args = {{"tool_name", "skill_manage"}, {"params", {{"action", "list"}}}};
  // The first answer lists the execute call before the search. Only because search has the lower
  // bridge priority and runs first is the tool unlocked in time. The third answer executes without
  // searching, during the second chat.
  auto agent = make_agent(
      json::array({tool_response({call(0, "c1", "defer_execute_tool", execute_args),
                                  call(1, "c2", "tool_search", {{"queries", {"skill manage"}}})}),
                   text_response("listed"), tool_response({call(0, "c3", "defer_execute_tool", execute_args)}),
                   text_response("refused")}));

  EXPECT_EQ(agent->chat("list my skills"), "listed");
  const auto first = tool_results(*agent);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "managed list");  // stored in the model's order, run after the search
  EXPECT_THAT(first[1], HasSubstr("Found 1 deferred tool(s)."));
  // Zero active runs after chat() returns shows that the run, and its unlocks, ended with the
  // turn.
  EXPECT_EQ(context->active_run_count(), 0u);

  EXPECT_EQ(agent->chat("again"), "refused");
  const auto second = tool_results(*agent);
  ASSERT_EQ(second.size(), 3u);
  // The second chat adds only the failed execute result, making three. Its content is the JSON
  // error object, refused because the first run's unlock did not carry over.
  EXPECT_EQ(json::parse(second[2]).at("error").at("code"), "tool_not_unlocked");
}

}  // namespace
}  // namespace corvane
