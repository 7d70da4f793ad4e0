#pragma once
// The in-memory file graph: nodes by path, with reverse maps of real and virtual link targets.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mnemo/enumeration/enums.hpp"
#include "mnemo/schema/file_records.hpp"

namespace mnemo {

// Not locked: the file store guards it with its own reader-writer lock.
class LocalFileGraphCore {
 public:
  void upsert_nodes(const std::vector<FileNode>& nodes);
  void delete_nodes(const std::vector<std::string>& paths);
  // Real nodes only, in path order; unknown paths are skipped.
  std::vector<FileNode> get_nodes(const std::optional<std::vector<std::string>>& paths = std::nullopt) const;
  const FileNode* find(const std::string& path) const;
  std::vector<FileLink> get_outlinks(const std::string& path, LinkScopeEnum scope = LinkScopeEnum::real) const;
  std::vector<FileLink> get_inlinks(const std::string& path, LinkScopeEnum scope = LinkScopeEnum::real) const;
  void rebuild_links();
  void clear();
  std::size_t size() const { return nodes_.size(); }

  // Throws std::runtime_error when the file is damaged (nodes read before the damage are kept).
  void load(const std::filesystem::path& path);
  void save(const std::filesystem::path& path) const;

 private:
  void add_links(const FileNode& node);
  void remove_links(const FileNode& node);

  std::map<std::string, FileNode> nodes_;
  std::unordered_map<std::string, std::set<std::string>> reverse_;  // target (a node) -> sources
  std::unordered_map<std::string, std::set<std::string>> pending_;  // target (no node) -> sources
};

}  // namespace mnemo
