#pragma once
// Reading the YAML front matter of notes for indexing.
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mnemo/schema/file_records.hpp"

namespace mnemo {

// The YAML mapping as front matter; anything that is not a mapping, fails to parse, nests deeper
// than 32 levels or holds more than 10,000 nodes gives empty front matter.
FileFrontMatter parse_front_matter_yaml(std::string_view yaml);

// The Markdown chunker's rule: the first line (trimmed) is "---" and a later line (trimmed) is
// "---". `body_line_offset` counts the lines up to and including the closing line.
struct MarkdownSplit {
  bool has_front_matter = false;
  std::string yaml;
  std::string body;
  int body_line_offset = 0;
};
MarkdownSplit split_markdown_front_matter(std::string_view text);

// A YAML mapping as JSON, keys in document order. Throws FrontMatterError when the text does not
// parse, is not a mapping (empty text is an empty mapping), nests deeper than 32 levels or holds more
// than 10,000 nodes.
struct FrontMatterError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
nlohmann::ordered_json parse_yaml_mapping(std::string_view yaml);

// The note codec of the file steps: after trimming, the text begins with a line of three or more
// dashes and the mapping runs to the next such line; the body is the rest, trimmed. False when the
// text has no front matter (then `body` is the whole text). Throws FrontMatterError for bad YAML.
bool split_note(std::string_view text, nlohmann::ordered_json& front_matter, std::string& body);

// "---", the mapping in block style, "---", a blank line and the body; reads back through split_note
// to the same mapping and (trimmed) body.
std::string render_note(const nlohmann::ordered_json& front_matter, std::string_view body);

// Undecodable bytes become U+FFFD so a damaged note is still indexed.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace mnemo
