/*
 * Fills the shared component registry with every built-in component kind and step. std::call_once
 * ensures that repeated or concurrent calls register only once.
 */
#include <mutex>

#include "mnemo/agent/agent_wrapper.hpp"
#include "mnemo/components/as_llm/as_llm.hpp"
#include "mnemo/components/graph_backends.hpp"
#include "mnemo/components/store_components.hpp"
#include "mnemo/mnemo.hpp"
#include "mnemo/steps/dream/dream_steps.hpp"
#include "mnemo/steps/file/file_steps.hpp"
#include "mnemo/steps/index/index_steps.hpp"
#include "mnemo/steps/index/search_step.hpp"
#include "mnemo/steps/memory/memory_steps.hpp"

namespace mnemo {

void register_builtin_framework(ComponentRegistry& registry) {
  registry.add<BaseJob>("base");
  registry.add<StreamJob>("stream");
  registry.add<BackgroundJob>("background");
  registry.add<HttpService>("http");
  register_builtin_as_llm(registry);
  register_builtin_agent(registry);
}

void register_builtins() {
  static std::once_flag once;
  // std::call_once runs this once per process even under concurrent calls; if it throws, the flag
  // stays unset and the next call retries.
  std::call_once(once, [] {
    ComponentRegistry& target = registry();
    // The framework goes first; it also adds the language-model adapters and the agent.
    register_builtin_framework(target);
    register_builtin_prompts();
    register_builtin_store(target);
    register_builtin_embeddings(target);
    register_builtin_index_steps(target);
    register_builtin_search_steps(target);
    register_builtin_file_steps(target);
    register_builtin_graphs(target);
    register_builtin_dream_steps(target);
    register_builtin_memory_steps(target);
    // Further areas add their register_builtin_*(target) calls here.
  });
}

}  // namespace mnemo
