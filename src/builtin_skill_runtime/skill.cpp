/*
 * Shared skill helpers: finding the application root from the executable's own path, and building
 * the two standard result objects that skills return.
 */
#include "src/builtin_skill_runtime/skill.hpp"

#include <nlohmann/json.hpp>

#include "common/env.hpp"

namespace tinker {

std::filesystem::path repo_root() {
  // Three parent_path calls: the first drops the file name and the next two climb two directories,
  // so /app/resources/builtin-runtime/tinker gives /app.
  return common::executable_path().parent_path().parent_path().parent_path();
}

nlohmann::ordered_json guidance_only_result(std::string_view skill_name, std::string_view summary,
                                            const std::vector<std::string>& suggested_steps) {
  nlohmann::ordered_json result;
  result["skill"] = skill_name;
  result["mode"] = "guidance_only";
  result["summary"] = summary;
  result["suggested_steps"] = suggested_steps;
  return result;
}

nlohmann::ordered_json skill_descriptor(std::string_view skill_name,
                                        const std::vector<std::vector<std::string>>& supported_commands) {
  nlohmann::ordered_json result;
  result["skill"] = skill_name;
  result["supported_commands"] = supported_commands;
  return result;
}

bool asks_for_descriptor(const std::vector<std::string>& args) {
  // ["help", "x"] is not a descriptor request and goes on to the skill's own command handling.
  return args.empty() || (args.size() == 1 && args[0] == "help");
}

}  // namespace tinker
