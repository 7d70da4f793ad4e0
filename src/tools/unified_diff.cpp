/*
 * Produces a line-based unified diff in the ---/+++/@@ layout. Lines keep their newline, so a
 * missing final newline compares as a difference. Each distinct line gets an integer id and the
 * common prefix and suffix are stripped. Myers' algorithm then finds the shortest edit script for
 * the middle, or the whole middle becomes one replacement beyond MAX_EDIT_DISTANCE. The script is
 * folded into equal, remove and insert opcodes, grouped into hunks with context lines, and
 * rendered.
 */
#include "src/tools/unified_diff.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {
namespace {

// Beyond this many differing lines the middle is shown as one replacement rather than searched.
constexpr int MAX_EDIT_DISTANCE = 2000;

enum class Tag { equal, remove, insert };

// Half-open ranges: [i1, i2) into the old lines and [j1, j2) into the new.
struct Opcode {
  Tag tag;  // `remove` with a non-empty insert range is a replacement
  std::size_t i1, i2, j1, j2;
};

// Each piece keeps its LF, so a CR LF pair stays inside one line. Only the last piece can lack an
// LF, and empty text gives no lines.
std::vector<std::string_view> lines_with_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Myers' shortest edit script over line ids; false when it would exceed MAX_EDIT_DISTANCE.
bool shortest_edit(const std::vector<int>& a, const std::vector<int>& b, std::vector<Tag>& script) {
  // v[offset + k] holds the furthest x reached on diagonal k = x - y. The offset keeps k from
  // -max_d to max_d inside the vector, with slack for the k±1 reads.
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  const int max_d = std::min(n + m, MAX_EDIT_DISTANCE);
  std::vector<int> v(2 * static_cast<std::size_t>(max_d) + 3, 0);
  const int offset = max_d + 1;
  std::vector<std::vector<int>> trace;  // trace[d][k + d]: furthest x on diagonal k after step d
  int final_d = -1;
  for (int d = 0; d <= max_d && final_d < 0; ++d) {
    for (int k = -d; k <= d; k += 2) {
      // Step down (an insertion, from diagonal k+1) at the lower edge or when the upper neighbour
      // reaches further; otherwise step right (a removal, from k-1 with x+1).
      int x =
          (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[offset + k] = x;
      if (x >= n && y >= m) final_d = d;
    }
    // Snapshot of diagonals -d..d, so trace[d] has 2d+1 entries indexed by k + d; backtracking
    // needs each step's values.
    trace.emplace_back(v.begin() + offset - d, v.begin() + offset + d + 1);
  }
  if (final_d < 0) return false;
  // Walks back from (n, m). Each step emits the equal lines it slid over, then the one insert or
  // remove that led there, and ends at the previous step's point.
  int x = n, y = m;
  for (int d = final_d; d > 0; --d) {
    const std::vector<int>& prev = trace[d - 1];
    // Step d-1's snapshot is indexed by k + (d - 1).
    const auto at = [&](int k) { return prev[k + d - 1]; };
    const int k = x - y;
    const bool down = k == -d || (k != d && at(k - 1) < at(k + 1));
    const int prev_k = down ? k + 1 : k - 1;
    const int prev_x = at(prev_k), prev_y = prev_x - prev_k;
    while (x > prev_x + (down ? 0 : 1) && y > prev_y + (down ? 1 : 0)) script.push_back(Tag::equal), --x, --y;
    script.push_back(down ? Tag::insert : Tag::remove);
    x = prev_x;
    y = prev_y;
  }
  while (x > 0 && y > 0) script.push_back(Tag::equal), --x, --y;
  // The script was built from the end backwards.
  std::reverse(script.begin(), script.end());
  return true;
}

std::vector<Opcode> opcodes(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, int> ids;
  std::vector<int> ia, ib;
  // Ids are shared across both texts, so equal lines become equal ints. The string_views point
  // into the caller's texts, which outlive the map.
  for (const auto& line : a) ia.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
  for (const auto& line : b) ib.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
  std::size_t prefix = 0;
  while (prefix < ia.size() && prefix < ib.size() && ia[prefix] == ib[prefix]) ++prefix;
  std::size_t suffix = 0;
  // Bounded by size minus prefix so suffix and prefix never overlap. For example, old "a","a"
  // against new "a" gives prefix 1 and suffix 0.
  while (suffix < ia.size() - prefix && suffix < ib.size() - prefix &&
         ia[ia.size() - 1 - suffix] == ib[ib.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::vector<int> mid_a(ia.begin() + prefix, ia.end() - suffix), mid_b(ib.begin() + prefix, ib.end() - suffix);
  std::vector<Tag> script(prefix, Tag::equal);
  std::vector<Tag> middle;
  // A middle too far apart becomes all removes followed by all inserts, which is one replacement.
  if (!shortest_edit(mid_a, mid_b, middle)) {
    middle.assign(mid_a.size(), Tag::remove);
    middle.insert(middle.end(), mid_b.size(), Tag::insert);
  }
  script.insert(script.end(), middle.begin(), middle.end());
  script.insert(script.end(), suffix, Tag::equal);

  std::vector<Opcode> codes;
  std::size_t i = 0, j = 0, s = 0;
  while (s < script.size()) {
    const std::size_t i0 = i, j0 = j;
    if (script[s] == Tag::equal) {
      while (s < script.size() && script[s] == Tag::equal) ++s, ++i, ++j;
      codes.push_back({Tag::equal, i0, i, j0, j});
    } else {
      while (s < script.size() && script[s] != Tag::equal) (script[s++] == Tag::remove ? i : j)++;
      codes.push_back({i > i0 ? Tag::remove : Tag::insert, i0, i, j0, j});
    }
  }
  return codes;
}

std::vector<std::vector<Opcode>> grouped(std::vector<Opcode> codes, std::size_t n) {
  std::vector<std::vector<Opcode>> groups;
  if (codes.empty()) return groups;
  if (codes.front().tag == Tag::equal) {
    auto& c = codes.front();
    // std::min keeps c.i2 - n from wrapping below zero when the run is shorter than n.
    c.i1 = std::max(c.i1, c.i2 - std::min(n, c.i2));
    c.j1 = std::max(c.j1, c.j2 - std::min(n, c.j2));
  }
  if (codes.back().tag == Tag::equal) {
    auto& c = codes.back();
    c.i2 = std::min(c.i2, c.i1 + n);
    c.j2 = std::min(c.j2, c.j1 + n);
  }
  std::vector<Opcode> group;
  for (Opcode c : codes) {
    if (c.tag == Tag::equal && c.i2 - c.i1 > 2 * n) {
      group.push_back({Tag::equal, c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
      groups.push_back(std::move(group));
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - n);
      c.j1 = std::max(c.j1, c.j2 - n);
    }
    group.push_back(c);
  }
  // A lone equal group means no changes, so identical texts give no hunks.
  if (!group.empty() && !(group.size() == 1 && group.front().tag == Tag::equal)) groups.push_back(std::move(group));
  return groups;
}

// 1-based start and length, with the length omitted when it is 1. An empty range names the line
// before it. For example, (4,4) gives "4,0", (0,0) gives "0,0", (2,3) gives "3" and (2,5) gives
// "3,3".
std::string format_range(std::size_t start, std::size_t stop) {
  std::size_t beginning = start + 1;
  const std::size_t length = stop - start;
  if (length == 1) return std::to_string(beginning);
  if (length == 0) --beginning;
  return std::to_string(beginning) + "," + std::to_string(length);
}

void append_line(std::string& out, char marker, std::string_view line) {
  out.push_back(marker);
  out.append(line);
  // Only a text's last line can lack an LF. lines_with_ends never yields an empty line.
  if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view from_file,
                         std::string_view to_file, int context) {
  const auto a = lines_with_ends(old_text), b = lines_with_ends(new_text);
  // A negative context counts as 0.
  const auto groups = grouped(opcodes(a, b), static_cast<std::size_t>(std::max(context, 0)));
  if (groups.empty()) return "";
  std::string out = "--- " + std::string(from_file) + "\n+++ " + std::string(to_file) + "\n";
  for (const auto& group : groups) {
    // The header spans from the first opcode's start to the last one's end, context included.
    out += "@@ -" + format_range(group.front().i1, group.back().i2) + " +" +
           format_range(group.front().j1, group.back().j2) + " @@\n";
    for (const Opcode& c : group) {
      if (c.tag == Tag::equal) {
        for (std::size_t i = c.i1; i < c.i2; ++i) append_line(out, ' ', a[i]);
        continue;
      }
      // Within a replacement, removed lines print before added ones.
      for (std::size_t i = c.i1; i < c.i2; ++i) append_line(out, '-', a[i]);
      for (std::size_t j = c.j1; j < c.j2; ++j) append_line(out, '+', b[j]);
    }
  }
  return out;
}

}  // namespace corvane
