/*
 * Estimates token counts as code points divided by three, both for plain text and for arrays of
 * chat messages. For each message, content and reasoning_content go through estimate_value, which
 * measures strings directly and other values by their JSON dump. tool_calls are measured by
 * json_length, which works out the length of the one-line JSON by walking the value instead of
 * building the text. The same templates serve both nlohmann::json and ordered_json.
 */
#include "src/token_estimate.hpp"

#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "common/utf8.hpp"

namespace corvane {
namespace {

// A non-text content (a list of parts, say) counts as its JSON form, so nothing is free.
template <typename Json>
std::size_t estimate_value(const Json& value) {
  // Null content counts as 0 rather than as the four characters of "null".
  if (value.is_null()) return 0;
  if (value.is_string()) return estimate_tokens(value.template get_ref<const std::string&>());
  return estimate_tokens(common::dump_json(value));
}

// Code points of a string as one-line JSON writes it (quotes and escapes included, non-ASCII as is).
std::size_t escaped_length(const std::string& text) {
  // The byte-by-byte count below assumes well-formed UTF-8, so invalid text is measured on its
  // actual dump instead.
  if (!common::is_valid_utf8(text)) return common::utf8_length(common::dump_json(nlohmann::json(text)));
  // Starts at 2 for the surrounding quotes.
  std::size_t length = 2;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // Only lead bytes count, and continuation bytes (10xxxxxx) add nothing, so "é" (C3 A9) adds
      // 1.
      length += (c & 0xC0) != 0x80 ? 1 : 0;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      // These are written as two-character escapes such as \n.
      length += 2;
    } else {
      length += c < 0x20 ? 6 : 1;
    }
  }
  return length;
}

template <typename Json>
std::size_t json_length(const Json& value) {
  using Type = typename Json::value_t;
  switch (value.type()) {
    case Type::null:
      return 4;
    case Type::boolean:
      return value.template get<bool>() ? 4 : 5;
    case Type::string:
      return escaped_length(value.template get_ref<const std::string&>());
    case Type::array: {
      // Brackets plus n-1 commas: [1,2] is 2 + 1 + 1 + 1 = 5.
      std::size_t length = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& item : value) length += json_length(item);
      return length;
    }
    case Type::object: {
      std::size_t length = 2 + (value.empty() ? 0 : value.size() - 1);
      // Each member adds its quoted key, a colon and its value: {"a":1} is 2 + 3 + 1 + 1 = 7.
      for (auto it = value.begin(); it != value.end(); ++it) length += escaped_length(it.key()) + 1 + json_length(*it);
      return length;
    }
    default:
      // Numbers and any other types are measured on their dumped form, since their text depends on
      // formatting.
      return common::utf8_length(common::dump_json(value));
  }
}

template <typename Json>
std::size_t estimate_list(const Json& messages) {
  // Anything that is not an array counts 0, and messages that are not objects are skipped.
  if (!messages.is_array()) return 0;
  std::size_t total = 0;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    if (auto it = message.find("content"); it != message.end()) total += estimate_value(*it);
    // Null or empty tool_calls add nothing; otherwise the one-line JSON length is divided by 3.
    if (auto it = message.find("tool_calls"); it != message.end() && !it->is_null() && !it->empty()) {
      total += json_length(*it) / 3;
    }
    if (auto it = message.find("reasoning_content"); it != message.end()) total += estimate_value(*it);
  }
  return total;
}

}  // namespace

std::size_t estimate_tokens(std::string_view text) {
  // Integer division rounds down: "hello" (5 code points) gives 1, "hi" gives 0.
  return common::utf8_length(text) / 3;
}

std::size_t estimate_tokens(const nlohmann::json& messages) {
  return estimate_list(messages);
}

std::size_t estimate_tokens(const nlohmann::ordered_json& messages) {
  return estimate_list(messages);
}

std::size_t json_text_length(const nlohmann::json& value) {
  return json_length(value);
}
std::size_t json_text_length(const nlohmann::ordered_json& value) {
  return json_length(value);
}

}  // namespace corvane
