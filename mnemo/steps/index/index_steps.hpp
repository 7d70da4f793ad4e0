#pragma once
// Index maintenance: the start-up scan, the watcher, and the steps that apply change batches.
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "mnemo/core/base_step.hpp"

namespace mnemo {

class ComponentRegistry;

struct WatchRule {
  std::filesystem::path directory;    // absolute
  std::vector<std::string> suffixes;  // without dots; empty matches every file
  bool matches(const std::filesystem::path& file) const;
};

struct Change {
  std::string change;  // "added", "modified" or "deleted"
  std::string path;    // absolute
};

// Groups kinds by path (first appearance order) and decides by what is on disk now: gone is
// "deleted", only ever "added" is "added", anything else "modified". Relative paths are taken
// from `workspace`; items that are not mappings, lack a path or carry another kind are dropped.
std::vector<Change> coalesce_changes(const nlohmann::json& batch, const std::filesystem::path& workspace);
nlohmann::json changes_to_json(const std::vector<Change>& changes);

// Every matching regular file under the rules, with its modification time. Symbolic links are
// followed only when they resolve inside `workspace`; FIFOs, devices and sockets are never taken.
std::map<std::string, double> scan_files(const std::vector<WatchRule>& rules, bool recursive,
                                         const std::filesystem::path& workspace);

// Scans the disk against what a file store or catalog knows and dispatches the batch.
class InitChangesStep : public BaseStep {
 public:
  InitChangesStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  std::string monitor_type_;
  std::string monitor_name_;
  bool recursive_;
  JsonValue watch_dirs_;
  JsonValue watch_suffixes_;
};

// Polls the watched directories until the stop event, dispatching each debounced batch.
class WatchChangesStep : public BaseStep {
 public:
  WatchChangesStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  bool recursive_;
  JsonValue watch_dirs_;
  JsonValue watch_suffixes_;
  long long debounce_ms_;
  long long step_ms_;
  long long poll_delay_ms_;
};

// Applies a batch to the step's file store (`update_index_step`) or catalog (`update_catalog_step`).
class UpdateIndexStep : public BaseStep {
 public:
  UpdateIndexStep(const ComponentConfig& config, ApplicationContext* app_context, bool catalog = false);

 protected:
  void execute() override;

 private:
  bool catalog_;
  JsonValue persist_;  // null: the run value `persist`, default true
};

class UpdateCatalogStep : public UpdateIndexStep {
 public:
  UpdateCatalogStep(const ComponentConfig& config, ApplicationContext* app_context)
      : UpdateIndexStep(config, app_context, true) {}
};

class LogChangesStep : public BaseStep {
 public:
  LogChangesStep(const ComponentConfig& config, ApplicationContext* app_context)
      : BaseStep(config, app_context, "LogChangesStep") {}

 protected:
  void execute() override;
};

// Breadth-first walk of the link graph from seed paths; each (node, neighbour, predicate) edge once.
class TraverseStep : public BaseStep {
 public:
  TraverseStep(const ComponentConfig& config, ApplicationContext* app_context)
      : BaseStep(config, app_context, "TraverseStep") {}

 protected:
  void execute() override;
};

class ClearStoreStep : public BaseStep {
 public:
  ClearStoreStep(const ComponentConfig& config, ApplicationContext* app_context)
      : BaseStep(config, app_context, "ClearStoreStep") {}

 protected:
  void execute() override;
};

// Watch rules from the run's `watch_dirs` and `watch_suffixes` (or the step's settings of those
// names, `suffixes` accepted too); application directory fields name their configured directory.
std::vector<WatchRule> build_watch_rules(BaseStep& step, const JsonValue& setting_dirs,
                                         const JsonValue& setting_suffixes);

void register_builtin_index_steps(ComponentRegistry& registry);

}  // namespace mnemo
