/*
 * StreamAccumulator folds the parsed chunks of one streamed chat answer into a single LLMResponse:
 * content and reasoning deltas are appended and passed to the callbacks as they arrive, usage and
 * finish reason are recorded, and tool-call fragments are gathered into slots found by id or by
 * index. Exactly one finish method ends a run. finish turns the slots into tool calls with ids and
 * parsed arguments, finish_cancelled marks the answer cancelled, and finish_broken keeps partial
 * output or reports nothing usable. Each of them moves the response out.
 */
#include "src/llm_stream.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "src/logging.hpp"

namespace corvane {
namespace {

// Built once, on first use, and shared by every later call.
const common::Logger& log() {
  static const common::Logger logger = get_logger("llm");
  return logger;
}

// A string field's text; null, absent and non-string values read as empty.
std::string text_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Absent and non-number values read as 0, so a fragment without an index counts as index 0.
std::int64_t integer_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->get<std::int64_t>();
}

}  // namespace

StreamAccumulator::StreamAccumulator(TextCallback on_token, TextCallback on_thinking)
    : on_token_(std::move(on_token)), on_thinking_(std::move(on_thinking)) {}

// Non-object chunks are ignored, and only the first choice is read. Usage is assigned, not added,
// so the last usage object seen wins.
void StreamAccumulator::add_chunk(const nlohmann::json& chunk) {
  if (!chunk.is_object()) return;
  if (const auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
    response_.prompt_tokens = integer_field(*usage, "prompt_tokens");
    response_.completion_tokens = integer_field(*usage, "completion_tokens");
  }
  const auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
  const nlohmann::json& choice = choices->front();
  if (!choice.is_object()) return;
  // An empty or absent finish_reason keeps the one an earlier chunk set.
  if (std::string reason = text_field(choice, "finish_reason"); !reason.empty()) {
    response_.finish_reason = std::move(reason);
  }
  const auto delta = choice.find("delta");
  if (delta == choice.end() || !delta->is_object()) return;

  if (std::string text = text_field(*delta, "content"); !text.empty()) {
    response_.content += text;
    if (on_token_) on_token_(text);
  }
  // reasoning_content wins; the "reasoning" field is read only when it is empty or absent.
  std::string thinking = text_field(*delta, "reasoning_content");
  if (thinking.empty()) thinking = text_field(*delta, "reasoning");
  if (!thinking.empty()) {
    response_.thinking += thinking;
    if (on_thinking_) on_thinking_(thinking);
  }
  if (const auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
    for (const auto& fragment : *calls) {
      if (fragment.is_object()) add_tool_fragment(fragment);
    }
  }
}

void StreamAccumulator::add_tool_fragment(const nlohmann::json& fragment) {
  const int index = static_cast<int>(integer_field(fragment, "index"));
  Slot& slot = slot_for(index, text_field(fragment, "id"));
  if (const auto function = fragment.find("function"); function != fragment.end() && function->is_object()) {
    if (std::string name = text_field(*function, "name"); !name.empty()) slot.name = std::move(name);
    slot.arguments += text_field(*function, "arguments");
  }
}

// A known id always returns its own slot and also claims the index, unless the index already maps
// somewhere, since emplace does not overwrite. An id-less fragment continues whatever slot its
// index maps to. Anything else opens a new slot, and a new id repoints the index. Example: ids a
// and b both at index 0 open two slots, and the id-less fragments that follow go to b.
StreamAccumulator::Slot& StreamAccumulator::slot_for(int index, const std::string& id) {
  if (!id.empty()) {
    if (const auto known = slots_by_id_.find(id); known != slots_by_id_.end()) {
      // Later id-less fragments at this index belong to the same call.
      slots_by_index_.emplace(index, known->second);
      return *known->second;
    }
  } else if (const auto at_index = slots_by_index_.find(index); at_index != slots_by_index_.end()) {
    return *at_index->second;
  } else {
    log().warning("LLM tool call fragment without id for an unknown index, opening a placeholder — index={}", index);
  }
  // The slots are owned through unique_ptr, so the raw pointers in both maps stay valid while
  // slots_ grows.
  auto& slot = slots_.emplace_back(std::make_unique<Slot>(Slot{index, id, {}, {}}));
  if (!id.empty()) slots_by_id_[id] = slot.get();
  slots_by_index_[index] = slot.get();
  return *slot;
}

void StreamAccumulator::assemble_tool_calls() {
  // Every slot is kept, also one whose index a later id re-used (some services number every call
  // 0), ordered by the index it opened under.
  std::vector<const Slot*> ordered;
  ordered.reserve(slots_.size());
  for (const auto& slot : slots_) ordered.push_back(slot.get());
  // A stable sort keeps arrival order among slots that share an index.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Slot* a, const Slot* b) { return a->index < b->index; });

  std::vector<std::string> taken_ids;
  auto taken = [&taken_ids](const std::string& id) {
    return std::find(taken_ids.begin(), taken_ids.end(), id) != taken_ids.end();
  };
  for (const Slot* slot : ordered) {
    if (!slot->id.empty() && taken(slot->id)) continue;
    std::string id = slot->id;
    if (id.empty()) {
      // Every call needs an id for its tool message to answer; strict services reject the next
      // request otherwise. A service id that happens to look the same keeps its own.
      auto in_use = [&](const std::string& candidate) {
        return taken(candidate) ||
               std::any_of(slots_.begin(), slots_.end(), [&](const auto& other) { return other->id == candidate; });
      };
      // Example: an id-less slot at index 2 becomes call_2, or call_2_1, call_2_2 and so on while
      // the name is already taken or is some slot's service id.
      const std::string base = "call_" + std::to_string(slot->index);
      id = base;
      for (int n = 1; in_use(id); ++n) id = base + "_" + std::to_string(n);
    }
    taken_ids.push_back(id);
    // Empty or whitespace-only arguments stay an empty object.
    const std::string_view text = common::trim(slot->arguments);
    nlohmann::json arguments = nlohmann::json::object();
    if (!text.empty()) {
      try {
        arguments = common::parse_json(text);
      } catch (const nlohmann::json::exception& error) {
        log().warning(
            "LLM tool call arguments are not valid JSON, dropping the call — tool={} finish_reason={} length={} "
            "error={} head={}",
            slot->name, response_.finish_reason, text.size(), error.what(), common::utf8_prefix(text, 500));
        // Only this call is dropped; later slots are still assembled.
        response_.finish_reason = "tool_truncated";
        continue;
      }
    }
    response_.tool_calls.emplace_back(std::move(id), slot->name, std::move(arguments));
  }
}

LLMResponse StreamAccumulator::finish() {
  assemble_tool_calls();
  return std::move(response_);
}

// Tool slots are not assembled here, so tool_calls stays empty.
LLMResponse StreamAccumulator::finish_cancelled() {
  response_.finish_reason = "cancelled";
  return std::move(response_);
}

// Open tool slots outrank text when choosing the reason, and neither path assembles tool calls.
// nullopt means nothing usable arrived, so the caller can treat the stream as failed.
std::optional<LLMResponse> StreamAccumulator::finish_broken() {
  if (has_tool_slots()) {
    response_.finish_reason = "tool_truncated";
  } else if (has_text()) {
    response_.finish_reason = "length";
  } else {
    return std::nullopt;
  }
  return std::move(response_);
}

}  // namespace corvane
