/*
 * Computes day dates and maintains the per-day index note. today_iso and shift_iso_date convert
 * through a count of days since the Unix epoch. list_day_notes reads the front matter of a day's
 * Markdown notes. refresh_day_index renders those notes as link lines between two marker comments
 * in the day's index, keeping any text outside the markers. The index is read and written under
 * its path lock and rewritten only when its text changes.
 */
#include "mnemo/utils/day_index.hpp"

#include <fcntl.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/files.hpp"
#include "mnemo/utils/atomic_file.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/path_locks.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Everything between these markers is regenerated on each refresh; text before and after them is
// kept as it is.
constexpr std::string_view kOpenMarker = "<!-- notes:auto -->";
constexpr std::string_view kCloseMarker = "<!-- /notes:auto -->";

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of the year. Negative years
  // round down to the earlier 400-year era of 146097 days.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of days_from_civil. The year is printed with at least four digits, and the 48-byte
// buffer fits any long long year.
std::string civil_from_days(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", y, m, d);
  return buffer;
}

std::string join_lines_as_spaces(std::string text) {
  for (auto& c : text) {
    // Each CR and LF becomes one space, so "\r\n" turns into two spaces.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string today_iso(std::string_view timezone) {
  const std::time_t now = std::time(nullptr);
  if (!timezone.empty()) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(timezone.data(), static_cast<int32_t>(timezone.size())))));
    // ICU returns its unknown zone rather than null for an unrecognised id, so the zone is
    // compared against it before falling back to local time.
    if (zone && *zone != icu::TimeZone::getUnknown()) {
      int32_t raw = 0;
      int32_t dst = 0;
      UErrorCode status = U_ZERO_ERROR;
      // Passing false makes now count as UTC, so raw plus dst is the zone's offset in
      // milliseconds.
      zone->getOffset(static_cast<UDate>(now) * 1000.0, false, raw, dst, status);
      if (U_SUCCESS(status)) {
        const long long local = static_cast<long long>(now) + (raw + dst) / 1000;
        // Floor division keeps times before the epoch on the right day: local -1 gives (-1 -
        // 86399) / 86400 = -1, the day before day 0.
        return civil_from_days(local >= 0 ? local / 86400 : (local - 86399) / 86400);
      }
    }
  }
  std::tm tm{};
  localtime_r(&now, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

std::optional<std::string> shift_iso_date(std::string_view date, int days) {
  // Validated first, so the parses below see digits only. Shifting by 1 from a month's last day
  // carries into the next month.
  if (!is_iso_date(date)) return std::nullopt;
  const long long y = std::stoll(std::string(date.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(date.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(date.substr(8, 2))));
  return civil_from_days(days_from_civil(y, m, d) + days);
}

std::string read_user_file(const fs::path& path, std::size_t max_bytes) {
  const int fd = common::open_regular_file(path, max_bytes);
  if (fd < 0) {
    // An EFBIG from open_regular_file and the running size check below both report "file too
    // large".
    if (errno == EFBIG) throw std::runtime_error("file too large");
    throw std::runtime_error(std::generic_category().message(errno));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      throw std::runtime_error(std::generic_category().message(saved));
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      throw std::runtime_error("file too large");
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string front_matter_value_text(const ojson& value) {
  // Non-strings are dumped compactly with invalid UTF-8 replaced, so a tags list of a and b shows
  // as ["a","b"].
  return join_lines_as_spaces(value.is_string() ? value.get<std::string>()
                                                : value.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

std::vector<ojson> list_day_notes(const fs::path& workspace, std::string_view daily_dir, std::string_view date) {
  std::vector<ojson> notes;
  const fs::path dir = workspace / std::string(daily_dir) / std::string(date);
  std::error_code ec;
  // A day directory that is missing, or cannot be checked, gives no notes.
  if (!fs::is_directory(dir, ec)) return notes;
  // Notes are written through temporaries; one left by a writer killed mid-write goes once it is
  // clearly abandoned.
  sweep_stale_temporaries(dir, std::chrono::hours(1));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Only visible regular files ending in .md count.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0 && name.front() != '.' &&
        entry.is_regular_file(ec)) {
      names.push_back(name);
    }
  }
  // Sorted so the index lists the notes in a stable order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    try {
      ojson front_matter;
      std::string body;
      split_note(decode_utf8_lossy(read_user_file(dir / name)), front_matter, body);
      // Set after parsing, so it overrides any path key the note carries itself.
      front_matter["path"] = std::string(daily_dir) + "/" + std::string(date) + "/" + name;
      notes.push_back(std::move(front_matter));
    } catch (const std::exception&) {
      // A note whose front matter does not read is left out of the day.
    }
  }
  return notes;
}

nlohmann::json refresh_day_index(const fs::path& workspace, std::string_view daily_dir, std::string_view date) {
  const std::string rel = std::string(daily_dir) + "/" + std::string(date) + ".md";
  nlohmann::json result{
      {"date", date}, {"path", rel}, {"notes", nlohmann::json::array()}, {"created", false}, {"changed", false}};
  const ResolvedPath index = resolve_workspace_path(workspace, rel);
  // A path the workspace rejects is reported without touching any file.
  if (!index.ok()) {
    result["error"] = index.error;
    return result;
  }
  const std::vector<ojson> notes = list_day_notes(workspace, daily_dir, date);
  for (const auto& note : notes) result["notes"].push_back(nlohmann::json(note));
  try {
    PathLock lock(index.absolute);
    std::error_code ec;
    const bool exists = fs::exists(index.absolute, ec);
    // With no notes and no index, nothing is created and both flags stay false.
    if (notes.empty() && !exists) return result;

    std::string block = std::string(kOpenMarker) + "\n";
    for (const auto& note : notes) {
      // A note with name Lunch, an empty description and tags [a] gives "- [[<path>]] name: Lunch
      // tags: ["a"]". Name and description come first, the remaining keys follow in front-matter
      // order, and null or empty-string values are left out.
      std::string line = "- [[" + note["path"].get<std::string>() + "]]";
      auto add = [&](const std::string& key, const ojson& value) {
        if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return;
        line += " " + key + ": " + front_matter_value_text(value);
      };
      for (const char* key : {"name", "description"}) {
        if (note.contains(key)) add(key, note[key]);
      }
      for (const auto& [key, value] : note.items()) {
        // path, session_id and source_conversation never appear in the line.
        if (key == "name" || key == "description" || key == "path" || key == "session_id" ||
            key == "source_conversation") {
          continue;
        }
        add(key, value);
      }
      block += line + "\n";
    }
    // An existing index whose day has lost all its notes keeps a block that reads (none).
    if (notes.empty()) block += "(none)\n";
    block += std::string(kCloseMarker);

    ojson front_matter = ojson::object();
    std::string old_text;
    std::string old_body;
    if (exists) {
      old_text = decode_utf8_lossy(read_user_file(index.absolute));
      split_note(old_text, front_matter, old_body);
    }
    const std::string description =
        notes.empty() ? "No notes today." : std::to_string(notes.size()) + " note(s) today.";
    const auto name = front_matter.find("name");
    // A name already set in the index is kept, and only a missing, null or empty one becomes the
    // date. The description is always overwritten; three notes give "3 note(s) today.".
    if (name == front_matter.end() || name->is_null() || (name->is_string() && name->get<std::string>().empty())) {
      front_matter["name"] = std::string(date);
    }
    front_matter["description"] = description;

    std::string body;
    const std::size_t open = old_body.find(kOpenMarker);
    const std::size_t close = open == std::string::npos ? std::string::npos : old_body.find(kCloseMarker, open);
    // The block replaces only the span from the first open marker to the first close marker after
    // it. Without such a pair the block is appended after the old body, separated by a blank line,
    // and a new or empty index holds just the block.
    if (exists && open != std::string::npos && close != std::string::npos) {
      body = old_body.substr(0, open) + block + old_body.substr(close + kCloseMarker.size());
    } else if (exists && !old_body.empty()) {
      body = old_body + "\n\n" + block + "\n";
    } else {
      body = block + "\n";
    }
    std::string text = render_note(front_matter, body);
    if (text.back() != '\n') text += '\n';
    // Identical text means no write, and created and changed stay false.
    if (exists && text == old_text) return result;
    write_note_file(index.absolute, text);
    result["created"] = !exists;
    result["changed"] = true;
  } catch (const std::exception& error) {
    // Any failure in locking, reading or writing is reported through error with both flags
    // cleared, while notes stays filled.
    result["error"] = error.what();
    result["created"] = false;
    result["changed"] = false;
  }
  return result;
}

}  // namespace mnemo
