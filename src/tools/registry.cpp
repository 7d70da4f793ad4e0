/*
 * Assembles the tool list handed to the agent, in a fixed order: shell, file and search tools,
 * optional bound tools, SQL, Excel and the two deferred-tool bridge tools. Ports supply guards,
 * platform and bound factories, and missing path guards fall back to AllowAllPaths. ALL_TOOLS
 * builds one process-wide set with no working directory or session, using the registry from
 * all_tools_registry, and get_tool looks up a tool by name in a set.
 */
#include "src/tools/registry.hpp"

#include "src/db/sql_tool.hpp"
#include "src/tools/bash_tool.hpp"
#include "src/tools/deferred/bridge_tools.hpp"
#include "src/tools/file_tools.hpp"
#include "src/tools/search_tools.hpp"
#include "src/tools/xlsx/excel_tools.hpp"

namespace corvane {
namespace {

void add_bound(ToolSet& tools, const std::function<ToolPtr()>& make) {
  // A bound factory may be empty or may return null; either way that tool is left out of the set.
  if (!make) return;
  if (ToolPtr tool = make()) tools.push_back(std::move(tool));
}

}  // namespace

ToolSet make_tools(const std::optional<std::filesystem::path>& cwd, const std::optional<std::string>& session_id,
                   const std::optional<std::string>& /*run_id: for the skill tool's defaults*/,
                   std::shared_ptr<DeferredToolRegistry> deferred_registry, const ToolSetPorts& ports) {
  // Without a given registry, each call gets its own new one.
  if (!deferred_registry) deferred_registry = make_deferred_registry();
  // One context per call, shared by the search and execute bridge tools.
  const auto deferred_context = make_deferred_context();
  // The document guard is the read guard of the file tools and the guard of the search tools; the
  // write guard also covers the Excel tools.
  const auto document_guard = ports.document_guard ? ports.document_guard : std::make_shared<AllowAllPaths>();
  const auto write_guard = ports.write_guard ? ports.write_guard : std::make_shared<AllowAllPaths>();

  BashToolOptions bash;
  bash.cwd = cwd;
  bash.session_id = session_id.value_or("");
  bash.platform = ports.platform;
  // Without a command guard, the BashToolOptions default stays in place.
  if (ports.command_guard) bash.command_guard = ports.command_guard;

  const FileToolOptions files{cwd, document_guard, write_guard, ports.platform};
  const SearchToolOptions search{cwd, document_guard};

  // Set order is lookup order: get_tool returns the first tool with a matching name.
  ToolSet tools{
      std::make_shared<BashTool>(std::move(bash)), std::make_shared<ReadFileTool>(files),
      std::make_shared<WriteFileTool>(files),      std::make_shared<EditFileTool>(files),
      std::make_shared<GlobTool>(search),          std::make_shared<GrepTool>(search),
  };
  add_bound(tools, ports.bound.agent);
  add_bound(tools, ports.bound.report_files);
  tools.push_back(db::make_sql_tool());
  const ExcelToolOptions excel{cwd, write_guard};
  tools.push_back(std::make_shared<InspectExcelTool>(excel));
  tools.push_back(std::make_shared<QueryExcelTool>(excel));
  tools.push_back(std::make_shared<WriteExcelTool>(excel));
  add_bound(tools, ports.bound.recall_operation_source);
  // The skill layer puts `skill` here, before the bridge tools.
  tools.push_back(make_tool_search_tool(deferred_registry, deferred_context));
  tools.push_back(make_defer_execute_tool(deferred_registry, deferred_context));
  return tools;
}

ToolSet make_tools(const std::optional<std::filesystem::path>& cwd, const std::optional<std::string>& session_id,
                   const std::optional<std::string>& run_id, const ToolSetPorts& ports) {
  // Passing null makes the full overload create a fresh registry.
  return make_tools(cwd, session_id, run_id, nullptr, ports);
}

std::shared_ptr<DeferredToolRegistry> all_tools_registry() {
  // A function-local static is initialised once, even with concurrent callers, so every caller
  // shares one registry.
  static const std::shared_ptr<DeferredToolRegistry> registry = make_deferred_registry();
  return registry;
}

const ToolSet& ALL_TOOLS() {
  // Built once on first use; later changes to the shared registry are seen through its bridge
  // tools.
  static const ToolSet tools = make_tools(std::nullopt, std::nullopt, std::nullopt, all_tools_registry());
  return tools;
}

ToolPtr get_tool(const std::string& name, const ToolSet& tools) {
  for (const ToolPtr& tool : tools) {
    // Null entries in a set are skipped rather than dereferenced.
    if (tool && tool->name() == name) return tool;
  }
  return nullptr;
}

ToolPtr get_tool(const std::string& name) {
  return get_tool(name, ALL_TOOLS());
}

}  // namespace corvane
