/*
 * Turns note front matter into JSON and splits or joins notes around it. YAML text is loaded with
 * yaml-cpp and converted by yaml_to_json, which walks the node tree with a depth limit and one
 * node budget shared by the whole walk, and types each plain scalar through scalar_to_json.
 * parse_front_matter_yaml turns every failure into empty front matter, while parse_yaml_mapping
 * turns failures into FrontMatterError, which split_note passes on. split_note and
 * split_markdown_front_matter apply two different delimiter rules, and render_note writes the form
 * split_note reads.
 */
#include "mnemo/utils/front_matter.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "common/yaml_emit.hpp"

namespace mnemo {

namespace {

using ojson = nlohmann::ordered_json;

// Nesting limit and total node count for one conversion; going past either makes yaml_to_json
// throw runtime_error.
constexpr int kMaxDepth = 32;
constexpr int kMaxNodes = 10000;

// Types a scalar the way plain YAML does: null words, booleans, base-10 integers, then floats,
// else text. An integer needs the whole text consumed, so "12abc" falls through to text, while
// "1e3" fails as an integer and becomes 1000.0.
ojson scalar_to_json(const std::string& text, const std::string& tag) {
  if (tag == "!") return text;  // quoted in the source: always text
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  char* end = nullptr;
  errno = 0;
  const long long integer = std::strtoll(text.c_str(), &end, 10);
  if (errno == 0 && end != nullptr && *end == '\0') return integer;
  errno = 0;
  const double number = std::strtod(text.c_str(), &end);
  // Requiring a digit keeps words that strtod accepts, such as "inf" or "nan", as text.
  if (errno == 0 && end != nullptr && *end == '\0' && text.find_first_of("0123456789") != std::string::npos) {
    return number;
  }
  return text;
}

// budget is passed by reference through the whole recursion, so it caps the nodes of the whole
// tree, not the nodes of one level.
ojson yaml_to_json(const YAML::Node& node, int depth, int& budget) {
  if (depth > kMaxDepth || --budget < 0) throw std::runtime_error("front matter too large");
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      ojson out = ojson::object();
      for (const auto& item : node) {
        // A key that is not a scalar becomes "?"; a repeated key keeps the last value because the
        // assignment overwrites.
        const std::string key = item.first.IsScalar() ? item.first.Scalar() : std::string("?");
        out[key] = yaml_to_json(item.second, depth + 1, budget);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      ojson out = ojson::array();
      for (const auto& item : node) out.push_back(yaml_to_json(item, depth + 1, budget));
      return out;
    }
    case YAML::NodeType::Scalar:
      return scalar_to_json(node.Scalar(), node.Tag());
    // Null and undefined nodes.
    default:
      return nullptr;
  }
}

}  // namespace

FileFrontMatter parse_front_matter_yaml(std::string_view yaml) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    // A list, a scalar or empty text gives empty front matter.
    if (!root.IsMap()) return {};
    int budget = kMaxNodes;
    const ojson value = yaml_to_json(root, 0, budget);
    // name and description are text; a mapping or list there does not validate.
    for (const char* key : {"name", "description"}) {
      const auto it = value.find(key);
      if (it != value.end() && (it->is_object() || it->is_array())) return {};
    }
    FileFrontMatter front_matter = front_matter_from_json(value);
    // Scalars such as a date are text in these two fields, as written.
    if (root["name"] && root["name"].IsScalar()) front_matter.name = root["name"].Scalar();
    if (root["description"] && root["description"].IsScalar()) front_matter.description = root["description"].Scalar();
    return front_matter;
  } catch (const std::exception&) {
    return {};
  }
}

ojson parse_yaml_mapping(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& error) {
    throw FrontMatterError(error.what());
  }
  // Empty or whitespace-only text loads as a null root and counts as an empty mapping.
  if (!root.IsDefined() || root.IsNull()) return ojson::object();
  if (!root.IsMap()) throw FrontMatterError("front matter is not a mapping");
  int budget = kMaxNodes;
  try {
    return yaml_to_json(root, 0, budget);
  } catch (const YAML::Exception& error) {
    throw FrontMatterError(error.what());
  } catch (const std::runtime_error& error) {
    throw FrontMatterError(error.what());
  }
}

namespace {

// A line made only of three or more dashes (surrounding blanks allowed).
bool dash_line(std::string_view line) {
  line = common::trim(line);
  return line.size() >= 3 && line.find_first_not_of('-') == std::string_view::npos;
}

}  // namespace

// Example: "---\na: 1\n---\nbody" gives first_end 3; the line at 4 is "a: 1" and the line at 9 is
// "---", so the mapping text is "a: 1\n" and the body is "body".
bool split_note(std::string_view text, ojson& front_matter, std::string& body) {
  const std::string_view trimmed = common::trim(text);
  const std::size_t first_end = trimmed.find('\n');
  if (first_end == std::string_view::npos || !dash_line(trimmed.substr(0, first_end))) {
    front_matter = ojson::object();
    body = std::string(trimmed);
    return false;
  }
  std::size_t pos = first_end + 1;
  // Using <= lets a closing line that is the last line, with no newline after it, still be found;
  // the body is then empty.
  while (pos <= trimmed.size()) {
    std::size_t end = trimmed.find('\n', pos);
    if (end == std::string_view::npos) end = trimmed.size();
    if (dash_line(trimmed.substr(pos, end - pos))) {
      front_matter = parse_yaml_mapping(trimmed.substr(first_end + 1, pos - first_end - 1));
      body = std::string(common::trim(end < trimmed.size() ? trimmed.substr(end + 1) : std::string_view()));
      return true;
    }
    if (end == trimmed.size()) break;
    pos = end + 1;
  }
  front_matter = ojson::object();
  body = std::string(trimmed);
  return false;
}

std::string render_note(const ojson& front_matter, std::string_view body) {
  std::string yaml = common::emit_yaml_block(front_matter);
  while (!yaml.empty() && yaml.back() == '\n') yaml.pop_back();
  std::string out = "---\n" + yaml + "\n---\n\n";
  out.append(body);
  return out;
}

// Unlike split_note, the text is not trimmed first and each delimiter must be exactly "---" after
// trimming, so "----" does not open a block.
MarkdownSplit split_markdown_front_matter(std::string_view text) {
  MarkdownSplit split;
  std::size_t line_end = text.find('\n');
  std::string_view first = text.substr(0, line_end == std::string_view::npos ? text.size() : line_end);
  if (line_end == std::string_view::npos || common::trim(first) != "---") {
    split.body = std::string(text);
    return split;
  }
  std::size_t pos = line_end + 1;
  int lines = 1;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    ++lines;
    if (common::trim(text.substr(pos, end - pos)) == "---") {
      split.has_front_matter = true;
      // The YAML keeps the newline that ends its last line.
      split.yaml = std::string(text.substr(line_end + 1, pos - line_end - 1));
      split.body = last ? std::string() : std::string(text.substr(end + 1));
      split.body_line_offset = lines;
      return split;
    }
    if (last) break;
    pos = end + 1;
  }
  // Without a closing line the whole text is body and has_front_matter stays false.
  split.body = std::string(text);
  return split;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  // Valid input is returned as it is, without the sanitizing pass.
  if (common::is_valid_utf8(bytes)) return std::string(bytes);
  return common::utf8_sanitize(bytes);
}

}  // namespace mnemo
