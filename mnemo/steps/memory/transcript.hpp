#pragma once
// Conversation messages as the memory steps keep them: normalised message records, the transcript
// file `session/dialog/<session_id>.jsonl` and the rendered history the memory agent reads.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace mnemo {

// Message records from loose input: mappings only; a text `content` becomes one text block; a
// missing `created_at` is taken from `time_created`, `timestamp`, `createdAt`, `timeCreated` or
// `created_time` (top level, then `metadata`); a missing `id` gets a random one.
nlohmann::json normalize_messages(const nlohmann::json& input);

// "[{speaker} @ {created_at}]\n{text}" per message with text, separated by blank lines; "(empty)".
std::string render_history(const nlohmann::json& messages);

// The latest valid YYYY-MM-DD among the messages' `created_at`; empty when none.
std::string latest_message_date(const nlohmann::json& messages);

// What saving did.
enum class TranscriptWrite { appended, unchanged, rewrote };
std::string_view to_string(TranscriptWrite write);

// Merges `messages` into the transcript at `path` by id, keeps it ordered by `created_at`, and
// either appends the new tail in one O_APPEND write or replaces the file through a temporary
// sibling. Tool results and base64 data blocks are never written. Holds the path's write lock.
TranscriptWrite save_transcript(const std::filesystem::path& path, const nlohmann::json& messages);

// The transcript's records (lines that do not parse are skipped); empty when missing.
nlohmann::json load_transcript(const std::filesystem::path& path);

}  // namespace mnemo
