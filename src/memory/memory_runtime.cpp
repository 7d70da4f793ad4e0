/*
 * Builds the memory model's outgoing headers, so that exactly one request-purpose header marks
 * each memory request; renders a model configuration for logs with the key and header values
 * masked; and gives the no-op runtime its single start-up notice.
 */
#include "src/memory/memory_runtime.hpp"

#include <fmt/format.h>

#include "common/strings.hpp"
#include "src/logging.hpp"

namespace corvane::memory {

// The caller's own "x-request-purpose" is dropped whatever its case, so the fixed value is the
// only one sent.
std::vector<std::pair<std::string, std::string>> request_headers(const MemoryModelConfig& model) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : model.extra_headers) {
    if (common::to_lower_ascii(name) != "x-request-purpose") headers.emplace_back(name, value);
  }
  headers.emplace_back("x-request-purpose", "cross-session-memory");
  return headers;
}

std::string MemoryModelConfig::describe() const {
  std::string headers;
  for (const auto& [name, value] : extra_headers) {
    if (!headers.empty()) headers += ", ";
    // Only header names are shown; every value prints as "****", and an empty list prints as "[]".
    headers += name + "=****";
  }
  // An unset or empty base_url prints "(default)", and an empty key prints "(none)" rather than a
  // mask.
  return fmt::format("model={} base_url={} api_key={} max_tokens={} temperature={} context_size={} extra_headers=[{}]",
                     model, base_url && !base_url->empty() ? *base_url : "(default)",
                     api_key.empty() ? "(none)" : "****", max_tokens, temperature, context_size, headers);
}

void NullMemoryRuntime::start(const MemoryModelConfig&) {
  // Logged on each start call; no other method of this runtime logs.
  get_logger("memory").info("memory runtime not available: recall and memory writes do nothing");
}

}  // namespace corvane::memory
