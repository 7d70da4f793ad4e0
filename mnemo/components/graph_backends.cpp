/*
 * Builds the two alternative file graph components and registers them under their registry names.
 * The digraph graph reuses the local graph and only changes where its snapshot file lives. The
 * Neo4j graph reads its connection settings and demands a password at construction, from its
 * settings or from the environment, but refuses to start.
 */
#include "mnemo/components/graph_backends.hpp"

#include <cstdlib>
#include <stdexcept>

#include "mnemo/core/registry.hpp"

namespace mnemo {

DigraphFileGraph::DigraphFileGraph(const ComponentConfig& config, ApplicationContext* app_context)
    : LocalFileGraph(config, app_context, "DigraphFileGraph") {}

std::filesystem::path DigraphFileGraph::graph_path() const {
  // For example, a component named "notes" saves to notes.digraph.jsonl.zst under its component
  // metadata directory.
  return component_metadata_path() / (name() + ".digraph.jsonl.zst");
}

Neo4jFileGraph::Neo4jFileGraph(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseComponent(config, app_context, "Neo4jFileGraph"),
      uri_(take_string("uri", "bolt://localhost:7687")),
      user_(take_string("user", "neo4j")),
      database_(take_string("database", "neo4j")) {
  // The password is only checked for presence: it is never kept, logged or shown.
  std::string password = take_string("password");
  if (password.empty()) {
    // The environment is consulted only when the setting is missing or empty, and an empty
    // environment value also counts as missing.
    const char* from_env = std::getenv("NEO4J_PASSWORD");
    password = from_env ? from_env : "";
  }
  if (password.empty()) {
    throw std::runtime_error(
        "Neo4j password must be provided via the 'password' argument or the NEO4J_PASSWORD environment variable.");
  }
}

void Neo4jFileGraph::start_impl() {
  throw std::runtime_error("Neo4j driver unavailable in this build");
}

void register_builtin_graphs(ComponentRegistry& registry) {
  // These keys are the names a configuration uses to pick a file graph backend.
  registry.add<DigraphFileGraph>("digraph");
  registry.add<Neo4jFileGraph>("neo4j");
}

}  // namespace mnemo
