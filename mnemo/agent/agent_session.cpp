/*
 * Reads, writes and ages out the session files of one directory. save writes a "__state__" header
 * record holding the summary and metadata, then one context record per line, and hands the whole
 * text to AtomicFileWriter, committing it only once complete. load reverses this: it takes the
 * summary from the header only when that header is the first parsed object, and returns every
 * other object as context. prune removes .jsonl files older than a cutoff, skipping entries it
 * cannot inspect.
 */
#include "mnemo/agent/agent_session.hpp"

#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "mnemo/utils/atomic_file.hpp"

namespace mnemo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 64 MiB, passed to read_state_file as the most bytes a session file may have.
constexpr std::size_t SESSION_FILE_MAX_BYTES = 64u * 1024 * 1024;
// Marks the header record; save always writes it first, and load looks for it only in the first
// object.
constexpr std::string_view STATE_NAME = "__state__";

}  // namespace

fs::path AgentSessionFiles::path_of(const std::string& session_id) const {
  return directory_ / (session_id + ".jsonl");
}

bool AgentSessionFiles::load(const std::string& session_id, std::string& summary, json& context) const {
  const StateFileRead read = read_state_file(path_of(session_id), SESSION_FILE_MAX_BYTES);
  if (!read.exists) return false;
  // Reset only after the file is known to exist, so a missing session leaves the caller's summary
  // and context untouched.
  context = json::array();
  summary.clear();
  bool first = true;
  // Blank lines and non-object lines are skipped without clearing `first`, so a header that
  // follows such lines is still recognised.
  for (const auto& line : common::split(read.content, '\n')) {
    if (common::trim(line).empty()) continue;
    json record = common::parse_json_or_discarded(line);
    if (!record.is_object()) continue;
    // A "__state__" record found later is kept as ordinary context; if the first object is not a
    // header, it goes to context and the summary stays empty.
    if (first && record.value("name", "") == STATE_NAME) {
      const auto content = record.find("content");
      // Missing, non-array, empty or non-object content leaves the summary empty instead of
      // failing.
      if (content != record.end() && content->is_array() && !content->empty() && (*content)[0].is_object()) {
        summary = (*content)[0].value("text", "");
      }
      first = false;
      continue;
    }
    first = false;
    context.push_back(std::move(record));
  }
  return true;
}

void AgentSessionFiles::save(const std::string& session_id, const std::string& summary, const std::string& reply_id,
                             long long cur_iter, const json& context) const {
  // The summary is stored as content[0].text, the place load reads it from; reply_id and cur_iter
  // go under metadata, which load does not read back.
  json header = {{"id", session_id},
                 {"name", STATE_NAME},
                 {"role", "system"},
                 {"content", json::array({{{"type", "text"}, {"text", summary}}})},
                 {"metadata", {{"session_id", session_id}, {"reply_id", reply_id}, {"cur_iter", cur_iter}}}};
  // Each record ends with a newline; any empty piece after the last one is dropped by load's
  // blank-line check.
  std::string text = common::dump_json(header) + "\n";
  for (const auto& record : context) text += common::dump_json(record) + "\n";
  AtomicFileWriter writer(path_of(session_id));
  writer.write(text);
  writer.commit();
}

int AgentSessionFiles::prune(std::chrono::system_clock::duration max_age,
                             std::chrono::system_clock::time_point now) const {
  std::error_code ec;
  // A missing directory, or one that cannot be checked, counts as nothing removed.
  if (!fs::is_directory(directory_, ec)) return 0;
  int removed = 0;
  for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
    // Only regular .jsonl files are candidates; an entry whose type or time cannot be read is
    // skipped, because increment resets `ec`.
    if (it->path().extension() != ".jsonl" || !it->is_regular_file(ec)) continue;
    const auto written = it->last_write_time(ec);
    if (ec) continue;
    // Converted to the system clock so it can be compared with `now`; with max_age 7 days, a file
    // written 8 days earlier is removed, and one exactly 7 days old is kept.
    const auto written_at = std::chrono::file_clock::to_sys(written);
    if (now - written_at > max_age && fs::remove(it->path(), ec)) ++removed;
  }
  return removed;
}

}  // namespace mnemo
