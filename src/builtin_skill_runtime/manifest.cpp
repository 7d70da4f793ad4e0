// The fixed table of built-in skill modules. Registration is explicit: each module's function is
// called on demand, never from a static initialiser.
#include "src/builtin_skill_runtime/registry.hpp"
#include "src/builtin_skill_runtime/skills/calculator/calculator.hpp"
#include "src/builtin_skill_runtime/skills/example_skill/example_skill.hpp"
#include "src/builtin_skill_runtime/skills/generate_docx/generate_docx.hpp"
#include "src/builtin_skill_runtime/skills/gov_format/gov_format.hpp"
#include "src/builtin_skill_runtime/skills/unavailable/unavailable.hpp"

namespace tinker {
namespace {

struct ModuleEntry {
  const char* name;
  void (*load)(SkillRegistry&);
};

// The modules of a full discovery, in order. The shared library code (docx writer, JSON text) needs
// no loading, so only the skill modules are listed.
constexpr ModuleEntry SKILL_MODULES[] = {
    {"skills.calculator", register_calculator},       {"skills.example_skill", register_example_skill},
    {"skills.generate_docx", register_generate_docx}, {"skills.generate_mindmap", register_generate_mindmap},
    {"skills.gov_format", register_gov_format},       {"skills.image_analysis", register_image_analysis},
};

// Which module registers each skill.
constexpr std::pair<const char*, const char*> SKILL_MODULE_BY_NAME[] = {
    {"calculator", "skills.calculator"},       {"example_skill", "skills.example_skill"},
    {"generate_docx", "skills.generate_docx"}, {"generate_mindmap", "skills.generate_mindmap"},
    {"gov_format", "skills.gov_format"},       {"image_analysis", "skills.image_analysis"},
};

}  // namespace

SkillManifest builtin_manifest() {
  SkillManifest manifest;
  for (const ModuleEntry& module : SKILL_MODULES) manifest.modules.push_back({module.name, module.load});
  for (const auto& [skill, module] : SKILL_MODULE_BY_NAME) manifest.module_by_name.emplace(skill, module);
  return manifest;
}

}  // namespace tinker
