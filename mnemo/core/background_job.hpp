#pragma once
// A job that runs in its own thread from application start to close, restarted with capped,
// jittered exponential back-off when its body fails.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "mnemo/core/base_job.hpp"

namespace mnemo {

// Time as the supervisor sees it; tests replace it so back-off delays pass at once.
class SupervisorClock {
 public:
  virtual ~SupervisorClock() = default;
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  // Waits up to `delay`; true when `stop` was requested first.
  virtual bool wait(std::chrono::duration<double> delay, std::stop_token stop);
};

class BackgroundJob : public BaseJob {
 public:
  BackgroundJob(const ComponentConfig& config, ApplicationContext* app_context,
                std::string class_name = "BackgroundJob");
  ~BackgroundJob() override;
  bool is_background() const override { return true; }

  // Background jobs are driven by start/close; a direct call says so.
  Response run(const nlohmann::json& arguments) override;

  // Test seams; set before start.
  void set_clock(std::shared_ptr<SupervisorClock> clock) { clock_ = std::move(clock); }
  void set_jitter(std::function<double()> jitter) { jitter_ = std::move(jitter); }  // in [0.5, 1.5]

  double backoff_base() const { return backoff_base_; }
  double backoff_cap() const { return backoff_cap_; }
  double close_timeout() const { return close_timeout_; }
  // True while the supervisor thread runs.
  bool running() const { return running_.load(); }

 protected:
  void start_impl() override;
  void close_impl() override;
  // One attempt of the work; the default runs the configured steps. Must return when the context's
  // stop event or cancellation is triggered.
  virtual void run_body(RuntimeContext& context);

 private:
  void supervise(std::stop_token stop);

  bool supervisor_ = true;
  double backoff_base_ = 1.0;
  double backoff_cap_ = 60.0;
  double close_timeout_ = 5.0;
  double attempt_reset_after_ = 60.0;
  std::shared_ptr<SupervisorClock> clock_;
  std::function<double()> jitter_;
  std::stop_source cancel_;  // triggered after close_timeout: every engine wait observes it
  std::jthread thread_;
  std::atomic<bool> running_{false};
  std::mutex done_mutex_;  // guards done_
  std::condition_variable done_cv_;
  bool done_ = true;
};

}  // namespace mnemo
