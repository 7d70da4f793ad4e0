#pragma once
// A package's files as management sees them: the link-refusing walk, the content revision, and the checks
// that a package lies inside its source root and may be changed.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace corvane::manage {

struct PackageFile {
  std::string relative;  // "/" separators, NFC
  std::filesystem::path path;
  std::uintmax_t size = 0;
};

bool is_reparse_point(const std::filesystem::path& path);
// Every regular file of the package, sorted by relative path. Refuses links, blocked and non-portable
// names, colliding paths, and more than MAX_PACKAGE_FILES files or MAX_PACKAGE_BYTES bytes.
std::vector<PackageFile> iter_package_files(const std::filesystem::path& root);
std::string hash_file(const std::filesystem::path& path);
std::string revision_of(const std::vector<PackageFile>& files);
std::string calculate_revision(const std::filesystem::path& root);

std::filesystem::path ensure_package_within_root(const std::filesystem::path& package_root,
                                                 const std::filesystem::path& source_root);
void ensure_mutable(const std::string& source, const std::filesystem::path& package_root,
                    const std::filesystem::path& source_root, const nlohmann::ordered_json& frontmatter);

// "sha256:" + 64 hexadecimal digits.
bool is_revision_text(const std::string& text);

}  // namespace corvane::manage
