#pragma once
// The runner's own JSON text: one line, ", " and ": " separators, non-ASCII kept, key order kept, and
// numbers in the forms the runner's callers parse (exact whole numbers, shortest round-trip floats).
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tinker {

// One line of JSON text for `value` (no trailing newline). Floats use format_float; infinities and
// not-a-number are written Infinity, -Infinity and NaN. A value nested deeper than
// common::kMaxJsonDepth is refused with std::invalid_argument (json_too_deep_message()).
std::string to_json_line(const nlohmann::ordered_json& value);

// True when `value` nests arrays and objects more than `max_depth` levels deep. Walks without
// recursion, so it is safe on any value.
bool json_deeper_than(const nlohmann::ordered_json& value, std::size_t max_depth);

// "JSON nested deeper than 128 levels", the text of every refusal of a too deep value.
std::string json_too_deep_message();

// A JSON number holding a whole number of any size, written digit for digit by to_json_line.
// `digits` is an optional "-" followed by decimal digits.
nlohmann::ordered_json exact_integer(std::string digits);

// The shortest text that reads back as `value`: fixed notation with at least one decimal ("2.0",
// "0.0001") from 1e-4 up to below 1e16, else an exponent of at least two digits ("1e+16", "1e-05").
// `value` must be finite.
std::string format_float(double value);

// The exact decimal digits of a whole, finite double (1e20 gives "100000000000000000000").
std::string whole_number_digits(double value);

// Parses JSON text, keeping integer literals of any size exact (see exact_integer).
// Throws std::invalid_argument with the parser's message.
nlohmann::ordered_json parse_json_exact(std::string_view text);

// Throws std::invalid_argument when `text` starts with a UTF-8 byte-order mark: the parser would skip
// it silently, but JSON text must not carry one.
void refuse_byte_order_mark(std::string_view text);

// True when `value` is a whole number made by exact_integer.
bool is_exact_integer(const nlohmann::ordered_json& value);

// The digits of an exact_integer value.
std::string exact_integer_digits(const nlohmann::ordered_json& value);

}  // namespace tinker
