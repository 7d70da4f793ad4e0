/*
 * Keeps deferred tool definitions in a name-ordered map guarded by one mutex, with a search
 * document built for each at registration. Registration validates the definition and copies its
 * schema before taking the lock, then refuses duplicates under it. Every lookup returns copies
 * made by copy_out, so callers get their own schema and never hold references into the map.
 */
#include "src/tools/deferred/registry.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "common/strings.hpp"

namespace corvane {

namespace {

// "[a-z][a-z0-9_]{0,63}", spelled out: the names come from code, but a pattern engine is no
// cheaper to read than this.
bool is_valid_deferred_name(const std::string& name) {
  // size() counts bytes, but only ASCII letters, digits and underscore pass, so the 64 limit is
  // also a character limit.
  if (name.empty() || name.size() > 64 || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A copy that shares nothing mutable with the registry, the schema included.
DeferredToolDefinition copy_out(const DeferredToolDefinition& definition) {
  DeferredToolDefinition copy = definition;
  // A plain copy would share the schema pointer; replacing it gives the caller a separate JSON
  // object.
  copy.parameters = std::make_shared<const nlohmann::json>(*definition.parameters);
  return copy;
}

}  // namespace

void DeferredToolRegistry::register_definition(DeferredToolDefinition definition) {
  if (!is_valid_deferred_name(definition.name)) {
    throw std::invalid_argument("Invalid deferred tool name: " + definition.name);
  }
  if (common::trim(definition.description).empty()) {
    throw std::invalid_argument("Deferred tool description is required");
  }
  const nlohmann::json* parameters = definition.parameters.get();
  // value() with a null default makes a schema without "type" compare unequal to "object", so such
  // a schema is refused.
  if (!parameters || !parameters->is_object() || parameters->value("type", nlohmann::json()) != "object") {
    throw std::invalid_argument("Deferred tool parameters must use an object schema");
  }
  if (!definition.handler) throw std::invalid_argument("Deferred tool handler is required: " + definition.name);
  // The registry keeps its own schema so a caller that still holds the pointer cannot change it.
  definition.parameters = std::make_shared<const nlohmann::json>(*parameters);
  // The search document is built outside the lock; if a duplicate throws below, the document is
  // discarded.
  SearchDocument document = make_search_document(definition.name, definition.description, definition.keywords);

  std::lock_guard lock(mutex_);
  if (entries_.count(definition.name) > 0) {
    throw std::invalid_argument("Deferred tool already registered: " + definition.name);
  }
  // The key is copied first because the definition is moved into the Entry in the same call, and
  // argument evaluation order is unspecified.
  std::string name = definition.name;
  entries_.emplace(std::move(name), Entry{std::move(definition), std::move(document)});
}

void DeferredToolRegistry::register_tool(ToolPtr tool, std::vector<std::string> keywords) {
  register_definition(deferred_definition_from_tool(std::move(tool), std::move(keywords)));
}

std::optional<DeferredToolDefinition> DeferredToolRegistry::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return copy_out(it->second.definition);
}

std::vector<DeferredToolDefinition> DeferredToolRegistry::list() const {
  std::lock_guard lock(mutex_);
  std::vector<DeferredToolDefinition> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(copy_out(entry.definition));
  return out;
}

std::vector<DeferredToolDefinition> DeferredToolRegistry::search_names(const std::vector<std::string>& names,
                                                                       std::size_t top_k) const {
  std::lock_guard lock(mutex_);
  std::vector<DeferredToolDefinition> out;
  std::vector<const std::string*> seen;
  for (const std::string& name : names) {
    // The limit is checked before lookup, so unknown names never use up a slot. Example: names
    // ["b", "x", "b", "a"] with top_k 2 give b then a, since x is unknown and the second b is a
    // repeat.
    if (out.size() >= top_k) break;
    const auto it = entries_.find(name);
    if (it == entries_.end()) continue;
    // Map keys have stable addresses, so pointers to them identify entries already taken.
    if (std::find(seen.begin(), seen.end(), &it->first) != seen.end()) continue;
    seen.push_back(&it->first);
    out.push_back(copy_out(it->second.definition));
  }
  return out;
}

std::vector<DeferredToolDefinition> DeferredToolRegistry::search_queries(const std::vector<std::string>& queries,
                                                                         std::size_t top_k) const {
  const std::vector<SearchQuery> prepared = prepare_search_queries(queries);
  // prepare_search_queries runs before the lock is taken.
  if (prepared.empty() || top_k == 0) return {};

  std::lock_guard lock(mutex_);
  std::vector<std::pair<int, const Entry*>> scored;
  for (const auto& [name, entry] : entries_) {
    const int score = score_search_document(entry.document, prepared);
    // Zero and negative scores are left out.
    if (score > 0) scored.emplace_back(score, &entry);
  }
  // entries_ is in name order, so a stable sort by score keeps names ascending within a score.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Trimming after the sort keeps the top_k highest scores.
  if (scored.size() > top_k) scored.resize(top_k);
  std::vector<DeferredToolDefinition> out;
  out.reserve(scored.size());
  for (const auto& [score, entry] : scored) out.push_back(copy_out(entry->definition));
  return out;
}

}  // namespace corvane
