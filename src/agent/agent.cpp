/*
 * Runs one user turn of the agent. Agent::chat builds a Turn, which begins each distinct deferred
 * tool context, refreshes skills, stores the time-stamped user input, and then calls the model for
 * up to max_rounds rounds, compacting the context between rounds. A round either returns an answer
 * or calls execute_tool_round and continues. A length cut-off gets one continuation request, and
 * truncated tool arguments get up to two retries. Running out of rounds asks for a tool-free
 * summary. A cancel stores a marker message, saves and throws ChatAborted.
 */
#include "src/agent/agent.hpp"

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "common/strings.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "src/agent/agent_turn.hpp"
#include "src/chat_aborted.hpp"
#include "src/logging.hpp"
#include "src/prompt.hpp"
#include "src/session.hpp"
#include "src/tools/deferred_context.hpp"

namespace corvane {
namespace {

// The function-local static builds the logger on the first call, and every later call shares it.
const common::Logger& log() {
  static const common::Logger logger = get_logger("agent");
  return logger;
}

constexpr const char* kContinuePrompt =
    "Your last response was cut off because it was too long. Continue from where you stopped. If a large file would "
    "make the tool call invalid or truncated, split it into smaller focused updates.";
constexpr const char* kEmptyAnswerPrompt =
    "Your previous response was empty. Please provide a concise summary of what you accomplished.";
constexpr const char* kNoSummary = "(Task completed. No summary was generated.)";
constexpr const char* kUnparsable =
    "I could not safely parse the tool call arguments after retrying. Please send the request again with a smaller "
    "file chunk or a shorter bash command.";
constexpr const char* kMaxRoundsPrompt =
    "You have reached the maximum number of tool-call rounds. Based on everything you have gathered so far, provide "
    "the best possible summary of your findings and the current state of the task. Do not call any tools.";

// The attempt number only changes the wording. Attempt 1 reads "were invalid", and attempt 2 reads
// "were again invalid".
std::string truncated_retry_prompt(int attempt) {
  return std::string("Your previous tool call arguments were ") + (attempt > 1 ? "again " : "") +
         "invalid or truncated JSON, so the tool was not executed. Retry with exactly one valid, complete tool call.\n"
         "\n"
         "Rules for the retry:\n"
         "- Do not put a huge file or a huge script into one write_file/edit_file call.\n"
         "- For write_file/edit_file, split very large content into additional tool calls if needed.\n"
         "- For bash, keep the command short; use loops or small generated scripts instead of embedding a very large "
         "payload in the JSON arguments.\n"
         "- Make sure the tool-call arguments are valid JSON with all strings and braces closed.";
}

// Whitespace-only text counts as blank. Such an answer takes the empty-answer path and never
// reaches on_assistant_message.
bool is_blank(const std::string& text) {
  return common::trim(text).empty();
}

nlohmann::json user_message(const std::string& text) {
  return {{"role", "user"}, {"content", text}};
}

}  // namespace

// The flag is fixed when the saver is built. The Agent constructor sets it when the context logs
// straight into the session directory.
void DefaultSessionSaver::save(const ContextRecords& events, const ContextRecords& operations, const std::string& model,
                               const std::string& session_id, const std::optional<std::string>& workspace) {
  if (logs_appended_) {
    save_session_after_append(events, operations, model, session_id, workspace);
  } else {
    save_session(events, operations, model, session_id, workspace);
  }
}

// No tools are offered, so the model can only answer in text. A cancelled response throws instead
// of returning partial text, and Turn::compact catches that throw.
std::string LlmSummaryModel::complete(const nlohmann::json& messages) {
  ChatOptions options;
  options.should_cancel = should_cancel_;
  LLMResponse response = llm_.chat(messages, nlohmann::json::array(), options);
  if (response.finish_reason == "cancelled") throw ChatAborted();
  return std::move(response.content);
}

// String values print without JSON quotes, and other values print through dump(). Non-object
// arguments give an empty string. nlohmann::json orders object keys, so {"path":"a.txt","n":3}
// becomes "n=3, path=a.txt". Both limits count UTF-8 characters, not bytes.
std::string short_arguments(const nlohmann::json& arguments) {
  std::vector<std::string> parts;
  if (arguments.is_object()) {
    for (const auto& [name, value] : arguments.items()) {
      const std::string printed = value.is_string() ? value.get<std::string>() : value.dump();
      parts.push_back(name + "=" + std::string(common::utf8_prefix(printed, 40)));
    }
  }
  const std::string joined = common::join(parts, ", ");
  if (common::utf8_length(joined) <= 120) return joined;
  return std::string(common::utf8_prefix(joined, 120)) + "…";
}

// The context directory comes from the first of these that applies: an explicit session_dir, then
// the directory derived from session_id, then none.
Agent::Agent(std::shared_ptr<LLM> llm, AgentOptions options)
    : llm_(std::move(llm)),
      options_(std::move(options)),
      context_(options_.max_context_tokens,
               options_.session_dir
                   ? options_.session_dir
                   : (options_.session_id ? std::optional(session_dir(*options_.session_id)) : std::nullopt)) {
  if (!options_.saver) {
    // Without a directory of its own, the context logs into the session's, where the saver saves.
    options_.saver = std::make_shared<DefaultSessionSaver>(!options_.session_dir && options_.session_id);
  }
  context_.set_source_dir(options_.source_session_dir);
  // Tools receive raw pointers to this agent and its context, which is one reason copying is
  // deleted.
  for (const auto& tool : options_.tools) {
    if (auto* receiver = dynamic_cast<ParentAgentReceiver*>(tool.get())) receiver->set_parent(this);
    if (auto* bound = dynamic_cast<ContextBoundTool*>(tool.get())) bound->bind_context(&context_);
  }
  // The prompt is built before any skills refresh, so skills_summary_ is still empty here.
  rebuild_system_prompt();
}

Agent::~Agent() = default;

std::string Agent::chat(const std::string& user_input, const AgentCallbacks& callbacks,
                        const nlohmann::json* extra_params) {
  Turn turn(*this, callbacks, extra_params);
  return turn.run(user_input);
}

void Agent::reset() {
  context_.reset();
  save();
}

// Without a session id nothing is written. A failing saver is logged and swallowed, so a save
// error never ends a turn.
void Agent::save() {
  if (!options_.session_id) return;
  try {
    options_.saver->save(context_.event_log(), context_.operation_items(), llm_->model(), *options_.session_id,
                         options_.workspace);
  } catch (const std::exception& e) {
    log().warning("session save failed — session={} error={}", *options_.session_id, e.what());
  }
}

nlohmann::json Agent::messages() const {
  return context_.raw_messages();
}

// Converts role-based messages into context events. A missing role becomes "user", and "tool"
// messages become tool_result events. Non-string content, such as an array, is stored as an empty
// string. The empty second argument drops all operations.
void Agent::set_messages(const nlohmann::json& messages) {
  ContextRecords events;
  for (const auto& message : messages) {
    ContextRecord event;
    const std::string role = message.value("role", "user");
    if (role == "tool") {
      event["kind"] = "tool_result";
      event["tool_call_id"] = message.value("tool_call_id", "");
      event["content"] = message.value("content", "");
    } else {
      event["kind"] = "message";
      event["role"] = role;
      event["content"] = message.contains("content") && message["content"].is_string() ? message["content"] : "";
      if (message.contains("tool_calls")) event["tool_calls"] = message["tool_calls"];
      if (message.contains("reasoning_content")) event["reasoning_content"] = message["reasoning_content"];
    }
    events.push_back(std::move(event));
  }
  context_.replace(std::move(events), {});
}

void Agent::set_recalled_memory(std::string memory) {
  recalled_memory_ = std::move(memory);
  rebuild_system_prompt();
}

// Skill notices follow the base prompt in insertion order, oldest first. The recalled memory is
// applied last, so it wraps the whole prompt.
void Agent::rebuild_system_prompt() {
  std::vector<ToolDescriptor> descriptors;
  for (const auto& tool : options_.tools) descriptors.push_back({tool->name(), tool->description()});
  std::string prompt = corvane::system_prompt(descriptors, options_.workspace, skills_summary_, std::nullopt);
  if (!notices_.empty()) {
    prompt += "\n\n# Skill State Updates\n\nThese updates override older Skill tool results in conversation history.\n";
    std::vector<std::string> lines;
    for (const auto& [ref, line] : notices_) lines.push_back(line);
    prompt += common::join(lines, "\n") + "\n";
  }
  system_prompt_ = with_recalled_memory(prompt, recalled_memory_);
}

// ---- Turn -------------------------------------------------------------------------------------

Agent::Turn::Turn(Agent& agent, const AgentCallbacks& callbacks, const nlohmann::json* extra_params)
    : agent_(agent),
      callbacks_(callbacks),
      extra_params_(extra_params),
      tool_run_id_("toolrun_" + common::random_hex(32)),
      summary_model_(*agent.llm_, callbacks.should_cancel) {}

// Without a should_cancel callback, the turn never counts as cancelled.
bool Agent::Turn::cancelled() const {
  return callbacks_.should_cancel && callbacks_.should_cancel();
}

// An aborted summary ends the turn with the text accumulated so far. abort throws, so control
// never returns here after a cancel.
void Agent::Turn::compact() {
  try {
    agent_.context_.maybe_compress(&summary_model_, agent_.system_prompt_);
  } catch (const ChatAborted&) {
    // A summary that was never finished leaves no operation behind; the turn ends as on any cancel.
    abort(accumulated_, "");
  }
}

// Extra messages are appended only to this request and are never stored in the context. With
// with_tools false an empty tool list is sent. Token counts are added to the turn's usage on every
// call, including retries and summaries.
LLMResponse Agent::Turn::call_model(const nlohmann::json& extra_messages, bool with_tools, bool with_extra_params,
                                    bool with_thinking) {
  // The projection as text: the events keep their written form, so a long conversation is not
  // built and written out again every round.
  MessageListText messages(agent_.context_.model_messages_text(agent_.system_prompt_));
  for (const auto& message : extra_messages) messages.append(message);
  nlohmann::json tools = nlohmann::json::array();
  if (with_tools) {
    for (const auto& tool : agent_.options_.tools) tools.push_back(tool->schema());
  }
  ChatOptions options;
  const std::string& id = agent_.options_.agent_id;
  // Each streamed chunk is tagged with this agent's id before it is forwarded.
  if (callbacks_.on_token) options.on_token = [&](const std::string& text) { callbacks_.on_token(text, id); };
  if (with_thinking && callbacks_.on_thinking) {
    options.on_thinking = [&](const std::string& text) { callbacks_.on_thinking(text, id); };
  }
  if (with_extra_params) options.extra_params = extra_params_;
  options.should_cancel = callbacks_.should_cancel;
  LLMResponse response = agent_.llm_->chat(messages, tools, options);
  agent_.usage_.prompt_tokens += response.prompt_tokens;
  agent_.usage_.completion_tokens += response.completion_tokens;
  return response;
}

void Agent::Turn::store_thinking(const std::string& thinking) {
  if (!thinking.empty()) agent_.context_.append_thinking(thinking);
}

// Tool calls are stored as ordered_json so their key order is kept. The callback is skipped for
// blank text.
void Agent::Turn::store_assistant(const std::string& text, const nlohmann::json* tool_calls,
                                  const std::optional<std::string>& reasoning) {
  if (tool_calls) {
    agent_.context_.append_message("assistant", text, nlohmann::ordered_json(*tool_calls), reasoning);
  } else {
    agent_.context_.append_message("assistant", text);
  }
  if (!is_blank(text) && callbacks_.on_assistant_message)
    callbacks_.on_assistant_message(text, agent_.options_.agent_id);
}

// The marker and any trimmed partial output are stored and saved before the throw, so the aborted
// turn stays in the session. This function never returns.
void Agent::Turn::abort(const std::string& partial, const std::string& thinking) {
  store_thinking(thinking);
  std::string marker = "[chat aborted by user]";
  if (!is_blank(partial)) marker += "\nPartial assistant output before abort:\n" + std::string(common::trim(partial));
  store_assistant(marker);
  agent_.save();
  throw ChatAborted(partial);
}

std::string Agent::Turn::finish_with(const std::string& answer) {
  store_assistant(answer);
  agent_.save();
  return answer;
}

// Usage is reset first, so last_turn_usage covers only this turn.
std::string Agent::Turn::run(const std::string& user_input) {
  agent_.usage_ = {};
  std::vector<DeferredToolContext*> contexts;
  for (const auto& tool : agent_.options_.tools) {
    DeferredToolContext* context = tool->deferred_context();
    // Several tools may share one deferred context, so each context is begun only once.
    if (context && std::find(contexts.begin(), contexts.end(), context) == contexts.end()) contexts.push_back(context);
  }
  std::vector<DeferredToolContext*> begun;
  struct EndRuns {
    std::vector<DeferredToolContext*>& begun;
    const std::string& id;
    // Runs on every exit, including a throw, and ends only the contexts that actually began. If
    // begin_run fails partway, the earlier contexts are still ended. An end_run error is logged so
    // that the rest still run.
    ~EndRuns() {
      for (auto* context : begun) {
        try {
          context->end_run(id);
        } catch (const std::exception& e) {
          log().warning("deferred run end failed — error={}", e.what());
        }
      }
    }
  } end_runs{begun, tool_run_id_};
  for (auto* context : contexts) {
    context->begin_run(tool_run_id_);
    begun.push_back(context);
  }

  agent_.refresh_available_skills(false);
  for (const auto& tool : agent_.options_.tools) {
    if (auto* receiver = dynamic_cast<TurnCallbackReceiver*>(tool.get())) receiver->set_turn_callbacks(callbacks_);
  }
  log().info("chat start — input_len={} events={} tools={}", common::utf8_length(user_input),
             agent_.context_.event_count(), agent_.options_.tools.size());
  // The local time is prefixed as "[%Y-%m-%d %H:%M]" on its own line above the input.
  agent_.context_.append_message(
      "user", "[" + common::format_local_time(common::Clock::now(), "%Y-%m-%d %H:%M") + "]\n" + user_input);
  // A cancel before the first model call still leaves the user message and an abort marker saved.
  if (cancelled()) abort("", "");
  compact();

  for (int round = 0; round < agent_.options_.max_rounds; ++round) {
    if (cancelled()) abort(accumulated_, "");
    agent_.usage_.rounds = round + 1;
    LLMResponse response = call_model(nlohmann::json::array(), true, true, true);
    // A value means the round produced the final answer. nullopt means tools ran and the loop
    // continues.
    if (auto answer = run_round(round, std::move(response))) return *answer;
    compact();
  }
  return max_rounds_summary();
}

// One round after the model answered; an answer ends the turn, nullopt goes on with the next round.
std::optional<std::string> Agent::Turn::run_round(int round, LLMResponse response) {
  // Cleared every round. It is set only when the content must come from accumulated_ rather than
  // from the response.
  stand_in_ = false;
  if (response.finish_reason == "cancelled") abort(accumulated_ + response.content, response.thinking);
  // A plain answer cut off by length gets one continuation request. The cut response and the
  // continue prompt are sent but not stored. For example, "Part A" cut off, then "Part B" ending
  // normally, yields the answer "Part APart B".
  if (response.finish_reason == "length" && response.tool_calls.empty()) {
    accumulated_ += response.content;
    compact();
    const nlohmann::json extra = {response.message(), user_message(kContinuePrompt)};
    LLMResponse continuation = call_model(extra, true, true, true);
    accumulated_ += continuation.content;
    if (continuation.finish_reason == "cancelled") abort(accumulated_, continuation.thinking);
    if (continuation.tool_calls.empty() && continuation.finish_reason != "length") {
      store_thinking(continuation.thinking);
      const std::string answer = accumulated_;
      accumulated_.clear();
      return finish_with(answer);
    }
    // If the continuation is cut again or asks for tools, it replaces the response, and its
    // content is taken from accumulated_.
    response = std::move(continuation);
    stand_in_ = true;
  }
  if (response.finish_reason == "tool_truncated") {
    log().warning("tool call arguments truncated, retrying — round={}", round + 1);
    compact();
    // Allows at most two retries, stopping early once the finish reason changes. Retry prompts are
    // not stored.
    for (int attempt = 1; attempt <= 2 && response.finish_reason == "tool_truncated"; ++attempt) {
      response = call_model(nlohmann::json::array({user_message(truncated_retry_prompt(attempt))}), true, true, true);
      if (response.finish_reason == "cancelled") abort(accumulated_ + response.content, response.thinking);
    }
    if (response.finish_reason == "tool_truncated") {
      // The fixed message is streamed so a listener sees it as answer text.
      if (callbacks_.on_token) callbacks_.on_token(kUnparsable, agent_.options_.agent_id);
      return finish_with(kUnparsable);
    }
  }
  const std::string content = stand_in_ ? accumulated_ : response.content;
  if (response.tool_calls.empty()) return answer_without_tools(round, response, content);
  execute_tool_round(response, content);
  return std::nullopt;
}

// A blank answer in round 0 is stored as it is. In a later round, which follows tool calls, a
// tool-free summary is requested instead, with kNoSummary as the fallback.
std::string Agent::Turn::answer_without_tools(int round, const LLMResponse& response, const std::string& answer) {
  if (cancelled()) abort(answer, response.thinking);
  store_thinking(response.thinking);
  accumulated_.clear();
  std::string final_answer = answer;
  if (is_blank(final_answer) && round > 0) {
    LLMResponse summary = call_model(nlohmann::json::array({user_message(kEmptyAnswerPrompt)}), false, true, true);
    store_thinking(summary.thinking);
    final_answer = is_blank(summary.content) ? kNoSummary : summary.content;
  }
  store_assistant(final_answer);
  log().info("chat done — rounds={} prompt_tokens={} completion_tokens={}", round + 1,
             agent_.llm_->total_prompt_tokens(), agent_.llm_->total_completion_tokens());
  agent_.save();
  return final_answer;
}

// Tools, extra params and thinking are all left out of this request. Any std::exception, model
// errors included, is logged and replaced by a fixed string, and in that case nothing is stored or
// saved.
std::string Agent::Turn::max_rounds_summary() {
  log().warning("max rounds reached — rounds={}", agent_.options_.max_rounds);
  try {
    LLMResponse response = call_model(nlohmann::json::array({user_message(kMaxRoundsPrompt)}), false, false, false);
    if (response.finish_reason == "cancelled") throw ChatAborted(response.content);
    const std::string answer = "(max rounds reached — partial result)\n" + response.content;
    store_assistant(answer);
    agent_.save();
    return answer;
  } catch (const std::exception& e) {
    log().warning("max rounds summary failed — error={}", e.what());
    return "(reached maximum tool-call rounds)";
  }
}

}  // namespace corvane
