/*
 * Implements the two bridge tools that give the model access to deferred tools. tool_search looks
 * definitions up in the shared DeferredToolRegistry and records their names as unlocked for the
 * caller's run in DeferredRunContext. defer_execute_tool runs a definition only if that same run
 * unlocked it. Both share the BridgeTool base, which holds the registry and the context, and both
 * report failures as a JSON result {"success": false, "error": {code, message, details}} instead
 * of throwing. A run must be begun in the context before either tool is called with its run id;
 * otherwise they return run_context_required.
 */
#include "src/tools/deferred/bridge_tools.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "common/exception_type.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "src/chat_aborted.hpp"
#include "src/tools/deferred/schema_validator.hpp"

namespace corvane {

namespace {

using nlohmann::json;

// Used when top_k is absent or null; the schema advertises the same default.
constexpr std::int64_t kDefaultTopK = 5;
// Shared by the schema's maxItems and the check in search_values, so both enforce the same limit.
constexpr std::size_t kMaxSearchValues = 20;
// Names and queries are measured with common::utf8_length on the trimmed text.
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxQueryLength = 256;

// The object's JSON (nlohmann::json keeps keys sorted) as text, full text and metadata.
ToolResult object_result(const json& object) {
  // content is the compact dump and full_content starts identical to it. A caller that later
  // replaces content, as found_result does, still keeps the JSON in full_content.
  ToolResult result(common::dump_json(object));
  result.full_content = result.content;
  result.metadata = std::make_shared<const nlohmann::ordered_json>(object);
  return result;
}

// details defaults to an empty object, so every error carries the same three keys. Example:
// bridge_error("invalid_params", "x") yields {"error": {"code": "invalid_params", "details": {},
// "message": "x"}, "success": false}.
ToolResult bridge_error(const std::string& code, const std::string& message, json details = json::object()) {
  return object_result(
      {{"success", false}, {"error", {{"code", code}, {"message", message}, {"details", std::move(details)}}}});
}

// An explicit null counts as absent. So {"tool_names": null, "queries": ["pdf"]} is a query
// search, not a both-given error.
bool given(const json& arguments, const char* name) {
  const auto it = arguments.find(name);
  return it != arguments.end() && !it->is_null();
}

// 1 to 20 texts, each non-blank and at most `max_length` characters once trimmed, no two alike.
std::optional<std::vector<std::string>> search_values(const json& list, std::size_t max_length) {
  if (!list.is_array() || list.empty() || list.size() > kMaxSearchValues) return std::nullopt;
  std::vector<std::string> values;
  std::set<std::string> seen;
  for (const json& item : list) {
    if (!item.is_string()) return std::nullopt;
    // Values are trimmed before the checks and stored trimmed, so [" pdf", "pdf"] is a duplicate
    // and the registry sees "pdf". Uniqueness is enforced for queries too, although only
    // tool_names declares uniqueItems.
    std::string value(common::trim(item.get_ref<const std::string&>()));
    // One bad item rejects the whole list rather than being skipped; the caller turns nullopt into
    // one invalid_params error.
    if (value.empty() || common::utf8_length(value) > max_length || !seen.insert(value).second) return std::nullopt;
    values.push_back(std::move(value));
  }
  return values;
}

// Common base: holds shared ownership of the registry and the run context. It tells the tool
// framework that a run context is needed and which deferred context the tool uses.
class BridgeTool : public Tool {
 public:
  BridgeTool(std::shared_ptr<DeferredToolRegistry> registry, std::shared_ptr<DeferredRunContext> context)
      : registry_(std::move(registry)), context_(std::move(context)) {}

  bool requires_run_context() const override { return true; }
  DeferredToolContext* deferred_context() const override { return context_.get(); }

 protected:
  std::shared_ptr<DeferredToolRegistry> registry_;
  std::shared_ptr<DeferredRunContext> context_;
};

class ToolSearchTool final : public BridgeTool {
 public:
  using BridgeTool::BridgeTool;

