#pragma once
// Local and UTC time stamps in the forms the stored files use.
#include <chrono>
#include <cstdint>
#include <string>

namespace common {

using Clock = std::chrono::system_clock;

// "2025-03-01T14:05:09" in local time.
std::string local_time_iso(Clock::time_point when = Clock::now());
// "2025-03-01 14:05:09" in local time.
std::string local_time_text(Clock::time_point when = Clock::now());
// "2025-03-01T14:05:09Z" in UTC.
std::string utc_time_iso(Clock::time_point when = Clock::now());
// strftime of the local time with any format.
std::string format_local_time(Clock::time_point when, const char* format);

std::int64_t unix_seconds(Clock::time_point when = Clock::now());

}  // namespace common
