/*
 * Turns loose conversation input into message records and keeps them in a JSON-lines transcript.
 * normalize_messages gives each record a content block array, a created_at text, an id and a
 * metadata object, which render_history and latest_message_date then read. save_transcript loads
 * the stored records under the path lock and merges the new ones by id. It stable-sorts them by
 * created_at, then leaves the file alone, appends only the new tail, or rewrites it whole through
 * AtomicFileWriter. Each record goes through stripped before it is written, so no stored line
 * carries tool results or base64 data blocks.
 */
#include "mnemo/steps/memory/transcript.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "mnemo/utils/atomic_file.hpp"
#include "mnemo/utils/path_locks.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {
namespace {

using nlohmann::json;

// 256 MiB cap on loading a transcript; read_state_file throws past it, so an oversized file makes
// both loading and saving fail.
constexpr std::size_t TRANSCRIPT_MAX_BYTES = std::size_t{256} << 20;
constexpr std::array<const char*, 5> CREATED_AT_KEYS{"time_created", "timestamp", "createdAt", "timeCreated",
                                                     "created_time"};

// Picks the first non-empty text among top-level created_at, then each of CREATED_AT_KEYS in order
// at the top level, then the same keys inside metadata. Numbers become their JSON text, so 12
// gives "12"; other value types count as absent.
std::string created_at_of(const json& message) {
  const auto text_of = [](const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    return std::string();
  };
  if (const auto it = message.find("created_at"); it != message.end()) {
    if (auto text = text_of(*it); !text.empty()) return text;
  }
  for (const json* scope : {&message, message.contains("metadata") ? &message["metadata"] : nullptr}) {
    if (!scope || !scope->is_object()) continue;
    for (const char* key : CREATED_AT_KEYS) {
      if (const auto it = scope->find(key); it != scope->end()) {
        if (auto text = text_of(*it); !text.empty()) return text;
      }
    }
  }
  // Empty when nothing matched; such messages sort before every dated one in save_transcript.
  return {};
}

// A record without tool results and base64 data blocks.
json stripped(const json& message) {
  json out = message;
  if (!out.contains("content") || !out["content"].is_array()) return out;
  json kept = json::array();
  for (const auto& block : out["content"]) {
    if (block.is_object()) {
      const std::string type = block.value("type", "");
      if (type == "tool_result") continue;
      if (type == "data" && block.contains("source") && block["source"].is_object() &&
          block["source"].value("type", "") == "base64") {
        continue;
      }
    }
    kept.push_back(block);
  }
  out["content"] = std::move(kept);
  return out;
}

// A missing id gives the empty string; a non-string id is keyed by its JSON text.
std::string id_of(const json& message) {
  const auto it = message.find("id");
  if (it == message.end()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Joins text blocks with single newlines, skipping blocks of other types or with non-string text.
std::string text_blocks(const json& message) {
  std::string out;
  const auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return out;
  for (const auto& block : *content) {
    if (!block.is_object() || block.value("type", "") != "text" || !block.contains("text") ||
        !block["text"].is_string()) {
      continue;
    }
    if (!out.empty()) out += "\n";
    out += block["text"].get<std::string>();
  }
  return out;
}

}  // namespace

json normalize_messages(const json& input) {
  json out = json::array();
  if (!input.is_array()) return out;
  for (const auto& item : input) {
    if (!item.is_object()) continue;
    json message = item;
    if (message.contains("content") && message["content"].is_string()) {
      message["content"] = json::array({{{"type", "text"}, {"text", message["content"].get<std::string>()}}});
    } else if (!message.contains("content") || !message["content"].is_array()) {
      message["content"] = json::array();
    }
    // Always set, to whatever text created_at_of picked, which is empty when nothing usable was
    // found.
    message["created_at"] = created_at_of(item);
    // A missing or empty id becomes 32 random hex digits, drawn anew on every call, so normalizing
    // the same id-less message twice yields two different ids.
    if (id_of(message).empty()) message["id"] = common::random_hex(32);
    if (!message.contains("metadata") || !message["metadata"].is_object()) message["metadata"] = json::object();
    out.push_back(std::move(message));
  }
  return out;
}

std::string render_history(const json& messages) {
  std::vector<std::string> parts;
  for (const auto& message : messages) {
    const std::string text = text_blocks(message);
    if (text.empty()) continue;
    // The speaker is name, else role, else "?". A message with role user, text hi and an empty
    // created_at renders as "[user @ ]" followed by a line with hi.
    std::string speaker = message.value("name", "");
    if (speaker.empty()) speaker = message.value("role", "");
    if (speaker.empty()) speaker = "?";
    parts.push_back("[" + speaker + " @ " + message.value("created_at", "") + "]\n" + text);
  }
  return parts.empty() ? "(empty)" : common::join(parts, "\n\n");
}

std::string latest_message_date(const json& messages) {
  std::string latest;
  for (const auto& message : messages) {
    const std::string created = message.value("created_at", "");
    // Only the first ten characters count, and plain string comparison orders valid YYYY-MM-DD
    // days the same way the calendar does.
    if (created.size() < 10) continue;
    const std::string day = created.substr(0, 10);
    if (is_iso_date(day) && day > latest) latest = day;
  }
  return latest;
}

std::string_view to_string(TranscriptWrite write) {
  switch (write) {
    case TranscriptWrite::appended:
      return "appended";
    case TranscriptWrite::unchanged:
      return "unchanged";
    case TranscriptWrite::rewrote:
      return "rewrote";
  }
  return "rewrote";
}

json load_transcript(const std::filesystem::path& path) {
  json records = json::array();
  const StateFileRead read = read_state_file(path, TRANSCRIPT_MAX_BYTES);
  if (!read.exists) return records;
  // Blank lines are skipped, and lines that fail to parse or are not objects are dropped without
  // an error.
  for (const auto& line : common::split(read.content, '\n')) {
    if (common::trim(line).empty()) continue;
    json record = common::parse_json_or_discarded(line);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

TranscriptWrite save_transcript(const std::filesystem::path& path, const json& messages) {
  // The lock spans loading, merging and writing, so each merge starts from what the previous
  // holder of the lock wrote.
  PathLock lock(path);
  const json existing = load_transcript(path);
  json merged = existing;
  std::unordered_map<std::string, std::size_t> position;
  // Maps each stored id to its index. If the file holds one id twice, the later index wins and
  // only that record gets replaced.
  for (std::size_t i = 0; i < merged.size(); ++i) position[id_of(merged[i])] = i;
  for (const auto& message : messages) {
    const std::string id = id_of(message);
    if (const auto it = position.find(id); it != position.end()) {
      // A known id replaces its record in place; a new id is appended and registered, so an id
      // repeated within messages also ends as its last version.
      merged[it->second] = message;
    } else {
      position[id] = merged.size();
      merged.push_back(message);
    }
  }
  std::vector<json> ordered(merged.begin(), merged.end());
  // The sort is stable, so records with equal created_at keep stored order followed by arrival
  // order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const json& a, const json& b) { return a.value("created_at", "") < b.value("created_at", ""); });
  // The stored lines must be the start of the merged list, id by id and unchanged (a message
  // replaced by one with the same id but new content needs the rewrite).
  bool prefix = !existing.empty() && ordered.size() >= existing.size();
  // Compares against the stripped form because stored lines were stripped when written. If stored
  // A,B merges to A,B,C with A and B unchanged, only C is appended; B,A,C or an edited A forces a
  // rewrite. An empty file is never a prefix, so the first save rewrites.
  for (std::size_t i = 0; prefix && i < existing.size(); ++i) {
    prefix = id_of(existing[i]) == id_of(ordered[i]) && stripped(ordered[i]) == existing[i];
  }
  // Nothing new and nothing changed, so the file is left untouched.
  if (prefix && ordered.size() == existing.size()) return TranscriptWrite::unchanged;
  if (prefix) {
    std::string lines;
    for (std::size_t i = existing.size(); i < ordered.size(); ++i) {
      if (!lines.empty()) lines += "\n";
      lines += common::dump_json(stripped(ordered[i]));
    }
    // Only the new tail is written, in a single append.
    common::append_line(path, lines);
    return TranscriptWrite::appended;
  }
  std::string text;
  // For a full rewrite, each record goes on its own newline-terminated line, and the file is
  // replaced only at commit.
  for (const auto& message : ordered) text += common::dump_json(stripped(message)) + "\n";
  AtomicFileWriter writer(path);
  writer.write(text);
  writer.commit();
  return TranscriptWrite::rewrote;
}

}  // namespace mnemo
