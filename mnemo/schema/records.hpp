#pragma once
// Records that cross the engine's parts: results of jobs, streamed chunks and component settings.
#include <optional>
#include <string>
#include <string_view>

#include "mnemo/enumeration/enums.hpp"
#include "mnemo/schema/json_value.hpp"

namespace mnemo {

inline constexpr std::string_view MNEMO_VERSION = "0.4.0.9";
inline constexpr std::string_view MNEMO_SERVICE_INFO = "MNEMO_SERVICE_INFO";
inline constexpr std::string_view MNEMO_DEFAULT_HOST = "127.0.0.1";
inline constexpr int MNEMO_DEFAULT_PORT = 2333;
inline constexpr std::size_t DEFAULT_MAX_BYTES = 51200;
inline constexpr std::size_t MAX_FILE_READ_BYTES = 209715200;
inline constexpr std::string_view TRUNCATION_NOTICE_MARKER = "<<TRUNCATION_NOTICE>>";
inline constexpr std::size_t DEFAULT_MAX_IMAGE_BYTES = 5242880;

// The result of every job. `answer` is any JSON value (text by default); `metadata` an object.
struct Response {
  Response();
  JsonValue answer;  // "" unless set
  bool success = true;
  JsonValue metadata;  // {} unless set

  // Helpers for the usual text answers.
  void set_answer(std::string text);
  std::string answer_text() const;  // the answer when it is text, else its JSON form
  void fail(std::string text);      // success false with `text` as answer
  nlohmann::json to_json() const;
};

// One piece of a streamed job's output.
struct StreamChunk {
  ChunkEnum chunk_type = ChunkEnum::content;
  JsonValue chunk;  // text, mapping or list; "" by default
  bool done = false;
  std::optional<std::string> session_id, block_id, tool_call_id, tool_call_name, media_type;
  std::optional<long long> input_tokens, output_tokens;
  JsonValue metadata;  // {} unless set

  StreamChunk();
  static StreamChunk text(ChunkEnum type, std::string text);
  static StreamChunk final_chunk();  // done, empty text
  nlohmann::json to_json() const;
};

// A chunk as one server-sent-events frame: "data:{json}" and a blank line, or "data:[DONE]" and a
// blank line for the final chunk.
std::string to_sse_frame(const StreamChunk& chunk);

// Lowercase hexadecimal SHA-256 of the text's UTF-8 bytes (chunk and cache ids).
std::string hash_text(std::string_view text);

// Settings of one component, step, job or service: `backend` plus any further keys, all kept.
struct ComponentConfig {
  ComponentConfig();
  explicit ComponentConfig(JsonValue values);  // an object; anything else is taken as {}
  JsonValue values;
  std::string backend() const;
};

}  // namespace mnemo
