#pragma once
// How every file tool turns the path the model gave into the file it acts on.
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// Applies the Windows-to-WSL mapping, expands a leading "~", joins a relative path to `cwd` (the
// process's current directory when absent) and makes it absolute and canonical, following
// symbolic links; parts that do not exist yet are kept as given, normalised.
std::filesystem::path resolve_tool_path(const std::string& given, const std::optional<std::filesystem::path>& cwd);

// A leading "~" or "~/" replaced by the user's home directory; anything else unchanged.
std::string expand_home(const std::string& path);

}  // namespace corvane
