#pragma once
// The chat worker (`corvane chat-worker`): runs one chat turn in a child process of the server and
// reports everything that happens as protocol lines on its standard output.
#include <cstdint>
#include <exception>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/agent/agent_ports.hpp"

namespace corvane::worker {

// Every protocol line starts with this, immediately followed by one JSON object.
inline constexpr std::string_view PROTOCOL_PREFIX = "@@CORVANE@@";
inline constexpr std::size_t TOOL_DETAIL_MAX_CHARS = 100;

// Runs the worker: the job from `input_fd`, protocol lines to standard output. Returns the exit status.
// Standard output is moved to a private descriptor first and fd 1 pointed at standard error, so
// nothing a tool or library prints can land inside the protocol stream. A `warm` worker was started
// before its run was known: the first line of its input gives the run's environment and working
// directory, which it takes on before anything else.
int run_chat_worker(int input_fd = 0, bool warm = false);

// Writes whole protocol lines to one descriptor; safe to call from many threads at once.
class ProtocolWriter {
 public:
  // `fd` stays owned by the caller and must remain open while the writer is in use.
  explicit ProtocolWriter(int fd) : fd_(fd) {}
  ProtocolWriter(const ProtocolWriter&) = delete;
  ProtocolWriter& operator=(const ProtocolWriter&) = delete;

  // One line; a failed write (the server went away) is dropped, the turn's end decides the status.
  void write(const nlohmann::ordered_json& message);

 private:
  int fd_;
  std::mutex mutex_;  // keeps the lines of different threads whole
};

// The callbacks of a turn that turn each agent event into one protocol line.
AgentCallbacks protocol_callbacks(ProtocolWriter& writer);

// "[sub-agent:<id>] <tool>" -> {id, tool}; any other name -> {"master", name}.
std::pair<std::string, std::string> split_tool_name(const std::string& name);

// Each argument's printed form (texts quoted), cut to TOOL_DETAIL_MAX_CHARS characters plus "...".
nlohmann::ordered_json tool_detail(const nlohmann::json& arguments);

// The final protocol message for a failed or aborted turn ("aborted" or "error" with its code).
nlohmann::ordered_json failure_message(const std::exception_ptr& failure);

}  // namespace corvane::worker
