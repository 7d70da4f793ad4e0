#pragma once
// Long installs (a model download and deploy, an engine installation) as jobs that outlive the
// request that started them: a second request attaches to the running job, a client that leaves
// ends only its own stream, and shut-down cancels them all.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/local_runtime/download.hpp"

namespace corvane::local_runtime {

// How far one job has come, as its streams report it.
struct JobView {
  bool started = false;
  std::int64_t start_total = 0;
  std::string name;
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
  bool progress_seen = false;
  bool download_done = false;  // the transfer is over; what is left is quick
  bool finished = false;
  bool success = false;
  std::string message;
};

// One job's state; written by the job's thread, read by any number of streams.
class InstallJob {
 public:
  JobView view() const;
  // Blocks until the job's state changed since `seen` (updated) or `timeout` passed.
  void wait_change(std::uint64_t& seen, std::chrono::milliseconds timeout) const;
  void cancel() { cancel_ = true; }

  // For the job's own body.
  const std::atomic<bool>& cancel_flag() const { return cancel_; }
  ProgressTracker& tracker() { return tracker_; }
  void mark_started(std::int64_t total, std::string name);
  void set_progress(std::int64_t downloaded, std::int64_t total);
  void mark_download_done();
  void finish(bool success, std::string message);

 private:
  void changed();

  mutable std::mutex mutex_;  // guards view_ and version_
  mutable std::condition_variable cv_;
  JobView view_;
  std::uint64_t version_ = 0;
  ProgressTracker tracker_;
  std::atomic<bool> cancel_{false};
};

// The running jobs by key (a model's download directory, an engine's name). Owned by the server
// for its whole life.
class InstallJobs {
 public:
  InstallJobs() = default;
  ~InstallJobs() { shutdown(); }
  InstallJobs(const InstallJobs&) = delete;
  InstallJobs& operator=(const InstallJobs&) = delete;

  // The job running under `key`, or a new one running `body` on its own thread. After shutdown()
  // a new job is finished at once with a failure.
  std::shared_ptr<InstallJob> attach_or_start(const std::string& key, std::function<void(InstallJob&)> body);
  // The job running under `key`, or null; a job counts as over as soon as it has finished.
  std::shared_ptr<InstallJob> running(const std::string& key) const;
  // Cancels every job and waits for their threads. Idempotent.
  void shutdown();

 private:
  struct Entry {
    std::shared_ptr<InstallJob> job;
    std::shared_ptr<std::atomic<bool>> exited;  // the thread's last act
    std::thread thread;
  };
  void reap_finished();  // with mutex_ held

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, std::shared_ptr<InstallJob>> running_;
  std::vector<Entry> threads_;
  bool closed_ = false;
};

}  // namespace corvane::local_runtime
