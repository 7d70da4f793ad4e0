/*
 * Converts log levels to and from their names and implements LogTree. LogTree keeps the level in
 * an atomic and the sink under a mutex. Loggers filter by level first, then pass the record to
 * write, which calls the sink under the lock.
 */
#include "common/logger.hpp"

#include "common/strings.hpp"

namespace common {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  // This covers a level value cast from an int outside the enum.
  return "INFO";
}

std::optional<LogLevel> parse_log_level(std::string_view name) {
  // For example, " warn " becomes "WARN", which gives Warning.
  const std::string upper = to_upper_ascii(trim(name));
  if (upper == "DEBUG") return LogLevel::Debug;
  if (upper == "INFO") return LogLevel::Info;
  if (upper == "WARNING" || upper == "WARN") return LogLevel::Warning;
  if (upper == "ERROR") return LogLevel::Error;
  if (upper == "CRITICAL" || upper == "FATAL") return LogLevel::Critical;
  return std::nullopt;
}

LogTree::LogTree(LogLevel level, LogSink sink) : level_(static_cast<int>(level)), sink_(std::move(sink)) {}

bool LogTree::has_sink() const {
  std::lock_guard guard(mutex_);
  return static_cast<bool>(sink_);
}

void LogTree::set_sink(LogSink sink) {
  std::lock_guard guard(mutex_);
  sink_ = std::move(sink);
}

// The sink runs while the mutex is held, so it must not log through the same tree. The record's
// views point at the caller's strings and are valid only during the call.
void LogTree::write(LogLevel level, std::string_view logger, std::string_view message) {
  std::lock_guard guard(mutex_);
  // With no sink set, the record is dropped.
  if (!sink_) return;
  try {
    sink_(LogRecord{level, logger, message, std::chrono::system_clock::now()});
  } catch (...) {
    // Logging must never take the caller down.
  }
}

}  // namespace common
