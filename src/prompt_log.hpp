#pragma once
// The prompt log: a readable copy of every model request, appended per session when switched on.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// Who made a model call, as the log header shows it.
struct PromptCallInfo {
  std::string model;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::int64_t call_number = 1;  // the client's counter plus one
};

// KESTREL_PROMPT_LOG is "1", "on", "yes" or "true".
bool prompt_log_enabled();

// KESTREL_PROMPT_LOG_DIR, else ~/.corvane/logs/prompts.
std::filesystem::path prompt_log_dir();

// "<session id with unsafe characters as _>.log", or "noid-<pid>.log".
std::string prompt_log_file_name(const std::optional<std::string>& session_id);

// The block appended for one call (header, messages, tools, closing rule).
std::string render_prompt_call(const PromptCallInfo& info, const nlohmann::json& messages, const nlohmann::json& tools);

// Appends the block when enabled. Never throws: failures are logged at debug level.
void dump_prompt_call(const PromptCallInfo& info, const nlohmann::json& messages, const nlohmann::json& tools);

// Plugs the prompt log into the model client, so every request is logged when switched on.
void install_prompt_log();

}  // namespace corvane
