#pragma once
// A chat worker started ahead of need. Most of a worker's start is the dynamic loader mapping its
// libraries; a worker that already waits for its job spares the client that wait on every chat.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "src/api/session_store_process.hpp"

namespace corvane::api {

// Tells `corvane chat-worker` that the first line of its input is a preamble (below), not the job.
inline constexpr std::string_view WARM_WORKER_FLAG = "--warm";

// The first line handed to a waiting worker: the environment and working directory of `run`, which
// the worker takes on before it reads its job and before it starts any thread.
std::string warm_worker_preamble(const WorkerCommand& run);

// Keeps one worker waiting for a job. A waiting worker serves exactly one run: take() hands it over
// and the next one is started `refill_delay` later; one that dies while waiting is reaped and replaced.
class WarmWorkerPool {
 public:
  // `spawner` must outlive the pool. `command` starts a waiting worker (its args carry
  // WARM_WORKER_FLAG). A worker that dies sooner than `retry_delay` after its start is replaced
  // only after that delay, so a worker that cannot run at all does not make the server fork in a loop.
  // The next worker starts `refill_delay` after a take(): loading one costs more CPU than the start of
  // the run that took its predecessor, and on a small machine it would slow that run's first answer.
  WarmWorkerPool(WorkerSpawner& spawner, WorkerCommand command,
                 std::chrono::milliseconds retry_delay = std::chrono::seconds(1),
                 std::chrono::milliseconds refill_delay = std::chrono::milliseconds(150));
  ~WarmWorkerPool();
  WarmWorkerPool(const WarmWorkerPool&) = delete;
  WarmWorkerPool& operator=(const WarmWorkerPool&) = delete;

  // The waiting worker, now the caller's, or nullptr when none is ready (the caller starts one the
  // usual way). Its input must begin with warm_worker_preamble().
  std::shared_ptr<WorkerProcess> take();
  // Stops starting workers, kills the waiting one and reaps it. Idempotent.
  void shutdown();

 private:
  void loop();
  void wake();
  // Starts the next waiting worker; false when stopping.
  bool refill(std::unique_lock<std::mutex>& lock);

  WorkerSpawner& spawner_;
  const WorkerCommand command_;
  const std::chrono::milliseconds retry_delay_;
  const std::chrono::milliseconds refill_delay_;
  int wake_read_ = -1;  // a byte here ends the monitor's poll
  int wake_write_ = -1;
  std::mutex mutex_;  // owns waiting_, started_at_ and stopping_
  std::condition_variable stopped_;
  std::shared_ptr<WorkerProcess> waiting_;
  std::chrono::steady_clock::time_point started_at_;
  bool stopping_ = false;
  std::thread monitor_;
};

}  // namespace corvane::api
