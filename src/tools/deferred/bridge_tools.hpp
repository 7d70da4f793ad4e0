#pragma once
// The bridge tools through which the model finds deferred tools (`tool_search`) and runs them
// (`defer_execute_tool`), and the factories a tool set is built with.
#include <memory>

#include "src/tools/deferred/registry.hpp"
#include "src/tools/deferred/run_context.hpp"
#include "src/tools/tool.hpp"

namespace corvane {

// A new, empty registry; a parent agent's set and its sub-agents' sets share one.
std::shared_ptr<DeferredToolRegistry> make_deferred_registry();

// A new context; every tool set gets its own, handed to both bridge tools of that set.
std::shared_ptr<DeferredRunContext> make_deferred_context();

// `tool_search` (bridge priority 0) and `defer_execute_tool` (priority 1); both need the run
// context and report `context` as their deferred context. Neither argument may be null.
ToolPtr make_tool_search_tool(std::shared_ptr<DeferredToolRegistry> registry,
                              std::shared_ptr<DeferredRunContext> context);
ToolPtr make_defer_execute_tool(std::shared_ptr<DeferredToolRegistry> registry,
                                std::shared_ptr<DeferredRunContext> context);

}  // namespace corvane
