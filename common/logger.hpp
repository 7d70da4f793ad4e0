#pragma once
// A small generic logger: named loggers that share one tree (level and sink).
// Product trees (corvane's `kestrel`, dockhand's debug switch) configure their own sink and format.
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace common {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view log_level_name(LogLevel level);
// Case-insensitive; also accepts "WARN" and "FATAL". nullopt for anything else.
std::optional<LogLevel> parse_log_level(std::string_view name);

struct LogRecord {
  LogLevel level;
  std::string_view logger;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

using LogSink = std::function<void(const LogRecord&)>;

// The shared state of a family of loggers. Thread-safe: records are written under one mutex.
class LogTree {
 public:
  explicit LogTree(LogLevel level = LogLevel::Info, LogSink sink = {});
  LogTree(const LogTree&) = delete;
  LogTree& operator=(const LogTree&) = delete;

  void set_level(LogLevel level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  LogLevel level() const { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }
  bool has_sink() const;
  void set_sink(LogSink sink);
  void write(LogLevel level, std::string_view logger, std::string_view message);

 private:
  std::atomic<int> level_;
  mutable std::mutex mutex_;  // guards sink_ and serialises writes
  LogSink sink_;
};

// A named logger; cheap to copy. `tree` must outlive it (trees are process-lifetime objects).
class Logger {
 public:
  Logger(std::string name, LogTree* tree) : name_(std::move(name)), tree_(tree) {}

  const std::string& name() const { return name_; }
  bool enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(tree_->level()); }
  void log(LogLevel level, std::string_view message) const {
    if (enabled(level)) tree_->write(level, name_, message);
  }

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    emit(LogLevel::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    emit(LogLevel::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) const {
    emit(LogLevel::Warning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    emit(LogLevel::Error, f, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void emit(LogLevel level, fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled(level)) tree_->write(level, name_, fmt::format(f, std::forward<Args>(args)...));
  }

  std::string name_;
  LogTree* tree_;
};

}  // namespace common
