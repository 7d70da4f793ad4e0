#pragma once
// The management catalog: every package of every source with its validity, precedence and pagination.
// Stricter than discovery: a package discovery accepts may be listed here as invalid, with the reasons.
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "src/skills_v1/skill_packages.hpp"
#include "src/skills_v1/source_roots.hpp"

namespace corvane::manage {

struct CatalogEntry {
  std::string ref;
  std::string name;
  std::string source;
  std::optional<std::string> ns;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::optional<bool> agent_created;
  std::optional<bool> disabled;
  bool valid = true;
  bool writable = false;
  bool effective = false;
  std::optional<std::string> shadowed_by;
  bool ambiguous = false;
  std::optional<std::string> unavailable_reason;
  std::vector<std::string> validation_errors;
  std::filesystem::path package_root;                                         // never shown
  nlohmann::ordered_json raw_frontmatter = nlohmann::ordered_json::object();  // never shown

  nlohmann::ordered_json public_json() const;
};

using SortKey = std::tuple<std::string, int, std::string>;
SortKey sort_key(const CatalogEntry& entry);

struct CatalogSnapshot {
  std::vector<CatalogEntry> entries;
  std::vector<SortKey> sort_keys;  // of entries, in the same order
  std::string fingerprint;
};

// Keeps its entry cache (by SKILL.md path, guarded by the file's digest; a file whose device,
// inode, size and times are unchanged and settled is not read again) and the last snapshot of each
// requested set of sources, reused while everything its scan looked at keeps its stamp, so paging
// costs a stat per package rather than a scan. Thread-safe.
class SkillCatalog {
 public:
  SkillCatalog(SkillSourceRoots roots, bool workspace_available = true);

  CatalogSnapshot snapshot(const std::optional<std::vector<std::string>>& sources = std::nullopt);
  // `request` is a checked list request; returns {items, next_cursor, catalog_fingerprint}.
  nlohmann::ordered_json list(const nlohmann::ordered_json& request);
  CatalogEntry get_entry(const std::string& reference);

  const SkillSourceRoots& roots() const { return roots_; }
  bool workspace_available() const { return workspace_available_; }

 private:
  CatalogEntry entry_for(const std::string& source, const std::filesystem::path& skill_file,
                         const std::filesystem::path& package_root, const std::filesystem::path& source_root,
                         std::string& digest);
  SourceRootItems requested_items(const std::optional<std::vector<std::string>>& sources) const;
  std::shared_ptr<const CatalogSnapshot> current_snapshot(const SourceRootItems& items);
  CatalogSnapshot build_snapshot(const SourceRootItems& items, ScanProof& proof);

  SkillSourceRoots roots_;
  bool workspace_available_;
  struct CachedEntry {
    std::string digest;
    std::optional<FileStamp> stamp;  // of the file the digest was taken from
    bool settled = false;            // the stamp alone proves the text unchanged
    CatalogEntry entry;
  };
  struct KnownSnapshot {
    ScanProof proof;
    std::shared_ptr<const CatalogSnapshot> snapshot;
  };
  std::mutex mutex_;  // guards cache_ and known_
  std::unordered_map<std::string, CachedEntry> cache_;
  std::unordered_map<std::string, std::shared_ptr<const KnownSnapshot>> known_;  // by requested sources
};

}  // namespace corvane::manage
