/*
 * Maintains a graph of file nodes keyed by path. For every link target it also keeps a reverse set
 * of the source paths that point at it. A target that is itself a node is kept in `reverse_`, and
 * a target with no node yet is kept in `pending_`. When nodes are inserted or deleted, these sets
 * move between the two maps. Loading from a zstd JSON-lines file fills the nodes and then rebuilds
 * both maps from their links; saving writes the nodes in path order.
 */
#include "mnemo/components/file_graph.hpp"

#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "mnemo/utils/jsonl_zst.hpp"

namespace mnemo {

// The map is chosen by whether the target exists at the moment of the call. That is why
// upsert_nodes stores the node before calling this, so a link from a node to itself lands in
// `reverse_`.
void LocalFileGraphCore::add_links(const FileNode& node) {
  for (const auto& link : node.links) {
    auto& map = nodes_.count(link.target_path) > 0 ? reverse_ : pending_;
    map[link.target_path].insert(node.path);
  }
}

// Each source is erased from both maps, because the target may have moved between them since the
// link was added. A target left with no sources is erased so that the maps hold no empty sets.
void LocalFileGraphCore::remove_links(const FileNode& node) {
  for (const auto& link : node.links) {
    for (auto* map : {&reverse_, &pending_}) {
      const auto it = map->find(link.target_path);
      if (it == map->end()) continue;
      it->second.erase(node.path);
      if (it->second.empty()) map->erase(it);
    }
  }
}

// The old version's links are withdrawn before its replacement's are added, so a changed link list
// leaves no stale sources behind.
void LocalFileGraphCore::upsert_nodes(const std::vector<FileNode>& nodes) {
  for (const auto& node : nodes) {
    if (const auto old = nodes_.find(node.path); old != nodes_.end()) remove_links(old->second);
    nodes_[node.path] = node;
    add_links(node);
    // The path became real: links that named it move over.
    if (const auto waiting = pending_.find(node.path); waiting != pending_.end()) {
      reverse_[node.path].insert(waiting->second.begin(), waiting->second.end());
      pending_.erase(waiting);
    }
  }
}

// The node is moved out before it is erased, because its links are still needed to withdraw it as
// a source. Other nodes that linked to the deleted path move to `pending_`, since their target no
// longer exists. Unknown paths are skipped.
void LocalFileGraphCore::delete_nodes(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const auto it = nodes_.find(path);
    if (it == nodes_.end()) continue;
    const FileNode node = std::move(it->second);
    nodes_.erase(it);
    remove_links(node);
    if (const auto sources = reverse_.find(path); sources != reverse_.end()) {
      pending_[path].insert(sources->second.begin(), sources->second.end());
      reverse_.erase(sources);
    }
  }
}

std::vector<FileNode> LocalFileGraphCore::get_nodes(const std::optional<std::vector<std::string>>& paths) const {
  std::vector<FileNode> out;
  if (!paths) {
    out.reserve(nodes_.size());
    for (const auto& [path, node] : nodes_) out.push_back(node);
    return out;
  }
  for (const auto& path : *paths) {
    if (const auto it = nodes_.find(path); it != nodes_.end()) out.push_back(it->second);
  }
  return out;
}

const FileNode* LocalFileGraphCore::find(const std::string& path) const {
  const auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<FileLink> LocalFileGraphCore::get_outlinks(const std::string& path, LinkScopeEnum scope) const {
  std::vector<FileLink> out;
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return out;
  for (const auto& link : it->second.links) {
    // With scope `real` only targets that are nodes are kept; with `virtual_` only targets with no
    // node; with `all` every link.
    const bool real = nodes_.count(link.target_path) > 0;
    if (scope == LinkScopeEnum::all || (scope == LinkScopeEnum::real) == real) out.push_back(link);
  }
  return out;
}

// Sources are gathered from `reverse_`, `pending_` or both, depending on scope, and visited in
// sorted order. Every link from a source whose target equals `path` is returned, so a source that
// links twice yields two entries.
std::vector<FileLink> LocalFileGraphCore::get_inlinks(const std::string& path, LinkScopeEnum scope) const {
  std::set<std::string> sources;
  if (scope != LinkScopeEnum::virtual_) {
    if (const auto it = reverse_.find(path); it != reverse_.end()) sources.insert(it->second.begin(), it->second.end());
  }
  if (scope != LinkScopeEnum::real) {
    if (const auto it = pending_.find(path); it != pending_.end()) sources.insert(it->second.begin(), it->second.end());
  }
  std::vector<FileLink> out;
  for (const auto& source : sources) {
    const auto node = nodes_.find(source);
    if (node == nodes_.end()) continue;
    for (const auto& link : node->second.links) {
      if (link.target_path == path) out.push_back(link);
    }
  }
  return out;
}

// Both reverse maps are rebuilt from scratch. Each link is placed in `reverse_` or `pending_` by
// whether its target is a node at this point.
void LocalFileGraphCore::rebuild_links() {
  reverse_.clear();
  pending_.clear();
  for (const auto& [path, node] : nodes_) add_links(node);
}

void LocalFileGraphCore::clear() {
  nodes_.clear();
  reverse_.clear();
  pending_.clear();
}

// Nodes already in memory are not cleared. Lines overwrite nodes by path. The links are rebuilt on
// failure as well, before the error is rethrown, so the reverse maps always match the nodes that
// were read.
void LocalFileGraphCore::load(const std::filesystem::path& path) {
  try {
    read_jsonl_zst(path, [&](std::string_view line) {
      FileNode node = node_from_json(common::parse_ordered_json(line));
      std::string key = node.path;
      nodes_[key] = std::move(node);
    });
  } catch (...) {
    rebuild_links();
    throw;
  }
  rebuild_links();
}

// Nodes are written in path order, and the file is written only by commit.
void LocalFileGraphCore::save(const std::filesystem::path& path) const {
  JsonlZstWriter writer(path);
  for (const auto& [key, node] : nodes_) writer.write_json(to_json(node));
  writer.commit();
}

}  // namespace mnemo
