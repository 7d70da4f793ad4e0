#pragma once
// Deterministic zip archives built in memory: the same entries always give the same bytes.
#include <string>
#include <string_view>
#include <vector>

namespace common {

// One file of a zip archive; `name` uses "/" separators and is stored as UTF-8.
struct ZipEntry {
  std::string name;
  std::string data;
};

// Builds a deflate-compressed zip holding `entries` in the given order. Every entry carries the
// same fixed time stamp, owner and mode, so identical input yields a byte-identical archive.
// Throws std::runtime_error when the archive library fails.
std::string build_zip(const std::vector<ZipEntry>& entries);

}  // namespace common
