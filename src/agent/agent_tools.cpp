// Tool execution of a turn: one call, serial batches (run-context tools) and parallel batches.
#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/agent/agent_turn.hpp"
#include "src/chat_aborted.hpp"
#include "src/logging.hpp"

namespace corvane {
namespace {

// Result text for a call that never ran or was cut short by ChatAborted. Each path that aborts a
// round first stores it for every call still without a result, so each tool call id in the stored
// assistant message gets an answer.
constexpr const char* kCancelledResult = "Tool call cancelled by user.";
// Caps the worker threads in execute_parallel. With 3 calls only 3 threads start; with 20 calls, 8
// threads share them.
constexpr std::size_t kMaxParallelTools = 8;

// A function-local static is built once, on first use, and is then shared by the pool threads that
// log from execute_parallel.
const common::Logger& log() {
  static const common::Logger logger = get_logger("agent");
  return logger;
}

}  // namespace

// Linear search by name in the agent's tool list, where the first match wins. The pointer stays
// owned by options_.tools, and nullptr means the model asked for a tool that does not exist.
Tool* Agent::Turn::find_tool(const std::string& name) const {
  for (const auto& tool : agent_.options_.tools) {
    if (tool->name() == name) return tool.get();
  }
  return nullptr;
}

// Does nothing without an on_tool callback. In parallel batches it is called from several pool
// threads at once.
void Agent::Turn::notify_tool(const ToolCall& call, const char* status) {
  if (callbacks_.on_tool) callbacks_.on_tool(call.name, call.arguments(), status, call.id);
}

// An unknown name becomes error text for the model rather than an exception. Exceptions from
// run_tool, ChatAborted included, pass through to the caller.
ToolExecution Agent::Turn::execute_call(const ToolCall& call) {
  Tool* tool = find_tool(call.name);
  if (!tool) {
    log().warning("unknown tool requested — name={}", call.name);
    return {"Error: unknown tool '" + call.name + "'", std::nullopt, nullptr};
  }
  ToolCallContext context;
  context.should_cancel = callbacks_.should_cancel;
  context.tool_call_id = call.id;
  // Only tools that ask for run context get the turn's run id. execute_tool_round runs any batch
  // holding such a tool serially.
  if (tool->requires_run_context()) context.tool_run_id = tool_run_id_;
  ToolResult result = run_tool(*tool, call.arguments(), context);
  return {std::move(result.content), std::move(result.full_content), std::move(result.metadata)};
}

// The metadata pointer is dereferenced only when it is set; otherwise the overload without
// metadata is used.
void Agent::Turn::store_result(const ToolCall& call, const ToolExecution& result) {
  if (result.metadata) {
    agent_.context_.append_tool_result(call.id, result.content, call.name, result.full_content, *result.metadata);
  } else {
    agent_.context_.append_tool_result(call.id, result.content, call.name, result.full_content);
  }
}

// One call of a batch between its "start" and "end" events; a cancelled call gets the cancel text.
ToolExecution Agent::Turn::execute_with_events(const ToolCall& call) {
  notify_tool(call, "start");
  ToolExecution result;
  try {
    result = execute_call(call);
  } catch (const ChatAborted&) {
    result = {kCancelledResult, std::nullopt, nullptr};
  }
  notify_tool(call, "end");
  return result;
}

// Runs calls one at a time in ascending bridge_priority, and stable_sort keeps the model's order
// among equal priorities. Unknown tools count as priority 2. With priorities [2,0,2] the run order
// is 1,0,2, but results[i] still belongs to calls[i].
std::vector<ToolExecution> Agent::Turn::execute_serial(const std::vector<ToolCall>& calls) {
  std::vector<std::size_t> order(calls.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto priority = [&](std::size_t i) {
    const Tool* tool = find_tool(calls[i].name);
    return tool ? tool->bridge_priority() : 2;
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return priority(a) < priority(b); });
  std::vector<ToolExecution> results(calls.size());
  for (std::size_t i : order) results[i] = execute_with_events(calls[i]);
  return results;
}

// Workers share an atomic counter, so each index goes to exactly one thread. results[i] is written
// only by that thread, without a lock.
std::vector<ToolExecution> Agent::Turn::execute_parallel(const std::vector<ToolCall>& calls) {
  std::vector<ToolExecution> results(calls.size());
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    // The post-increment is an atomic fetch-and-add. With 3 calls, threads draw 0, 1 and 2, and
    // the next draw returns 3 or more, which ends each loop.
    for (std::size_t i = next++; i < calls.size(); i = next++) {
      // Nothing may leave a pool thread: every outcome becomes the call's result text.
      try {
        results[i] = execute_with_events(calls[i]);
      } catch (const std::exception& e) {
        results[i] = {"Error executing " + calls[i].name + ": " + e.what(), std::nullopt, nullptr};
      } catch (...) {
        results[i] = {"Error executing " + calls[i].name + ": unknown error", std::nullopt, nullptr};
      }
    }
  };
  std::vector<std::thread> pool;
  const std::size_t threads = std::min(kMaxParallelTools, calls.size());
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  // All threads are joined before returning, because the workers hold calls and results by
  // reference.
  for (auto& thread : pool) thread.join();
  return results;
}

// The thinking and the assistant message with its tool_calls are stored before any tool runs.
// Results are then stored in the model's call order. abort never returns, so each cancel check
// ends the round there.
void Agent::Turn::execute_tool_round(const LLMResponse& response, const std::string& content) {
  if (cancelled()) abort(content, response.thinking);
  store_thinking(response.thinking);
  const nlohmann::json message = response.message();
  store_assistant(content, &message.at("tool_calls"), message.value("reasoning_content", std::string()));
  accumulated_.clear();
  const auto& calls = response.tool_calls;

  if (calls.size() == 1) {
    const ToolCall& call = calls.front();
    // A cancel seen after the assistant message is stored still gets a result recorded for the
    // call before the turn ends.
    if (cancelled()) {
      store_result(call, {kCancelledResult, std::nullopt, nullptr});
      abort(content, "");
    }
    log().info("tool call — name={} args={}", call.name, short_arguments(call.arguments()));
    notify_tool(call, "start");
    ToolExecution result;
    try {
      result = execute_call(call);
    } catch (const ChatAborted& aborted) {
      notify_tool(call, "end");
      store_result(call, {kCancelledResult, std::nullopt, nullptr});
      abort(aborted.partial_content, "");
    }
    notify_tool(call, "end");
    store_result(call, result);
    // The metadata may be null here.
    agent_.handle_metadata(result.metadata.get());
  } else {
    // One known tool that needs run context makes the whole batch serial. Unknown names do not
    // count.
    const bool serial = std::any_of(calls.begin(), calls.end(), [&](const ToolCall& call) {
      const Tool* tool = find_tool(call.name);
      return tool && tool->requires_run_context();
    });
    // For a parallel batch, a cancel seen now stores the cancel text for every call and aborts
    // before any thread starts.
    if (!serial && cancelled()) {
      for (const auto& call : calls) store_result(call, {kCancelledResult, std::nullopt, nullptr});
      abort(content, "");
    }
    for (const auto& call : calls) log().info("tool call — name={} args={}", call.name, short_arguments(call.arguments()));
    // Both runners return results indexed like calls, whatever order they ran in.
    const auto results = serial ? execute_serial(calls) : execute_parallel(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      store_result(calls[i], results[i]);
      agent_.handle_metadata(results[i].metadata.get());
    }
  }
  // Checked only after every result is stored, so an aborted turn keeps all of this round's tool
  // results.
  if (cancelled()) abort(content, "");
}

}  // namespace corvane
