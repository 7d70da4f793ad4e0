#pragma once
// The run bookkeeping that deferred tools keep per user request; the agent loop begins and ends a
// run in every distinct context of its tools.
#include <string>

namespace corvane {

class DeferredToolContext {
 public:
  virtual ~DeferredToolContext() = default;
  // Throws when the context already holds `run_id` (the turn then fails before anything is stored).
  virtual void begin_run(const std::string& run_id) = 0;
  virtual void end_run(const std::string& run_id) = 0;
};

}  // namespace corvane
