#pragma once
// An incremental parser for server-sent event streams (text/event-stream).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// One dispatched event. `event` is empty when the stream named no type (the default "message").
struct SseEvent {
  std::string event;
  std::string data;  // the event's data lines joined by "\n"
  std::string id;    // the last event id seen on the stream so far
  std::optional<std::int64_t> retry_ms;
};

// Parses a byte stream fed in arbitrary pieces; lines may end in CRLF, LF or CR, also when a CRLF
// is split between two pieces. Comments and unknown fields are skipped. Not thread-safe.
class SseParser {
 public:
  using EventHandler = std::function<void(const SseEvent&)>;

  explicit SseParser(EventHandler on_event) : on_event_(std::move(on_event)) {}

  // Parses `chunk`, calling the handler for each event that a blank line completes.
  void feed(std::string_view chunk);
  // End of stream: a last line without line end is taken as complete, and an event that no blank
  // line closed is dispatched.
  void finish();

 private:
  void process_line(std::string_view line);
  void dispatch();

  EventHandler on_event_;
  std::string pending_;  // bytes of a line that has not ended yet
  bool after_cr_ = false;
  bool at_stream_start_ = true;
  std::string data_;
  bool has_data_ = false;
  std::string event_;
  std::string last_id_;
  std::optional<std::int64_t> retry_ms_;
  SseEvent dispatched_;  // handed to the handler; its buffers are reused
};

}  // namespace common
