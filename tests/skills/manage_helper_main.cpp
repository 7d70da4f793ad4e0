// One skill-management request in a process of its own, so crash tests can kill it at a fail-point:
// `skills_manage_helper '<request json>'` in the workspace directory, with HOME set; prints the result.
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "src/skills_v1/manage/manage_service.hpp"
#include "src/skills_v1/skill_records.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  try {
    corvane::manage::SkillManageSettings settings;
    settings.workspace = std::filesystem::current_path();
    settings.audit_context = {{"actor", "helper"}};
    corvane::manage::SkillManageService service(settings);
    const auto result = service.execute(common::parse_ordered_json(argv[1]));
    std::cout << common::dump_json(result) << "\n";
    return 0;
  } catch (const corvane::SkillManageError& e) {
    std::cout << common::dump_json(e.to_json()) << "\n";
    return 3;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 4;
  }
}
