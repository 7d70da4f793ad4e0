#pragma once
// The standard tool set of an agent, the process-wide default set, and lookup by name.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/tools/guards.hpp"
#include "src/tools/tool.hpp"

namespace corvane {

// The checks a tool set is built with; the skill and connector layers supply the real ones.
struct ToolSetPorts {
  std::shared_ptr<const PathGuard> document_guard;  // read side: read_file, glob, grep
  std::shared_ptr<const PathGuard> write_guard;     // write side: write_file, edit_file
  std::shared_ptr<const CommandGuard> command_guard;
  Platform platform = host_platform();
};

// A fresh tool set for one agent over the workspace `cwd`, in the fixed order of the set.
ToolSet make_tools(const std::optional<std::filesystem::path>& cwd = std::nullopt,
                   const std::optional<std::string>& session_id = std::nullopt,
                   const std::optional<std::string>& run_id = std::nullopt, const ToolSetPorts& ports = {});

// The default set, built once per process without a working directory.
const ToolSet& ALL_TOOLS();

// The first tool named `name`, or null.
ToolPtr get_tool(const std::string& name, const ToolSet& tools);
ToolPtr get_tool(const std::string& name);

}  // namespace corvane
