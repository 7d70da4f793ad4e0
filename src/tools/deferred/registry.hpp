#pragma once
// The deferred tools of a process or of one parent agent and its sub-agents, by name.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/tools/deferred/definition.hpp"
#include "src/tools/deferred/search.hpp"

namespace corvane {

// Shared by the tool sets of several agents on several threads. Every read hands out a copy with
// its own copy of the schema, so a handler always runs outside the registry's lock.
class DeferredToolRegistry {
 public:
  // Throws std::invalid_argument for a bad name, a blank description, a schema that is not an
  // object schema or a name already registered.
  void register_definition(DeferredToolDefinition definition);
  void register_tool(ToolPtr tool, std::vector<std::string> keywords = {});

  std::optional<DeferredToolDefinition> get(const std::string& name) const;
  std::vector<DeferredToolDefinition> list() const;  // in name order
  // The named definitions that exist, in the given order, each once, at most `top_k`.
  std::vector<DeferredToolDefinition> search_names(const std::vector<std::string>& names, std::size_t top_k) const;
  // Scored search: by score descending, then name ascending; only scores above zero.
  std::vector<DeferredToolDefinition> search_queries(const std::vector<std::string>& queries, std::size_t top_k) const;

 private:
  struct Entry {
    DeferredToolDefinition definition;
    SearchDocument document;  // normalised once: definitions do not change after registration
  };

  mutable std::mutex mutex_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

}  // namespace corvane