  std::string name() const override { return "tool_search"; }
  std::string description() const override {
    return "Find deferred tools and load their parameter schemas for the current Agent run. Deferred unlocks "
           "reset at the start of every new user request, so call this again before defer_execute_tool even when "
           "an older schema is visible in conversation history. Use exact tool_names when known, otherwise use "
           "text queries.";
  }
  json parameters() const override {
    // Both array parameters share this shape; only the per-item maxLength differs.
    auto list = [](std::size_t max_length) {
      return json{{"type", "array"},
                  {"items", {{"type", "string"}, {"minLength", 1}, {"maxLength", max_length}}},
                  {"minItems", 1},
                  {"maxItems", kMaxSearchValues}};
    };
    json names = list(kMaxNameLength);
    names["uniqueItems"] = true;
    return {{"type", "object"},
            {"properties",
             {{"tool_names", std::move(names)},
              {"queries", list(kMaxQueryLength)},
              {"top_k", {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}, {"default", kDefaultTopK}}}}},
            {"additionalProperties", false}};
  }
  int bridge_priority() const override { return 0; }

  ToolResult execute(const json& arguments, const ToolCallContext& call) override {
    // An empty run id means there is no run. It is checked first, so no registry or context work
    // happens for it.
    if (call.tool_run_id.empty()) {
      return bridge_error("run_context_required", "tool_search requires an active Agent run.");
    }
    const bool by_names = given(arguments, "tool_names");
    // Equal flags mean both or neither were given; either way the call is refused.
    if (by_names == given(arguments, "queries")) {
      return bridge_error("invalid_params", "Provide exactly one of tool_names or queries.");
    }
    const auto values =
        search_values(arguments.at(by_names ? "tool_names" : "queries"), by_names ? kMaxNameLength : kMaxQueryLength);
    if (!values) return bridge_error("invalid_params", "Search values must be 1-20 non-empty strings.");
    std::int64_t top_k = kDefaultTopK;
    if (given(arguments, "top_k")) {
      const json& value = arguments.at("top_k");
      // A non-integer top_k, such as 2.5 or "3", becomes 0, so the range check below rejects it
      // instead of truncating it.
      top_k = value.is_number_integer() ? value.get<std::int64_t>() : 0;
    }
    if (top_k < 1 || top_k > 20) return bridge_error("invalid_params", "top_k must be between 1 and 20.");

    const auto limit = static_cast<std::size_t>(top_k);
    const std::vector<DeferredToolDefinition> found =
        by_names ? registry_->search_names(*values, limit) : registry_->search_queries(*values, limit);
    std::vector<std::string> names;
    for (const auto& definition : found) names.push_back(definition.name);
    try {
      // Unlocking happens after the search and before the reply, so a later defer_execute_tool in
      // the same run finds these names. An empty list still verifies that the run is active. If
      // the run has ended, nothing is unlocked and the found tools are not reported.
      context_->unlock(call.tool_run_id, names);
    } catch (const DeferredRunNotActive&) {
      return bridge_error("run_context_required", "Deferred Agent run is not active.");
    }
    return found_result(found);
  }

 private:
  // Builds readable text for the model and a structured JSON object from the same definitions.
  static ToolResult found_result(const std::vector<DeferredToolDefinition>& found) {
    json tools = json::array();
    std::string text;
    if (found.empty()) {
      text = "No matching deferred tools found.";
    } else {
      text = "Found " + std::to_string(found.size()) + " deferred tool(s). Use defer_execute_tool to invoke them.";
      for (const auto& definition : found) {
        // Each schema is pretty-printed with indent 2, so the model reads the exact parameters it
        // must send.
        text += "\n\n## " + definition.name + "\n" + definition.description + "\n\nParameters:\n" +
                common::dump_json(*definition.parameters, 2);
      }
    }
    // tools is filled from function_schema even when found is empty, giving an empty array and
    // count 0.
    for (const auto& definition : found) tools.push_back(definition.function_schema());
    const json object = {{"success", true}, {"count", found.size()}, {"tools", std::move(tools)}};
    ToolResult result = object_result(object);
    // Overwriting content after object_result leaves full_content and metadata holding the JSON
    // object while the model sees the text.
    result.content = std::move(text);
    return result;
  }
};

class DeferExecuteTool final : public BridgeTool {
 public:
  using BridgeTool::BridgeTool;

  std::string name() const override { return "defer_execute_tool"; }
  std::string description() const override {
    return "Execute a deferred tool only after tool_search has loaded its schema in the current user request. "
           "Never rely on a tool_search result from an earlier request because deferred unlocks reset between "
           "requests.";
  }
  json parameters() const override {
    return {{"type", "object"},
            {"properties",
             {{"tool_name", {{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxNameLength}}},
              {"params", {{"type", "object"}}}}},
            {"required", {"tool_name", "params"}},
            {"additionalProperties", false}};
  }
  int bridge_priority() const override { return 1; }

