/*
 * Implements the three text-file tools the model uses. Each execute reads its arguments, resolves
 * the path with resolve_tool_path, asks the read or write guard from FileToolOptions, and turns
 * failures inside its try block into "Error: ..." results instead of letting them escape. Reading
 * and editing decode bytes with decode_text; editing re-encodes the result with encode_text using
 * the decoded file's encoding and reports a unified diff cut to a size limit. Successful writes
 * and edits are passed to record_changed_file.
 */
#include "src/tools/file_tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/files.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "src/tools/changed_files.hpp"
#include "src/tools/path_resolution.hpp"
#include "src/tools/text_codec.hpp"
#include "src/tools/unified_diff.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Line count read_file uses when `limit` is absent, matching the "Default 2000" in its schema.
constexpr std::int64_t DEFAULT_READ_LIMIT = 2000;
// These sizes are counted in UTF-8 code points, via utf8_length and utf8_prefix, not bytes.
constexpr std::size_t NOT_FOUND_PREVIEW_CHARS = 500;
constexpr std::size_t DIFF_LIMIT_CHARS = 3000;
// A diff longer than DIFF_LIMIT_CHARS keeps only its first DIFF_KEEP_CHARS plus a truncation
// marker.
constexpr std::size_t DIFF_KEEP_CHARS = 2500;

nlohmann::json string_property(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  // An empty needle counts one match per position between code points, so "abc" gives 4; edit_file
  // then rejects it as ambiguous in any non-empty file, and in an empty file it counts once.
  if (needle.empty()) return common::utf8_length(text) + 1;
  std::size_t count = 0;
  // The search resumes after the whole match, so matches never overlap: "aaaa" holds "aa" twice,
  // not three times.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string limited_diff(const std::string& diff) {
  if (common::utf8_length(diff) <= DIFF_LIMIT_CHARS) return diff;
  return std::string(common::utf8_prefix(diff, DIFF_KEEP_CHARS)) + "\n... (diff truncated)\n";
}

bool is_missing(const fs::path& path) {
  std::error_code ec;
  // The error code is swallowed, so a path whose existence cannot be checked is treated as
  // missing.
  return !fs::exists(path, ec);
}

bool is_permission_error(const std::error_code& code) {
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
         code == std::errc::read_only_file_system;
}

ToolResult permission_denied(const std::string& file_path) {
  return ToolResult("Error: permission denied: " + file_path);
}

// An existing file the caller may not write is refused up front: renaming a replacement over it
// would need only the directory's permission and would silently defeat a read-only file.
bool may_not_write(const fs::path& path) {
  // faccessat with AT_EACCESS checks with the effective ids; only a permission-type errno refuses,
  // and other failures fall through to the later steps, which report their own errors.
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 &&
         is_permission_error(std::error_code(errno, std::generic_category()));
}

}  // namespace

std::string format_numbered_lines(const std::string& text, std::int64_t offset, std::int64_t limit) {
  const auto lines = split_lines(text);
  // An offset of 0 or below starts at the first line, and a negative limit acts as 0.
  const std::size_t first = static_cast<std::size_t>(std::max<std::int64_t>(0, offset - 1));
  const std::size_t count = static_cast<std::size_t>(std::max<std::int64_t>(0, limit));
  // An offset past the last line or a zero limit yields "", which read_file reports as "(empty
  // file)".
  if (first >= lines.size() || count == 0) return "";
  const std::size_t end = first + std::min(count, lines.size() - first);
  std::string out;
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) out.push_back('\n');
    out += std::to_string(i + 1);
    out.push_back('\t');
    out.append(lines[i]);
  }
  if (end < lines.size()) {
    out += "\n... (" + std::to_string(lines.size()) + " lines total, showing " + std::to_string(first + 1) + "-" +
           std::to_string(end) + ")";
  }
  return out;
}

std::string ReadFileTool::description() const {
  return "Read a file's contents with line numbers. Always read a file before editing it.";
}

nlohmann::json ReadFileTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"file_path", string_property("Path to the file")},
            {"offset", {{"type", "integer"}, {"description", "Start line (1-based). Default 1."}}},
            {"limit", {{"type", "integer"}, {"description", "Max lines to read. Default 2000."}}}}},
          {"required", {"file_path"}}};
}

ToolResult ReadFileTool::execute(const nlohmann::json& arguments, const ToolCallContext&) {
  const std::string file_path = required_string_argument(arguments, "file_path");
  const std::int64_t offset = integer_argument(arguments, "offset").value_or(1);
  const std::int64_t limit = integer_argument(arguments, "limit").value_or(DEFAULT_READ_LIMIT);
  try {
    const fs::path path = resolve_tool_path(file_path, options_.cwd);
    // The guard sees the resolved path before any existence check, so a refused path gets the same
    // answer whether it exists or not.
    if (auto refusal = options_.read_guard->refusal(path)) return ToolResult(*refusal);
    if (is_missing(path)) return ToolResult("Error: " + file_path + " not found");
    if (!fs::is_regular_file(path)) return ToolResult("Error: " + file_path + " is a directory, not a file");
    DecodedText decoded;
    try {
      decoded = decode_text(common::read_file(path));
    } catch (const BinaryFileError&) {
      return ToolResult("Error: " + file_path + " appears to be a binary file");
    }
    std::string listing = format_numbered_lines(decoded.text, offset, limit);
    if (listing.empty()) return ToolResult("(empty file)");
    // Reading only warns about lossy decoding; edit_file refuses it, because it would write the
    // replaced bytes back.
    if (!decoded.lossless) {
      listing = "Warning: file encoding could not be identified reliably; undecodable bytes were replaced.\n" + listing;
    }
    return ToolResult(std::move(listing));
  } catch (const std::exception& e) {
    return ToolResult(std::string("Error: ") + e.what());
  }
}

