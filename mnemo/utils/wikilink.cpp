/*
 * Parses wiki links and derives link records from them. iter_matches scans for "[[" and lets
 * match_at parse a target, an optional "#anchor" and "|alias", and a closing "]]", recording byte
 * offsets. extract_links walks the body line by line beside that sorted match list and tags each
 * link with a predicate from an enclosing "[key:: ...]" field or a "key:: value" line.
 * scan_and_rewrite uses the same offsets to count links to one target and splice in a new one.
 */
#include "mnemo/utils/wikilink.hpp"

#include <set>
#include <tuple>

#include "common/strings.hpp"

namespace mnemo {

namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ident(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_';
}

// Matches one link at `pos` (which holds "[["); returns false when the text there is not a link.
bool match_at(std::string_view text, std::size_t pos, WikilinkMatch& match) {
  std::size_t i = pos + 2;
  const std::size_t target_begin = i;
  while (i < text.size() && text[i] != '[' && text[i] != ']' && text[i] != '|' && text[i] != '#' && text[i] != '\n') {
    ++i;
  }
  if (i == target_begin || i >= text.size()) return false;
  const std::string_view target = common::trim(text.substr(target_begin, i - target_begin));
  std::optional<std::string> anchor;
  std::optional<std::string> alias;
  if (text[i] == '#') {
    const std::size_t begin = ++i;
    while (i < text.size() && text[i] != '[' && text[i] != ']' && text[i] != '|' && text[i] != '\n') ++i;
    if (i == begin || i >= text.size()) return false;
    anchor = std::string(common::trim(text.substr(begin, i - begin)));
  }
  if (text[i] == '|') {
    const std::size_t begin = ++i;
    while (i < text.size() && text[i] != '[' && text[i] != ']' && text[i] != '\n') ++i;
    if (i == begin || i >= text.size()) return false;
    alias = std::string(common::trim(text.substr(begin, i - begin)));
  }
  // Each part stops on a delimiter, so `i` now sits on the byte that ended the last part, and only
  // "]]" completes the link. A newline ends every part, so a link never spans lines. For
  // "[[Note#Sec|Alias]]" at 0: target "Note", anchor "Sec", alias "Alias", end 18.
  if (i + 1 >= text.size() || text[i] != ']' || text[i + 1] != ']') return false;
  // A target of only spaces, as in "[[  ]]", passes the length check above but is empty once
  // trimmed.
  if (target.empty()) return false;
  match.target = std::string(target);
  match.anchor = std::move(anchor);
  match.alias = std::move(alias);
  match.end = i + 2;
  return true;
}

struct PredicateSpan {
  std::size_t begin;
  std::size_t end;
  std::string predicate;
};

// Inline fields "[key:: ...]" of one line, each ending at its matching "]".
std::vector<PredicateSpan> inline_fields(std::string_view text, std::size_t line_begin, std::size_t line_end) {
  std::vector<PredicateSpan> spans;
  for (std::size_t i = line_begin; i < line_end; ++i) {
    // Only "[" followed by a letter can open a field, so the first "[" of "[[Note]]" is skipped;
    // the second gives key "Note" with no "::" and is dropped.
    if (text[i] != '[' || i + 1 >= line_end || !is_ascii_alpha(text[i + 1])) continue;
    std::size_t j = i + 1;
    while (j < line_end && is_ident(text[j])) ++j;
    const std::string key(text.substr(i + 1, j - i - 1));
    while (j < line_end && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j + 1 >= line_end || text[j] != ':' || text[j + 1] != ':') continue;
    // Depth counting lets a value hold links: in "[rel:: [[Note]]]" depth climbs to 3 and the span
    // ends after the third "]". A field left open at line end is ignored.
    int depth = 1;
    std::size_t k = j + 2;
    for (; k < line_end; ++k) {
      if (text[k] == '[') ++depth;
      if (text[k] == ']' && --depth == 0) break;
    }
    if (k >= line_end) continue;
    spans.push_back({i, k + 1, key});
    i = k;
  }
  return spans;
}

// "key:: value" lines, optionally indented and bulleted: returns the key and where the value starts.
std::optional<std::pair<std::string, std::size_t>> line_field(std::string_view text, std::size_t begin,
                                                              std::size_t end) {
  std::size_t i = begin;
  while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  // A bullet counts only when whitespace follows it. For "- up:: [[Parent]]" the key is "up" and
  // the value starts at offset 6.
  if (i < end && (text[i] == '-' || text[i] == '*' || text[i] == '+') && i + 1 < end &&
      (text[i + 1] == ' ' || text[i + 1] == '\t')) {
    ++i;
    while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  }
  if (i >= end || !is_ascii_alpha(text[i])) return std::nullopt;
  const std::size_t key_begin = i;
  while (i < end && is_ident(text[i])) ++i;
  const std::string key(text.substr(key_begin, i - key_begin));
  while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i + 2 > end || text.substr(i, 2) != "::") return std::nullopt;
  return std::make_pair(key, i + 2);
}

}  // namespace

