#pragma once
// What one job run carries from step to step: its arguments, its response, its stream and the
// tokens that end it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "mnemo/schema/records.hpp"

namespace mnemo {

// A thread-safe queue of stream chunks between a running stream job and its reader.
class StreamQueue {
 public:
  void push(StreamChunk chunk);
  // The next chunk; none when `timeout` passed or `stop` was requested first.
  std::optional<StreamChunk> pop(std::chrono::milliseconds timeout, std::stop_token stop = {});
  bool empty() const;

 private:
  mutable std::mutex mutex_;  // guards items_
  std::condition_variable_any ready_;
  std::deque<StreamChunk> items_;
};

// Waits up to `duration` unless a token is triggered first; true when one was.
bool interruptible_wait(std::chrono::duration<double> duration, std::stop_token first, std::stop_token second = {});

// One job run. Behaves as a mapping over `data` (the job's arguments and whatever steps add).
class RuntimeContext {
 public:
  // `data` must be an object (anything else starts empty). `stream_queue` is not owned and must
  // outlive the run. `stop` is the background job's stop event; `cancel` ends every wait at once.
  explicit RuntimeContext(JsonValue data = JsonValue::object(), StreamQueue* stream_queue = nullptr,
                          std::stop_token stop = {}, std::stop_token cancel = {});

  Response response;
  StreamQueue* stream_queue = nullptr;
  std::stop_token stop_token;
  std::stop_token cancel_token;

  bool stream() const { return stream_queue != nullptr; }
  bool stop_requested() const { return stop_token.stop_requested() || cancel_token.stop_requested(); }
  bool cancelled() const { return cancel_token.stop_requested(); }
  // Sleeps up to `duration`; true when the stop event or the cancellation came first.
  bool wait_for(std::chrono::duration<double> duration) const;
  // Writes a chunk when this run streams; does nothing otherwise.
  void write_chunk(StreamChunk chunk) const;

  nlohmann::json& data() { return *data_; }
  const nlohmann::json& data() const { return *data_; }
  bool contains(std::string_view key) const;
  // The value under `key`, or `fallback` when absent or null.
  nlohmann::json get(std::string_view key, const nlohmann::json& fallback) const;
  std::string get_string(std::string_view key, std::string_view fallback = {}) const;
  void set(std::string_view key, nlohmann::json value);
  void erase(std::string_view key);
  RuntimeContext& update(const nlohmann::json& values);  // merges an object's keys

 private:
  JsonValue data_;
};

}  // namespace mnemo
