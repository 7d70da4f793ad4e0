/*
 * Runs a tool-using chat loop over a session context of message records. run_react rebuilds chat
 * messages from the context with to_chat_messages each round, asks the model through call_model,
 * and appends the assistant record. It then runs each requested tool with call_tool and appends
 * one tool record holding all results. One ChunkWriter carries every stage to the reader as
 * chunks. Its stopped flag is checked with the stop token before each round and each tool call, so
 * a reader that stops consuming ends the run with an exception. request_structured_output reuses
 * the message conversion for one forced tool call whose arguments are the answer.
 */
#include "mnemo/agent/react_agent.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/ids.hpp"
#include "common/json_util.hpp"
#include "common/time_format.hpp"
#include "mnemo/utils/truncation.hpp"

namespace mnemo {
namespace {

using nlohmann::json;

// Used both to force the tool choice and to pick the matching call out of the reply.
constexpr std::string_view STRUCTURED_TOOL = "generate_structured_output";

// Sends chunks of one run, all carrying the session id; remembers when the reader asked to stop.
class ChunkWriter {
 public:
  ChunkWriter(const ChunkSink* sink, std::string session_id) : sink_(sink), session_id_(std::move(session_id)) {}

  // Once the sink returns false, stopped_ latches and every later send is dropped; with a null
  // sink nothing is sent. The session id overwrites whatever the chunk carried.
  void send(StreamChunk chunk) {
    if (!sink_ || stopped_) return;
    chunk.session_id = session_id_;
    if (!(*sink_)(chunk)) stopped_ = true;
  }
  void send(ChunkEnum type, std::string text, json metadata = json::object()) {
    StreamChunk chunk = StreamChunk::text(type, std::move(text));
    chunk.metadata = std::move(metadata);
    send(std::move(chunk));
  }
  bool stopped() const { return stopped_; }
  // Stays true after the reader stops; call_model uses it only to decide whether to install token
  // callbacks.
  bool streaming() const { return sink_ != nullptr; }

