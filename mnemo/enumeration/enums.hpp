#pragma once
// The engine's string-valued enumerations; each member prints and parses as its value.
#include <optional>
#include <string_view>

namespace mnemo {

// Kinds of component; also the top-level keys of the `components` configuration section.
enum class ComponentEnum {
  base,
  as_llm,
  as_embedding,
  embedding_store,
  file_chunker,
  file_store,
  file_graph,
  file_catalog,
  keyword_index,
  service,
  client,
  step,
  job,
  tokenizer,
  agent_wrapper,
};

// Kinds of streamed chunk.
enum class ChunkEnum { reply_start, reply_end, think, content, data, tool_call, tool_result, usage, error, done };

enum class DreamBucketEnum { procedure, personal, wiki };
enum class LinkScopeEnum { real, virtual_, all };

std::string_view to_string(ComponentEnum value);
std::string_view to_string(ChunkEnum value);
std::string_view to_string(DreamBucketEnum value);
std::string_view to_string(LinkScopeEnum value);
std::optional<ComponentEnum> parse_component_enum(std::string_view text);
std::optional<ChunkEnum> parse_chunk_enum(std::string_view text);
std::optional<LinkScopeEnum> parse_link_scope_enum(std::string_view text);

}  // namespace mnemo