  ToolResult execute(const json& arguments, const ToolCallContext& call) override {
    if (call.tool_run_id.empty()) {
      return bridge_error("run_context_required", "defer_execute_tool requires an active Agent run.");
    }
    // The bridge's own arguments are checked by hand here. A whitespace-only name fails even
    // though it would pass minLength 1.
    const auto name_it = arguments.find("tool_name");
    if (name_it == arguments.end() || !name_it->is_string() ||
        common::trim(name_it->get_ref<const std::string&>()).empty()) {
      return bridge_error("invalid_params", "tool_name must be a non-empty string.");
    }
    // The name is looked up untrimmed, so " pdf" does not find "pdf".
    const std::string& tool_name = name_it->get_ref<const std::string&>();
    const std::optional<DeferredToolDefinition> definition = registry_->get(tool_name);
    // Existence is checked before unlock state, so an unknown name reports tool_not_found rather
    // than tool_not_unlocked.
    if (!definition) return bridge_error("tool_not_found", "Deferred tool '" + tool_name + "' was not found.");
    bool unlocked = false;
    try {
      // Unlocks are per run id: a tool unlocked by an earlier run is unknown to this one.
      unlocked = context_->is_unlocked(call.tool_run_id, tool_name);
    } catch (const DeferredRunNotActive&) {
      return bridge_error("run_context_required", "Deferred Agent run is not active.");
    }
    const json details = {{"tool_name", tool_name}};
    if (!unlocked) {
      return bridge_error("tool_not_unlocked",
                          "Deferred tool '" + tool_name + "' must be loaded with tool_search first.", details);
    }
    // params is checked after the unlock check, so a locked tool is refused whatever its params
    // are.
    const auto params = arguments.find("params");
    if (params == arguments.end() || !params->is_object()) {
      return bridge_error("invalid_params", "params must be an object.", details);
    }
    // Validation uses the registry's copy of the schema, and the first failing-path message
    // becomes the error message.
    if (auto failure = validate_against_schema(*definition->parameters, *params)) {
      return bridge_error("invalid_params", *failure, details);
    }
    // Only reached when the tool exists, is unlocked for this run and its params match the tool's
    // schema.
    return run_handler(*definition, *params, call);
  }

 private:
  static ToolResult run_handler(const DeferredToolDefinition& definition, const json& params,
                                const ToolCallContext& call) {
    std::string message;
    std::string type;
    try {
      // The handler runs on the caller's thread with no registry or context lock held, since
      // definition is a copy.
      return definition.handler(params, call);
    } catch (const ChatAborted&) {
      // ChatAborted is rethrown so that an abort stops the whole run instead of becoming a tool
      // error the model could answer.
      throw;
    } catch (const std::exception& e) {
      message = e.what();
      // exception_type in details is filled from common::current_exception_type while the
      // exception is still being handled.
      type = common::current_exception_type();
    } catch (...) {
      // Anything not derived from std::exception still yields a deferred_tool_failed result.
      message = "unknown error";
      type = common::current_exception_type();
    }
    return bridge_error("deferred_tool_failed", "Deferred tool '" + definition.name + "' failed: " + message,
                        {{"tool_name", definition.name}, {"exception_type", type}});
  }
};

}  // namespace

std::shared_ptr<DeferredToolRegistry> make_deferred_registry() {
  return std::make_shared<DeferredToolRegistry>();
}

std::shared_ptr<DeferredRunContext> make_deferred_context() {
  return std::make_shared<DeferredRunContext>();
}

ToolPtr make_tool_search_tool(std::shared_ptr<DeferredToolRegistry> registry,
                              std::shared_ptr<DeferredRunContext> context) {
  return std::make_shared<ToolSearchTool>(std::move(registry), std::move(context));
}

ToolPtr make_defer_execute_tool(std::shared_ptr<DeferredToolRegistry> registry,
                                std::shared_ptr<DeferredRunContext> context) {
  return std::make_shared<DeferExecuteTool>(std::move(registry), std::move(context));
}

}  // namespace corvane
