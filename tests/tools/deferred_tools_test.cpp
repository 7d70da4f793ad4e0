// Deferred tools: the registry, the per-run unlocks, the scored search and both bridge tools.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "common/exception_type.hpp"
#include "common/unicode.hpp"
#include "src/chat_aborted.hpp"
#include "src/tools/deferred/bridge_tools.hpp"
#include "tests/support/case_name.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// The smallest schema that registration accepts: an object type with an empty properties map.
const json kObjectSchema = {{"type", "object"}, {"properties", json::object()}};

// The handler ignores its parameters and always answers with the same text.
DeferredToolHandler echo_handler(std::string text = "ran") {
  return [text](const json&, const ToolCallContext&) { return ToolResult(text); };
}

DeferredToolDefinition plain(const std::string& name, const std::string& description = "does things",
                             std::vector<std::string> keywords = {}) {
  return make_deferred_definition(name, description, kObjectSchema, echo_handler(), std::move(keywords));
}

std::vector<std::string> names_of(const std::vector<DeferredToolDefinition>& definitions) {
  std::vector<std::string> names;
  for (const auto& definition : definitions) names.push_back(definition.name);
  return names;
}

// Returns the invalid_argument message, or an empty string when registration succeeded.
std::string register_error(DeferredToolRegistry& registry, DeferredToolDefinition definition) {
  try {
    registry.register_definition(std::move(definition));
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Names must start with a lowercase letter, contain no dash or space, and be at most 64
// characters. Descriptions made only of whitespace are refused. Parameters need an object with
// "type": "object". A failed registration adds nothing, so list() holds just the two accepted
// names, sorted by name.
TEST(DeferredRegistry, RegistrationRefusesBadDefinitionsWithTheirMessages) {
  DeferredToolRegistry registry;
  registry.register_definition(plain("skill_manage"));
  for (const std::string& name :
       std::vector<std::string>{"", "Skill", "1tool", "has-dash", "has space", std::string(65, 'a')}) {
    EXPECT_EQ(register_error(registry, plain(name)), "Invalid deferred tool name: " + name);
  }
  EXPECT_EQ(register_error(registry, plain(std::string(64, 'a'))), "");
  EXPECT_EQ(register_error(registry, plain("blank", " \n\t")), "Deferred tool description is required");
  for (const json& schema : {json::array(), json{{"type", "array"}}, json{{"properties", json::object()}}}) {
    EXPECT_EQ(register_error(registry, make_deferred_definition("odd", "d", schema, echo_handler())),
              "Deferred tool parameters must use an object schema");
  }
  EXPECT_EQ(register_error(registry, plain("skill_manage")), "Deferred tool already registered: skill_manage");
  EXPECT_EQ(names_of(registry.list()), (std::vector<std::string>{std::string(64, 'a'), "skill_manage"}));
}

// Each get() builds a separate copy of the schema, so a caller that edits what it received cannot
// change the registry or another reader's copy. An unknown name gives an empty result.
TEST(DeferredRegistry, ReadsHandOutCopiesWithTheirOwnSchema) {
  DeferredToolRegistry registry;
  registry.register_definition(plain("beta"));
  registry.register_definition(plain("alpha"));
  const auto first = registry.get("alpha");
  const auto second = registry.get("alpha");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->parameters.get(), second->parameters.get());
  EXPECT_EQ(*first->parameters, kObjectSchema);
  EXPECT_FALSE(registry.get("gamma"));
  EXPECT_EQ(names_of(registry.list()), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(first->function_schema(),
            (json{{"name", "alpha"}, {"description", "does things"}, {"parameters", kObjectSchema}}));
}

// Unknown names are skipped, repeats are kept once, the caller's order is kept, and top_k cuts the
// list: with k = 2, only c and a remain.
TEST(DeferredRegistry, SearchByNamesKeepsTheGivenOrderOnceEachUpToTopK) {
  DeferredToolRegistry registry;
  for (const char* name : {"a", "b", "c"}) registry.register_definition(plain(name));
  EXPECT_EQ(names_of(registry.search_names({"c", "missing", "a", "c", "b"}, 5)),
            (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(names_of(registry.search_names({"c", "a", "b"}, 2)), (std::vector<std::string>{"c", "a"}));
}

TEST(DeferredSearch, SkillAndManageScoreTheSkillManageDefinition140) {
  const SearchDocument document = make_search_document("skill_manage", "Create, modify or delete installed skills",
                                                       {"skill", "manage", "create", "modify", "delete"});
  // 100 for the exact normalised name, 30 for the keywords and 5 for each of the two words.
  EXPECT_EQ(score_search_document(document, prepare_search_queries({"skill manage"})), 140);
  // "skill" occurs in the name, keywords and description, and is one word of them.
  EXPECT_EQ(score_search_document(document, prepare_search_queries({"skill"})), 50 + 30 + 20 + 5);
  // A blank query adds nothing, and a word found nowhere scores zero.
  EXPECT_EQ(score_search_document(document, prepare_search_queries({"unrelated", " "})), 0);
}

TEST(DeferredSearch, NormalisationFoldsCaseFullyAndJoinsSeparators) {
  // Case is folded, underscores, dashes and runs of whitespace become single spaces, and the ends
  // are trimmed.
  EXPECT_EQ(normalize_search_text("  Skill_MANAGE--tool \t\n x "), "skill manage tool x");
  // Full case folding expands ß, so both spellings normalise to the same text.
  EXPECT_EQ(normalize_search_text("STRASSE"), normalize_search_text("Straße"));
  // Ideographic and no-break spaces count as separators too.
  EXPECT_EQ(normalize_search_text("a\u3000\u00a0b"), "a b");
  // Folding is done character by character, so a final capital sigma becomes σ, not the final form
  // ς.
  EXPECT_EQ(common::case_fold("ΣΊΣΥΦΟΣ"), "σίσυφοσ");
  // NFC composes a base letter and a combining accent into one precomposed character.
  EXPECT_EQ(common::to_nfc("e\u0301"), "\u00e9");
}

// skill_manage scores highest because its name and keywords match. The two reports tie on the
// description and are ordered by name, so alpha comes before zeta. "unrelated" scores zero and is
// dropped. Queries made only of separators match nothing.
TEST(DeferredSearch, ScoredSearchOrdersByScoreThenNameAndDropsZeroAndBlankQueries) {
  DeferredToolRegistry registry;
  registry.register_definition(plain("skill_manage", "Manage skills", {"skill", "manage"}));
  registry.register_definition(plain("zeta_report", "Writes a skill report"));
  registry.register_definition(plain("alpha_report", "Writes a skill report"));
  registry.register_definition(plain("unrelated", "Something else"));
  EXPECT_EQ(names_of(registry.search_queries({"SKILL", "  "}, 5)),
            (std::vector<std::string>{"skill_manage", "alpha_report", "zeta_report"}));
  EXPECT_EQ(names_of(registry.search_queries({"skill"}, 2)),
            (std::vector<std::string>{"skill_manage", "alpha_report"}));
  EXPECT_TRUE(registry.search_queries({" ", "_-"}, 5).empty());
}

// Returns the message of any std::exception the action throws, or an empty string if it throws
// nothing.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A run id must be non-empty and may be begun only once. unlock() removes repeats and list order
// is sorted, so b, a, b becomes a, b. Ending a run that was never begun is silently ignored. After
// end_run, every query about that run throws.
TEST(DeferredRunContext, RunsAreBegunOnceAndAskedOnlyWhileActive) {
  DeferredRunContext context;
  EXPECT_EQ(error_of([&] { context.begin_run(""); }), "run_id is required");
  context.begin_run("r1");
  EXPECT_EQ(error_of([&] { context.begin_run("r1"); }), "Deferred run already exists: r1");
  context.unlock("r1", {"b", "a", "b"});
  EXPECT_TRUE(context.is_unlocked("r1", "a"));
  EXPECT_FALSE(context.is_unlocked("r1", "c"));
  EXPECT_EQ(context.unlocked_tools("r1"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(context.active_run_count(), 1u);
  context.end_run("r1");
  context.end_run("never-begun");
  EXPECT_EQ(context.active_run_count(), 0u);
  EXPECT_EQ(error_of([&] { context.is_unlocked("r1", "a"); }), "Deferred run is not active: r1");
  EXPECT_EQ(error_of([&] { context.unlock("r1", {"a"}); }), "Deferred run is not active: r1");
  EXPECT_EQ(error_of([&] { context.unlocked_tools("r1"); }), "Deferred run is not active: r1");
}

TEST(ExceptionType, NamesTheExceptionInFlightDemangled) {
  try {
    throw std::out_of_range("x");
  } catch (...) {
    // The type name comes back demangled, not as the mangled typeid name.
    EXPECT_EQ(common::current_exception_type(), "std::out_of_range");
  }
  try {
    throw ChatAborted();
  } catch (...) {
    EXPECT_EQ(common::current_exception_type(), "corvane::ChatAborted");
  }
  // Outside any catch block there is no exception in flight, and the answer is "unknown".
  EXPECT_EQ(common::current_exception_type(), "unknown");
}

// A registry with one strict tool, both bridge tools over one context, and an active run.
class BridgeToolsTest : public ::testing::Test {
 protected:
  // The strict schema requires "name", limits "mode" to a or b, and rejects extra fields. The
  // handler records its params in received and throws on "throw" and "abort"; otherwise it answers
  // with metadata {"k": 1}.
  void SetUp() override {
    const json schema = {{"type", "object"},
                         {"properties", {{"name", {{"type", "string"}}}, {"mode", {{"enum", {"a", "b"}}}}}},
                         {"required", {"name"}},
                         {"additionalProperties", false}};
    registry->register_definition(make_deferred_definition(
        "skill_manage", "Manage skills", schema,
        [this](const json& params, const ToolCallContext&) -> ToolResult {
          received = params;
          const std::string name = params.at("name");
          if (name == "throw") throw std::logic_error("broken");
          if (name == "abort") throw ChatAborted("partial");
          ToolResult result("done " + name);
          result.metadata = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"k", 1}});
          return result;
        },
        {"skill", "manage", "create", "modify", "delete"}));
    registry->register_definition(plain("other_tool", "Other things"));
    // Only calls whose tool_run_id is "run1" count as part of an active run.
    context->begin_run("run1");
  }

  ToolResult search(const json& arguments, const std::string& run = "run1") {
    return run_tool(*search_tool, arguments, call(run));
  }
  ToolResult execute(const json& arguments, const std::string& run = "run1") {
    return run_tool(*execute_tool, arguments, call(run));
  }
  // An empty run id stands for a call made outside any agent run.
  static ToolCallContext call(const std::string& run) {
    ToolCallContext context;
    context.tool_run_id = run;
    return context;
  }
  // The error object's code and message, checked against the text and full text.
  static std::pair<std::string, std::string> error(const ToolResult& result) {
    // Every bridge error has the same JSON text in content, full_content and metadata, with
    // success set to false.
    const json object = json::parse(result.content);
    EXPECT_EQ(result.full_content, result.content);
    EXPECT_TRUE(result.metadata && json(*result.metadata) == object);
    EXPECT_EQ(object.at("success"), false);
    return {object.at("error").at("code"), object.at("error").at("message")};
  }
  static json details(const ToolResult& result) { return json::parse(result.content).at("error").at("details"); }

  std::shared_ptr<DeferredToolRegistry> registry = make_deferred_registry();
  std::shared_ptr<DeferredRunContext> context = make_deferred_context();
  ToolPtr search_tool = make_tool_search_tool(registry, context);
  ToolPtr execute_tool = make_defer_execute_tool(registry, context);
  json received;
};

using Error = std::pair<std::string, std::string>;

TEST_F(BridgeToolsTest, TheToolsCarryTheirTraitsAndShareTheContext) {
  EXPECT_EQ(search_tool->name(), "tool_search");
  EXPECT_EQ(execute_tool->name(), "defer_execute_tool");
  // The lower priority value goes with the search tool, so it runs before execute within one
  // answer.
  EXPECT_EQ(search_tool->bridge_priority(), 0);
  EXPECT_EQ(execute_tool->bridge_priority(), 1);
  EXPECT_TRUE(search_tool->requires_run_context() && execute_tool->requires_run_context());
  EXPECT_EQ(search_tool->deferred_context(), context.get());
  EXPECT_EQ(execute_tool->deferred_context(), context.get());
  EXPECT_EQ(execute_tool->parameters().at("additionalProperties"), false);
  // Each call builds a new context, so unlocks are never shared between tool sets by accident.
  EXPECT_NE(make_deferred_context().get(), make_deferred_context().get());
}

TEST_F(BridgeToolsTest, SearchArgumentsAreCheckedInTheirOrder) {
  const Error exactly_one{"invalid_params", "Provide exactly one of tool_names or queries."};
  const Error values{"invalid_params", "Search values must be 1-20 non-empty strings."};
  const Error top_k{"invalid_params", "top_k must be between 1 and 20."};
  // The checks run in this order: missing run id, exactly one of tool_names or queries, the values
  // themselves, then top_k, and last whether the run is still active. A key set to null counts as
  // absent.
  EXPECT_EQ(error(search({{"queries", {"x"}}}, "")),
            Error("run_context_required", "tool_search requires an active Agent run."));
  EXPECT_EQ(error(search({{"queries", {"x"}}, {"tool_names", {"x"}}})), exactly_one);
  EXPECT_EQ(error(search(json::object())), exactly_one);
  EXPECT_EQ(error(search({{"queries", nullptr}, {"tool_names", nullptr}})), exactly_one);
  // Lists must hold 1 to 20 strings. The strings may not be blank or have whitespace at the edges,
  // and tool names may be at most 64 characters. A lone string instead of an array is refused.
  for (const json& list : {json::array(), json(std::vector<std::string>(21, "x")), json{"a", "  "}, json{"a", " a"},
                           json{std::string(65, 'n')}, json{1}, json("skill")}) {
    EXPECT_EQ(error(search({{"tool_names", list}})), values) << list;
  }
  // Queries may be up to 256 characters; 257 is refused. A 256-character query is accepted and
  // simply matches nothing.
  EXPECT_EQ(error(search({{"queries", {std::string(257, 'q')}}})), values);
  EXPECT_EQ(search({{"queries", {std::string(256, 'q')}}}).content, "No matching deferred tools found.");
  // top_k must be a whole JSON integer from 1 to 20. A boolean, the float 2.0 and a numeric string
  // are all refused.
  for (const json& k : {json(true), json(0), json(21), json(2.0), json("5")}) {
    EXPECT_EQ(error(search({{"queries", {"skill"}}, {"top_k", k}})), top_k) << k;
  }
  context->end_run("run1");
  EXPECT_EQ(error(search({{"queries", {"skill"}}})),
            Error("run_context_required", "Deferred Agent run is not active."));
}

TEST_F(BridgeToolsTest, SearchByNamesAnswersAndUnlocksOnlyTheKnownTools) {
  // The unknown name is skipped, and only skill_manage is found and unlocked.
  const ToolResult result = search({{"tool_names", {"nope", "skill_manage"}}});
  EXPECT_EQ(context->unlocked_tools("run1"), std::vector<std::string>{"skill_manage"});
  const json object = json::parse(*result.full_content);
  EXPECT_EQ(object.at("success"), true);
  EXPECT_EQ(object.at("count"), 1);
  EXPECT_EQ(object.at("tools").at(0), registry->get("skill_manage")->function_schema());
  EXPECT_EQ(json(*result.metadata), object);
  // content is a readable listing with the schema printed at indent 2. full_content and metadata
  // carry the same data as JSON.
  EXPECT_EQ(result.content,
            "Found 1 deferred tool(s). Use defer_execute_tool to invoke them.\n\n## skill_manage\nManage skills\n\n"
            "Parameters:\n" +
                registry->get("skill_manage")->parameters->dump(2));
}

TEST_F(BridgeToolsTest, ExecuteErrorsComeInTheirOrder) {
  const json details_name = {{"tool_name", "skill_manage"}};
  // Errors come in this order: run id, tool_name, whether the tool exists, whether the run is
  // active, whether the tool is unlocked, then the params. Any params error carries the tool name
  // in its details.
  EXPECT_EQ(error(execute({{"tool_name", "skill_manage"}, {"params", json::object()}}, "")),
            Error("run_context_required", "defer_execute_tool requires an active Agent run."));
  for (const json& name : {json(""), json("  "), json(7)}) {
    EXPECT_EQ(error(execute({{"tool_name", name}, {"params", json::object()}})),
              Error("invalid_params", "tool_name must be a non-empty string."));
  }
  EXPECT_EQ(error(execute({{"tool_name", "技能"}, {"params", json::object()}})),
            Error("tool_not_found", "Deferred tool '技能' was not found."));
  // The non-ASCII name appears as-is in content, not escaped.
  EXPECT_NE(execute({{"tool_name", "技能"}, {"params", json::object()}}).content.find("技能"), std::string::npos);
  const ToolResult inactive = execute({{"tool_name", "skill_manage"}, {"params", json::object()}}, "run2");
  EXPECT_EQ(error(inactive), Error("run_context_required", "Deferred Agent run is not active."));
  const ToolResult locked = execute({{"tool_name", "skill_manage"}, {"params", json::object()}});
  EXPECT_EQ(error(locked),
            Error("tool_not_unlocked", "Deferred tool 'skill_manage' must be loaded with tool_search first."));
  EXPECT_EQ(details(locked), details_name);

  search({{"tool_names", {"skill_manage"}}});
  const ToolResult not_object = execute({{"tool_name", "skill_manage"}, {"params", json::array()}});
  EXPECT_EQ(error(not_object), Error("invalid_params", "params must be an object."));
  EXPECT_EQ(details(not_object), details_name);
  const ToolResult extra = execute({{"tool_name", "skill_manage"}, {"params", {{"name", "x"}, {"extra", 1}}}});
  EXPECT_EQ(error(extra), Error("invalid_params", "params contains unknown fields: extra"));
  EXPECT_EQ(details(extra), details_name);
  EXPECT_EQ(error(execute({{"tool_name", "skill_manage"}, {"params", {{"name", "x"}, {"mode", "c"}}}})),
            Error("invalid_params", "params.mode must be one of [\"a\",\"b\"]"));
  // The handler is never called until the tool is unlocked and its params pass the schema.
  EXPECT_TRUE(received.is_null());  // nothing ran before the parameters held

  const ToolResult failed = execute({{"tool_name", "skill_manage"}, {"params", {{"name", "throw"}}}});
  // An exception from the handler becomes a deferred_tool_failed result whose details give the
  // demangled exception type.
  EXPECT_EQ(error(failed), Error("deferred_tool_failed", "Deferred tool 'skill_manage' failed: broken"));
  EXPECT_EQ(details(failed), (json{{"tool_name", "skill_manage"}, {"exception_type", "std::logic_error"}}));
}

TEST_F(BridgeToolsTest, AnUnlockedToolRunsWithItsParamsAndItsResultIsTheAnswer) {
  search({{"queries", {"skill manage"}}});
  const ToolResult result = execute({{"tool_name", "skill_manage"}, {"params", {{"name", "n"}, {"mode", "a"}}}});
  EXPECT_EQ(received, (json{{"name", "n"}, {"mode", "a"}}));
  EXPECT_EQ(result.content, "done n");
  // On success the handler's own result is returned unchanged: its content, its metadata and no
  // full_content.
  EXPECT_FALSE(result.full_content);
  ASSERT_TRUE(result.metadata);
  EXPECT_EQ(json(*result.metadata), (json{{"k", 1}}));
  // ChatAborted is passed on to the caller instead of being turned into an error result.
  EXPECT_THROW(execute({{"tool_name", "skill_manage"}, {"params", {{"name", "abort"}}}}), ChatAborted);
}

TEST_F(BridgeToolsTest, UnlocksLastOneRunSoANewRequestMustSearchAgain) {
  search({{"tool_names", {"skill_manage"}}});
  EXPECT_EQ(execute({{"tool_name", "skill_manage"}, {"params", {{"name", "n"}}}}).content, "done n");
  context->end_run("run1");
  context->begin_run("run2");
  // The unlock belonged to run1, so run2 must search again.
  EXPECT_EQ(error(execute({{"tool_name", "skill_manage"}, {"params", {{"name", "n"}}}}, "run2")).first,
            "tool_not_unlocked");
  // Another tool set's context shares the registry but not the unlocks.
  auto sibling_context = make_deferred_context();
  sibling_context->begin_run("run2");
  // Searching through a second context unlocks skill_manage only in that context, so execute on
  // the original context still refuses it.
  run_tool(*make_tool_search_tool(registry, sibling_context), {{"tool_names", {"skill_manage"}}}, call("run2"));
  EXPECT_EQ(error(execute({{"tool_name", "skill_manage"}, {"params", {{"name", "n"}}}}, "run2")).first,
            "tool_not_unlocked");
}

TEST_F(BridgeToolsTest, HandlersRunOutsideTheRegistryLockAndToolsBecomeDefinitions) {
  class Counter final : public Tool {
   public:
    explicit Counter(std::shared_ptr<DeferredToolRegistry> registry) : registry_(std::move(registry)) {}
    std::string name() const override { return "count_tools"; }
    std::string description() const override { return "Counts the deferred tools"; }
    json parameters() const override { return kObjectSchema; }
    ToolResult execute(const json&, const ToolCallContext&) override {
      // Reading the registry from inside a handler would deadlock if handlers ran under its lock.
      return ToolResult(std::to_string(registry_->list().size()));
    }

   private:
    std::shared_ptr<DeferredToolRegistry> registry_;
  };
  // register_tool wraps an ordinary Tool as a deferred definition, using the given keywords for
  // search.
  registry->register_tool(std::make_shared<Counter>(registry), {"count"});
  search({{"queries", {"count"}}});
  std::string answer;
  std::thread worker([&] { answer = execute({{"tool_name", "count_tools"}, {"params", json::object()}}).content; });
  worker.join();
  // The answer of three counts skill_manage, other_tool and count_tools itself.
  EXPECT_EQ(answer, "3");
}

}  // namespace
}  // namespace corvane
