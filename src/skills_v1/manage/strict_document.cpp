// The strict SKILL.md reader and the writer. The reader sits on yaml-cpp like discovery's lenient one, but
// refuses what a round trip through our writer could not keep: repeated or non-text keys, dates and other
// typed scalars, deep or huge documents (alias expansion counted node by node) and recursive aliases.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "common/files.hpp"
#include "common/strings.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "common/yaml_emit.hpp"
#include "src/skills_v1/manage/manage_rules.hpp"
#include "src/skills_v1/skill_packages.hpp"

namespace corvane::manage {
namespace {

using ojson = nlohmann::ordered_json;

// Core-schema tags begin with this prefix; tagged_value strips it to get the kind, and
// check_collection_tag compares against it joined with "seq" or "map".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Thrown only inside the conversion and caught in parse_skill_document, which turns the message
// into an invalid_skill_package error.
struct StrictFailure {
  std::string message;
};

// Takes at most `max` ASCII digits starting at `from` and leaves `end` at the first byte not
// taken; it succeeds when at least `min` were read. For example, "2024-01" from 0 with 4..4 stops
// at 4 and returns true.
bool digits(std::string_view text, std::size_t from, std::size_t min, std::size_t max, std::size_t& end) {
  std::size_t i = from;
  while (i < text.size() && i - from < max && text[i] >= '0' && text[i] <= '9') ++i;
  end = i;
  return i - from >= min;
}

// YAML 1.1 timestamps: a date, optionally followed by a time ("2024-01-01", "2024-01-01T10:00:00Z").
bool looks_like_timestamp(std::string_view text) {
  std::size_t at = 0;
  // Trace "2024-1-05T9": four digits end at 4 on a dash, one digit ends at 6 on a dash, two digits
  // end at 9, then 'T' with more text after it gives true. "2024-01-015" fails because only two
  // day digits are taken and '5' is no separator. A trailing "T" with nothing after it also fails.
  if (!digits(text, 0, 4, 4, at) || at >= text.size() || text[at] != '-') return false;
  if (!digits(text, at + 1, 1, 2, at) || at >= text.size() || text[at] != '-') return false;
  if (!digits(text, at + 1, 1, 2, at)) return false;
  if (at == text.size()) return true;
  const char sep = text[at];
  return (sep == 'T' || sep == 't' || sep == ' ') && at + 1 < text.size();
}

// Types a plain scalar the way YAML 1.1 would: null and boolean words first, then integers, then
// floats. Anything shaped like a timestamp is refused so it cannot silently become text, and
// everything else stays a string. The empty scalar counts as null.
ojson plain_value(const std::string& text) {
  static const std::set<std::string> nulls = {"", "~", "null", "Null", "NULL"};
  static const std::set<std::string> trues = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const std::set<std::string> falses = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  if (nulls.count(text)) return nullptr;
  if (trues.count(text)) return true;
  if (falses.count(text)) return false;
  if (auto number = yaml11_integer(text)) return *number;
  if (auto number = yaml11_float(text)) {
    // Non-finite float forms accepted by yaml11_float are refused here, so an infinity or NaN
    // never reaches the result.
    if (!std::isfinite(number->get<double>())) throw StrictFailure{"Frontmatter numbers must be finite."};
    return *number;
  }
  if (looks_like_timestamp(text)) throw StrictFailure{"Frontmatter contains an unsupported YAML value."};
  return text;
}

// yaml-cpp reports "!" for quoted and block scalars and "?" or nothing for plain ones. An explicit
// core tag must agree with what the text resolves to: "!!int 12" passes, while "!!int abc" and any
// non-core tag such as "!foo" fail. "!!float 3" passes because the float check accepts any number.
ojson tagged_value(const std::string& tag, const std::string& text) {
  if (tag == "!") return text;  // quoted or block scalar: always text
  if (tag == "?" || tag.empty()) return plain_value(text);
  if (!tag.starts_with(kTagPrefix)) throw StrictFailure{"Frontmatter contains an unsupported YAML value."};
  const std::string kind = tag.substr(kTagPrefix.size());
  if (kind == "str") return text;
  const ojson value = plain_value(text);
  const bool fits = (kind == "null" && value.is_null()) || (kind == "bool" && value.is_boolean()) ||
                    (kind == "int" && value.is_number_integer()) || (kind == "float" && value.is_number());
  if (!fits) throw StrictFailure{"Frontmatter contains an unsupported YAML value."};
  return value;
}

// Converts a yaml-cpp tree into ordered JSON. nodes_ counts every node visited across the whole
// document, so an alias used many times is counted at each expansion. path_ holds the collections
// being converted; meeting one of them again beneath itself means an alias points at its own
// ancestor, which would otherwise recurse without end.
class StrictConverter {
 public:
  ojson convert(const YAML::Node& node, int depth) {
    if (depth > MAX_STRICT_DEPTH) throw StrictFailure{"Frontmatter exceeds maximum depth 16."};
    // nodes_ is never reset, so one converter serves exactly one document, as parse_skill_document
    // does by making a fresh one.
    if (++nodes_ > MAX_STRICT_NODES) throw StrictFailure{"Frontmatter exceeds maximum node count."};
    // Ancestors are matched by node identity, not by equal content, so two separate but equal
    // subtrees are not taken for recursion.
    for (const YAML::Node& ancestor : path_) {
      if (ancestor.is(node)) throw StrictFailure{"Frontmatter contains a recursive YAML alias."};
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return nullptr;
      case YAML::NodeType::Scalar:
        return tagged_value(node.Tag(), node.Scalar());
      case YAML::NodeType::Sequence: {
        check_collection_tag(node.Tag(), "seq");
        path_.push_back(node);
        ojson out = ojson::array();
        for (const YAML::Node& item : node) out.push_back(convert(item, depth + 1));
        path_.pop_back();
        return out;
      }
      case YAML::NodeType::Map: {
        check_collection_tag(node.Tag(), "map");
        path_.push_back(node);
        ojson out = ojson::object();
        for (const auto& entry : node) {
          // Keys are converted like values, so an unquoted key such as "true" or "1" becomes a
          // boolean or number and is refused; quoting it keeps it text.
          const ojson key = convert(entry.first, depth + 1);
          if (!key.is_string()) throw StrictFailure{"Frontmatter keys must be strings."};
          const std::string& text = key.get_ref<const std::string&>();
          // Duplicates are detected on the converted text, so keys written differently but
          // converting to the same string also collide.
          if (out.contains(text)) throw StrictFailure{"Duplicate frontmatter key: " + text};
          out[text] = convert(entry.second, depth + 1);
        }
        path_.pop_back();
        return out;
      }
    }
    return nullptr;
  }

