#pragma once
// Shared by the runtime's source files.
#include "common/logger.hpp"

namespace corvane::memory {

// The logger "kestrel.memory.mnemo".
const common::Logger& runtime_log();

}  // namespace corvane::memory
