#pragma once
// The contract every built-in skill fulfils, and the support functions skills share.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tinker {

// A failure a skill reports to its caller; the runner prints its message as the error object.
class SkillError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One built-in skill: a name, a help text, and a run over text arguments.
class Skill {
 public:
  virtual ~Skill() = default;
  virtual std::string_view name() const = 0;
  virtual std::string help() const = 0;
  // Does the work; failures are thrown (SkillError or any std::exception) and their message shown.
  virtual nlohmann::ordered_json run(const std::vector<std::string>& args) = 0;
};

// The application root: two levels above the directory that holds the running executable
// (which lies in resources/builtin-runtime under the root).
std::filesystem::path repo_root();

// The answer of a skill that only advises: skill, mode "guidance_only", summary, suggested_steps.
nlohmann::ordered_json guidance_only_result(std::string_view skill_name, std::string_view summary,
                                            const std::vector<std::string>& suggested_steps = {});

// The descriptor object answered for no arguments or ["help"]: skill and supported_commands.
nlohmann::ordered_json skill_descriptor(std::string_view skill_name,
                                        const std::vector<std::vector<std::string>>& supported_commands);

// True for an empty argument list or the single argument "help".
bool asks_for_descriptor(const std::vector<std::string>& args);

}  // namespace tinker
