/*
 * Implements the glob and grep tools over a workspace. For glob, glob_paths splits the pattern
 * into path components and a GlobWalker matches them one directory level at a time from the
 * resolved base. The tool then drops paths the read guard refuses and lists the rest newest first.
 * For grep, the regex is compiled once, grep_files gathers regular files while skipping build and
 * tool directories, and each file is read whole into one reused buffer. A file is decoded only
 * when it is not plain UTF-8, then split into lines and searched until the match cap. Failures
 * become "Error:" results, while cancellation propagates out of grep.
 */
#include "src/tools/search_tools.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "common/files.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "src/chat_aborted.hpp"
#include "src/tools/path_resolution.hpp"
#include "src/tools/regex.hpp"
#include "src/tools/text_codec.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Hits beyond this many are counted in the closing note but not listed.
constexpr std::size_t GLOB_SHOWN = 100;
// grep_files stops collecting here; later files in the walk are not searched and nothing reports
// that they were left out.
constexpr std::size_t GREP_MAX_FILES = 5000;
constexpr std::size_t GREP_MAX_MATCHES = 200;
// Compared with whole path components, not as patterns: "build" skips only a component named
// exactly "build".
constexpr std::array<std::string_view, 8> SKIPPED_DIRECTORIES = {".git", ".tox",  ".venv",       "dist",
                                                                 "venv", "build", "__pycache__", "node_modules"};

bool is_skipped_name(const std::string& name) {
  return std::find(SKIPPED_DIRECTORIES.begin(), SKIPPED_DIRECTORIES.end(), name) != SKIPPED_DIRECTORIES.end();
}

// Any component counts, so a base such as "/home/u/build/src" yields no files at all for grep.
bool has_skipped_component(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return is_skipped_name(part.string()); });
}

// With flags 0 a leading dot is matched by '*', so "*" matches ".env". Each component is matched
// on its own, so names never hold '/'.
bool name_matches(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// Only these three characters send a component to the directory listing; any other component is
// looked up by its literal name.
bool is_wildcard(const std::string& component) {
  return component.find_first_of("*?[") != std::string::npos;
}

// Identity of a directory, following symlinks, so a loop is entered once.
std::optional<std::pair<dev_t, ino_t>> directory_id(const fs::path& dir) {
  // stat follows symlinks, so a link to a directory yields the target's identity. A failed stat or
  // a non-directory gives nullopt, and all_directories then drops the path.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// Depth-first matcher over the pattern components; hits_ merges paths reached by more than one
// route and keeps them sorted. run moves hits_ out, so a walker serves one run.
class GlobWalker {
 public:
  explicit GlobWalker(std::vector<std::string> components) : components_(std::move(components)) {}

  std::set<fs::path> run(const fs::path& base) {
    match(base, 0);
    return std::move(hits_);
  }

 private:
  // `index` is the next component to match against the entries of `dir`; reaching the end records
  // `dir` itself as a hit.
  void match(const fs::path& dir, std::size_t index) {
    if (index == components_.size()) {
      hits_.insert(dir);
      return;
    }
    const std::string& component = components_[index];
    if (component == "**") {
      for (const fs::path& sub : all_directories(dir)) match(sub, index + 1);
      return;
    }
    const bool last = index + 1 == components_.size();
    std::error_code ec;
    if (!is_wildcard(component)) {
      const fs::path child = dir / component;
      // A literal last component only has to exist; symlink_status makes a dangling link a hit
      // too. A literal inner component must be a directory, with links followed.
      if (last ? fs::exists(fs::symlink_status(child, ec)) : fs::is_directory(child, ec)) match(child, index + 1);
      return;
    }
    // An unreadable directory or an iteration error ends this listing without an error.
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      const fs::path child = it->path();
      if (!name_matches(component, child.filename().string())) continue;
      std::error_code dir_ec;
      if (last || fs::is_directory(child, dir_ec)) match(child, index + 1);
    }
  }

  // `dir` and every directory below it, symlinks followed, each real directory once.
  std::vector<fs::path> all_directories(const fs::path& dir) {
    // An explicit stack bounds nothing by depth. The dev/ino set stops symlink loops, and a
    // directory reached by two links is listed once.
    std::vector<fs::path> found, stack{dir};
    std::set<std::pair<dev_t, ino_t>> seen;
    while (!stack.empty()) {
      fs::path current = std::move(stack.back());
      stack.pop_back();
      const auto id = directory_id(current);
      if (!id || !seen.insert(*id).second) continue;
      found.push_back(current);
      std::error_code ec;
      for (fs::directory_iterator it(current, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
           it.increment(ec)) {
        std::error_code dir_ec;
        if (fs::is_directory(it->path(), dir_ec)) stack.push_back(it->path());
      }
    }
    return found;
  }

  std::vector<std::string> components_;
  std::set<fs::path> hits_;
};

// An unreadable modification time gives the clock's zero value, which sorts after every later time
// in the newest-first order.
fs::file_time_type modified_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  return ec ? fs::file_time_type{} : time;
}

std::vector<fs::path> grep_files(const fs::path& base, const std::optional<std::string>& include) {
  std::error_code ec;
  // A non-directory base (grep has already checked it exists) is searched alone, with no
  // skipped-name or include check.
  if (!fs::is_directory(base, ec)) return {base};
  std::vector<fs::path> files;
  if (has_skipped_component(base)) return files;
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end && files.size() < GREP_MAX_FILES; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_skipped_name(name)) {
      // A skipped name is never descended into; a regular file with such a name is skipped too.
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    // The entry's type follows symlinks, so linked files are searched. The iterator itself does
    // not follow directory links by default.
    if (!it->is_regular_file(type_ec)) continue;
    if (include && !name_matches(*include, name)) continue;
    files.push_back(it->path());
  }
  return files;
}

