#pragma once
// What the dream steps share: the state passed from step to step, reading the agent's structured
// replies, packing files into a prompt, and the per-day interests file.
#include <exception>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mnemo/core/base_step.hpp"

namespace mnemo {

inline constexpr std::size_t kMaterialFileChars = 60000;

// The dream state from the run context key "dream", else the response metadata key "dream", else
// a fresh one; every field present with its default.
nlohmann::json load_dream_state(const RuntimeContext& context);
// Writes the state back to both places.
void store_dream_state(RuntimeContext& context, const nlohmann::json& state);

// The first non-empty mapping among the whole reply and its fenced blocks, read as YAML (JSON
// included), a candidate that does not parse contributing its "action:", "target_path:" and
// "note:" lines; an empty object when none.
nlohmann::json parse_structured_reply(std::string_view reply);

// "### {path}\n{text}\n" blocks joined by newlines; each text cut to 60,000 characters with a blank
// line and "[truncated]"; "(file not found)" or "(error reading: {type}: {error})" instead.
std::string material_blob(const std::filesystem::path& workspace, const std::vector<std::string>& paths);
// One file's block, as material_blob packs it.
std::string material_block(const std::filesystem::path& workspace, const std::string& path);

// JSON with two-space indentation and non-ASCII kept.
std::string pretty_json(const nlohmann::json& value);

// Topics of an interests file: those with `title` and `reason`, keywords and paths trimmed and
// without empty entries; nothing for a missing or unreadable file or one without a `topics` list.
nlohmann::json read_interest_topics(const std::filesystem::path& file);
// Writes date, topic_count, diversity_days, topics in block style, through a temporary sibling.
void write_interests_file(const std::filesystem::path& file, const std::string& date, long long diversity_days,
                          const nlohmann::json& topics);

// Lower case, every run of characters other than a-z, 0-9 and CJK ideographs turned into one
// space, trimmed.
std::string normalise_topic_title(std::string_view title);

// The agent of the step's `agent_wrapper` reference, when both it and the `as_llm` reference
// resolve; null otherwise (no language model).
class BaseAgentWrapper;
BaseAgentWrapper* dream_agent(BaseStep& step);
// Runs the agent once and returns its reply text. Throws what the agent throws.
std::string ask_agent(BaseAgentWrapper& agent, const RuntimeContext& context, const std::string& system_prompt,
                      const std::string& user_message, const std::vector<std::string>& job_tools);

// The `scan_days` days ending on `date`, oldest first; just `date` when it is not an ISO date.
std::vector<std::string> dream_window(const std::string& date, long long scan_days);

// An application directory setting without surrounding "/".
std::string dream_setting_dir(const BaseStep& step, std::string_view field);
// Today in the application's time zone.
std::string dream_today(const BaseStep& step);
// A per-run number: the context's when it is a positive integer, else the setting.
long long dream_run_number(const RuntimeContext& ctx, const char* key, long long setting);
// A regular file's modification time in fractional seconds; nullopt for anything else.
std::optional<double> file_mtime(const std::filesystem::path& path);

// The texts of a list joined by `separator` (other values as JSON).
std::string join_json_texts(const nlohmann::json& list, std::string_view separator);
// The trimmed text under `key`; empty when absent or not a text.
std::string trimmed_text_field(const nlohmann::json& item, const char* key);
// The trimmed, non-empty text entries of the item's `keywords`.
nlohmann::json clean_keywords(const nlohmann::json& item);
// "{exception type}: {message}" of the exception being handled.
std::string exception_text(const std::exception& error);

}  // namespace mnemo
