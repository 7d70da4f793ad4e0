/*
 * Walks a skill package on disk, refusing symlinks, blocked directories, non-portable or
 * fold-colliding names and oversized packages, and turns the file list into a content revision.
 * iter_package_files drives the recursive Walk, normalizes each relative path to NFC, checks
 * collisions and sorts; revision_of then hashes each file with SHA-256 and hashes the joined paths
 * and digests again. ensure_package_within_root and ensure_mutable are the gates before a change:
 * the package must resolve strictly inside its source root, each named directory on the way must
 * not be a link, and the frontmatter must mark it agent_created.
 */
#include "src/skills_v1/manage/package_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "common/unicode.hpp"
#include "src/skills_v1/manage/manage_rules.hpp"
#include "src/skills_v1/source_roots.hpp"

namespace corvane::manage {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Every inspection failure becomes invalid_skill_package with the path in the message; it never
// returns.
[[noreturn]] void cannot_inspect(const fs::path& path) {
  raise("invalid_skill_package", "Cannot inspect path: " + path.string());
}

// Rewraps a failure from validate_package_relative_path as invalid_skill_package, keeping the
// original error code as cause next to the path.
void check_portable(const std::string& relative) {
  try {
    validate_package_relative_path(relative);
  } catch (const SkillManageError& e) {
    raise("invalid_skill_package", "Package contains a non-portable path.", {{"path", relative}, {"cause", e.code()}});
  }
}

// State of one package walk: files collected so far and their running byte total, so the limits
// apply to the whole tree rather than to each directory.
struct Walk {
  fs::path root;
  std::vector<PackageFile> files;
  std::uintmax_t bytes = 0;

  // Entries are collected and sorted by file name before any is visited, so the visiting order,
  // and which file trips a limit, do not depend on the order the directory returns them.
  void directory(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) cannot_inspect(dir);
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) cannot_inspect(dir);
      entries.push_back(*it);
    }
    if (ec) cannot_inspect(dir);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      // symlink_status looks at the entry itself, so a link to a directory is refused instead of
      // followed.
      const auto status = entry.symlink_status(ec);
      if (ec) cannot_inspect(entry.path());
      if (fs::is_symlink(status)) {
        raise("invalid_skill_package", "Package contains a symlink/reparse point.", {{"path", relative}});
      }
      if (fs::is_directory(status)) {
        check_portable(relative);
        // A directory named in IGNORED_PARTS fails the whole walk rather than being skipped.
        for (std::string_view ignored : IGNORED_PARTS) {
          if (name == ignored) raise("invalid_skill_package", "Package contains a blocked internal directory.");
        }
        directory(entry.path(), relative);
        continue;
      }
      // Entries that are neither directory nor regular file, such as FIFOs or sockets, are left
      // out without error.
      if (!fs::is_regular_file(status)) continue;
      const auto size = entry.file_size(ec);
      if (ec) cannot_inspect(entry.path());
      bytes += size;
      files.push_back({relative, entry.path(), size});
      // Checked after each file is added, so the walk stops at the first file beyond
      // MAX_PACKAGE_FILES or the first byte total above MAX_PACKAGE_BYTES.
      if (files.size() > MAX_PACKAGE_FILES || bytes > MAX_PACKAGE_BYTES) {
        raise("package_too_large", "Package exceeds mutation limits.");
      }
    }
  }
};

}  // namespace