 private:
  // A collection may carry no tag, a non-specific "?" or "!", or its own core tag; any other tag,
  // for example "!!set", is refused.
  static void check_collection_tag(const std::string& tag, const char* kind) {
    if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kTagPrefix) + kind) return;
    throw StrictFailure{"Frontmatter contains an unsupported YAML value."};
  }

  std::size_t nodes_ = 0;
  std::vector<YAML::Node> path_;
};

[[noreturn]] void invalid(const std::string& message, const std::optional<std::string>& source) {
  if (source) raise("invalid_skill_package", message, {{"source", *source}});
  raise("invalid_skill_package", message);
}

std::string trim_right_ws(std::string_view text) {
  return std::string(common::trim_right(text));
}

}  // namespace

// Trace "---\nname: x\n---\nBody": start is 4, and "\n---" is found at 11 with LF at 15, so close
// is 11, after is 16 and fm_end is 11. That gives the frontmatter "name: x" and the body "Body".
std::pair<ojson, std::string> parse_skill_document(std::string_view text, const std::string& source) {
  if (text.size() > MAX_SKILL_DOCUMENT_BYTES) invalid("SKILL.md exceeds 1 MiB.", source);
  std::size_t start = 0;
  if (text.starts_with("---\n")) {
    start = 4;
  } else if (text.starts_with("---\r\n")) {
    start = 5;
  } else {
    invalid("Missing YAML frontmatter.", source);
  }
  std::size_t close = std::string_view::npos, after = 0, fm_end = 0;
  // A "\n---" closes the frontmatter only when followed by the end of text, LF or CRLF, so a line
  // like "----" or "--- x" keeps the search going. A CR just before the fence is left out of the
  // frontmatter.
  for (std::size_t at = text.find("\n---", start); at != std::string_view::npos; at = text.find("\n---", at + 1)) {
    const std::size_t next = at + 4;
    if (next == text.size() || text[next] == '\n' || text.substr(next, 2) == "\r\n") {
      close = at;
      after = next == text.size() ? next : next + (text[next] == '\n' ? 1 : 2);
      fm_end = (at > start && text[at - 1] == '\r') ? at - 1 : at;
      break;
    }
  }
  if (close == std::string_view::npos || fm_end < start) invalid("Missing YAML frontmatter.", source);
  const std::string frontmatter(text.substr(start, fm_end - start));
  ojson data;
  try {
    data = StrictConverter().convert(YAML::Load(frontmatter), 0);
  } catch (const StrictFailure& failure) {
    // Only key failures name the file in the error details; the other conversion failures carry
    // the message alone.
    const bool with_source =
        failure.message.starts_with("Frontmatter keys") || failure.message.starts_with("Duplicate frontmatter key");
    invalid(failure.message, with_source ? std::optional<std::string>(source) : std::nullopt);
  } catch (const YAML::Exception& e) {
    invalid(std::string("Invalid YAML: ") + e.what(), source);
  }
  // An empty frontmatter loads as null and becomes an empty object, so it fails on the missing
  // name rather than on its shape.
  if (data.is_null()) data = ojson::object();
  if (!data.is_object()) invalid("Frontmatter must be a mapping.", source);
  // A key counts as blank when it is absent, not a string, or only whitespace.
  const auto blank = [&](const char* key) {
    const auto it = data.find(key);
    return it == data.end() || !it->is_string() || common::trim(it->get_ref<const std::string&>()).empty();
  };
  if (blank("name")) invalid("frontmatter.name is required.", source);
  if (blank("description")) invalid("frontmatter.description is required.", source);
  if (auto it = data.find("metadata"); it != data.end() && !it->is_null() && !it->is_object()) {
    invalid("frontmatter.metadata must be a mapping.", std::nullopt);
  }
  // `after` points past the closing fence's line ending. Leading blank lines are then stripped, so
  // the blank line render_skill_document writes after the fence does not become part of the body.
  std::string_view body = text.substr(after);
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
  return {std::move(data), std::string(body)};
}

