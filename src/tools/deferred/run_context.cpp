/*
 * Tracks, per active run id, the set of deferred tool names unlocked in that run, all under one
 * mutex. begin_run creates an empty set, unlock and is_unlocked require the set to exist, and
 * end_run drops it along with its unlocks.
 */
#include "src/tools/deferred/run_context.hpp"

namespace corvane {

void DeferredRunContext::begin_run(const std::string& run_id) {
  if (run_id.empty()) throw std::invalid_argument("run_id is required");
  std::lock_guard lock(mutex_);
  // emplace does not overwrite, so a second begin_run for a live id throws and the run keeps its
  // unlocks.
  if (!runs_.emplace(run_id, std::set<std::string>{}).second) {
    throw std::runtime_error("Deferred run already exists: " + run_id);
  }
}

void DeferredRunContext::end_run(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  runs_.erase(run_id);
}

void DeferredRunContext::unlock(const std::string& run_id, const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  const auto run = runs_.find(run_id);
  if (run == runs_.end()) throw DeferredRunNotActive(run_id);
  // The set absorbs repeats, and an empty names list still proves the run is active.
  run->second.insert(names.begin(), names.end());
}

bool DeferredRunContext::is_unlocked(const std::string& run_id, const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto run = runs_.find(run_id);
  if (run == runs_.end()) throw DeferredRunNotActive(run_id);
  return run->second.count(name) > 0;
}

std::vector<std::string> DeferredRunContext::unlocked_tools(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  const auto run = runs_.find(run_id);
  if (run == runs_.end()) throw DeferredRunNotActive(run_id);
  // The set's order gives the sorted result.
  return {run->second.begin(), run->second.end()};
}

std::size_t DeferredRunContext::active_run_count() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

}  // namespace corvane
