/*
 * Turns an ordered JSON value into block YAML by recursion. emit_node walks mappings and
 * sequences, emit_after_indicator decides what follows each "key:" or "-", and scalar picks a form
 * for each leaf value. A string is written plain only when plain_safe allows it; otherwise it
 * becomes a literal block when literal_safe allows, and double-quoted with escapes when not. Empty
 * containers are written in flow form as {} and [], and child lines sit two spaces deeper than
 * their parent.
 */
#include "common/yaml_emit.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/json_util.hpp"
#include "common/utf8.hpp"

namespace common {
namespace {

using Json = nlohmann::ordered_json;

// Keys longer than this cannot be implicit keys (readers stop looking for the colon at 1024 characters).
constexpr std::size_t kImplicitKeyLimit = 1000;

bool ascii_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only letters of `text` are lowered, so `word` must already be in lower case.
bool lower_equals(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

// Words some YAML 1.1 or 1.2 reader resolves to a boolean or null.
bool reserved_word(std::string_view text) {
  // Matching ignores case, so "Yes", "OFF" and "Null" are reserved too.
  static constexpr std::array<std::string_view, 10> kWords = {"y",   "n",    "yes",   "no",   "on",
                                                              "off", "true", "false", "null", "none"};
  for (std::string_view word : kWords) {
    if (lower_equals(text, word)) return true;
  }
  return false;
}

// Decodes one code point at `i` (advancing it); invalid sequences give U+FFFD and advance one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return text[i++];
  // The length only sizes the slice; is_valid_utf8 on that slice does the real checking, so any
  // malformed sequence falls to the one-byte U+FFFD step.
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || i + length > text.size() || !is_valid_utf8(text.substr(i, length))) {
    ++i;
    return U'\uFFFD';
  }
  // The lead byte keeps its low bits (five for a two-byte sequence, three for a four-byte one),
  // and each continuation byte then adds six more.
  char32_t cp = lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  return cp;
}

// Characters a YAML reader accepts raw inside a scalar (the rest must be escaped) and that do not break lines.
bool printable_inline(char32_t cp) {
  if (cp == U'\t') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls, NEL among them
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

bool plain_safe(std::string_view text) {
  // A plain scalar must start with an ASCII letter, so no leading indicator, digit or sign can
  // make a reader see a number or structure. The colon and hash are not in the allowed set.
  if (text.empty() || !ascii_letter(static_cast<unsigned char>(text.front()))) return false;
  if (text.back() == ' ' || reserved_word(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (!printable_inline(next_code_point(text, i))) return false;
      continue;
    }
    bool allowed = ascii_letter(c) || (c >= '0' && c <= '9') ||
                   std::string_view(" _-./()+=@%?!'").find(c) != std::string_view::npos;
    if (!allowed) return false;
    ++i;
  }
  return true;
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (printable_inline(cp)) {
      // A U+FFFD that consumed a single byte stands for an invalid byte and is written as a real
      // U+FFFD. Any other printable character is copied as its original bytes.
      if (cp == U'\uFFFD' && (i - start) == 1) {
        append_utf8(out, cp);
      } else {
        out.append(text.substr(start, i - start));
      }
      continue;
    }
    char buffer[12];
    if (cp <= 0xFF) {
      std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(cp));
    } else {
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(cp));
    }
    out += buffer;
  }
  out += '"';
  return out;
}

// A literal block keeps multi-line text readable; it cannot carry control characters, a leading blank
// (the reader would take it as indentation) or lines of blanks only (their meaning depends on the reader).
bool literal_safe(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return false;
  if (text.front() == ' ' || text.front() == '\t' || text.front() == '\n') return false;
  std::size_t line_start = 0;
  bool only_blanks = true;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t cp = next_code_point(text, i);
    if (cp == U'\n') {
      // Lines made only of blanks are rejected. at > line_start means the line held at least one
      // blank before its newline, so a truly empty line is still allowed.
      if (only_blanks && at > line_start) return false;
      line_start = i;
      only_blanks = true;
      continue;
    }
    // literal_block copies bytes unchanged, so an invalid byte forces double quoting instead.
    if (!printable_inline(cp) || (cp == U'\uFFFD' && i - at == 1)) return false;
    if (cp != U' ' && cp != U'\t') only_blanks = false;
  }
  // Keep chomping ("|+") would leave trailing blank lines that a caller trimming the document loses.
  if (text.size() >= 2 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n') return false;
  // The last line, when no newline follows it, must not be blanks only either.
  return !(only_blanks && text.size() > line_start);
}

