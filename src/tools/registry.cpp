#include "src/tools/registry.hpp"

#include "src/tools/bash_tool.hpp"
#include "src/tools/file_tools.hpp"
#include "src/tools/search_tools.hpp"

namespace corvane {

ToolSet make_tools(const std::optional<std::filesystem::path>& cwd, const std::optional<std::string>& session_id,
                   const std::optional<std::string>& /*run_id: for the skill tool's defaults*/,
                   const ToolSetPorts& ports) {
  const auto document_guard = ports.document_guard ? ports.document_guard : std::make_shared<AllowAllPaths>();
  const auto write_guard = ports.write_guard ? ports.write_guard : std::make_shared<AllowAllPaths>();

  BashToolOptions bash;
  bash.cwd = cwd;
  bash.session_id = session_id.value_or("");
  bash.platform = ports.platform;
  if (ports.command_guard) bash.command_guard = ports.command_guard;

  const FileToolOptions files{cwd, document_guard, write_guard, ports.platform};
  const SearchToolOptions search{cwd, document_guard};

  return {
      std::make_shared<BashTool>(std::move(bash)), std::make_shared<ReadFileTool>(files),
      std::make_shared<WriteFileTool>(files),      std::make_shared<EditFileTool>(files),
      std::make_shared<GlobTool>(search),          std::make_shared<GrepTool>(search),
  };
}

const ToolSet& ALL_TOOLS() {
  static const ToolSet tools = make_tools();
  return tools;
}

ToolPtr get_tool(const std::string& name, const ToolSet& tools) {
  for (const ToolPtr& tool : tools) {
    if (tool && tool->name() == name) return tool;
  }
  return nullptr;
}

ToolPtr get_tool(const std::string& name) {
  return get_tool(name, ALL_TOOLS());
}

}  // namespace corvane
