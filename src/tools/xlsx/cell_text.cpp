/*
 * Turns spreadsheet cell values into the text the tools show, and parses dates back. Dates are
 * kept as days since 1899-12-30. serial_to_common_days maps either workbook date system onto that
 * epoch, date_text renders it through civil_from_days, and parse_iso_date builds it through
 * days_from_civil. classify_number_format decides from a format id or code whether a number shows
 * a date or a time. The two civil helpers convert between proleptic Gregorian dates and days since
 * 1970-01-01.
 */
#include "src/tools/xlsx/cell_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/utf8.hpp"

namespace corvane::xlsx {
namespace {

// Days from 1970-01-01 to a civil date (Howard Hinnant's algorithm).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Shifts the year to start in March so that the leap day falls last. Eras are 400-year cycles of
  // 146097 days, and 719468 moves the count from 0000-03-01 to 1970-01-01.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of days_from_civil. It splits z into era, day of era and year of era, recovers the
// month and day in the March-based year, then moves January and February to the next civil year.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Equals -25569, because 1970-01-01 is common day 25569.
const long long EPOCH_1899_12_30 = days_from_civil(1899, 12, 30);

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Callers pass only strings that passed is_digits, at most four characters, so from_chars cannot
// overflow here.
int to_int(std::string_view text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Zero prints as "0", -0.0 included.
  if (value == 0) return "0";
  char buffer[64];
  // Whole numbers of ordinary size read as integers (500, not 500.0 or 5e+02).
  if (std::fabs(value) < 1e16 && std::floor(value) == value) {
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
    return std::string(buffer, end);
  }
  // Shortest round-trip form from std::to_chars, for example 120.5 or 1e+20.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

double serial_to_common_days(double serial, bool date1904) {
  // 1462 days separate 1904-01-01 (serial 0 of the 1904 system) from 1899-12-30.
  if (date1904) return serial + 1462;
  // The 1900 system counts a 29 February 1900 that never was: serials before it are one day early.
  if (serial < 61) return serial + 1;
  // From serial 61 (1900-03-01) on, serials already equal common days. Below it, serial 1 becomes
  // 2, which is 1900-01-01, and the nonexistent serial 60 lands on 61 next to 1900-03-01.
  return serial;
}

std::string date_text(double common_days, bool time_only) {
  // Rounded to the second, as the displayed value is.
  const long long total_seconds = std::llround(common_days * 86400.0);
  long long days = total_seconds / 86400;
  long long seconds = total_seconds % 86400;
  // Division truncates toward zero, so a total before 1899-12-30 is moved to a positive time of
  // day on the previous day. For example, -1 second gives day -1 at 86399 seconds.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  char buffer[48];
  const int hh = static_cast<int>(seconds / 3600), mm = static_cast<int>(seconds / 60 % 60),
            ss = static_cast<int>(seconds % 60);
  if (time_only) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", hh, mm, ss);
    return buffer;
  }
  long long y;
  unsigned m, d;
  // Adding the epoch turns common days into the days since 1970 that civil_from_days expects.
  civil_from_days(days + EPOCH_1899_12_30, y, m, d);
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02d:%02d:%02d", y, m, d, hh, mm, ss);
  return buffer;
}

std::optional<double> parse_iso_date(std::string_view text) {
  // YYYY-MM-DD, then optionally [T ]HH:MM[:SS[.fff]]
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto ys = text.substr(0, 4), ms = text.substr(5, 2), ds = text.substr(8, 2);
  if (!is_digits(ys) || !is_digits(ms) || !is_digits(ds)) return std::nullopt;
  const int y = to_int(ys), m = to_int(ms), d = to_int(ds);
  // This range check only guards the unsigned casts. The round trip below rejects days past the
  // month's end: 2023-02-30 comes back as March 2 and is refused.
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const long long day = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  long long check_y;
  unsigned check_m, check_d;
  civil_from_days(day, check_y, check_m, check_d);
  if (check_m != static_cast<unsigned>(m) || check_d != static_cast<unsigned>(d)) return std::nullopt;
  double seconds = 0;
  std::string_view rest = text.substr(10);
  if (!rest.empty()) {
    // A time part needs a T or space separator followed by HH:MM, so at least six characters.
    if ((rest[0] != 'T' && rest[0] != ' ') || rest.size() < 6 || rest[3] != ':') return std::nullopt;
    const auto hs = rest.substr(1, 2), mins = rest.substr(4, 2);
    if (!is_digits(hs) || !is_digits(mins)) return std::nullopt;
    const int h = to_int(hs), mi = to_int(mins);
    if (h > 23 || mi > 59) return std::nullopt;
    seconds = h * 3600.0 + mi * 60.0;
    rest = rest.substr(6);
    if (!rest.empty()) {
      if (rest[0] != ':' || rest.size() < 3 || !is_digits(rest.substr(1, 2))) return std::nullopt;
      const int s = to_int(rest.substr(1, 2));
      if (s > 59) return std::nullopt;
      seconds += s;
      rest = rest.substr(3);
      if (!rest.empty()) {
        // Everything after the dot must be digits, and at least one. from_chars then reads ".fff"
        // from the dot as a fraction of a second, so ".5" adds half a second.
        if (rest[0] != '.' || !is_digits(rest.substr(1))) return std::nullopt;
        double fraction = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), fraction);
        seconds += fraction;
      }
    }
  }
  // For example, "1970-01-01 12:00" gives 25569.5.
  return static_cast<double>(day - EPOCH_1899_12_30) + seconds / 86400.0;
}

