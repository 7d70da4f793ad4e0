/*
 * Registers placeholder skills under names that have no implementation here, so callers get a
 * clear answer instead of "Unknown skill". Each factory builds an UnavailableSkill that shows the
 * unavailability message as its help and throws it from run.
 */
#include "src/builtin_skill_runtime/skills/unavailable/unavailable.hpp"

#include <nlohmann/json.hpp>

#include "src/builtin_skill_runtime/registry.hpp"

namespace tinker {
namespace {

// Keeps the name discoverable so callers get a clear answer instead of "Unknown skill".
class UnavailableSkill : public Skill {
 public:
  explicit UnavailableSkill(std::string_view skill_name) : name_(skill_name) {}
  std::string_view name() const override { return name_; }
  std::string help() const override { return message(); }
  // Any arguments, including a descriptor request, end in the same SkillError.
  nlohmann::ordered_json run(const std::vector<std::string>&) override { throw SkillError(message()); }

 private:
  std::string message() const { return "Skill '" + name_ + "' is not available in this build."; }
  std::string name_;
};

}  // namespace

// Each registration gives a placeholder that keeps the skill's name.
void register_generate_mindmap(SkillRegistry& registry) {
  registry.register_skill("GenerateMindmapSkill", "generate_mindmap",
                          [] { return std::make_unique<UnavailableSkill>("generate_mindmap"); });
}

void register_image_analysis(SkillRegistry& registry) {
  registry.register_skill("ImageAnalysisSkill", "image_analysis",
                          [] { return std::make_unique<UnavailableSkill>("image_analysis"); });
}

}  // namespace tinker
