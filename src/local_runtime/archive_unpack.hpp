#pragma once
// Unpacking downloaded archives with our own path checks: entries land only below the target.
#include <filesystem>
#include <string>
#include <vector>

#include "common/archive_reader.hpp"

namespace corvane::local_runtime {

// Unpacks every entry of `archive` below `target` (an existing directory nobody else writes).
// Absolute names, names that climb out with "..", and links are refused; files keep only their
// permission bits. Returns the top-level names in the order first seen. Throws std::runtime_error
// with a text for the user.
std::vector<std::string> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                        common::ArchiveFormat format);

// A fresh private directory `parent`/`prefix`XXXXXX (mode 0700); throws std::system_error.
std::filesystem::path make_private_dir(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace corvane::local_runtime
