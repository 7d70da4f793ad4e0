// The store's side of long-term memory: recall for a run's start, and the writes after each run,
// which go on in the background and are drained (then cancelled) at shut-down.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/utf8.hpp"
#include "src/api/session_store.hpp"
#include "src/logging.hpp"

namespace corvane::api {
// One background memory write and its thread.
struct MemoryTask {
  // Appears only in the shut-down warning, to tell which write was cancelled.
  std::string name;
  std::thread thread;
  // Set by shutdown_memory once the drain time is over; remember() receives it, and a set flag
  // also skips the dream catch-up.
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable finished;
  // Guarded by `mutex`; set when the thread body ends, so a true value means join() returns at
  // once.
  bool done = false;
};

void SessionStore::start_memory(const MemoryModelConfig& model) {
  try {
    memory_->start(model);
  } catch (const std::exception& error) {
    // Memory never blocks chat: without it, recall gives nothing and writes are skipped.
    store_log().error("memory runtime failed to start, running without memory — error={}", error.what());
  }
}

std::string SessionStore::recall_memory(const std::string& query) {
  return memory_->recall(query);
}

void SessionStore::schedule_memory_write(const std::string& session_id, const std::string& user_input,
                                         const std::string& response, MemoryModelConfig model) {
  auto task = std::make_shared<MemoryTask>();
  task->name = "mnemo-memory-" + std::string(common::utf8_prefix(session_id, 8));
  // The thread reaches the runtime through a raw pointer, so the runtime must outlive every task;
  // shutdown_memory joins them all before close().
  MemoryRuntime* memory = memory_.get();
  task->thread = std::thread([task, memory, session_id, user_input, response, model = std::move(model)] {
    try {
      memory->remember(session_id, user_input, response, model, task->cancelled);
      if (!task->cancelled) memory->schedule_dream_catchup(model);
    } catch (const std::exception& error) {
      store_log().error("unexpected Mnemo background task failure — error={}", error.what());
    } catch (...) {
      store_log().error("unexpected Mnemo background task failure — error={}", "unknown");
    }
    // Reached after any failure too, so the reaping sweep and the shut-down wait always see the
    // task end.
    std::lock_guard lock(task->mutex);
    task->done = true;
    task->finished.notify_all();
  });
  std::lock_guard lock(tasks_mutex_);
  // Each new write first joins the writes already done, so finished threads do not pile up; a
  // running one is left alone.
  std::erase_if(memory_tasks_, [](const auto& item) {
    std::unique_lock task_lock(item->mutex);
    if (!item->done) return false;
    task_lock.unlock();
    item->thread.join();
    return true;
  });
  memory_tasks_.push_back(task);
}

void SessionStore::shutdown_memory() {
  std::vector<std::shared_ptr<MemoryTask>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(memory_tasks_);
  }
  // One deadline for all tasks: with the 5000 ms default, a first task taking 4 s leaves the rest
  // 1 s together.
  const auto deadline = std::chrono::steady_clock::now() + settings_.memory_drain;
  for (auto& task : tasks) {
    std::unique_lock lock(task->mutex);
    if (!task->finished.wait_until(lock, deadline, [&] { return task->done; })) {
      store_log().warning("cancelling memory write on shut-down — task={}", task->name);
    }
  }
  for (auto& task : tasks) {
    // Every task is cancelled and joined, finished or not; join waits until remember() stops.
    task->cancelled = true;
    if (task->thread.joinable()) task->thread.join();
  }
  // A second shut-down does not close the runtime again.
  if (!memory_closed_) memory_->close();
  memory_closed_ = true;
}

}  // namespace corvane::api
