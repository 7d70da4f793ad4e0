// The source roots and the scan that finds the packages in them.
#include "src/skills_v1/source_roots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/env.hpp"
#include "src/build_profile.hpp"
#include "src/skills_v1/skill_packages.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Deep enough for any real package tree; a bound keeps a hostile tree from costing a full walk.
constexpr int kMaxScanDepth = 12;

bool holds_skill_file_at(const fs::path& dir, int depth) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_regular_file(status) && it->path().filename() == "SKILL.md") return true;
    if (fs::is_directory(status) && depth < kMaxScanDepth && holds_skill_file_at(it->path(), depth + 1)) return true;
  }
  return false;
}

// An open directory read entry by entry; closes its descriptor.
class DirectoryReader {
 public:
  // Takes `fd`, an open directory or -1.
  explicit DirectoryReader(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && dir_ == nullptr) ::close(fd);
  }
  ~DirectoryReader() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and "..", or null at the end (a read error ends the listing too).
  const dirent* next() {
    while (const dirent* entry = ::readdir(dir_)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry;
    }
    return nullptr;
  }

 private:
  DIR* dir_;
};

int open_directory(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The entry's own type (links not followed); file systems that leave it out of the listing are asked.
unsigned char entry_type(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return IFTODT(st.st_mode);
}

// One stat relative to the open directory, the last component not followed.
std::optional<struct stat> stat_below(int dir_fd, const char* relative) {
  struct stat st {};
  if (::fstatat(dir_fd, relative, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Writes what a scan of one root looks at into its proof; without a proof it records nothing.
class ProofRecorder {
 public:
  ProofRecorder() = default;
  ProofRecorder(ScanProof::Root& root, bool& provable) : root_(&root), provable_(&provable) {}

  void root_stamp(int dir_fd) {
    if (root_ == nullptr) return;
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) return unprovable();
    root_->stamp = checked(stamp_of(st));
  }
  void below(std::string relative, const struct stat& st) {
    if (root_ != nullptr) root_->below.emplace_back(std::move(relative), checked(stamp_of(st)));
  }
  void below(int dir_fd, const std::string& relative) {
    if (root_ == nullptr) return;
    const auto st = stat_below(dir_fd, relative.c_str());
    if (!st) return unprovable();
    below(relative, *st);
  }
  void unprovable() {
    if (provable_ != nullptr) *provable_ = false;
  }

 private:
  FileStamp checked(const FileStamp& stamp) {
    if (!stamp_settled(stamp)) unprovable();
    return stamp;
  }

  ScanProof::Root* root_ = nullptr;
  bool* provable_ = nullptr;
};

// Path order (component by component) of relative paths written with "/": a separator sorts before
// any other character, as the end of a component does, so "a/x" comes before "a-b/x".
bool path_order_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// What a link in a flat root points at, one level only: a link to a link is not followed.
fs::file_status linked_status(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return fs::file_status(fs::file_type::not_found);
  if (target.is_relative()) target = link.parent_path() / target;
  const fs::file_status status = fs::symlink_status(target, ec);
  return ec ? fs::file_status(fs::file_type::not_found) : status;
}

// A linked package directory of a flat root (linking a package in is a normal way to install it),
// unless it leads back to the root or above, which would make the root a package of itself.
bool is_linked_package_dir(const fs::path& link, const fs::path& root) {
  if (!fs::is_directory(linked_status(link))) return false;
  std::error_code ec;
  const fs::path target = fs::canonical(link, ec);
  return !ec && !is_within(root, target);
}

// The SKILL.md of a flat package: a regular file, or a link to one.
bool is_flat_skill_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return false;
  if (fs::is_symlink(status)) return fs::is_regular_file(linked_status(path));
  return fs::is_regular_file(status);
}

// One package of a flat root as the listing finds it.
struct FlatHit {
  std::string name;  // the package directory's entry in the root
  bool unlinked = false;
  std::optional<FileStamp> stamp;
};

// Most packages are plain directories holding a plain SKILL.md: one stat relative to the open root
// settles those, stamp included. Links take the slower path-based checks. The root's entries come
// and go with its own stamp; a SKILL.md that appears in a directory without one, with that
// directory's.
std::vector<FlatHit> flat_hits(const fs::path& root, ProofRecorder proof = {}) {
  std::vector<FlatHit> hits;
  DirectoryReader reader(open_directory(root));
  if (!reader.is_open()) {
    proof.unprovable();
    return hits;
  }
  proof.root_stamp(reader.fd());
  const std::string file_suffix = "/" + std::string(SKILL_FILE_NAME);
  std::string relative;
  while (const dirent* entry = reader.next()) {
    const unsigned char type = entry_type(reader.fd(), *entry);
    if (type == DT_DIR) {
      relative.assign(entry->d_name).append(file_suffix);
      const auto st = stat_below(reader.fd(), relative.c_str());
      if (st && S_ISREG(st->st_mode)) {
        hits.push_back({entry->d_name, true, stamp_of(*st)});
        proof.below(relative, *st);
      } else if (st && S_ISLNK(st->st_mode)) {
        proof.unprovable();
        if (is_flat_skill_file(root / relative)) hits.push_back({entry->d_name, false, std::nullopt});
      } else {
        proof.below(reader.fd(), entry->d_name);
      }
    } else if (type == DT_LNK) {
      proof.unprovable();
      const fs::path dir = root / entry->d_name;
      if (is_linked_package_dir(dir, root) && is_flat_skill_file(dir / SKILL_FILE_NAME)) {
        hits.push_back({entry->d_name, false, std::nullopt});
      }
    } else if (type == DT_UNKNOWN) {
      proof.unprovable();
    }
  }
  std::sort(hits.begin(), hits.end(), [](const FlatHit& a, const FlatHit& b) { return a.name < b.name; });
  return hits;
}

void scan_flat(const std::string& source, const fs::path& root, std::vector<ScannedSkill>& out, ProofRecorder proof) {
  for (FlatHit& hit : flat_hits(root, proof)) {
    fs::path dir = root / hit.name;
    fs::path file = dir / SKILL_FILE_NAME;
    out.push_back({source, std::move(dir), std::move(file), hit.unlinked, hit.stamp});
  }
}

// One SKILL.md below a nested root: its path relative to the root, with "/".
struct NestedHit {
  std::string relative;
  FileStamp stamp;
};

// Only real directories and files count in nested roots, where packages come from marketplaces
// and connector bundles and a link could point anywhere; so nothing here follows a link. Every
// directory read goes into the proof, as its entries decide what is found below it.
void collect_nested(int dir_fd, const std::string& relative_dir, int depth, std::vector<NestedHit>& hits,
                    ProofRecorder& proof) {
  DirectoryReader reader(dir_fd);
  if (!reader.is_open()) return proof.unprovable();
  if (relative_dir.empty()) {
    proof.root_stamp(reader.fd());
  } else {
    struct stat st {};
    if (::fstat(reader.fd(), &st) != 0) return proof.unprovable();
    proof.below(relative_dir.substr(0, relative_dir.size() - 1), st);
  }
  while (const dirent* entry = reader.next()) {
    const unsigned char type = entry_type(reader.fd(), *entry);
    if (type == DT_DIR) {
      if (depth >= kMaxScanDepth) continue;
      const int child = ::openat(reader.fd(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      collect_nested(child, relative_dir + entry->d_name + "/", depth + 1, hits, proof);
    } else if (type == DT_REG && entry->d_name == SKILL_FILE_NAME) {
      const auto st = stat_below(reader.fd(), entry->d_name);
      if (st && S_ISREG(st->st_mode)) {
        hits.push_back({relative_dir + entry->d_name, stamp_of(*st)});
        proof.below(hits.back().relative, *st);
      } else {
        proof.unprovable();
      }
    } else if (type == DT_UNKNOWN) {
      proof.unprovable();
    }
  }
}

void scan_nested(const std::string& source, const fs::path& root, std::vector<ScannedSkill>& out, ProofRecorder proof) {
  std::vector<NestedHit> hits;
  collect_nested(open_directory(root), "", 0, hits, proof);
  std::sort(hits.begin(), hits.end(),
            [](const NestedHit& a, const NestedHit& b) { return path_order_less(a.relative, b.relative); });
  for (const NestedHit& hit : hits) {
    fs::path file = root / hit.relative;
    fs::path dir = file.parent_path();
    out.push_back({source, std::move(dir), std::move(file), true, hit.stamp});
  }
}

}  // namespace

std::vector<std::pair<std::string, fs::path>> SkillSourceRoots::as_items() const {
  return {{"project", project},
          {"user", user},
          {"connector", connector},
          {"marketplace", marketplace},
          {"builtin", builtin}};
}

bool holds_skill_file(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && holds_skill_file_at(dir, 0);
}

fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

SkillSourceRoots source_roots_for(const std::optional<fs::path>& workspace, const fs::path& app_root,
                                  const fs::path& home, bool connectors_enabled) {
  SkillSourceRoots roots;
  roots.builtin = app_root / "skill";
  for (const fs::path& candidate : {app_root / "skill", app_root / "resources" / "builtin-skills"}) {
    if (holds_skill_file(candidate)) {
      roots.builtin = candidate;
      break;
    }
  }
  roots.marketplace = home / ".corvane" / "plugins" / "marketplaces";
  if (connectors_enabled) {
    const std::vector<fs::path> candidates = {home / ".corvane" / "connectors" / "providers",
                                              app_root / "resources" / "connectors" / "providers",
                                              app_root / "connectors" / "providers"};
    roots.connector = candidates.front();
    for (const auto& candidate : candidates) {
      if (holds_skill_file(candidate)) {
        roots.connector = candidate;
        break;
      }
    }
  } else {
    roots.connector = app_root / "resources" / "connectors" / "providers";
  }
  roots.user = home / ".corvane" / "skills";
  roots.project = (workspace ? resolved_path(*workspace) : app_root) / ".corvane" / "skills";
  return roots;
}

SkillSourceRoots default_source_roots(const std::optional<fs::path>& workspace) {
  return source_roots_for(workspace, common::application_root(), common::home_dir(), connectors_enabled());
}

bool is_nested_source(std::string_view source) {
  return source == "connector" || source == "marketplace";
}

std::vector<fs::path> flat_skill_files(const fs::path& root) {
  std::vector<fs::path> files;
  for (const FlatHit& hit : flat_hits(root)) files.push_back(root / hit.name / SKILL_FILE_NAME);
  return files;
}

namespace {

void scan_roots(const SourceRootItems& roots, std::vector<ScannedSkill>& out, ScanProof* proof) {
  for (const auto& [source, dir] : roots) {
    ScanProof::Root* proof_root = nullptr;
    if (proof != nullptr) proof_root = &proof->roots.emplace_back(ScanProof::Root{dir, {}, std::nullopt, {}});
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    const fs::path root = resolved_path(dir);
    ProofRecorder recorder;
    if (proof_root != nullptr) {
      proof_root->resolved = root;
      recorder = ProofRecorder(*proof_root, proof->provable);
    }
    if (is_nested_source(source)) {
      scan_nested(source, root, out, recorder);
    } else {
      scan_flat(source, root, out, recorder);
    }
  }
}

}  // namespace

std::vector<ScannedSkill> scan_skill_roots(const SourceRootItems& roots) {
  std::vector<ScannedSkill> out;
  scan_roots(roots, out, nullptr);
  return out;
}

std::vector<ScannedSkill> scan_skill_roots(const SourceRootItems& roots, ScanProof& proof) {
  proof = ScanProof{};
  std::vector<ScannedSkill> out;
  scan_roots(roots, out, &proof);
  return out;
}

bool scan_unchanged(const ScanProof& proof) {
  if (!proof.provable) return false;
  for (const ScanProof::Root& root : proof.roots) {
    std::error_code ec;
    if (!root.stamp) {
      if (fs::is_directory(root.given, ec)) return false;
      continue;
    }
    if (resolved_path(root.given) != root.resolved) return false;
    const int fd = open_directory(root.resolved);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && stamp_of(st) == *root.stamp;
    for (auto it = root.below.begin(); same && it != root.below.end(); ++it) {
      const auto now = stat_below(fd, it->first.c_str());
      same = now && stamp_of(*now) == it->second;
    }
    ::close(fd);
    if (!same) return false;
  }
  return true;
}

}  // namespace corvane
