#pragma once
// The tools the memory agent may call: engine jobs, read-only looks at the workspace, and (only when
// the configuration opts in) a shell and unconfined file writes inside the workspace.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mnemo/schema/json_value.hpp"

namespace mnemo {

struct ApplicationContext;

// What a tool call gives back to the model. Error texts begin "Error".
struct ToolOutcome {
  std::string text;
  bool is_error = false;
};

// One tool: a function schema for the model and the code behind it. `call` never throws for bad
// arguments; it answers an error outcome.
struct AgentTool {
  std::string name;
  std::string description;
  JsonValue parameters;  // JSON schema of the arguments object
  std::function<ToolOutcome(const nlohmann::json& arguments, std::stop_token cancel)> call;
};

// Largest tool result handed back to the model; longer ones are cut with the truncation notice.
inline constexpr std::size_t TOOL_RESULT_MAX_BYTES = 51200;
// How long an opted-in shell command may run.
inline constexpr std::chrono::seconds BASH_TIMEOUT{120};

// The OpenAI function schema of a tool.
nlohmann::json tool_schema(const AgentTool& tool);

// Where the workspace tools may look. Paths are resolved against `root`, symbolic links followed,
// and must stay inside it by path component; `.env` files and the metadata directory are refused.
struct WorkspaceJail {
  std::filesystem::path root;  // canonical workspace root
  std::string metadata_dir = "metadata";

  // The canonical path for `path` (relative to the root, or absolute), or an error text beginning
  // "Error". `must_exist` false allows a missing final component (for writes).
  std::optional<std::filesystem::path> resolve(std::string_view path, bool must_exist, std::string& error) const;
  // Whether a canonical path inside the root names something the agent must not see.
  bool refused(const std::filesystem::path& canonical) const;
};

// The engine jobs named in `names` as tools (their description and `parameters`); throws
// std::runtime_error "Job '{name}' not found in app_context.jobs" for an unknown name. A call runs
// the job with `defaults[name]` (an object, may be null) under the model's arguments, plus
// `tool_context_id` when not empty.
std::vector<AgentTool> job_tools(ApplicationContext* app, const std::vector<std::string>& names,
                                 const std::string& tool_context_id, const nlohmann::json& defaults);

// Read-only `glob`, `grep` and `read_file` inside the jail.
std::vector<AgentTool> workspace_read_tools(const WorkspaceJail& jail);

// The opted-in `bash`, `write_file` and `edit_file` (names in `enabled`; unknown names throw).
// The shell runs in the workspace with standard input /dev/null in its own process group, with the
// process environment plus `dotenv` (variables already set win), for at most `timeout`.
std::vector<AgentTool> workspace_write_tools(const WorkspaceJail& jail, const std::vector<std::string>& enabled,
                                             const std::map<std::string, std::string>& dotenv,
                                             std::chrono::milliseconds timeout = BASH_TIMEOUT);

// The workspace's `.env` as a map (empty when absent or unreadable); nothing enters the process environment.
std::map<std::string, std::string> read_workspace_dotenv(const std::filesystem::path& root);

}  // namespace mnemo
