#pragma once
// The process-wide set of files that the file tools wrote, listed by the command line's /diff.
#include <filesystem>
#include <vector>

namespace corvane {

// Adds an absolute path; safe from any thread.
void record_changed_file(const std::filesystem::path& path);

// The recorded paths, sorted.
std::vector<std::filesystem::path> changed_files();

}  // namespace corvane