// Also false when the status cannot be read, because the error code is swallowed and the reported
// status is then not a symlink.
bool is_reparse_point(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

std::vector<PackageFile> iter_package_files(const fs::path& root) {
  Walk walk;
  // A package directory that is itself a link is walked where it leads; links inside it are still refused.
  walk.root = resolved_path(root);
  std::error_code ec;
  if (!fs::is_directory(walk.root, ec)) cannot_inspect(root);
  walk.directory(walk.root, "");
  // Keys are fold_key of the NFC path, mapped to the path that claimed them, so two files folding
  // to the same key are refused with both spellings reported.
  std::map<std::string, std::string> folded;
  for (auto& file : walk.files) {
    check_portable(file.relative);
    file.relative = common::to_nfc(file.relative);
    auto [it, fresh] = folded.emplace(fold_key(file.relative), file.relative);
    if (!fresh) {
      raise("invalid_skill_package", "Package paths collide by Unicode casefold.",
            {{"paths", {it->second, file.relative}}});
    }
  }
  // The walk sorted per directory, which is not the same as sorting whole paths: it yields 'a/b'
  // before 'a.txt', while the full-string sort puts 'a.txt' first because '.' sorts before '/';
  // revision_of relies on this final order.
  std::sort(walk.files.begin(), walk.files.end(),
            [](const PackageFile& a, const PackageFile& b) { return a.relative < b.relative; });
  return walk.files;
}

std::string hash_file(const fs::path& path) {
  // O_NOFOLLOW refuses a final symlink and O_NONBLOCK keeps a FIFO from blocking the open; fstat
  // then requires a regular file before anything is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) cannot_inspect(path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::vector<char> buffer(1 << 20);
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; any other error, like a non-regular file, leaves
    // ok false, and the raise happens only after the descriptor is closed.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) cannot_inspect(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return common::to_hex(digest, length);
}

// Each file adds its relative path, a NUL and its hex digest, so renaming a file changes the
// revision even when no content changes, and the NUL keeps a path from running into its digest.
std::string revision_of(const std::vector<PackageFile>& files) {
  std::string feed;
  for (const auto& file : files) {
    feed += file.relative;
    feed += '\0';
    feed += hash_file(file.path);
  }
  return "sha256:" + common::sha256_hex(feed);
}

std::string calculate_revision(const fs::path& root) {
  return revision_of(iter_package_files(root));
}

fs::path ensure_package_within_root(const fs::path& package_root, const fs::path& source_root) {
  const fs::path root = resolved_path(source_root);
  const fs::path package = resolved_path(package_root);
  // The source root itself is refused as a package, not only paths outside it.
  if (!is_within(package, root) || package == root) raise("skill_readonly", "Skill package escapes its source root.");
  // Every directory between the root and the package, as the package is named, must be a plain directory.
  fs::path lexical = fs::absolute(package_root).lexically_normal();
  fs::path stop = fs::absolute(source_root).lexically_normal();
  // When the package was named through the resolved root rather than source_root as given, the
  // walk stops at the resolved root instead.
  if (!is_within(lexical, stop)) stop = root;
  if (!is_within(lexical, stop)) raise("skill_readonly", "Skill package contains a symlink/reparse boundary.");
  // has_relative_path ends the loop at the filesystem root even if stop is never met.
  for (; lexical != stop && lexical.has_relative_path(); lexical = lexical.parent_path()) {
    if (is_reparse_point(lexical)) raise("skill_readonly", "Skill package contains a symlink/reparse boundary.");
  }
  return package;
}

void ensure_mutable(const std::string& source, const fs::path& package_root, const fs::path& source_root,
                    const ojson& frontmatter) {
  // Checks run in order: writable source, containment, then agent_created, which must be the
  // boolean true; a string "true" is refused.
  if (!writable_source(source)) raise("skill_readonly", "Source '" + source + "' is read-only.");
  ensure_package_within_root(package_root, source_root);
  const auto it = frontmatter.find("agent_created");
  if (it == frontmatter.end() || !it->is_boolean() || !it->get<bool>()) {
    raise("not_agent_created", "Only agent-created skills can be modified or deleted.");
  }
}

bool is_revision_text(const std::string& text) {
  // 71 is 7 characters of "sha256:" plus 64 digits; uppercase hex digits are accepted as well as
  // lowercase.
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  return std::all_of(text.begin() + 7, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

}  // namespace corvane::manage
