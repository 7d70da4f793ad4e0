#pragma once
// A tool kept out of the model's tool list, reachable only through the bridge tools.
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "src/tools/tool.hpp"

namespace corvane {

// Runs a deferred tool with the validated parameters as named arguments. Plain text converts to a
// ToolResult, so a handler may return either; ChatAborted passes through, any other exception
// becomes the bridge's "deferred_tool_failed" error.
using DeferredToolHandler = std::function<ToolResult(const nlohmann::json& params, const ToolCallContext& context)>;

// One deferred tool. Treated as immutable once registered: the registry hands out copies.
struct DeferredToolDefinition {
  std::string name;
  std::string description;
  std::shared_ptr<const nlohmann::json> parameters;  // a JSON Schema object; never null once registered
  DeferredToolHandler handler;
  std::vector<std::string> keywords;  // extra words for the scored search

  // {"type": "function", "function": {"name", "description", "parameters"}}.
  nlohmann::json function_schema() const;
};

// A definition over plain values.
DeferredToolDefinition make_deferred_definition(std::string name, std::string description,
                                                const nlohmann::json& parameters, DeferredToolHandler handler,
                                                std::vector<std::string> keywords = {});

// A definition whose handler is `tool`'s execute; the tool is kept alive by the handler.
DeferredToolDefinition deferred_definition_from_tool(ToolPtr tool, std::vector<std::string> keywords = {});

}  // namespace corvane
