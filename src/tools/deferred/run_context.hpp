#pragma once
// The tools a run (one user request) has unlocked, per run id.
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/tools/deferred_context.hpp"

namespace corvane {

// Asking about a run that was never begun or has ended.
class DeferredRunNotActive : public std::runtime_error {
 public:
  explicit DeferredRunNotActive(const std::string& run_id)
      : std::runtime_error("Deferred run is not active: " + run_id) {}
};

// One per tool set; a sub-agent has its own. The agent loop begins and ends the runs, the bridge
// tools unlock and ask on pool threads.
class DeferredRunContext final : public DeferredToolContext {
 public:
  // Throws std::invalid_argument "run_id is required" or std::runtime_error for an active id.
  void begin_run(const std::string& run_id) override;
  void end_run(const std::string& run_id) override;  // an unknown id is ignored

  // These throw DeferredRunNotActive.
  void unlock(const std::string& run_id, const std::vector<std::string>& names);
  bool is_unlocked(const std::string& run_id, const std::string& name) const;
  std::vector<std::string> unlocked_tools(const std::string& run_id) const;  // sorted

  std::size_t active_run_count() const;

 private:
  mutable std::mutex mutex_;  // guards runs_
  std::map<std::string, std::set<std::string>> runs_;
};

}  // namespace corvane
