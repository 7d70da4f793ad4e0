/*
 * Splits one file's text into overlapping byte windows that become FileChunk records with 1-based
 * line ranges and ids from chunk_id. For paths ending in .md, in any case, it also parses leading
 * front matter into the node, extracts links, and uses the wikilink spans from iter_matches to
 * avoid cutting a link at a window edge. drop_invalid_utf8 cleans each window because fixed byte
 * edges can split a character.
 */
#include <algorithm>

#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "mnemo/components/chunking.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/wikilink.hpp"

namespace mnemo {

std::string drop_invalid_utf8(std::string_view bytes) {
  if (common::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Sequence length from the lead byte: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four; anything else is a stray byte. A window ending in the first two bytes of a
    // three-byte character fails i + len > size and both bytes are dropped.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > bytes.size() || !common::is_valid_utf8(bytes.substr(i, len))) {
      ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

bool ends_with_md(const std::string& path) {
  return path.size() >= 3 && common::to_lower_ascii(path.substr(path.size() - 3)) == ".md";
}

}  // namespace

ChunkedFile chunk_default(const std::string& rel_path, double mtime, std::string_view text,
                          DefaultChunkOptions options) {
  const std::size_t size = std::max<std::size_t>(options.chunk_byte_size, 100);
  const std::size_t overlap = std::max<std::size_t>(options.overlap_byte_size, 4);
  ChunkedFile result;
  result.node.path = rel_path;
  result.node.mtime = mtime;
  if (text.empty()) return result;
  const bool markdown = ends_with_md(rel_path);
  std::string_view body = text;
  // Front matter must start at byte 0 and end at the first "\n---"; without that closing line the
  // whole text stays body.
  if (markdown && text.substr(0, 3) == "---") {
    const auto close = text.find("\n---", 3);
    if (close != std::string_view::npos) {
      result.node.front_matter = parse_front_matter_yaml(text.substr(3, close - 3));
      body = text.substr(close + 4);
      while (!body.empty() && (body.front() == '\n' || body.front() == '\r')) body.remove_prefix(1);
    }
  }
  if (body.empty()) return result;
  std::vector<WikilinkMatch> spans;
  if (markdown) {
    result.node.links = extract_links(body, rel_path);
    spans = iter_matches(body);
  }
  // Returns the span strictly containing pos. It stops at the first span starting at or after pos,
  // so it relies on spans coming in ascending order.
  auto inside_link = [&](std::size_t pos) -> const WikilinkMatch* {
    for (const auto& span : spans) {
      if (span.begin < pos && pos < span.end) return &span;
      if (span.begin >= pos) break;
    }
    return nullptr;
  };
  // Line numbers by prefix counts of newlines, computed once.
  std::vector<std::size_t> newline_positions;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n') newline_positions.push_back(i);
  }
  auto line_of = [&](std::size_t pos) {
    return 1 + static_cast<int>(std::lower_bound(newline_positions.begin(), newline_positions.end(), pos) -
                                newline_positions.begin());
  };
  std::size_t start = 0;
  for (;;) {
    std::size_t end = std::min(body.size(), start + size);
    if (markdown && end < body.size()) {
      // A window ending inside a link is cut back to the link start, but only if that still keeps
      // at least half a window.
      if (const auto* link = inside_link(end); link != nullptr && link->begin >= start + size / 2) end = link->begin;
    }
    FileChunk chunk;
    chunk.path = rel_path;
    chunk.text = drop_invalid_utf8(body.substr(start, end - start));
    chunk.start_line = line_of(start);
    chunk.end_line = line_of(end - 1);
    chunk.id = chunk_id(chunk.path, chunk.start_line, chunk.end_line, chunk.text);
    result.node.chunk_ids.push_back(chunk.id);
    result.chunks.push_back(std::move(chunk));
    if (end >= body.size()) break;
    // The next window starts overlap bytes before end: size 100 and overlap 4 give [0,100) and
    // then a start at 96. A start inside a link jumps past its end.
    std::size_t next = end > overlap ? end - overlap : 0;
    if (markdown) {
      if (const auto* link = inside_link(next); link != nullptr) next = link->end;
    }
    // Guarantees progress when the overlap step or the link jump would not move start forward.
    if (next <= start) next = end;
    start = next;
  }
  return result;
}

}  // namespace mnemo