std::string literal_block(std::string_view text, std::size_t indent) {
  // Trailing newlines are counted off so the chomping indicator matches. None gives "|-" (strip)
  // and one gives "|" (clip), which readers turn back into exactly one newline.
  std::size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  std::string out = trailing == 0 ? "|-" : "|";
  std::string pad(indent, ' ');
  std::string_view body = text.substr(0, text.size() - trailing);
  std::size_t start = 0;
  while (true) {
    std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
    out += '\n';
    // Empty lines get no padding, so no trailing spaces are written.
    if (!line.empty()) out += pad;
    out.append(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string float_scalar(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  // Example: a JSON text of 1e20 becomes 1.0e+20. The dot and the signed exponent are what YAML
  // 1.1 float resolution needs.
  std::string text = dump_json(Json(value));
  std::size_t exponent = text.find_first_of("eE");
  std::string mantissa = text.substr(0, exponent);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  if (exponent == std::string::npos) return mantissa;
  std::string tail = text.substr(exponent + 1);
  if (!tail.empty() && tail.front() != '+' && tail.front() != '-') tail.insert(0, "+");
  return mantissa + "e" + tail;
}

// The scalar's text; `indent` is where a literal block's lines start.
std::string scalar(const Json& value, std::size_t indent) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return dump_json(value);
    case Json::value_t::number_float:
      return float_scalar(value.get<double>());
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (plain_safe(text)) return text;
      if (literal_safe(text)) return literal_block(text, indent);
      return double_quoted(text);
    }
    case Json::value_t::binary:
      // Binary values have no text form here, so they are written as an empty quoted string.
      return double_quoted("");
    default:
      return dump_json(value);
  }
}

std::string key_text(const std::string& key) {
  return plain_safe(key) ? key : double_quoted(key);
}

bool nested_block(const Json& value) {
  return (value.is_object() || value.is_array()) && !value.empty();
}

void emit_node(const Json& value, std::size_t indent, std::string& out);

// Writes what follows "key:" or "-": a space and a scalar, or a newline and a nested block.
void emit_after_indicator(const Json& value, std::size_t child_indent, bool in_sequence, std::string& out) {
  if (!nested_block(value)) {
    out += ' ';
    out += value.is_object() ? "{}" : value.is_array() ? "[]" : scalar(value, child_indent);
    out += '\n';
    return;
  }
  if (in_sequence) {
    // "- key: value" keeps the first entry on the dash's line; the rest align under it.
    std::string nested;
    // Example: the item {a: 1, b: 2} at indent 0 is first emitted at indent 2 as "  a: 1\n  b:
    // 2\n". Dropping the first two pad characters gives "- a: 1", with b aligned beneath it.
    emit_node(value, child_indent, nested);
    out += ' ';
    out.append(nested, child_indent, std::string::npos);
    return;
  }
  out += '\n';
  emit_node(value, child_indent, out);
}

void emit_node(const Json& value, std::size_t indent, std::string& out) {
  std::string pad(indent, ' ');
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      std::string written = key_text(key);
      out += pad;
      // Keys over the limit use the explicit "? key" form, with the colon on its own line. The
      // length counts the key as written, quotes and escapes included.
      if (written.size() > kImplicitKeyLimit) {
        out += "? " + written + "\n" + pad + ":";
      } else {
        out += written + ":";
      }
      emit_after_indicator(item, indent + 2, false, out);
    }
    return;
  }
  if (value.is_array()) {
    for (const auto& item : value) {
      out += pad + "-";
      emit_after_indicator(item, indent + 2, true, out);
    }
    return;
  }
  out += pad + scalar(value, indent + 2) + "\n";
}

}  // namespace

std::string emit_yaml_block(const nlohmann::ordered_json& value) {
  // Only an empty object or array at the top returns early, in flow form. A scalar at the top goes
  // through emit_node as a single line.
  if (!nested_block(value)) {
    if (value.is_object()) return "{}\n";
    if (value.is_array()) return "[]\n";
  }
  std::string out;
  emit_node(value, 0, out);
  return out;
}

}  // namespace common
