/*
 * Decides whether a stored chunk matches a JSON search filter. passes_filter runs its checks in a
 * fixed order: exact paths, then path prefixes, then a date range read from the chunk path's
 * second segment, then metadata equality; the first failing check rejects the chunk. The helpers
 * gather strings from keys that may hold one string or an array, and pull a YYYY-MM-DD date out of
 * a path. Every top-level key outside the reserved set becomes a metadata condition, merged over
 * the nested "metadata" object.
 */
#include <nlohmann/json.hpp>
#include <set>

#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "mnemo/components/file_store_core.hpp"

namespace mnemo {

namespace {

// Keys with a fixed meaning in the filter; any other top-level key is read as a metadata
// condition.
const std::set<std::string, std::less<>> kReserved = {
    "path",          "paths",      "prefix",   "prefixes", "path_prefix",
    "path_prefixes", "start_date", "end_date", "metadata", "strict_date_filter"};

// Takes either one string or an array, skips non-string array items and adds nothing for a missing
// or null key. It appends rather than replaces, so several keys can fill one list.
void collect_texts(const nlohmann::json& filter, const char* key, std::vector<std::string>& out) {
  const auto it = filter.find(key);
  if (it == filter.end() || it->is_null()) return;
  if (it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  } else if (it->is_string()) {
    out.push_back(it->get<std::string>());
  }
}

bool is_iso_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day = (text[8] - '0') * 10 + (text[9] - '0');
  // Only the shape and the ranges are checked, so "2024-02-31" passes because the day is only
  // compared against 31.
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// The date of a note from the second segment of its path ("daily/2024-01-01/a.md", "daily/2024-01-01.md").
std::optional<std::string> path_date(const std::string& path) {
  const auto parts = common::split(path, '/');
  // A one-segment path such as "a.md" has no date.
  if (parts.size() < 2) return std::nullopt;
  std::string segment = parts[1];
  const auto dot = segment.rfind('.');
  if (dot != std::string::npos) {
    // A segment with a dot must end in ".md", so "daily/2024-01-01.txt" gives no date; the cut is
    // at the last dot, so "2024-01-01.md" becomes "2024-01-01".
    if (segment.size() < 3 || segment.substr(segment.size() - 3) != ".md") return std::nullopt;
    segment = segment.substr(0, dot);
  }
  if (!is_iso_date(segment)) return std::nullopt;
  return segment;
}

}  // namespace

bool passes_filter(const FileChunk& chunk, const nlohmann::json& filter) {
  // A filter that is not an object, or is empty, matches every chunk.
  if (!filter.is_object() || filter.empty()) return true;
  std::vector<std::string> exact;
  collect_texts(filter, "path", exact);
  collect_texts(filter, "paths", exact);
  // Values from "path" and "paths" are pooled, and the chunk path must equal one of them.
  if (!exact.empty() && std::find(exact.begin(), exact.end(), chunk.path) == exact.end()) return false;
  std::vector<std::string> prefixes;
  for (const char* key : {"path_prefix", "path_prefixes", "prefix", "prefixes"}) collect_texts(filter, key, prefixes);
  if (!prefixes.empty()) {
    bool any = false;
    // rfind at position 0 tests for a prefix; one matching prefix is enough, and an empty prefix
    // matches any path.
    for (const auto& prefix : prefixes) any = any || chunk.path.rfind(prefix, 0) == 0;
    if (!any) return false;
  }
  const auto start = filter.find("start_date");
  const auto end = filter.find("end_date");
  const bool has_start = start != filter.end() && start->is_string();
  const bool has_end = end != filter.end() && end->is_string();
  // Date bounds that are not strings are ignored.
  if (has_start || has_end) {
    const auto date = path_date(chunk.path);
    // A chunk with no dated path passes the date check unless strict_date_filter is the boolean
    // true.
    if (!date) {
      const auto strict = filter.find("strict_date_filter");
      if (strict != filter.end() && strict->is_boolean() && strict->get<bool>()) return false;
    } else {
      // Both bounds are inclusive and compared as strings, which follows date order for
      // zero-padded dates such as "2024-01-05" < "2024-02-01".
      if (has_start && *date < start->get<std::string>()) return false;
      if (has_end && *date > end->get<std::string>()) return false;
    }
  }
  nlohmann::json conditions = nlohmann::json::object();
  if (const auto metadata = filter.find("metadata"); metadata != filter.end() && metadata->is_object()) {
    conditions = *metadata;
  }
  for (const auto& [key, value] : filter.items()) {
    // Top-level keys are written after the nested "metadata" object, so they replace conditions of
    // the same name.
    if (kReserved.count(key) == 0) conditions[key] = value;
  }
  if (conditions.empty()) return true;
  // When the chunk metadata is not a JSON object, every lookup leaves actual as null.
  const nlohmann::json metadata = common::parse_json_or_discarded(chunk.metadata_json);
  for (const auto& [key, wanted] : conditions.items()) {
    nlohmann::json actual = nullptr;
    if (metadata.is_object()) {
      if (const auto it = metadata.find(key); it != metadata.end()) actual = *it;
    }
    // An array means "any of": {"tag": ["a", "b"]} matches a chunk whose tag is "b". A key missing
    // from the metadata compares as null.
    if (wanted.is_array()) {
      if (std::find(wanted.begin(), wanted.end(), actual) == wanted.end()) return false;
    } else if (actual != wanted) {
      return false;
    }
  }
  return true;
}

}  // namespace mnemo
