/*
 * Holds the plumbing every tool shares: the function schema sent to the model, the check of
 * argument names against a tool's parameters, and typed readers for single arguments. run_tool is
 * the call path. It checks names first, then executes. ToolArgumentError and any other exception
 * become result text starting "Error", while ChatAborted is rethrown so a cancellation reaches the
 * agent loop.
 */
#include "src/tools/tool.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "src/chat_aborted.hpp"

namespace corvane {

Platform host_platform() {
#ifdef _WIN32
  return Platform::windows;
#else
  return Platform::posix;
#endif
}

nlohmann::json Tool::schema() const {
  return {{"type", "function"},
          {"function", {{"name", name()}, {"description", description()}, {"parameters", parameters()}}}};
}

// Unknown names are checked before required ones, so arguments with both faults report the
// unexpected name. A schema without "properties" refuses any argument at all, and one without a
// "required" array demands nothing.
void check_argument_names(const Tool& tool, const nlohmann::json& arguments) {
  if (!arguments.is_object()) throw ToolArgumentError("arguments must be a JSON object");
  const nlohmann::json params = tool.parameters();
  const auto properties = params.find("properties");
  for (const auto& [key, value] : arguments.items()) {
    if (properties == params.end() || !properties->contains(key)) {
      throw ToolArgumentError("unexpected argument '" + key + "'");
    }
  }
  const auto required = params.find("required");
  if (required == params.end() || !required->is_array()) return;
  for (const auto& name : *required) {
    // Entries of "required" that are not strings are skipped, not rejected.
    if (name.is_string() && !arguments.contains(name.get<std::string>())) {
      throw ToolArgumentError("missing required argument '" + name.get<std::string>() + "'");
    }
  }
}

ToolResult run_tool(Tool& tool, const nlohmann::json& arguments, const ToolCallContext& context) {
  try {
    check_argument_names(tool, arguments);
    return tool.execute(arguments, context);
  } catch (const ChatAborted&) {
    throw;
  } catch (const ToolArgumentError& e) {
    return ToolResult("Error: bad arguments for " + tool.name() + ": " + e.what());
  } catch (const std::exception& e) {
    return ToolResult("Error executing " + tool.name() + ": " + e.what());
  }
}

std::optional<std::string> string_argument(const nlohmann::json& arguments, const char* name) {
  const auto it = arguments.find(name);
  // An explicit JSON null counts as absent.
  if (it == arguments.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ToolArgumentError(std::string("argument '") + name + "' must be a string");
  return it->get<std::string>();
}

std::string required_string_argument(const nlohmann::json& arguments, const char* name) {
  auto value = string_argument(arguments, name);
  if (!value) throw ToolArgumentError(std::string("missing required argument '") + name + "'");
  return std::move(*value);
}

std::optional<std::int64_t> integer_argument(const nlohmann::json& arguments, const char* name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Models now and then send 5.0 for 5; a whole number within range is taken as it is.
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // Below 9.0e15 every whole double is exact and well inside the int64 range, so the cast cannot
    // overflow. 5.0 gives 5, while 5.5 and 1e20 fall through to the error.
    if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 9.0e15) {
      return static_cast<std::int64_t>(value);
    }
  }
  throw ToolArgumentError(std::string("argument '") + name + "' must be an integer");
}

}  // namespace corvane
