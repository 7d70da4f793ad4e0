#pragma once
// The official-document formatting skill: controlled Markdown or JSON in, a typeset .docx out.
namespace tinker {

class SkillRegistry;

void register_gov_format(SkillRegistry& registry);

}  // namespace tinker
