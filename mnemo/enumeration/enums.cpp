/*
 * Converts the engine's enumerations to and from their text names. Component and chunk kinds use
 * tables of member and name pairs, which two shared templates scan linearly. The dream-bucket and
 * link-scope enums use plain switches and comparisons instead. An unknown member prints as an
 * empty view and unknown text parses to nullopt, so callers must check both results.
 */
#include "mnemo/enumeration/enums.hpp"

#include <array>
#include <utility>

namespace mnemo {
namespace {

// Each member needs one row, and the array size must match the row count. A member with no row
// prints as an empty view and can never be parsed.
constexpr std::array<std::pair<ComponentEnum, std::string_view>, 15> kComponentNames{{
    {ComponentEnum::base, "base"},
    {ComponentEnum::as_llm, "as_llm"},
    {ComponentEnum::as_embedding, "as_embedding"},
    {ComponentEnum::embedding_store, "embedding_store"},
    {ComponentEnum::file_chunker, "file_chunker"},
    {ComponentEnum::file_store, "file_store"},
    {ComponentEnum::file_graph, "file_graph"},
    {ComponentEnum::file_catalog, "file_catalog"},
    {ComponentEnum::keyword_index, "keyword_index"},
    {ComponentEnum::service, "service"},
    {ComponentEnum::client, "client"},
    {ComponentEnum::step, "step"},
    {ComponentEnum::job, "job"},
    {ComponentEnum::tokenizer, "tokenizer"},
    {ComponentEnum::agent_wrapper, "agent_wrapper"},
}};

constexpr std::array<std::pair<ChunkEnum, std::string_view>, 10> kChunkNames{{
    {ChunkEnum::reply_start, "reply_start"},
    {ChunkEnum::reply_end, "reply_end"},
    {ChunkEnum::think, "think"},
    {ChunkEnum::content, "content"},
    {ChunkEnum::data, "data"},
    {ChunkEnum::tool_call, "tool_call"},
    {ChunkEnum::tool_result, "tool_result"},
    {ChunkEnum::usage, "usage"},
    {ChunkEnum::error, "error"},
    {ChunkEnum::done, "done"},
}};

// Returns the name of the first row whose member matches, or an empty view when no row does.
template <class Table, class E>
std::string_view name_of(const Table& table, E value) {
  for (const auto& [member, name] : table) {
    if (member == value) return name;
  }
  return {};
}

// Matching is exact and case-sensitive: "Content" or " content" both give nullopt.
template <class E, class Table>
std::optional<E> parse(const Table& table, std::string_view text) {
  for (const auto& [member, name] : table) {
    if (name == text) return member;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(ComponentEnum value) {
  return name_of(kComponentNames, value);
}
std::string_view to_string(ChunkEnum value) {
  return name_of(kChunkNames, value);
}
std::string_view to_string(DreamBucketEnum value) {
  switch (value) {
    case DreamBucketEnum::procedure:
      return "procedure";
    case DreamBucketEnum::personal:
      return "personal";
    case DreamBucketEnum::wiki:
      return "wiki";
  }
  // Reached only with a value outside the declared members, such as one cast from an integer.
  return {};
}
std::string_view to_string(LinkScopeEnum value) {
  switch (value) {
    case LinkScopeEnum::real:
      return "real";
    case LinkScopeEnum::virtual_:
      // The member has a trailing underscore because virtual is a keyword; its text form has none.
      return "virtual";
    case LinkScopeEnum::all:
      return "all";
  }
  return {};
}
std::optional<ComponentEnum> parse_component_enum(std::string_view text) {
  return parse<ComponentEnum>(kComponentNames, text);
}
std::optional<ChunkEnum> parse_chunk_enum(std::string_view text) {
  return parse<ChunkEnum>(kChunkNames, text);
}
std::optional<LinkScopeEnum> parse_link_scope_enum(std::string_view text) {
  if (text == "real") return LinkScopeEnum::real;
  if (text == "virtual") return LinkScopeEnum::virtual_;
  if (text == "all") return LinkScopeEnum::all;
  return std::nullopt;
}

}  // namespace mnemo
