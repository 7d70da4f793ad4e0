#include "src/api/session_store_warm.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/json_util.hpp"
#include "src/logging.hpp"

namespace corvane::api {
std::string warm_worker_preamble(const WorkerCommand& run) {
  const nlohmann::json preamble = {{"cwd", run.workdir.string()}, {"env", worker_environment(run)}};
  // dump_json escapes every newline inside the texts, so the preamble is one line whatever the values.
  return common::dump_json(preamble) + "\n";
}

WarmWorkerPool::WarmWorkerPool(WorkerSpawner& spawner, WorkerCommand command, std::chrono::milliseconds retry_delay,
                               std::chrono::milliseconds refill_delay)
    : spawner_(spawner), command_(std::move(command)), retry_delay_(retry_delay), refill_delay_(refill_delay) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  monitor_ = std::thread([this] { loop(); });
}

WarmWorkerPool::~WarmWorkerPool() {
  shutdown();
  ::close(wake_read_);
  ::close(wake_write_);
}

void WarmWorkerPool::wake() {
  const char byte = 1;
  // A full pipe already wakes the monitor; nothing is lost when this write finds no room.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &byte, 1);
}

std::shared_ptr<WorkerProcess> WarmWorkerPool::take() {
  std::shared_ptr<WorkerProcess> worker;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !waiting_) return nullptr;
    worker = std::move(waiting_);
    waiting_.reset();
  }
  wake();
  // Dead but not yet noticed: the caller starts a worker of its own; the destructor reaps this one.
  if (worker->has_exited()) return nullptr;
  return worker;
}

void WarmWorkerPool::shutdown() {
  std::shared_ptr<WorkerProcess> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left = std::move(waiting_);
    waiting_.reset();
  }
  stopped_.notify_all();
  wake();
  if (monitor_.joinable()) monitor_.join();
  if (left) {
    left->kill_tree();
    left->wait();
  }
}

bool WarmWorkerPool::refill(std::unique_lock<std::mutex>& lock) {
  while (!stopping_ && !waiting_) {
    lock.unlock();
    std::shared_ptr<WorkerProcess> worker;
    try {
      worker = spawner_.spawn(command_);
    } catch (const std::exception& error) {
      store_log().warning("chat worker could not be started ahead — error={}", error.what());
    }
    lock.lock();
    if (!worker) {
      stopped_.wait_for(lock, retry_delay_, [this] { return stopping_; });
      continue;
    }
    if (stopping_) {
      lock.unlock();
      worker->kill_tree();
      worker->wait();
      lock.lock();
      return false;
    }
    waiting_ = std::move(worker);
    started_at_ = std::chrono::steady_clock::now();
  }
  return !stopping_;
}

void WarmWorkerPool::loop() {
  std::unique_lock lock(mutex_);
  while (refill(lock)) {
    const std::shared_ptr<WorkerProcess> watched = waiting_;
    lock.unlock();
    // A waiting worker writes nothing: anything on its output, or its end, means it is gone.
    pollfd watch[2] = {{watched->output_fd(), POLLIN, 0}, {wake_read_, POLLIN, 0}};
    while (::poll(watch, 2, -1) < 0 && errno == EINTR) {
    }
    char drain[64];
    while (::read(wake_read_, drain, sizeof drain) > 0) {
    }
    lock.lock();
    if (waiting_ != watched) {
      // Taken: the run that took it is starting now.
      stopped_.wait_for(lock, refill_delay_, [this] { return stopping_; });
      continue;
    }
    if (watch[0].revents == 0) continue;
    waiting_.reset();
    const auto lived = std::chrono::steady_clock::now() - started_at_;
    lock.unlock();
    watched->kill_tree();
    watched->wait();
    const auto status = watched->exit_status().value_or(-1);
    store_log().warning("waiting chat worker ended before its job, starting another — pid={} status={}", watched->pid(),
                  status);
    lock.lock();
    if (lived < retry_delay_) stopped_.wait_for(lock, retry_delay_, [this] { return stopping_; });
  }
}

}  // namespace corvane::api
