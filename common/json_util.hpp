#pragma once
// JSON helpers shared by every program. Every dump goes through here so invalid UTF-8 never throws.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace common {

// Serialises `value`; `indent` < 0 gives one line. Invalid UTF-8 is replaced, never thrown on.
// Non-ASCII characters are written as they are unless `ensure_ascii`.
std::string dump_json(const nlohmann::json& value, int indent = -1, bool ensure_ascii = false);
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1, bool ensure_ascii = false);

// Parses `text`; throws nlohmann::json::parse_error on malformed input.
nlohmann::json parse_json(std::string_view text);
nlohmann::ordered_json parse_ordered_json(std::string_view text);

}  // namespace common