// Reads a regular file whole into `out`, reusing its capacity; false when it cannot be read.
bool read_regular_file(const fs::path& path, std::string& out) {
  out.clear();
  // A FIFO swapped in after the walk never holds the search. Content search sets no size cap.
  const int fd = common::open_regular_file(path, std::numeric_limits<std::size_t>::max());
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // The buffer is sized from fstat. The loop below fills it and then reads on into `tail` in case
  // the file grew.
  if (ok) out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  char tail[4096];  // what the file grew by since the fstat
  while (ok) {
    const bool into_out = filled < out.size();
    const ssize_t n = into_out ? ::read(fd, out.data() + filled, out.size() - filled) : ::read(fd, tail, sizeof tail);
    // A read interrupted by a signal is retried, not treated as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero means end of file; a read error stops the loop with ok false.
    if (n <= 0) break;
    if (!into_out) out.append(tail, static_cast<std::size_t>(n));
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Trims the buffer when the file shrank after the fstat, or sets its final size after appends.
  out.resize(filled);
  return ok;
}

// True when `bytes` is valid UTF-8. ASCII bytes never occur inside a multi-byte sequence, so only
// the runs of other bytes need the full check, and ASCII is skipped eight bytes at a time.
bool is_valid_utf8_fast(std::string_view bytes) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // No high bit in the word means all eight bytes are ASCII. memcpy reads the word whatever
      // the alignment.
      if ((word & HIGH_BITS) == 0) {
        i += 8;
        continue;
      }
    }
    // Fewer than eight bytes left, or a word holding a high byte, is walked one byte at a time.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    // A run of high bytes holds whole multi-byte sequences, since leads and continuations are all
    // at or above 0x80.
    std::size_t end = i;
    while (end < size && static_cast<unsigned char>(bytes[end]) >= 0x80) ++end;
    if (!common::is_valid_utf8(bytes.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

// A byte-order mark may start the file: such files go through the full decoder.
bool may_start_with_mark(std::string_view bytes) {
  if (bytes.empty()) return false;
  const auto first = static_cast<unsigned char>(bytes[0]);
  // A UTF-8 mark is itself valid UTF-8 and would otherwise stay at the start of the first line;
  // decode_text strips it.
  return first == 0xEF || first == 0xFF || first == 0xFE || first == 0x00;
}

}  // namespace

std::vector<fs::path> glob_paths(const fs::path& base, const std::string& pattern) {
  // These throw inside GlobTool's try, so the caller sees "Error: Unacceptable pattern: ''".
  if (pattern.empty()) throw std::invalid_argument("Unacceptable pattern: ''");
  if (pattern.front() == '/') throw std::invalid_argument("Non-relative patterns are unsupported");
  std::vector<std::string> components;
  for (const std::string& part : common::split(pattern, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "**" && !components.empty() && components.back() == "**") continue;
    components.push_back(part);
  }
  // The set orders the hits by path, which is the tie order the stable sort below keeps.
  const std::set<fs::path> hits = GlobWalker(std::move(components)).run(base);
  return {hits.begin(), hits.end()};
}

std::string GlobTool::description() const {
  return "Find files matching a glob pattern. Supports ** for recursive matching across directories, e.g. "
         "'**/*.py' finds every Python file below the search directory.";
}

nlohmann::json GlobTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"pattern", {{"type", "string"}, {"description", "Glob pattern, e.g. '*.md' or 'src/**/*.ts'"}}},
            {"path", {{"type", "string"}, {"description", "Directory to search in (default: cwd)"}}}}},
          {"required", {"pattern"}}};
}

