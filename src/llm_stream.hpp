#pragma once
// Turns the chunks of a streamed chat completion into an LLMResponse: answer and thinking text,
// tool calls assembled from fragments, usage and the finish reason.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/llm.hpp"

namespace corvane {

// Accumulates one stream. Not thread-safe; one instance per call.
class StreamAccumulator {
 public:
  using TextCallback = std::function<void(const std::string&)>;

  StreamAccumulator(TextCallback on_token, TextCallback on_thinking);

  // One parsed `data:` object of the stream. Callbacks run from here.
  void add_chunk(const nlohmann::json& chunk);
  // The `data:` text of a chunk of the usual shape, read without building a tree. False, with
  // nothing changed, for text it cannot be sure of (an error object among them): parse that in full.
  bool add_usual_chunk(std::string_view data);

  bool has_tool_slots() const { return !slots_.empty(); }
  bool has_text() const { return !response_.content.empty() || !response_.thinking.empty(); }

  // The stream ended normally: tool calls are assembled (dropping unparsable ones).
  LLMResponse finish();
  // The caller cancelled: what arrived, without tool calls.
  LLMResponse finish_cancelled();
  // The stream broke: the partial answer ("tool_truncated" or "length"), or nullopt when nothing
  // usable arrived.
  std::optional<LLMResponse> finish_broken();

 private:
  // A tool call being received. Slots are kept in opening order; `index` is the one it opened under.
  struct Slot {
    int index = 0;
    std::string id;
    std::string name;
    std::string arguments;
  };

  void add_tool_fragment(const nlohmann::json& fragment);
  void add_text(const std::string& content, const std::string& thinking);
  Slot& slot_for(int index, const std::string& id);
  void assemble_tool_calls();

  TextCallback on_token_;
  TextCallback on_thinking_;
  LLMResponse response_;
  // The opening that the stream's last usual chunk shared with those before it (see add_usual_chunk).
  std::string usual_start_;
  // The last usual chunk read in full that added only a text, split around that text's string
  // (see add_usual_chunk); `text` is which text member the string is, -1 for no frame.
  struct Frame {
    std::string before;  // through the string's opening quote
    std::string after;   // from its closing quote's next byte to the end
    int text = -1;
  };
  Frame frame_;
  std::string frame_text_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::unordered_map<std::string, Slot*> slots_by_id_;
  std::map<int, Slot*> slots_by_index_;
};

}  // namespace corvane
