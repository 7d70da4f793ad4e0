#pragma once
// Wiki links ("[[target#anchor|alias]]", optionally embedded with "!") and typed links.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mnemo/schema/file_records.hpp"

namespace mnemo {

// One link as written; begin/end are byte offsets of the whole match (embed marker included).
struct WikilinkMatch {
  std::string target;
  std::optional<std::string> anchor;
  std::optional<std::string> alias;
  bool embed = false;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Every link of the text, in text order.
std::vector<WikilinkMatch> iter_matches(std::string_view text);

// The links of a note body, one per distinct (target, predicate, anchor), in first-occurrence order.
std::vector<FileLink> extract_links(std::string_view body, const std::string& source_path);

// Counts the links whose target equals `old_target` and, with `new_target`, rewrites each to
// "{!}[[{new}{#anchor}{|alias}]]" keeping the embed marker, anchor and alias exactly as written.
struct RewriteResult {
  std::size_t count = 0;
  std::string text;  // the rewritten text (the input when nothing changed or no new target)
};
RewriteResult scan_and_rewrite(std::string_view text, std::string_view old_target,
                               std::optional<std::string_view> new_target);

}  // namespace mnemo
