#pragma once
// The other file graph backends: `digraph` (the in-memory multigraph under its own snapshot file)
// and `neo4j` (a Neo4j server, for which this build has no client).
#include <filesystem>
#include <string>

#include "mnemo/components/store_components.hpp"

namespace mnemo {

class ComponentRegistry;

// Paths are vertices, a vertex with a node record is real and one known only as a link target is
// virtual, every link is an edge: the same structure and queries as the local graph, saved as
// metadata/file_graph/<name>.digraph.jsonl.zst through a temporary sibling.
class DigraphFileGraph : public LocalFileGraph {
 public:
  DigraphFileGraph(const ComponentConfig& config, ApplicationContext* app_context);
  std::filesystem::path graph_path() const override;
};

// Settings `uri`, `user`, `database`, `password` (else the environment variable NEO4J_PASSWORD;
// required). Debian ships no Bolt client, so it checks its password at construction and fails
// at start with "Neo4j driver unavailable in this build".
class Neo4jFileGraph : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::file_graph;
  Neo4jFileGraph(const ComponentConfig& config, ApplicationContext* app_context);
  ComponentEnum type() const override { return component_type; }

 protected:
  void start_impl() override;

 private:
  std::string uri_;
  std::string user_;
  std::string database_;
};

void register_builtin_graphs(ComponentRegistry& registry);

}  // namespace mnemo
