#pragma once
// Skills that keep their names in the manifest but are not part of this build yet.
namespace tinker {

class SkillRegistry;

void register_generate_mindmap(SkillRegistry& registry);
void register_image_analysis(SkillRegistry& registry);

}  // namespace tinker
