#pragma once
// Reading the YAML front matter of notes for indexing.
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

// Undecodable bytes become U+FFFD so a damaged note is still indexed.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace mnemo