std::string WriteFileTool::description() const {
  return "Create a new file or completely overwrite an existing one. For small edits to existing files, prefer "
         "edit_file instead.";
}

nlohmann::json WriteFileTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"file_path", string_property("Path for the file")},
            {"content", string_property("Full file content to write")}}},
          {"required", {"file_path", "content"}}};
}

ToolResult WriteFileTool::execute(const nlohmann::json& arguments, const ToolCallContext&) {
  const std::string file_path = required_string_argument(arguments, "file_path");
  const std::string content = required_string_argument(arguments, "content");
  try {
    const fs::path path = resolve_tool_path(file_path, options_.cwd);
    if (auto refusal = options_.write_guard->refusal(path)) return ToolResult(*refusal);
    // Missing parent directories are created, so write_file can create files in new folders.
    if (path.has_parent_path()) common::ensure_directory(path.parent_path());
    const std::string bytes =
        options_.platform == Platform::windows ? common::replace_all(content, "\n", "\r\n") : content;
    common::overwrite_file(path, bytes);
    record_changed_file(path);
    // Lines are counted in the content as given, before any CR LF conversion; a final line without
    // a newline still counts, so "a\nb" is 2 lines and "" is 0.
    std::size_t lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    if (!content.empty() && content.back() != '\n') ++lines;
    return ToolResult("Wrote " + std::to_string(lines) + " lines to " + file_path);
  } catch (const std::system_error& e) {
    if (is_permission_error(e.code())) return permission_denied(file_path);
    return ToolResult(std::string("Error: ") + e.what());
  } catch (const std::exception& e) {
    return ToolResult(std::string("Error: ") + e.what());
  }
}

std::string EditFileTool::description() const {
  return "Edit a file by replacing an exact string match. old_string must appear exactly once in the file for "
         "safety. Include enough surrounding context to ensure uniqueness. For very large replacements, split the "
         "work if needed to keep the tool call valid.";
}

nlohmann::json EditFileTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"file_path", string_property("Path to the file to edit")},
            {"old_string", string_property("Exact text to find (must be unique in file)")},
            {"new_string", string_property("Replacement text")}}},
          {"required", {"file_path", "old_string", "new_string"}}};
}

ToolResult EditFileTool::execute(const nlohmann::json& arguments, const ToolCallContext&) {
  const std::string file_path = required_string_argument(arguments, "file_path");
  const std::string old_string = required_string_argument(arguments, "old_string");
  const std::string new_string = required_string_argument(arguments, "new_string");
  try {
    const fs::path path = resolve_tool_path(file_path, options_.cwd);
    if (auto refusal = options_.write_guard->refusal(path)) return ToolResult(*refusal);
    // Existence is checked before writability, so a missing file is reported as not found rather
    // than as a permission error.
    if (is_missing(path)) return ToolResult("Error: " + file_path + " not found");
    if (may_not_write(path)) return permission_denied(file_path);
    DecodedText decoded;
    try {
      decoded = decode_text(common::read_file(path));
    } catch (const BinaryFileError&) {
      return ToolResult("Error: " + file_path + " appears to be a binary file");
    }
    // Writing back a lossy decode would permanently replace the undecodable bytes, so such a file
    // is not edited at all.
    if (!decoded.lossless) {
      return ToolResult("Error: " + file_path + " could not be decoded without data loss. Refusing to edit it.");
    }
    const std::string& text = decoded.text;
    const std::size_t occurrences = count_occurrences(text, old_string);
    if (occurrences == 0) {
      std::string preview(common::utf8_prefix(text, NOT_FOUND_PREVIEW_CHARS));
      // The size comparison is in bytes; "..." is appended only when the preview is shorter than
      // the whole text.
      if (preview.size() < text.size()) preview += "...";
      return ToolResult("Error: old_string not found in " + file_path + ".\nFile starts with:\n" + preview);
    }
    if (occurrences > 1) {
      return ToolResult("Error: old_string appears " + std::to_string(occurrences) + " times in " + file_path +
                        ". Include more surrounding lines to make it unique.");
    }
    // Exactly one occurrence is known to exist here, so the first find is the one to replace.
    const std::size_t at = text.find(old_string);
    std::string updated = text.substr(0, at) + new_string + text.substr(at + old_string.size());
    std::string bytes;
    try {
      // Encoding uses the decoded file's details, so the file keeps its original encoding; a text
      // the encoding cannot hold aborts before anything is written.
      bytes = encode_text(decoded, updated);
    } catch (const UnrepresentableTextError&) {
      return ToolResult("Error: new content cannot be represented using the file's original encoding (" +
                        decoded.encoding + "). Refusing to edit it.");
    }
    common::overwrite_file(path, bytes);
    record_changed_file(path);
    // The diff compares the decoded texts and names the resolved path, not the path the model
    // gave.
    const std::string diff = unified_diff(text, updated, "a/" + path.string(), "b/" + path.string());
    return ToolResult("Edited " + file_path + "\n" + limited_diff(diff));
  } catch (const std::system_error& e) {
    if (is_permission_error(e.code())) return permission_denied(file_path);
    return ToolResult(std::string("Error: ") + e.what());
  } catch (const std::exception& e) {
    return ToolResult(std::string("Error: ") + e.what());
  }
}

}  // namespace corvane
