#include "src/memory/memory_runtime.hpp"

#include "common/strings.hpp"
#include "src/logging.hpp"

namespace corvane::memory {

std::vector<std::pair<std::string, std::string>> request_headers(const MemoryModelConfig& model) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : model.extra_headers) {
    if (common::to_lower_ascii(name) != "x-request-purpose") headers.emplace_back(name, value);
  }
  headers.emplace_back("x-request-purpose", "cross-session-memory");
  return headers;
}

void NullMemoryRuntime::start(const MemoryModelConfig&) {
  get_logger("memory").info("memory runtime not available: recall and memory writes do nothing");
}

}  // namespace corvane::memory
