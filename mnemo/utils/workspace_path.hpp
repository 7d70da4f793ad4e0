#pragma once
// The one rule every file step applies to a path it is given: names checked component by component,
// the resolved path (symlinks followed) kept inside the workspace.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mnemo {

// Why `value` is not a usable file name (empty, "." or "..", reserved characters or device names,
// surrounding whitespace, a final "."), naming it `kind` ("name", "session_id", "path component").
std::optional<std::string> check_name_component(std::string_view value, std::string_view kind);

// A value as the messages show it: in single quotes, with control characters escaped.
std::string quote_value(std::string_view value);

struct ResolvedPath {
  std::filesystem::path absolute;  // set when `error` is empty
  std::string error;
  bool ok() const { return error.empty(); }
};

// Resolves a path given to a file step. Empty fails ("`path` is required") unless `allow_root`.
// `workspace` must be absolute.
ResolvedPath resolve_workspace_path(const std::filesystem::path& workspace, std::string_view path,
                                    bool allow_root = false);

// True when `path` lies inside (or is) `root`, comparing whole components of the lexically
// normal forms.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// A path without a suffix gets ".md"; `markdown` says whether the result ends in ".md".
struct GatedPath {
  std::string path;
  bool markdown = true;
};
GatedPath markdown_gate(std::string_view path);

inline constexpr std::string_view kNonMarkdownWarning =
    "non-markdown file detected; CRUD operations are recommended on markdown files. Operating in compatibility "
    "mode may carry risks of errors.";
inline constexpr std::string_view kNonImageWarning =
    "non-image file detected; CRUD image operations are recommended on standard image formats. Operating in "
    "compatibility mode may carry risks of errors.";
inline constexpr std::string_view kOutsideWorkspace = "`path` must stay inside the workspace";

// True when the text is exactly a valid YYYY-MM-DD calendar date.
bool is_iso_date(std::string_view text);

}  // namespace mnemo
