#pragma once
// How cell values become text, and how dates are told apart from numbers.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::xlsx {

// Shortest text that reads back as the same double: 500, 120.5, 1e+20.
std::string number_text(double value);

// A serial date of a workbook (1900 or 1904 system) as days since 1899-12-30, the common epoch of Cell.
double serial_to_common_days(double serial, bool date1904);

// "YYYY-MM-DD HH:MM:SS" for a date, "HH:MM:SS" for a time of day when `time_only`.
std::string date_text(double common_days, bool time_only);

// An ISO 8601 date or date-time text ("2024-03-01", "2024-03-01 12:30", "2024-03-01T12:30:05") as
// common days; nullopt for anything else.
std::optional<double> parse_iso_date(std::string_view text);

// Whether a number format shows a date or time, and whether only a time of day.
struct DateFormat {
  bool is_date = false;
  bool time_only = false;
};
DateFormat classify_number_format(int builtin_id, std::string_view custom_code);

// Reverses the _xHHHH_ escapes OOXML writers use for characters XML cannot hold.
std::string unescape_ooxml(std::string_view text);

}  // namespace corvane::xlsx
