#pragma once
// JSON helpers shared by every program. Every dump goes through here so invalid UTF-8 never throws,
// and every parse of outside input goes through here so nesting and size are bounded.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace common {

// Deeper nesting than this is refused: nothing we read legitimately nests so far, and the
// library's dump and comparison recurse, so an unbounded document would overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Serialises `value`; `indent` < 0 gives one line. Invalid UTF-8 is replaced, never thrown on.
// Non-ASCII characters are written as they are unless `ensure_ascii`.
std::string dump_json(const nlohmann::json& value, int indent = -1, bool ensure_ascii = false);
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1, bool ensure_ascii = false);
// Appends what dump_json(value) gives, faster for long texts: valid UTF-8 is escaped in one pass
// instead of being decoded character by character. For values already held in memory, whose depth
// their parse capped.
void append_json_line(std::string& out, const nlohmann::ordered_json& value);

// Parses `text`; throws nlohmann::json::parse_error on malformed input, on nesting deeper than
// `max_depth` and on text longer than `max_bytes` (0: no size cap; callers reading files or
// sockets cap what they read).
nlohmann::json parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth, std::size_t max_bytes = 0);
nlohmann::ordered_json parse_ordered_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                          std::size_t max_bytes = 0);

// As parse_json, but malformed, too deep or too long input gives a discarded value
// (`is_discarded()`) instead of an exception.
nlohmann::json parse_json_or_discarded(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                       std::size_t max_bytes = 0);
nlohmann::ordered_json parse_ordered_json_or_discarded(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                                       std::size_t max_bytes = 0);

}  // namespace common
