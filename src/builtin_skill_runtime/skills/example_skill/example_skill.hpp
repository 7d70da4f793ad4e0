#pragma once
// The example skill: copies a UTF-8 text file.
namespace tinker {

class SkillRegistry;

void register_example_skill(SkillRegistry& registry);

}  // namespace tinker
