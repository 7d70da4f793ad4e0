#pragma once
// Entry of the engine: the framework headers and the one call that fills the registry.
#include "mnemo/core/application.hpp"
#include "mnemo/core/background_job.hpp"
#include "mnemo/core/base_step.hpp"
#include "mnemo/core/registry.hpp"

namespace mnemo {

// Registers every built-in component, job, service and step once (later calls do nothing).
void register_builtins();

// Each area registers its own classes; register_builtins calls them all.
void register_builtin_framework(ComponentRegistry& registry);  // jobs, services, as_llm
void register_builtin_prompts();                               // prompt files compiled into the library

}  // namespace mnemo
