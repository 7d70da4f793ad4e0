/*
 * Runs a background job's body on its own jthread from start until close, and restarts the body
 * after a failure with capped exponential back-off scaled by a random factor. start_impl resets
 * the cancel source and the done flag before it launches the thread, and supervise loops over
 * attempts. close_impl first requests a cooperative stop, then waits up to close_timeout on
 * done_cv_, and only then triggers cancel_ before joining.
 */
#include "mnemo/core/background_job.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "mnemo/core/application.hpp"

namespace mnemo {

bool SupervisorClock::wait(std::chrono::duration<double> delay, std::stop_token stop) {
  return interruptible_wait(delay, std::move(stop));
}

namespace {
double random_jitter() {
  // One engine per thread, seeded once, so concurrent supervisors share no generator state and
  // need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.5, 1.5)(engine);
}
}  // namespace

BackgroundJob::BackgroundJob(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name)
    : BaseJob(config, app_context, std::move(class_name)),
      clock_(std::make_shared<SupervisorClock>()),
      jitter_(random_jitter) {
  supervisor_ = take_bool("supervisor", true);
  backoff_base_ = take_number("backoff_base", 1.0);
  backoff_cap_ = take_number("backoff_cap", 60.0);
  close_timeout_ = take_number("close_timeout", 5.0);
  attempt_reset_after_ = take_number("attempt_reset_after", 60.0);
  // Each background job has its own thread; there is no shared pool to opt into.
  take_bool("use_thread_pool", false);
  enable_serve_ = false;  // never exposed by a service
}

BackgroundJob::~BackgroundJob() {
  // A component destroyed without close still must not leave its thread running.
  if (thread_.joinable()) {
    thread_.request_stop();
    cancel_.request_stop();
  }
}

Response BackgroundJob::run(const nlohmann::json&) {
  Response response;
  response.fail("background job '" + name() + "' runs from application start to close");
  return response;
}

void BackgroundJob::run_body(RuntimeContext& context) {
  run_steps(context);
}

void BackgroundJob::start_impl() {
  BaseJob::start_impl();
  // A fresh stop_source on every start: the source triggered by a previous close stays triggered,
  // so a restarted job would otherwise see cancellation at once.
  cancel_ = std::stop_source();
  {
    std::lock_guard lock(done_mutex_);
    done_ = false;
  }
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) {
    supervise(stop);
    running_ = false;
    {
      std::lock_guard lock(done_mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
  });
}

void BackgroundJob::supervise(std::stop_token stop) {
  int attempt = 0;
  while (!stop.stop_requested()) {
    const auto began = clock_->now();
    std::string failure;
    try {
      RuntimeContext context(merged_arguments(nlohmann::json::object()), nullptr, stop, cancel_.get_token());
      run_body(context);
      // A body that returns normally ends supervision; only an exception leads to a restart.
      return;
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "unknown error";
    }
    // A failure raised while stopping or cancelling is the expected way out, so it is neither
    // logged nor retried.
    if (stop.stop_requested() || cancel_.stop_requested()) return;
    if (!supervisor_) {
      // No exception may leave the thread: without a supervisor a crash simply ends the job.
      logger().error("Background job '{}' failed: {}", name(), failure);
      return;
    }
    const std::chrono::duration<double> ran = clock_->now() - began;
    // An attempt that ran at least attempt_reset_after seconds starts the sequence again from
    // backoff_base. Example with base 1 and cap 60: attempts 0, 1 and 2 give 1, 2 and 4 s before
    // jitter, and attempt 6 gives 64, which is capped to 60.
    if (ran.count() >= attempt_reset_after_) attempt = 0;
    double delay = std::min(backoff_base_ * std::pow(2.0, attempt), backoff_cap_);
    // Jitter is applied after the first cap and the result is capped again, so the delay never
    // exceeds backoff_cap_.
    delay = std::min(delay * jitter_(), backoff_cap_);
    logger().warning("job body crashed, restart in {:.2f}s error={}", delay, failure);
    ++attempt;
    // True means stop was requested during the delay, so supervision ends without another attempt.
    if (clock_->wait(std::chrono::duration<double>(delay), stop)) return;
  }
}

void BackgroundJob::close_impl() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  {
    std::unique_lock lock(done_mutex_);
    // done_ is set by the thread after supervise returns; waiting on it instead of joining is what
    // makes the timeout possible.
    const bool finished = done_cv_.wait_for(lock, std::chrono::duration<double>(close_timeout_), [&] { return done_; });
    if (!finished) {
      logger().warning("Background task '{}' ignored the stop event for {:.1f}s; cancelling", name(), close_timeout_);
      cancel_.request_stop();
    }
  }
  // The join still blocks until the body returns after cancellation; close_timeout bounds only the
  // wait before cancelling.
  thread_.join();
  // An empty jthread makes a later close return at the joinable check.
  thread_ = std::jthread();
  BaseJob::close_impl();
}

}  // namespace mnemo