// An empty code means a builtin format chosen by id. Ids outside the listed ranges are not dates.
DateFormat classify_number_format(int builtin_id, std::string_view code) {
  if (code.empty()) {
    if ((builtin_id >= 18 && builtin_id <= 21) || (builtin_id >= 45 && builtin_id <= 47)) return {true, true};
    if ((builtin_id >= 14 && builtin_id <= 17) || builtin_id == 22 || (builtin_id >= 27 && builtin_id <= 36) ||
        (builtin_id >= 50 && builtin_id <= 58)) {
      return {true, false};
    }
    return {};
  }
  // Letters inside quotes, after a backslash or in brackets (colours, conditions, locales) are
  // literal; elapsed-time brackets ([h], [mm], [ss]) do count as time.
  bool has_date = false, has_time = false, in_quote = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (in_quote) {
      in_quote = c != '"';
      continue;
    }
    if (c == '"') {
      in_quote = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      const std::size_t close = code.find(']', i);
      // An unclosed bracket ends the scan with what has been found so far.
      if (close == std::string_view::npos) break;
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'H' || inside[0] == 'm' || inside[0] == 'M' ||
                              inside[0] == 's' || inside[0] == 'S')) {
        has_time = true;
      }
      i = close;
    } else if (c == ';') {
      break;  // the first section decides
    } else {
      // OR with 0x20 lowercases ASCII letters; other characters map to values that match none of
      // the letters below.
      const char lower = static_cast<char>(c | 0x20);
      if (lower == 'd' || lower == 'y') has_date = true;
      if (lower == 'h' || lower == 's') has_time = true;
      if (lower == 'm') has_date = true;  // months, or minutes beside h/s
    }
  }
  if (code == "General" || code == "general") return {};
  if (has_time && !has_date) return {true, true};
  if (has_time && has_date) {
    // "h:mm" style codes mark 'm' as minutes; only d or y makes it a date.
    bool has_day_or_year = false;
    in_quote = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
      const char c = code[i];
      if (in_quote) {
        in_quote = c != '"';
        continue;
      }
      if (c == '"')
        in_quote = true;
      else if (c == '\\')
        ++i;
      else if (c == '[') {
        const std::size_t close = code.find(']', i);
        if (close == std::string_view::npos) break;
        i = close;
      } else if ((c | 0x20) == 'd' || (c | 0x20) == 'y') {
        has_day_or_year = true;
      }
    }
    // For example, "h:mm" has time and an 'm' counted as date but no d or y, so it is time only.
    // "yyyy-mm-dd hh:mm" is a full date-time.
    return {true, !has_day_or_year};
  }
  return {has_date, false};
}

std::string unescape_ooxml(std::string_view text) {
  // Text without "_x" cannot hold an escape and is copied as it is.
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is exactly seven characters with four hex digits, such as "_x0041_" for "A".
    // Anything else is copied unchanged.
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      unsigned code = 0;
      // from_chars in base 16 accepts upper- and lower-case digits; the end check rejects a
      // partial parse such as "_x00G1_".
      const auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 6, code, 16);
      if (ec == std::errc() && end == text.data() + i + 6) {
        common::append_utf8(out, static_cast<char32_t>(code));
        i += 6;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace corvane::xlsx
