#pragma once
// The system prompt: identity, environment, tools, skills and the rules the model follows.
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// What the prompt needs of a tool: its name and the description sent to the model.
struct ToolDescriptor {
  std::string name;
  std::string description;
};

// Facts about the machine shown in the "# Environment" section; filled by current_prompt_environment().
struct PromptEnvironment {
  std::string working_directory;
  std::string os_line;       // "Linux 6.1.0-18-amd64 (x86_64)"
  std::string runtime_line;  // what the agent runs on
  bool windows = false;
};

PromptEnvironment current_prompt_environment(const std::optional<std::string>& workspace);

// The base prompt. The skills summary used is the available-skills summary, else the mounted one.
std::string system_prompt(const std::vector<ToolDescriptor>& tools, const std::optional<std::string>& workspace,
                          const std::optional<std::string>& available_skills_summary,
                          const std::optional<std::string>& mounted_connector_skills_summary);

// As above with an explicit environment (tests use a fixed one).
std::string system_prompt(const std::vector<ToolDescriptor>& tools, const PromptEnvironment& environment,
                          const std::optional<std::string>& available_skills_summary,
                          const std::optional<std::string>& mounted_connector_skills_summary);

// The prompt with the recalled-memory section appended; unchanged when the memory is absent or blank.
std::string with_recalled_memory(const std::string& prompt, const std::optional<std::string>& recalled_memory);

}  // namespace corvane
