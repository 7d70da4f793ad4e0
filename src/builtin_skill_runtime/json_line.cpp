/*
 * Writes and reads the runner's JSON text. to_json_line walks an ordered_json recursively,
 * escaping strings itself, spelling floats through format_float and writing a binary value's
 * stored digits as a bare number. parse_json_exact reads with a SAX handler that turns integer
 * literals too big for 64 bits into such binary values instead of doubles, so a number read and
 * written again keeps every digit. json_deeper_than applies the writer's depth rule without
 * recursing, and whole_number_digits gives the exact decimal text of a large whole double.
 */
#include "src/builtin_skill_runtime/json_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "common/json_util.hpp"
#include "common/utf8.hpp"

namespace tinker {
namespace {

using Json = nlohmann::ordered_json;

// Binary values never occur in the runner's results, so a tagged binary carries exact integers.
constexpr std::uint64_t EXACT_INTEGER_SUBTYPE = 0x49;

void append_escaped(std::string& out, std::string_view raw) {
  const std::string text = common::is_valid_utf8(raw) ? std::string(raw) : common::utf8_sanitize(raw);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          static constexpr char HEX[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Non-finite values are handled here because format_float requires a finite value.
void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    out += format_float(value);
  }
}

// `depth` counts the containers around `value`; the cap bounds the recursion.
void append_value(std::string& out, const Json& value, std::size_t depth) {
  // The top value has depth 0, so a container at depth common::kMaxJsonDepth or more is refused.
  // This is the same rule json_deeper_than(value, common::kMaxJsonDepth) checks. Text already
  // written is lost when the exception leaves to_json_line.
  if (value.is_structured() && depth >= common::kMaxJsonDepth) throw std::invalid_argument(json_too_deep_message());
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // items() follows ordered_json's insertion order, so keys come out in the order they were
      // added.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_escaped(out, key);
        out += ": ";
        append_value(out, item, depth + 1);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_value(out, item, depth + 1);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::string:
      append_escaped(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      append_float(out, value.get<double>());
      break;
    // Writes the stored digits unquoted, so an exact integer reads back as a number with every
    // digit.
    case Json::value_t::binary:
      out += exact_integer_digits(value);
      break;
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
  }
}

// Builds the document while keeping the literal text of integers that do not fit 64 bits.
class ExactSax {
 public:
  // Holds the finished top-level value, set by put when no container is open.
  Json result;
  // Holds the parser's message when parsing fails, and stays empty otherwise.
  std::string error;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(std::int64_t v) { return put(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return put(Json(v)); }
  // An integer literal too large for 64 bits reaches this handler through number_float, together
  // with its text. A literal without '.', 'e' or 'E' is such an integer, so its digits are kept;
  // "1e3" and "2.5" stay doubles.
  bool number_float(double v, const std::string& literal) {
    const bool integer_literal = literal.find_first_of(".eE") == std::string::npos;
    return put(integer_literal ? exact_integer(literal) : Json(v));
  }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  // Keys wait on a stack. In {"a":{"b":1}}, "a" stays pushed while the inner object is built; "b"
  // is pushed and then popped by put(1); closing the inner object puts it under "a" and pops "a".
  bool key(std::string& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // Returning false stops the parse; sax_parse then returns false and parse_json_exact throws this
  // message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  std::vector<Json> stack_;
  std::vector<std::string> keys_;

  bool put(Json value) {
    if (stack_.empty()) {
      result = std::move(value);
    } else if (stack_.back().is_object()) {
      // Assigning through operator[] means a repeated key's later value replaces the earlier one.
      stack_.back()[keys_.back()] = std::move(value);
      keys_.pop_back();
    } else {
      stack_.back().push_back(std::move(value));
    }
    return true;
  }
  bool open(Json container) {
    stack_.push_back(std::move(container));
    return true;
  }
  bool close() {
    // A closed container goes into its parent like any scalar, or becomes the result when it was
    // the outermost.
    Json done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }
};

}  // namespace

std::string to_json_line(const Json& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

// Works iteratively with an explicit stack of (value, depth) pairs; the top value is depth 0, and
// any container found at depth max_depth or more answers true. With max_depth 1, [1] gives false
// and [[1]] gives true.
bool json_deeper_than(const Json& value, std::size_t max_depth) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [current, depth] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    if (depth >= max_depth) return true;
    for (const Json& item : *current) pending.emplace_back(&item, depth + 1);
  }
  return false;
}

// Only the three byte-order-mark bytes at the very start are checked.
void refuse_byte_order_mark(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw std::invalid_argument("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
}

std::string json_too_deep_message() {
  return "JSON nested deeper than " + std::to_string(common::kMaxJsonDepth) + " levels";
}

// Stores the digits as the binary value's bytes, tagged with EXACT_INTEGER_SUBTYPE so that
// is_exact_integer can recognise them.
Json exact_integer(std::string digits) {
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), EXACT_INTEGER_SUBTYPE);
}

bool is_exact_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == EXACT_INTEGER_SUBTYPE;
}

