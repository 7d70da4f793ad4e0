#pragma once
// Named prompt texts of a step, chosen by language and filled with values.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mnemo/schema/json_value.hpp"

namespace mnemo {

// Prompt files are compiled into the program (see mnemo_embed_files in mnemo/CMakeLists.txt) and
// registered by name, e.g. "search_step.yaml"; the text is YAML or JSON mapping names to texts.
void register_prompt_file(std::string name, std::string text);
const std::string* find_prompt_file(std::string_view name);

class PromptHandler {
 public:
  explicit PromptHandler(std::string language = {}) : language_(std::move(language)) {}
  // Loads a registered file; a missing or unreadable one is ignored. Later loads win.
  void load_file(std::string_view name);
  // Adds texts from a mapping (non-text values ignored); later additions win.
  void add(const nlohmann::json& prompts);
  void set(std::string name, std::string text) { prompts_[std::move(name)] = std::move(text); }

  // "{name}_{language}" first, then "{name}"; trimmed. Throws "Prompt '{name}' not found. Available: ..."
  std::string get(std::string_view name) const;
  // Booleans in `values` are flags for "[flag]" line markers, the rest fill "{name}" placeholders.
  std::string format(std::string_view name, const nlohmann::json& values) const;
  const std::string& language() const { return language_; }

 private:
  std::string language_;
  std::map<std::string, std::string, std::less<>> prompts_;
};

// The filling rule on its own (flags, placeholders, doubled braces); throws on a missing value.
std::string fill_prompt(std::string_view text, const nlohmann::json& values);

}  // namespace mnemo
