// The fixed table of built-in skill modules. Registration is explicit: each module's function is
// called on demand, never from a static initialiser.
#include "src/builtin_skill_runtime/registry.hpp"
#include "src/builtin_skill_runtime/skills/calculator/calculator.hpp"
#include "src/builtin_skill_runtime/skills/example_skill/example_skill.hpp"
#include "src/builtin_skill_runtime/skills/generate_docx/generate_docx.hpp"
#include "src/builtin_skill_runtime/skills/gov_format/gov_format.hpp"
#include "src/builtin_skill_runtime/skills/unavailable/unavailable.hpp"

namespace tinker {

SkillManifest builtin_manifest() {
  SkillManifest manifest;
  manifest.modules = {
      {"skills.calculator", register_calculator},       {"skills.example_skill", register_example_skill},
      {"skills.generate_docx", register_generate_docx}, {"skills.generate_mindmap", register_generate_mindmap},
      {"skills.gov_format", register_gov_format},       {"skills.image_analysis", register_image_analysis},
  };
  for (const SkillModule& module : manifest.modules) {
    manifest.module_by_name[module.name.substr(module.name.find('.') + 1)] = module.name;
  }
  return manifest;
}

}  // namespace tinker