// Returns the frontmatter, the body and the whole original text. Any std::exception from reading
// becomes invalid_skill_package, and invalid UTF-8 is refused before parsing.
std::tuple<ojson, std::string, std::string> read_skill_document(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_skill_text(path);
  } catch (const std::exception& e) {
    raise("invalid_skill_package", std::string("Cannot read SKILL.md: ") + e.what());
  }
  if (!common::is_valid_utf8(text)) raise("invalid_skill_package", "Cannot read SKILL.md: not valid UTF-8");
  auto [data, body] = parse_skill_document(text, path.string());
  return {std::move(data), std::move(body), std::move(text)};
}

// Writes the opening fence, the emitted YAML block, the closing fence, one blank line and the
// instructions, trimming trailing whitespace from both parts and ending with a single newline.
std::string render_skill_document(const ojson& frontmatter, const std::string& instructions) {
  return "---\n" + trim_right_ws(common::emit_yaml_block(frontmatter)) + "\n---\n\n" + trim_right_ws(instructions) +
         "\n";
}

// A trailing "Z" becomes "+00:00", so "...T10:00:00Z" turns into "...T10:00:00+00:00"; text
// without a Z just gets the offset appended.
std::string utc_now_iso() {
  std::string text = common::utc_time_iso();  // "...Z"
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text + "+00:00";
}

}  // namespace corvane::manage
