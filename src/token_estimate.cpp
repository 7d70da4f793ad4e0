#include "src/token_estimate.hpp"

#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "common/utf8.hpp"

namespace corvane {
namespace {

// A non-text content (a list of parts, say) counts as its JSON form, so nothing is free.
template <typename Json>
std::size_t estimate_value(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_string()) return estimate_tokens(value.template get_ref<const std::string&>());
  return estimate_tokens(common::dump_json(value));
}

template <typename Json>
std::size_t estimate_list(const Json& messages) {
  if (!messages.is_array()) return 0;
  std::size_t total = 0;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    if (auto it = message.find("content"); it != message.end()) total += estimate_value(*it);
    if (auto it = message.find("tool_calls"); it != message.end() && !it->is_null() && !it->empty()) {
      total += estimate_tokens(common::dump_json(*it));
    }
    if (auto it = message.find("reasoning_content"); it != message.end()) total += estimate_value(*it);
  }
  return total;
}

}  // namespace

std::size_t estimate_tokens(std::string_view text) { return common::utf8_length(text) / 3; }

std::size_t estimate_tokens(const nlohmann::json& messages) { return estimate_list(messages); }

std::size_t estimate_tokens(const nlohmann::ordered_json& messages) { return estimate_list(messages); }

}  // namespace corvane
