#pragma once
// The `.env` reader: KEY=VALUE lines with comments, `export`, and quoted values.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// Parses `.env` text. Lines that are not assignments are ignored, as shell tools do.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// The first `.env` in `start` or its parents, stopping (without searching it) at `stop_at`
// or at the file-system root.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start,
                                                 const std::filesystem::path& stop_at);

// Sets the file's variables in the environment; existing variables are kept unless `override_existing`.
// Call only before threads start (setenv). A missing or unreadable file does nothing.
void load_dotenv(const std::filesystem::path& file, bool override_existing = false);

}  // namespace common
