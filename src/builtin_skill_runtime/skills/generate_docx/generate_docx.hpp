#pragma once
// The Word typesetting-specification skill: 19 document types over 14 templates, rendered as Chinese text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tinker {

class SkillRegistry;

void register_generate_docx(SkillRegistry& registry);

namespace docspec {

// The systems whose face names differ; Other uses the logical font names.
enum class Platform { Windows, MacOS, Linux, Other };

// The system this runner was built for.
Platform current_platform();

// One entry of the catalogue, in catalogue order.
struct DocTypeInfo {
  std::string_view doc_type;
  std::string_view description;
  std::string_view template_name;
};

const std::vector<DocTypeInfo>& doc_types();

// The specification text of an (upper-case) type on `platform`; nothing for a type not in the catalogue.
std::optional<std::string> build_spec(std::string_view doc_type, Platform platform);

}  // namespace docspec
}  // namespace tinker