std::vector<WikilinkMatch> iter_matches(std::string_view text) {
  std::vector<WikilinkMatch> matches;
  std::size_t pos = 0;
  // Searching resumes at a match's end, so matches never overlap and stay sorted by begin; after a
  // failed parse it moves one byte on, so "[[[a]]" still yields "a".
  while ((pos = text.find("[[", pos)) != std::string_view::npos) {
    WikilinkMatch match;
    if (match_at(text, pos, match)) {
      // The "!" lies before what match_at parsed, so begin moves back to include it.
      match.embed = pos > 0 && text[pos - 1] == '!';
      match.begin = match.embed ? pos - 1 : pos;
      pos = match.end;
      matches.push_back(std::move(match));
    } else {
      ++pos;
    }
  }
  return matches;
}

std::vector<FileLink> extract_links(std::string_view body, const std::string& source_path) {
  std::vector<FileLink> links;
  std::set<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> seen;
  const auto matches = iter_matches(body);
  std::size_t next = 0;
  std::size_t line_begin = 0;
  while (next < matches.size() && line_begin <= body.size()) {
    std::size_t line_end = body.find('\n', line_begin);
    if (line_end == std::string_view::npos) line_end = body.size();
    if (matches[next].begin > line_end) {
      line_begin = line_end + 1;
      continue;
    }
    const auto fields = inline_fields(body, line_begin, line_end);
    const auto field = line_field(body, line_begin, line_end);
    for (; next < matches.size() && matches[next].begin <= line_end; ++next) {
      const auto& match = matches[next];
      std::optional<std::string> predicate;
      for (const auto& span : fields) {
        // Resuming at a span's closing bracket keeps spans apart, so at most one contains a link.
        // An inline field wins over a "key:: value" line, which applies only to links at or after
        // its value start.
        if (match.begin >= span.begin && match.end <= span.end) predicate = span.predicate;
      }
      if (!predicate && field && match.begin >= field->second) predicate = field->first;
      // The alias is not part of the key, so "[[A|x]]" and "[[A|y]]" with the same predicate give
      // one link.
      if (!seen.emplace(match.target, predicate, match.anchor).second) continue;
      links.push_back(FileLink{source_path, match.target, match.anchor, predicate});
    }
    line_begin = line_end + 1;
  }
  return links;
}

RewriteResult scan_and_rewrite(std::string_view text, std::string_view old_target,
                               std::optional<std::string_view> new_target) {
  RewriteResult result;
  std::size_t copied = 0;
  for (const auto& match : iter_matches(text)) {
    if (match.target != common::trim(old_target)) continue;
    ++result.count;
    if (!new_target) continue;
    // The part after the target ("#anchor", "|alias") is kept byte for byte.
    const std::size_t open = text.find("[[", match.begin);
    std::size_t rest = open + 2;
    while (rest < match.end - 2 && text[rest] != '#' && text[rest] != '|') ++rest;
    result.text.append(text, copied, match.begin - copied);
    if (match.embed) result.text += '!';
    result.text += "[[";
    result.text += *new_target;
    result.text.append(text, rest, match.end - rest);
    copied = match.end;
  }
  // Without a new target nothing was appended and `copied` is still 0, so the whole input is
  // copied.
  result.text.append(text, copied, std::string_view::npos);
  return result;
}

}  // namespace mnemo
