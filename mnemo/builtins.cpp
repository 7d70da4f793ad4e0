#include <mutex>

#include "mnemo/components/as_llm/openai_as_llm.hpp"
#include "mnemo/components/store_components.hpp"
#include "mnemo/mnemo.hpp"
#include "mnemo/steps/index/index_steps.hpp"
#include "mnemo/steps/index/search_step.hpp"

namespace mnemo {

void register_builtin_framework(ComponentRegistry& registry) {
  registry.add<BaseJob>("base");
  registry.add<StreamJob>("stream");
  registry.add<BackgroundJob>("background");
  registry.add<HttpService>("http");
  registry.add<OpenAIAsLLM>("openai");
}

void register_builtins() {
  static std::once_flag once;
  std::call_once(once, [] {
    ComponentRegistry& target = registry();
    register_builtin_framework(target);
    register_builtin_prompts();
    register_builtin_store(target);
    register_builtin_embeddings(target);
    register_builtin_index_steps(target);
    register_builtin_search_steps(target);
    // Further areas add their register_builtin_*(target) calls here.
  });
}

}  // namespace mnemo