ToolResult GlobTool::execute(const nlohmann::json& arguments, const ToolCallContext&) {
  const std::string pattern = required_string_argument(arguments, "pattern");
  const std::string given = string_argument(arguments, "path").value_or(".");
  try {
    const fs::path base = resolve_tool_path(given, options_.cwd);
    std::error_code ec;
    if (!fs::is_directory(base, ec)) return ToolResult("Error: " + given + " is not a directory");
    std::vector<std::pair<fs::file_time_type, fs::path>> hits;
    for (fs::path& hit : glob_paths(base, pattern)) {
      // Refused paths are dropped before sorting and counting, so the reported total excludes
      // them.
      if (options_.read_guard->refusal(hit)) continue;
      hits.emplace_back(modified_or_zero(hit), std::move(hit));
    }
    if (hits.empty()) return ToolResult("No files matched.");
    // Newest first; equal times keep the path order from the set.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string out;
    for (std::size_t i = 0; i < hits.size() && i < GLOB_SHOWN; ++i) {
      if (i > 0) out.push_back('\n');
      out += hits[i].second.string();
    }
    // For example, 150 hits print 100 paths and then "... (150 matches, showing first 100)".
    if (hits.size() > GLOB_SHOWN) {
      out += "\n... (" + std::to_string(hits.size()) + " matches, showing first " + std::to_string(GLOB_SHOWN) + ")";
    }
    return ToolResult(std::move(out));
  } catch (const std::exception& e) {
    return ToolResult(std::string("Error: ") + e.what());
  }
}

std::string GrepTool::description() const {
  return "Search file contents with regex. Returns matching lines with file path and line number.";
}

nlohmann::json GrepTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"pattern", {{"type", "string"}, {"description", "Regex pattern to search for"}}},
            {"path", {{"type", "string"}, {"description", "File or directory to search (default: cwd)"}}},
            {"include",
             {{"type", "string"}, {"description", "Only search files whose name matches this glob, e.g. '*.py'"}}}}},
          {"required", {"pattern"}}};
}

ToolResult GrepTool::execute(const nlohmann::json& arguments, const ToolCallContext& context) {
  const std::string pattern = required_string_argument(arguments, "pattern");
  const std::string given = string_argument(arguments, "path").value_or(".");
  const std::optional<std::string> include = string_argument(arguments, "include");
  std::string error;
  // Compiled before the try, so a bad pattern is reported as "Invalid regex:" with the compiler's
  // message. The match limit applies to each line separately.
  const auto regex = Regex::compile(pattern, {.match_limit = options_.match_limit}, error);
  if (!regex) return ToolResult("Invalid regex: " + error);
  try {
    const fs::path base = resolve_tool_path(given, options_.cwd);
    std::error_code ec;
    if (!fs::exists(base, ec)) return ToolResult("Error: " + given + " not found");
    std::vector<std::string> lines;
    // A file is searched in one pass, so its limit hits are consecutive and checking only the last
    // entry dedupes them.
    std::vector<std::string> limit_files;  // files where some line was too costly to match
    bool capped = false;
    // file_lines holds views into `bytes` or into `decoded`, so it is refilled for each file
    // before either changes.
    std::string bytes;  // one buffer for every file
    std::vector<std::string_view> file_lines;
    for (const fs::path& file : grep_files(base, include)) {
      // Cancellation is checked once per file, not per line.
      if (context.cancelled()) throw ChatAborted();
      if (options_.read_guard->refusal(file)) continue;
      if (!read_regular_file(file, bytes)) continue;  // unreadable: not searched
      // Plain UTF-8 decodes to itself, and the decoder's newline normalisation never moves a line
      // boundary, so its lines are searched in the buffer as read. Anything else is decoded first.
      DecodedText decoded;
      std::string_view text = bytes;
      if (may_start_with_mark(bytes) || !is_valid_utf8_fast(bytes)) {
        try {
          decoded = decode_text(bytes);
        } catch (const std::exception&) {
          continue;  // binary or undecodable: not searched
        }
        text = decoded.text;
      }
      split_lines(text, file_lines);
      for (std::size_t n = 0; n < file_lines.size() && !capped; ++n) {
        const RegexMatch hit = regex->search(file_lines[n]);
        if (hit == RegexMatch::limit_hit && (limit_files.empty() || limit_files.back() != file.string())) {
          limit_files.push_back(file.string());
        }
        if (hit != RegexMatch::match) continue;
        // Line numbers are 1-based; trailing whitespace is trimmed from the shown line.
        lines.push_back(file.string() + ":" + std::to_string(n + 1) + ": " +
                        std::string(common::trim_right(file_lines[n])));
        // At the 200th match a note is appended, giving 201 entries, and both loops stop.
        if (lines.size() == GREP_MAX_MATCHES) {
          lines.push_back("... (" + std::to_string(GREP_MAX_MATCHES) + " match limit reached)");
          capped = true;
        }
      }
      if (capped) break;
    }
    std::string out = lines.empty() ? "No matches found." : common::join(lines, "\n");
    if (!limit_files.empty()) {
      out += "\n(Note: the pattern was too costly to match on some lines, which count as no match, in: " +
             common::join(limit_files, ", ") + ")";
    }
    return ToolResult(std::move(out));
  } catch (const ChatAborted&) {
    throw;
  } catch (const std::exception& e) {
    return ToolResult(std::string("Error: ") + e.what());
  }
}

}  // namespace corvane
