#pragma once
// The standard tool set of an agent, the process-wide default set, and lookup by name.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/tools/guards.hpp"
#include "src/tools/tool.hpp"

namespace corvane {

class DeferredToolRegistry;

// Tools bound to the agent that owns the set. The agent layer builds them (this layer cannot reach
// it); a null factory leaves the tool out, as a sub-agent's set leaves out `agent`.
struct AgentBoundTools {
  std::function<ToolPtr()> agent;
  std::function<ToolPtr()> report_files;
  std::function<ToolPtr()> recall_operation_source;
};

// The checks a tool set is built with; the skill and connector layers supply the real ones.
struct ToolSetPorts {
  std::shared_ptr<const PathGuard> document_guard;  // read side: read_file, glob, grep
  std::shared_ptr<const PathGuard> write_guard;     // write side: write_file, edit_file
  std::shared_ptr<const CommandGuard> command_guard;
  Platform platform = host_platform();
  AgentBoundTools bound;
};

// A fresh tool set for one agent over the workspace `cwd`, in the fixed order of the set, with a
// new deferred context over `deferred_registry` (a new registry when null). A parent and its
// sub-agents pass the same registry.
ToolSet make_tools(const std::optional<std::filesystem::path>& cwd, const std::optional<std::string>& session_id,
                   const std::optional<std::string>& run_id, std::shared_ptr<DeferredToolRegistry> deferred_registry,
                   const ToolSetPorts& ports = {});
// As above with a registry of its own.
ToolSet make_tools(const std::optional<std::filesystem::path>& cwd = std::nullopt,
                   const std::optional<std::string>& session_id = std::nullopt,
                   const std::optional<std::string>& run_id = std::nullopt, const ToolSetPorts& ports = {});

// The default set, built once per process without a working directory and with a process-wide
// deferred registry; it has none of the agent-bound tools, which need an agent.
const ToolSet& ALL_TOOLS();
// The process-wide deferred registry behind ALL_TOOLS. This layer cannot name the deferred tools of the
// layers above it, so the program registers them here by an explicit call at start.
std::shared_ptr<DeferredToolRegistry> all_tools_registry();

// The first tool named `name`, or null.
ToolPtr get_tool(const std::string& name, const ToolSet& tools);
ToolPtr get_tool(const std::string& name);

}  // namespace corvane
