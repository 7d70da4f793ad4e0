#pragma once
// Memory evolution: after a conversation turn `auto_memory_step` stores the transcript and lets the
// memory agent create or update the conversation's daily note; `auto_resource_step` does the same
// for files dropped into the resource directory. The agent works only through job tools; the steps
// then enforce the bookkeeping (links back to the source, a file name that follows `name`, the day
// index).
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mnemo/core/base_step.hpp"

namespace mnemo {

class ComponentRegistry;
struct ApplicationContext;

// The application's evolution lock: held by everything that writes notes through the memory agent
// or swaps its model (the embedded runtime's memory writes, dreams and model switches, resource
// notes from the watcher), so no model switch happens inside a job. Recursive: a holder may run a
// job whose step takes it again on the same thread.
std::recursive_mutex& evolution_lock(ApplicationContext& app);

// What the two steps share: running the memory agent and the note bookkeeping jobs.
class MemoryStep : public BaseStep {
 public:
  using BaseStep::BaseStep;

 protected:
  // The agent's reply text for one run (system prompt, user message, job tools). Throws when the
  // wrapper or model is missing or the agent fails.
  std::string run_agent(const std::string& system_prompt, const std::string& user_message,
                        const std::vector<std::string>& tools, const std::string& agent_session_id,
                        const nlohmann::json& tool_defaults);
  // The day's notes from the job "daily_list"; nullopt with `error` ("daily_list failed: ...").
  std::optional<nlohmann::json> day_notes(const std::string& date, std::string& error);
  // The note's bytes, or nullopt when it does not exist.
  std::optional<std::string> note_bytes(const std::string& relative_path) const;
  // The note's front matter (an empty object when missing or unreadable).
  nlohmann::json note_front_matter(const std::string& relative_path) const;
  std::string daily_dir() const;
  std::string session_dir() const;
  std::string today() const;
};

class AutoMemoryStep : public MemoryStep {
 public:
  AutoMemoryStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  bool save_transcript_ = true;
};

class AutoResourceStep : public MemoryStep {
 public:
  AutoResourceStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  nlohmann::json handle_change(const nlohmann::json& change);
  nlohmann::json handle_deleted(const std::string& relative, const std::string& date, const std::string& stem,
                                const std::string& link, const std::string& fallback);
};

// Reply text of an agent result: the last non-empty text block of its last message, else its
// result text, trimmed.
std::string agent_reply_text(const nlohmann::json& reply);

// A note name from `name`: reserved characters and control runs become "-", whitespace runs one
// space, spaces and dots trimmed; `fallback` when nothing is left; "resource-<8 hex>" when still
// unusable.
std::string sanitize_note_name(const std::string& name, const std::string& fallback);

void register_builtin_memory_steps(ComponentRegistry& registry);

}  // namespace mnemo
