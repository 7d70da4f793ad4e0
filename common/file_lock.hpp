#pragma once
// Per-path locks that serialise threads of one process (not processes) on one file.
#include <filesystem>
#include <mutex>

namespace common {

// The lock of `path` (made absolute and normalised); created on first use and kept for the
// life of the process, so the returned reference stays valid.
std::mutex& path_lock(const std::filesystem::path& path);

}  // namespace common
