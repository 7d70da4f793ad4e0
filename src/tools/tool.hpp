#pragma once
// The tool interface: what the model may call, the result record, and the argument checks shared
// by every tool.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {

class DeferredToolContext;  // the deferred-tool context, owned by the deferred tools

// The platform whose shell and path rules a tool follows; a value so Windows rules test anywhere.
enum class Platform { posix, windows };

// The platform this program was built for.
Platform host_platform();

// What a tool call returns: text for the model, an optional longer text, optional metadata.
struct ToolResult {
  ToolResult() = default;
  ToolResult(std::string text) : content(std::move(text)) {}  // NOLINT: plain text is a result
  ToolResult(const char* text) : content(text) {}             // NOLINT

  std::string content;
  std::optional<std::string> full_content;
  std::shared_ptr<const nlohmann::ordered_json> metadata;  // null when the tool gives none
};

// Per-call inputs from the agent loop besides the model's arguments.
struct ToolCallContext {
  // Polled by long-running tools; true means the user cancelled and the tool raises ChatAborted.
  std::function<bool()> should_cancel;
  std::string tool_call_id;  // given to the sub-agent tool
  std::string tool_run_id;   // given to tools that require the run context

  bool cancelled() const { return should_cancel && should_cancel(); }
};

// Arguments that do not fit a tool's parameters; the agent loop turns it into
// "Error: bad arguments for <tool>: <message>".
class ToolArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A capability offered to the model as a function.
class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // A JSON Schema object: "type" "object", "properties", "required", maybe "additionalProperties".
  virtual nlohmann::json parameters() const = 0;
  // Runs one call. Failures come back as text beginning "Error"; only ChatAborted (and
  // ToolArgumentError for arguments of the wrong type) leave the call.
  virtual ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) = 0;

  // {"type": "function", "function": {"name", "description", "parameters"}}.
  nlohmann::json schema() const;

  virtual bool requires_run_context() const { return false; }
  virtual int bridge_priority() const { return 2; }
  virtual DeferredToolContext* deferred_context() const { return nullptr; }
};

using ToolPtr = std::shared_ptr<Tool>;
using ToolSet = std::vector<ToolPtr>;

// Refuses arguments that are not an object, miss a required name or carry a name the schema does
// not list. Throws ToolArgumentError.
void check_argument_names(const Tool& tool, const nlohmann::json& arguments);

// Checks the names, then executes. Bad arguments give "Error: bad arguments for <name>: <message>",
// any other failure "Error executing <name>: <message>"; ChatAborted passes through.
ToolResult run_tool(Tool& tool, const nlohmann::json& arguments, const ToolCallContext& context = {});

// Typed access to one argument; a present value of the wrong type throws ToolArgumentError.
std::optional<std::string> string_argument(const nlohmann::json& arguments, const char* name);
std::optional<std::int64_t> integer_argument(const nlohmann::json& arguments, const char* name);
// As above, for arguments that check_argument_names already found present.
std::string required_string_argument(const nlohmann::json& arguments, const char* name);

}  // namespace corvane
