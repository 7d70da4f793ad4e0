/*
 * Keeps skill factories keyed by name and loads manifest modules lazily. discover_skill finds a
 * skill's module through the manifest and runs its registration function, which calls back into
 * register_skill. create_skill only looks names up, so it must come after discovery. load_module
 * records each module as loaded before running it, so no module runs twice per registry.
 */
#include "src/builtin_skill_runtime/registry.hpp"

#include <algorithm>

namespace tinker {

UnknownSkillError::UnknownSkillError(const std::string& skill_name)
    : SkillError("Unknown skill '" + skill_name + "'") {}

SkillRegistry::SkillRegistry(SkillManifest manifest) : manifest_(std::move(manifest)) {}

void SkillRegistry::register_skill(std::string_view class_name, std::string_view skill_name, Factory factory) {
  if (skill_name.empty()) throw SkillError(std::string(class_name) + ".name must be set");
  const std::string key(skill_name);
  if (factories_.count(key)) throw SkillError("Duplicate built-in skill registration: " + key);
  factories_.emplace(key, std::move(factory));
}

void SkillRegistry::load_module(const std::string& module_name) {
  if (loaded_modules_.count(module_name)) return;
  auto it = std::find_if(manifest_.modules.begin(), manifest_.modules.end(),
                         [&](const SkillModule& m) { return m.name == module_name; });
  // Module names absent from the manifest are ignored without error.
  if (it == manifest_.modules.end()) return;
  // Marked first so a module that fails half-way is not registered twice on a retry.
  loaded_modules_.insert(module_name);
  it->load(*this);
}

void SkillRegistry::discover_skill(const std::string& skill_name) {
  // An already registered name returns without consulting the manifest. A module that loads but
  // does not register the name raises no error here, only later in create_skill.
  if (factories_.count(skill_name)) return;
  auto it = manifest_.module_by_name.find(skill_name);
  if (it == manifest_.module_by_name.end()) throw UnknownSkillError(skill_name);
  load_module(it->second);
}

void SkillRegistry::discover_skills() {
  if (discovered_all_) return;
  // This is set before loading, so a later call returns at once even when a module threw part-way.
  discovered_all_ = true;
  for (const SkillModule& module : manifest_.modules) load_module(module.name);
}

std::unique_ptr<Skill> SkillRegistry::create_skill(const std::string& skill_name) const {
  auto it = factories_.find(skill_name);
  if (it == factories_.end()) throw UnknownSkillError(skill_name);
  return it->second();
}

std::vector<std::string> SkillRegistry::available_skill_names() const {
  // std::set sorts the names and merges those found in both places.
  std::set<std::string> names;
  for (const auto& [name, module] : manifest_.module_by_name) names.insert(name);
  for (const auto& [name, factory] : factories_) names.insert(name);
  return {names.begin(), names.end()};
}

std::vector<std::string> SkillRegistry::skill_names() const {
  std::vector<std::string> names;
  for (const auto& [name, factory] : factories_) names.push_back(name);
  return names;
}

}  // namespace tinker
