/*
 * Builds job results, stream chunks and component settings, along with their JSON forms. Results
 * and chunks start with an empty-text payload and an empty metadata object, which to_json passes
 * through unchanged. ComponentConfig forces its values to be an object, so lookups such as
 * backend() can rely on that.
 */
#include "mnemo/schema/records.hpp"

#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "common/json_util.hpp"

namespace mnemo {

Response::Response() : answer(nlohmann::json("")), metadata(nlohmann::json::object()) {}

void Response::set_answer(std::string text) {
  *answer = std::move(text);
}

// An answer that isn't text, such as an object or list, comes back as its JSON text; null gives an
// empty string.
std::string Response::answer_text() const {
  if (answer->is_string()) return answer->get<std::string>();
  if (answer->is_null()) return {};
  return common::dump_json(*answer);
}

// Replaces whatever answer was set before, including one that isn't text.
void Response::fail(std::string text) {
  success = false;
  *answer = std::move(text);
}

nlohmann::json Response::to_json() const {
  return nlohmann::json{{"answer", *answer}, {"success", success}, {"metadata", *metadata}};
}

StreamChunk::StreamChunk() : chunk(nlohmann::json("")), metadata(nlohmann::json::object()) {}

StreamChunk StreamChunk::text(ChunkEnum type, std::string text) {
  StreamChunk chunk;
  chunk.chunk_type = type;
  *chunk.chunk = std::move(text);
  return chunk;
}

// Has no text and no metadata. to_sse_frame checks only done, so this chunk becomes the [DONE]
// frame.
StreamChunk StreamChunk::final_chunk() {
  StreamChunk chunk;
  chunk.chunk_type = ChunkEnum::done;
  chunk.done = true;
  return chunk;
}

nlohmann::json StreamChunk::to_json() const {
  // An absent optional field is written as JSON null, so every chunk's JSON has the same keys.
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
  };
  auto optional_int = [](const std::optional<long long>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
  };
  return nlohmann::json{{"chunk_type", std::string(to_string(chunk_type))},
                        {"chunk", *chunk},
                        {"done", done},
                        {"session_id", optional_text(session_id)},
                        {"block_id", optional_text(block_id)},
                        {"tool_call_id", optional_text(tool_call_id)},
                        {"tool_call_name", optional_text(tool_call_name)},
                        {"media_type", optional_text(media_type)},
                        {"input_tokens", optional_int(input_tokens)},
                        {"output_tokens", optional_int(output_tokens)},
                        {"metadata", *metadata}};
}

std::string to_sse_frame(const StreamChunk& chunk) {
  // Any chunk with done set becomes the terminator frame, whatever else it carries.
  if (chunk.done) return "data:[DONE]\n\n";
  return "data:" + common::dump_json(chunk.to_json()) + "\n\n";
}

std::string hash_text(std::string_view text) { return common::sha256_hex(text); }

ComponentConfig::ComponentConfig() : values(nlohmann::json::object()) {}
ComponentConfig::ComponentConfig(JsonValue given) : values(std::move(given)) {
  if (!values->is_object()) *values = nlohmann::json::object();
}

std::string ComponentConfig::backend() const {
  auto it = values->find("backend");
  // A missing backend, or one that isn't text, reads as an empty string.
  if (it == values->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace mnemo
