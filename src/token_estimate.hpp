#pragma once
// A cheap token estimate (characters / 3) shared by the context and the command line.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace corvane {

// Code points of `text` divided by 3, rounded down.
std::size_t estimate_tokens(std::string_view text);
inline std::size_t estimate_tokens(const std::string& text) {
  return estimate_tokens(std::string_view(text));
}
inline std::size_t estimate_tokens(const char* text) {
  return estimate_tokens(std::string_view(text));
}

// Sum over the chat messages of `messages` (an array): each message's `content`, its `tool_calls`
// written as one-line JSON with non-ASCII kept, and its `reasoning_content`, each estimated as a text.
std::size_t estimate_tokens(const nlohmann::json& messages);
std::size_t estimate_tokens(const nlohmann::ordered_json& messages);

// Code points of `value` written as one-line JSON with non-ASCII kept, without writing it.
std::size_t json_text_length(const nlohmann::json& value);
std::size_t json_text_length(const nlohmann::ordered_json& value);

}  // namespace corvane
