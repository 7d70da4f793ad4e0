/*
 * Turns system-clock time points into strftime text, in local time or UTC, and into whole seconds
 * since the epoch. Every formatter goes through one fixed 128-byte buffer.
 */
#include "common/time_format.hpp"

#include <ctime>

namespace common {
namespace {
std::string format_tm(const std::tm& tm, const char* format) {
  char buffer[128];
  // strftime returns 0 when the result does not fit, so a format that expands past 127 characters
  // yields an empty string.
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}
}  // namespace

std::string format_local_time(Clock::time_point when, const char* format) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return format_tm(tm, format);
}

std::string local_time_iso(Clock::time_point when) { return format_local_time(when, "%Y-%m-%dT%H:%M:%S"); }

std::string local_time_text(Clock::time_point when) { return format_local_time(when, "%Y-%m-%d %H:%M:%S"); }

std::string utc_time_iso(Clock::time_point when) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format_tm(tm, "%Y-%m-%dT%H:%M:%SZ");
}

std::int64_t unix_seconds(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

}  // namespace common
