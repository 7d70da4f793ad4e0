/*
 * Builds DeferredToolDefinition values, either from loose parts or by wrapping an existing Tool,
 * and renders a definition as a function schema.
 */
#include "src/tools/deferred/definition.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace corvane {

nlohmann::json DeferredToolDefinition::function_schema() const {
  return {{"name", name},
          {"description", description},
          {"parameters", parameters ? *parameters : nlohmann::json::object()}};
}

DeferredToolDefinition make_deferred_definition(std::string name, std::string description,
                                                const nlohmann::json& parameters, DeferredToolHandler handler,
                                                std::vector<std::string> keywords) {
  // The schema is copied into a new shared const JSON, so later changes to the caller's json do
  // not reach the definition.
  return DeferredToolDefinition{std::move(name), std::move(description),
                                std::make_shared<const nlohmann::json>(parameters), std::move(handler),
                                std::move(keywords)};
}

DeferredToolDefinition deferred_definition_from_tool(ToolPtr tool, std::vector<std::string> keywords) {
  std::string name = tool->name();
  std::string description = tool->description();
  const nlohmann::json parameters = tool->parameters();
  // Name, description and schema are read before the tool is moved into the handler. The captured
  // pointer keeps the tool alive as long as any copy of the handler exists.
  DeferredToolHandler handler = [tool = std::move(tool)](const nlohmann::json& params, const ToolCallContext& context) {
    return tool->execute(params, context);
  };
  return make_deferred_definition(std::move(name), std::move(description), parameters, std::move(handler),
                                  std::move(keywords));
}

}  // namespace corvane
