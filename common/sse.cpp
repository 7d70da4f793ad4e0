#include "common/sse.hpp"

#include <charconv>
#include <cstring>

namespace common {
namespace {

// Position of the first CR or LF at or after `from` (the size when none): streams are long and
// their lines short, so this is searched with memchr rather than byte by byte.
std::size_t next_line_break(std::string_view text, std::size_t from) {
  if (from >= text.size()) return text.size();
  const char* begin = text.data() + from;
  const std::size_t length = text.size() - from;
  const void* lf = std::memchr(begin, '\n', length);
  const std::size_t lf_at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : length;
  const void* cr = std::memchr(begin, '\r', lf_at);
  const std::size_t at = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - begin) : lf_at;
  return from + at;
}

}  // namespace

void SseParser::feed(std::string_view chunk) {
  if (at_stream_start_ && !chunk.empty()) {
    // A byte-order mark may open the stream; it is not part of the first field name. Wait until
    // three bytes are there before deciding.
    pending_.append(chunk);
    if (pending_.size() < 3 && std::string_view("\xEF\xBB\xBF").substr(0, pending_.size()) == pending_) return;
    at_stream_start_ = false;
    std::string buffered = std::move(pending_);
    pending_.clear();
    std::string_view rest = buffered;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    feed(rest);
    return;
  }
  std::size_t start = 0;
  for (std::size_t i = next_line_break(chunk, 0); i < chunk.size(); i = next_line_break(chunk, i + 1)) {
    const char c = chunk[i];
    if (c == '\n' && after_cr_ && i == start && pending_.empty()) {
      // The LF of a CRLF whose CR ended the previous line.
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    if (pending_.empty()) {
      process_line(chunk.substr(start, i - start));
    } else {
      pending_.append(chunk.substr(start, i - start));
      process_line(pending_);
      pending_.clear();
    }
    after_cr_ = (c == '\r');
    start = i + 1;
  }
  if (start < chunk.size()) {
    after_cr_ = false;
    pending_.append(chunk.substr(start));
  }
}

void SseParser::finish() {
  if (at_stream_start_ && !pending_.empty()) {
    at_stream_start_ = false;
    std::string buffered = std::move(pending_);
    pending_.clear();
    feed(buffered);
  }
  if (!pending_.empty()) {
    std::string line = std::move(pending_);
    pending_.clear();
    process_line(line);
  }
  dispatch();
  after_cr_ = false;
}

void SseParser::process_line(std::string_view line) {
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;  // comment
  std::string_view field = line;
  std::string_view value;
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    std::int64_t ms = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (error == std::errc() && end == value.data() + value.size() && !value.empty()) retry_ms_ = ms;
  }
}

void SseParser::dispatch() {
  // An event without data lines is not dispatched; its type is forgotten.
  const bool deliver = has_data_;
  if (deliver) {
    // The buffers change places instead of being given away, so a long stream of events
    // allocates none; the parser's state is reset before the handler runs, so it may throw.
    dispatched_.event.swap(event_);
    dispatched_.data.swap(data_);
    dispatched_.id = last_id_;
    dispatched_.retry_ms = retry_ms_;
  }
  data_.clear();
  has_data_ = false;
  event_.clear();
  if (deliver) on_event_(dispatched_);
}

}  // namespace common
