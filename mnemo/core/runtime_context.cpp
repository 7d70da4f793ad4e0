/*
 * Holds a run's shared state: a JSON object of named values, an optional stream queue for output
 * chunks, and two stop tokens. StreamQueue is a mutex-guarded deque that producers push into and a
 * consumer pops from with a timeout; wait_for sleeps until either token stops or the time runs
 * out.
 */
#include "mnemo/core/runtime_context.hpp"

#include <nlohmann/json.hpp>

namespace mnemo {

void StreamQueue::push(StreamChunk chunk) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(chunk));
  }
  // Notifying after the lock is released lets a woken reader take the mutex at once.
  ready_.notify_all();
}

std::optional<StreamChunk> StreamQueue::pop(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Gives nothing when the timeout passes or stop is requested while the queue is still empty.
  if (!ready_.wait_for(lock, stop, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  StreamChunk chunk = std::move(items_.front());
  items_.pop_front();
  return chunk;
}

bool StreamQueue::empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

bool interruptible_wait(std::chrono::duration<double> duration, std::stop_token first, std::stop_token second) {
  if (first.stop_requested() || second.stop_requested()) return true;
  std::mutex mutex;
  std::condition_variable_any cv;
  // Wake on the second token too: the wait below watches only the first.
  std::stop_callback wake_second(second, [&] {
    std::lock_guard lock(mutex);
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  // True means a token stopped and false means the full duration passed; the first token ends the
  // wait through the stop_token overload, the second through the callback and predicate.
  return cv.wait_until(lock, first, deadline, [&] { return second.stop_requested(); }) || first.stop_requested();
}

RuntimeContext::RuntimeContext(JsonValue data, StreamQueue* queue, std::stop_token stop, std::stop_token cancel)
    : stream_queue(queue), stop_token(std::move(stop)), cancel_token(std::move(cancel)), data_(std::move(data)) {
  // Non-object data such as null or an array is replaced by an empty object, so the key operations
  // below can assume a mapping.
  if (!data_->is_object()) *data_ = nlohmann::json::object();
}

bool RuntimeContext::wait_for(std::chrono::duration<double> duration) const {
  return interruptible_wait(duration, stop_token, cancel_token);
}

void RuntimeContext::write_chunk(StreamChunk chunk) const {
  if (stream_queue) stream_queue->push(std::move(chunk));
}

bool RuntimeContext::contains(std::string_view key) const {
  return data_->contains(key);
}

nlohmann::json RuntimeContext::get(std::string_view key, const nlohmann::json& fallback) const {
  auto it = data_->find(key);
  if (it == data_->end() || it->is_null()) return fallback;
  return *it;
}

std::string RuntimeContext::get_string(std::string_view key, std::string_view fallback) const {
  auto it = data_->find(key);
  if (it == data_->end() || it->is_null()) return std::string(fallback);
  if (it->is_string()) return it->get<std::string>();
  // Non-strings come back as JSON text, so 42 gives "42" and true gives "true".
  return it->dump();
}

void RuntimeContext::set(std::string_view key, nlohmann::json value) {
  (*data_)[std::string(key)] = std::move(value);
}

void RuntimeContext::erase(std::string_view key) {
  auto it = data_->find(key);
  if (it != data_->end()) data_->erase(it);
}

RuntimeContext& RuntimeContext::update(const nlohmann::json& values) {
  if (values.is_object()) {
    for (auto it = values.begin(); it != values.end(); ++it) (*data_)[it.key()] = it.value();
  }
  return *this;
}

}  // namespace mnemo
