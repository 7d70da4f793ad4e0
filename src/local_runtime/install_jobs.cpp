/*
 * Runs each long install as a job on its own thread, keyed by a string, so that several requests
 * can share one job. The job's body reports through mark_started, set_progress, mark_download_done
 * and finish. The stage calls bump a version under the job's mutex and wake wait_change, while
 * byte counts go only into the tracker, so watchers see them on their next view() after a timeout.
 * InstallJobs holds the key map and the threads: each thread erases its own key when done and
 * flags itself exited, later attach_or_start calls join those threads, and shutdown() cancels and
 * joins the rest.
 */
#include "src/local_runtime/install_jobs.hpp"

namespace corvane::local_runtime {

// Copies the stage fields under the lock, then reads the byte counts from the tracker, so the two
// parts may come from slightly different moments.
JobView InstallJob::view() const {
  JobView view;
  {
    const std::lock_guard lock(mutex_);
    view = view_;
  }
  const auto [downloaded, total] = tracker_.snapshot();
  view.downloaded = downloaded;
  view.total = total;
  return view;
}

// Leaves `seen` at the current version either way, so a caller looping on it wakes once per change
// or once per timeout.
void InstallJob::wait_change(std::uint64_t& seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return version_ != seen; });
  seen = version_;
}

void InstallJob::changed() {
  ++version_;
  cv_.notify_all();
}

void InstallJob::mark_started(std::int64_t total, std::string name) {
  const std::lock_guard lock(mutex_);
  view_.started = true;
  view_.start_total = total;
  view_.name = std::move(name);
  changed();
}

// Does not call changed(): progress alone wakes no waiter.
void InstallJob::set_progress(std::int64_t downloaded, std::int64_t total) {
  tracker_.set(downloaded, total);
  const std::lock_guard lock(mutex_);
  view_.progress_seen = true;
}

void InstallJob::mark_download_done() {
  const std::lock_guard lock(mutex_);
  view_.download_done = true;
  changed();
}

void InstallJob::finish(bool success, std::string message) {
  const std::lock_guard lock(mutex_);
  view_.finished = true;
  view_.success = success;
  view_.message = std::move(message);
  changed();
}

// Under the manager's lock it joins threads that have exited, then returns an unfinished job under
// the same key, otherwise starts a new one.
std::shared_ptr<InstallJob> InstallJobs::attach_or_start(const std::string& key,
                                                         std::function<void(InstallJob&)> body) {
  const std::lock_guard lock(mutex_);
  reap_finished();
  // A finished job may not have left the list yet; its outcome is already told, so start anew.
  if (auto it = running_.find(key); it != running_.end() && !it->second->view().finished) return it->second;
  auto job = std::make_shared<InstallJob>();
  if (closed_) {
    job->finish(false, "服务正在关闭");
    return job;
  }
  // Replaces any finished job still listed under this key.
  running_[key] = job;
  auto exited = std::make_shared<std::atomic<bool>>(false);
  // The thread owns a reference, so the job outlives every stream that watches it.
  threads_.push_back({job, exited, std::thread([this, key, job, exited, body = std::move(body)] {
                        try {
                          body(*job);
                        } catch (const std::exception& error) {
                          job->finish(false, error.what());
                        } catch (...) {
                          job->finish(false, "安装失败");
                        }
                        // A body that returns without calling finish still ends as a failure, so
                        // every watcher eventually sees finished.
                        if (!job->view().finished) job->finish(false, "安装失败");
                        {
                          const std::lock_guard done(mutex_);
                          // Erases only while the key still maps to this job, not to a newer job
                          // started after this one finished.
                          if (auto it = running_.find(key); it != running_.end() && it->second == job) {
                            running_.erase(it);
                          }
                        }
                        *exited = true;
                      })});
  return job;
}

std::shared_ptr<InstallJob> InstallJobs::running(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  const auto it = running_.find(key);
  if (it == running_.end() || it->second->view().finished) return nullptr;
  return it->second;
}

void InstallJobs::reap_finished() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!*it->exited) {
      ++it;
      continue;
    }
    it->thread.join();  // past its last line: returns at once
    it = threads_.erase(it);
  }
}

// Takes the threads out under the lock and joins them outside it, because each exiting thread
// locks mutex_ to erase its key; joining while holding the lock would block forever.
void InstallJobs::shutdown() {
  std::vector<Entry> threads;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& entry : threads_) entry.job->cancel();
    threads.swap(threads_);
  }
  for (auto& entry : threads) entry.thread.join();
}

}  // namespace corvane::local_runtime