// Returns the bytes of any binary value as text, without looking at the subtype.
std::string exact_integer_digits(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

std::string format_float(double value) {
  char buffer[64];
  // Scientific form with no precision gives the shortest digits that read back as the same double,
  // for example "1.2345e+02" for 123.45.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) throw std::logic_error("format_float: value out of range");
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));  // e.g. "-1.25e+20"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // digits gets the significant digits without the point, and exponent the power of ten:
  // "1.2345e+02" gives "12345" and 2.
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // Outside the range 1e-4 to below 1e16, the exponent form is kept and padded to two digits: 1e16
  // gives "1e+16", 1e-5 gives "1e-05" and 1.5e300 gives "1.5e+300".
  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // int_len digits go before the point. When there are too few digits, zeros pad them and ".0"
    // marks a float: 2.0 gives "2.0", 1e15 gives "1" plus fifteen zeros and ".0", and 123.45 gives
    // "123.45".
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

std::string whole_number_digits(double value) {
  if (!std::isfinite(value) || value != std::trunc(value)) {
    throw std::invalid_argument("whole_number_digits: not a whole finite number");
  }
  // Below 9e18 the value fits in int64, whose limit is about 9.22e18, and converts exactly.
  if (std::fabs(value) < 9.0e18) return std::to_string(static_cast<std::int64_t>(value));
  // Beyond 64 bits: mantissa times a power of two, multiplied out in base 1e9 limbs.
  int exponent = 0;
  // frexp gives a fraction in [0.5, 1), and scaling it by 2^53 makes an exact 53-bit integer, so
  // value = mantissa × 2^exponent. Since the value is at least 9e18, which exceeds 2^62, exponent
  // is at least 10 here and never negative.
  const double fraction = std::frexp(std::fabs(value), &exponent);
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  std::vector<std::uint32_t> limbs;  // little-endian, base 1e9
  while (mantissa > 0) {
    limbs.push_back(static_cast<std::uint32_t>(mantissa % 1000000000));
    mantissa /= 1000000000;
  }
  // Doubles the limb number exponent times. Each product stays below 2e9, so the carry is 0 or 1.
  for (int i = 0; i < exponent; ++i) {
    std::uint64_t carry = 0;
    for (auto& limb : limbs) {
      const std::uint64_t product = static_cast<std::uint64_t>(limb) * 2 + carry;
      limb = static_cast<std::uint32_t>(product % 1000000000);
      carry = product / 1000000000;
    }
    if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  std::string out = value < 0 ? "-" : "";
  // The top limb is written as it is and each lower limb is padded to nine digits, so a lower limb
  // of 5 reads "000000005".
  out += std::to_string(limbs.back());
  for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
    const std::string part = std::to_string(*it);
    out += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

Json parse_json_exact(std::string_view text) {
  ExactSax sax;
  // strict=true makes any text after the value an error, and comments are not accepted.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true, false);
  // When parse_error supplied no message, a generic text is used.
  if (!ok) throw std::invalid_argument(sax.error.empty() ? "invalid JSON" : sax.error);
  return std::move(sax.result);
}

}  // namespace tinker
