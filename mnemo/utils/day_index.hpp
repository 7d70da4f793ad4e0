#pragma once
// Days of the memory workspace: today's date in the configured zone, date arithmetic, the notes of
// a day and the automatically maintained day index note `<daily_dir>/<date>.md`.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mnemo {

// Today as YYYY-MM-DD in the IANA zone `timezone`; local time when it is empty or unknown.
std::string today_iso(std::string_view timezone);

// `date` (YYYY-MM-DD) moved by `days`; nullopt when it is not a valid date.
std::optional<std::string> shift_iso_date(std::string_view date, int days);

// The Markdown notes directly inside `<workspace>/<daily_dir>/<date>/` whose front matter reads, in
// name order: each its front matter plus `path` ("{daily_dir}/{date}/{file name}").
std::vector<nlohmann::ordered_json> list_day_notes(const std::filesystem::path& workspace, std::string_view daily_dir,
                                                   std::string_view date);

// Rewrites the day index from the day's notes, under the index's path lock. Returns `date`, `path`,
// `notes`, `created`, `changed`, and `error` on failure (then `created` and `changed` are false).
nlohmann::json refresh_day_index(const std::filesystem::path& workspace, std::string_view daily_dir,
                                 std::string_view date);

// A front-matter value as "key: value" text shows it: strings as they are, other values as JSON,
// line breaks as spaces.
std::string front_matter_value_text(const nlohmann::ordered_json& value);

// Reads a user file that must be regular and at most `max_bytes` (32 MiB by default). Throws
// std::runtime_error ("file too large" past the cap).
std::string read_user_file(const std::filesystem::path& path, std::size_t max_bytes = std::size_t{32} << 20);

}  // namespace mnemo
