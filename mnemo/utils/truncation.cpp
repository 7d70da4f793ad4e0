/*
 * Cuts text for the model at a UTF-8 boundary and appends, after TRUNCATION_NOTICE_MARKER, a
 * notice saying how much was kept; utf8_cut does the cutting for both truncation functions.
 */
#include "mnemo/utils/truncation.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace mnemo {

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character, then drop it unless whole.
  std::size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80 && end - lead < 3) --lead;
  // lead now sits just after the last byte before end that is not a continuation byte, looking
  // back at most three bytes. Example: "a\xC3\xA9" cut at 2: the byte before end is 0xC3, a
  // two-byte lead with only one byte kept, so end becomes 1 and "a" is returned.
  if (lead > 0) {
    const auto byte = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (byte >= 0xC0 && end - (lead - 1) < need) end = lead - 1;
  }
  return text.substr(0, end);
}

std::string truncate_read_excerpt(std::string_view excerpt, long long start_line, long long total_lines,
                                  const std::string& absolute_path, std::size_t max_bytes) {
  if (excerpt.size() <= max_bytes) return std::string(excerpt);
  const std::string_view kept = utf8_cut(excerpt, max_bytes);
  const long long newlines = static_cast<long long>(std::count(kept.begin(), kept.end(), '\n'));
  long long next = start_line + std::max(newlines, 1LL);
  if (next > total_lines) {
    // When the excerpt starts at or after the last line there is nowhere to continue, so the cut
    // excerpt is returned without a notice.
    if (start_line >= total_lines) return std::string(kept);
    next = total_lines;
  }
  return fmt::format(
      "{}{}\nThe output above was truncated.\nThe full content is saved to the file and contains {} lines in "
      "total.\nThis excerpt starts at line {} and covers the next {} bytes.\nIf the current content is not enough, "
      "call `read` with file={} start_line={} to read more.",
      kept, TRUNCATION_NOTICE_MARKER, total_lines, start_line, max_bytes, absolute_path, next);
}

std::string truncate_tool_result(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::string_view kept = utf8_cut(text, max_bytes);
  return fmt::format(
      "{}{}\nThe output above was truncated.\nThe full output holds {} bytes; this excerpt covers the first {} "
      "bytes.\nAsk for a narrower range or a smaller piece if the current content is not enough.",
      kept, TRUNCATION_NOTICE_MARKER, text.size(), kept.size());
}

}  // namespace mnemo