 private:
  const ChunkSink* sink_;
  std::string session_id_;
  bool stopped_ = false;
};

std::string new_id() {
  return common::random_hex(32);
}

// Blocks go in a fixed order: thinking, then text, then one tool_use per call in reply order.
// Empty thinking or content adds no block, so a reply with only tool calls has only tool_use
// blocks.
json assistant_record(const std::string& name, const ChatResult& result) {
  json message = make_message(name, "assistant", "");
  json blocks = json::array();
  if (!result.thinking.empty()) blocks.push_back({{"type", "thinking"}, {"thinking", result.thinking}});
  if (!result.content.empty()) blocks.push_back({{"type", "text"}, {"text", result.content}});
  for (const auto& call : result.tool_calls) {
    blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", *call.arguments}});
  }
  message["content"] = std::move(blocks);
  return message;
}

// Runs one tool call; unknown tools and failures become error outcomes, never exceptions.
ToolOutcome call_tool(const std::vector<AgentTool>& tools, const ChatToolCall& call, std::stop_token cancel) {
  // The first tool with a matching name handles the call; later tools with the same name are never
  // reached.
  for (const auto& tool : tools) {
    if (tool.name != call.name) continue;
    if (!call.arguments->is_object()) return {"Error: tool arguments must be a JSON object", true};
    try {
      // Only std::exception subclasses become error outcomes; the stop token lets a long tool
      // notice cancellation.
      return tool.call(*call.arguments, cancel);
    } catch (const std::exception& failure) {
      return {fmt::format("Error: {}", failure.what()), true};
    }
  }
  return {fmt::format("Error: unknown tool '{}'", call.name), true};
}

// Cancellation therefore takes effect only between model rounds and tool calls, not inside them.
void throw_if_cancelled(std::stop_token cancel, const ChunkWriter& writer) {
  if (cancel.stop_requested() || writer.stopped()) throw std::runtime_error("agent reply cancelled");
}

ChatResult call_model(ChatModel& model, const json& messages, const json& tools, std::stop_token cancel,
                      ChunkWriter& writer) {
  // Usage chunks bracket the request: one naming the model before, one with token counts after.
  writer.send(ChunkEnum::usage, "", {{"model_name", model.model_name()}});
  ChatCallOptions options;
  options.cancel = cancel;
  // Fresh ids per call, so all content pieces of one reply share one block id and thinking pieces
  // another.
  const std::string text_block = new_id();
  const std::string think_block = new_id();
  if (writer.streaming()) {
    // The callbacks capture writer and the block ids by reference, so they must not be kept after
    // chat returns.
    options.on_token = [&](const std::string& piece) {
      StreamChunk chunk = StreamChunk::text(ChunkEnum::content, piece);
      chunk.block_id = text_block;
      writer.send(std::move(chunk));
    };
    options.on_thinking = [&](const std::string& piece) {
      StreamChunk chunk = StreamChunk::text(ChunkEnum::think, piece);
      chunk.block_id = think_block;
      writer.send(std::move(chunk));
    };
  }
  ChatResult result = model.chat(messages, tools, options);
  StreamChunk usage = StreamChunk::text(
      ChunkEnum::usage,
      common::dump_json(json{{"input_tokens", result.input_tokens}, {"output_tokens", result.output_tokens}}));
  usage.input_tokens = result.input_tokens;
  usage.output_tokens = result.output_tokens;
  usage.metadata = json{{"model_name", model.model_name()}};
  writer.send(std::move(usage));
  return result;
}

}  // namespace

// An empty text gives an empty content array, which run_react relies on when it pushes tool_result
// blocks into it.
json make_message(std::string name, std::string role, std::string text) {
  json content = json::array();
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", std::move(text)}});
  return {{"id", new_id()},
          {"name", std::move(name)},
          {"role", std::move(role)},
          {"content", std::move(content)},
          {"created_at", common::utc_time_iso()},
          {"metadata", json::object()}};
}

// Example: blocks text "a", tool_use, text "b" give "a\nb"; malformed input gives an empty string
// rather than throwing.
std::string message_text(const json& message) {
  if (!message.is_object()) return {};
  const auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  for (const auto& block : *content) {
    if (!block.is_object() || block.value("type", "") != "text") continue;
    const auto text = block.find("text");
    if (text == block.end() || !text->is_string()) continue;
    if (!out.empty()) out += "\n";
    out += text->get<std::string>();
  }
  return out;
}

// Records with other roles and non-object entries are dropped. A tool record expands into one tool
// message per tool_result block, in block order.
json to_chat_messages(const std::string& system_prompt, const json& context) {
  json messages = json::array();
  messages.push_back({{"role", "system"}, {"content", system_prompt}});
  for (const auto& record : context) {
    if (!record.is_object()) continue;
    const std::string role = record.value("role", "");
    if (role == "assistant") {
      json message = {{"role", "assistant"}, {"content", message_text(record)}};
      json calls = json::array();
      std::string thinking;
      for (const auto& block : record.value("content", json::array())) {
        if (!block.is_object()) continue;
        if (block.value("type", "") == "tool_use") {
          calls.push_back({{"id", block.value("id", "")},
                           {"type", "function"},
                           {"function",
                            {{"name", block.value("name", "")},
                             {"arguments", common::dump_json(block.value("input", json::object()), -1, true)}}}});
        } else if (block.value("type", "") == "thinking") {
          thinking += block.value("thinking", "");
        }
      }
      // reasoning_content and tool_calls are set only on turns that made calls; thinking on plain
      // replies is not sent back.
      if (!calls.empty()) {
        message["reasoning_content"] = thinking;
        message["tool_calls"] = std::move(calls);
      }
      messages.push_back(std::move(message));
    } else if (role == "tool") {
      for (const auto& block : record.value("content", json::array())) {
        if (!block.is_object() || block.value("type", "") != "tool_result") continue;
        // A missing output becomes an empty string; non-string outputs are sent as JSON text.
        const json& output = block.contains("output") ? block["output"] : json("");
        messages.push_back({{"role", "tool"},
                            {"tool_call_id", block.value("id", "")},
                            {"content", output.is_string() ? output.get<std::string>() : common::dump_json(output)}});
      }
    } else if (role == "user" || role == "system") {
      messages.push_back({{"role", role}, {"content", message_text(record)}});
    }
  }
  return messages;
}

json run_react(ReactRun& run, json& context) {
  if (!run.model) throw std::runtime_error("AsAgentWrapper requires a bound as_llm component with a valid model.");
  ChunkWriter writer(run.sink, run.session_id);
  json tool_schemas = json::array();
  for (const auto& tool : run.tools) tool_schemas.push_back(tool_schema(tool));
  const std::string reply_id = new_id();
  writer.send(ChunkEnum::reply_start, "", {{"reply_id", reply_id}, {"name", run.agent_name}, {"role", "assistant"}});
  // Example: with max_rounds 2 and a model that always calls a tool, four records are appended,
  // then the limit message makes five. With max_rounds 0 only the limit message is added.
  for (int round = 1; round <= run.max_rounds; ++round) {
    throw_if_cancelled(run.cancel, writer);
    const json messages = to_chat_messages(run.system_prompt, context);
    const ChatResult result = call_model(*run.model, messages, tool_schemas, run.cancel, writer);
    // A cancellation reported through the finish reason is treated like a requested stop.
    if (result.finish_reason == "cancelled") throw std::runtime_error("agent reply cancelled");
    json assistant = assistant_record(run.agent_name, result);
    // Appended before any tool runs, so each tool_use precedes its tool_result record in the
    // context.
    context.push_back(assistant);
    if (result.tool_calls.empty()) {
      writer.send(ChunkEnum::reply_end, "", {{"reply_id", reply_id}});
      return assistant;
    }
    json results = make_message("system", "tool", "");
    for (const auto& call : result.tool_calls) {
      throw_if_cancelled(run.cancel, writer);
      // Each call is streamed as three chunks sharing id and name: a JSON header, the argument
      // JSON, then an empty closer.
      StreamChunk start =
          StreamChunk::text(ChunkEnum::tool_call, common::dump_json(json{{"name", call.name}, {"id", call.id}}));
      start.tool_call_id = call.id;
      start.tool_call_name = call.name;
      writer.send(start);
      *start.chunk = common::dump_json(*call.arguments);
      writer.send(start);
      *start.chunk = "";
      writer.send(start);
      const ToolOutcome outcome = call_tool(run.tools, call, run.cancel);
      // The model sees failures as such: an error text always begins "Error".
      const std::string shown =
          outcome.is_error && outcome.text.rfind("Error", 0) != 0 ? "Error: " + outcome.text : outcome.text;
      // The same truncated text is streamed and stored, so stream and context agree.
      const std::string text = truncate_tool_result(shown, TOOL_RESULT_MAX_BYTES);
      StreamChunk tool_result = StreamChunk::text(ChunkEnum::tool_result, "");
      tool_result.tool_call_id = call.id;
      tool_result.tool_call_name = call.name;
      writer.send(tool_result);
      *tool_result.chunk = text;
      writer.send(tool_result);
      *tool_result.chunk = "";
      // Only the closing chunk carries the state.
      tool_result.metadata = json{{"state", outcome.is_error ? "error" : "success"}};
      writer.send(tool_result);
      results["content"].push_back({{"type", "tool_result"},
                                    {"id", call.id},
                                    {"name", call.name},
                                    {"output", text},
                                    {"is_error", outcome.is_error}});
    }
    // Appended after every call, failed ones included, so each tool_use of the round has a result
    // before the next model request.
    context.push_back(std::move(results));
  }
  // Every path that returns sends reply_end; an exception leaves the reply without it.
  writer.send(ChunkEnum::error, "Exceeded max iterations");
  json final_message =
      make_message(run.agent_name, "assistant", fmt::format("Exceeded max iterations ({} rounds)", run.max_rounds));
  context.push_back(final_message);
  writer.send(ChunkEnum::reply_end, "", {{"reply_id", reply_id}});
  return final_message;
}

json request_structured_output(ChatModel& model, const std::string& system_prompt, const json& context,
                               const json& schema, std::stop_token cancel) {
  // Example: {"properties":{...}} gains "type":"object"; a non-object schema becomes a bare object
  // schema.
  json parameters = schema.is_object() ? schema : json{{"type", "object"}};
  if (!parameters.contains("type")) parameters["type"] = "object";
  const json tools = json::array({{{"type", "function"},
                                   {"function",
                                    {{"name", STRUCTURED_TOOL},
                                     {"description", "Give the final answer in the required structure."},
                                     {"parameters", parameters}}}}});
  // tool_choice points at this local, which outlives model.chat.
  const json choice = {{"type", "function"}, {"function", {{"name", STRUCTURED_TOOL}}}};
  json messages = to_chat_messages(system_prompt, context);
  messages.push_back(
      {{"role", "user"}, {"content", fmt::format("Call the tool {} with your final answer.", STRUCTURED_TOOL)}});
  ChatCallOptions options;
  options.cancel = cancel;
  options.tool_choice = &choice;
  const ChatResult result = model.chat(messages, tools, options);
  // The first structured call with object arguments wins; no match returns JSON null.
  for (const auto& call : result.tool_calls) {
    if (call.name == STRUCTURED_TOOL && call.arguments->is_object()) return *call.arguments;
  }
  return nullptr;
}

}  // namespace mnemo
