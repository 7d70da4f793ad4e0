#pragma once
// The skill registry: skill names to factories, filled by the explicit registration functions of
// skill modules that a manifest lists.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/builtin_skill_runtime/skill.hpp"

namespace tinker {

class SkillRegistry;

// A skill module: a name and the function that registers its skills.
struct SkillModule {
  std::string name;
  std::function<void(SkillRegistry&)> load;
};

// Which modules exist, in full-discovery order, and which module registers each skill.
struct SkillManifest {
  std::vector<SkillModule> modules;
  std::map<std::string, std::string> module_by_name;
};

// Thrown for a skill name that nothing registers; the runner adds the list of available names.
class UnknownSkillError : public SkillError {
 public:
  explicit UnknownSkillError(const std::string& skill_name);
};

// Maps skill names to factories. Loads manifest modules on demand, each at most once.
class SkillRegistry {
 public:
  using Factory = std::function<std::unique_ptr<Skill>()>;

  explicit SkillRegistry(SkillManifest manifest);

  // Refuses an empty name ("<class_name>.name must be set") and a second registration of a name.
  void register_skill(std::string_view class_name, std::string_view skill_name, Factory factory);

  // Makes sure `skill_name` is registered by loading its module; UnknownSkillError otherwise.
  void discover_skill(const std::string& skill_name);
  // Loads every manifest module in order, once per registry.
  void discover_skills();
  // A new instance of the registered skill; UnknownSkillError when it is not registered.
  std::unique_ptr<Skill> create_skill(const std::string& skill_name) const;

  // The manifest's names and the registered names, sorted and without duplicates.
  std::vector<std::string> available_skill_names() const;
  // The registered names, sorted.
  std::vector<std::string> skill_names() const;

 private:
  void load_module(const std::string& module_name);

  SkillManifest manifest_;
  std::map<std::string, Factory> factories_;
  std::set<std::string> loaded_modules_;
  bool discovered_all_ = false;
};

// The manifest of the skills built into tinker (all six; two report that they are not available).
SkillManifest builtin_manifest();

}  // namespace tinker
