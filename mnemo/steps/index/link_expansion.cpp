/*
 * Builds a note's link neighbours from the file store core in two forms at once: a JSON entry and
 * indented answer text. Both directions run the same loop. Links are grouped by neighbour in
 * first-seen order, up to the limit. The kept neighbours' nodes are fetched in one call for their
 * front matter. Each neighbour then gets one line, plus one line per edge.
 */
#include "mnemo/steps/index/link_expansion.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "common/strings.hpp"
#include "mnemo/components/file_store_core.hpp"

namespace mnemo {

LinkExpansion expand_links(const FileStoreCore& core, const std::string& path, long long max_per_direction) {
  LinkExpansion expansion;
  // A negative max_per_direction is clamped to zero, so no neighbour is kept and neither direction
  // adds text.
  const auto limit = static_cast<std::size_t>(std::max<long long>(0, max_per_direction));
  for (const bool outgoing : {true, false}) {
    const auto links = outgoing ? core.get_outlinks(path) : core.get_inlinks(path);
    std::vector<std::string> order;
    std::map<std::string, nlohmann::json> edges;
    for (const auto& link : links) {
      const std::string& neighbour = outgoing ? link.target_path : link.source_path;
      if (edges.count(neighbour) == 0) {
        // Past the limit, links to new neighbours are skipped, but further edges to neighbours
        // already kept are still recorded. With limit 2 and links to A, B, C, A, the result is A
        // with two edges and B with one.
        if (order.size() >= limit) continue;
        order.push_back(neighbour);
        edges[neighbour] = nlohmann::json::array();
      }
      edges[neighbour].push_back(
          {{"predicate", link.predicate ? nlohmann::json(*link.predicate) : nlohmann::json()},
           {"anchor", link.target_anchor ? nlohmann::json(*link.target_anchor) : nlohmann::json()}});
    }
    (outgoing ? expansion.outlinks : expansion.inlinks) = order.size();
    nlohmann::json list = nlohmann::json::array();
    if (!order.empty()) {
      expansion.text += "\n  " + std::string(outgoing ? "outlinks" : "inlinks") + " (" + std::to_string(order.size()) +
                        "):";
    }
    const auto nodes = core.get_nodes(order);
    std::map<std::string, const FileNode*> by_path;
    for (const auto& node : nodes) by_path[node.path] = &node;
    for (const auto& neighbour : order) {
      nlohmann::json meta = nlohmann::json::object();
      std::vector<std::string> meta_parts;
      // A neighbour with no node returned by get_nodes is still listed, with an empty meta object
      // and "(no meta)" in the text.
      if (const auto it = by_path.find(neighbour); it != by_path.end()) {
        if (!it->second->front_matter.name.empty()) {
          meta["name"] = it->second->front_matter.name;
          meta_parts.push_back("name=\"" + it->second->front_matter.name + "\"");
        }
        if (!it->second->front_matter.description.empty()) {
          meta["description"] = it->second->front_matter.description;
          meta_parts.push_back("description=\"" + it->second->front_matter.description + "\"");
        }
      }
      expansion.text += std::string("\n    ") + (outgoing ? "→" : "←") + " " + neighbour + "  " +
                        (meta_parts.empty() ? std::string("(no meta)") : common::join(meta_parts, "  "));
      for (const auto& edge : edges[neighbour]) {
        std::vector<std::string> parts;
        if (edge["predicate"].is_string()) parts.push_back("predicate=" + edge["predicate"].get<std::string>());
        if (edge["anchor"].is_string()) parts.push_back("anchor=#" + edge["anchor"].get<std::string>());
        // An edge with neither a string predicate nor a string anchor shows as "via plain".
        expansion.text += "\n        via " + (parts.empty() ? std::string("plain") : common::join(parts, ", "));
      }
      list.push_back({{"path", neighbour}, {"meta", meta}, {"edges", edges[neighbour]}});
    }
    expansion.entry[outgoing ? "outlinks" : "inlinks"] = std::move(list);
  }
  return expansion;
}

}  // namespace mnemo
