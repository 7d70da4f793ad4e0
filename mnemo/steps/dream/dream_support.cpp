/*
 * Provides the helpers the dream steps share. The dream state lives in two places at once, the
 * runtime context and the response metadata, and every expected key is filled with a default when
 * it is loaded. Model replies are parsed with some tolerance: the whole reply is tried first, then
 * each fenced block, each as YAML and then as plain "key: value" lines. Workspace files become
 * headed, truncated material text, and interest topics are read from and written to per-day YAML
 * files. The small helpers cover settings, dates, file times and text fields.
 */
#include "mnemo/steps/dream/dream_support.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/exception_type.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "common/yaml_emit.hpp"
#include "mnemo/agent/agent_wrapper.hpp"
#include "mnemo/components/as_llm/as_llm.hpp"
#include "mnemo/utils/atomic_file.hpp"
#include "mnemo/utils/day_index.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Lists every key the steps read, so load_dream_state can fill them and callers can index without
// checks; it is built once on first use.
const json& state_defaults() {
  static const json defaults = {{"date", ""},
                                {"dates", json::array()},
                                {"scan_days", 2},
                                {"hint", ""},
                                {"daily_dir", ""},
                                {"workspace", ""},
                                {"files_scanned", 0},
                                {"files_unchanged", 0},
                                {"files_changed", 0},
                                {"files_deleted", 0},
                                {"changed_paths", json::array()},
                                {"unchanged_paths", json::array()},
                                {"deleted_paths", json::array()},
                                {"existing", json::object()},
                                {"indexed", json::object()},
                                {"units", json::array()},
                                {"topics", json::array()},
                                {"extract_summary", ""},
                                {"integrate_results", json::array()},
                                {"nodes_created", json::array()},
                                {"nodes_updated", json::array()},
                                {"failed_units", json::array()},
                                {"failed_paths", json::array()},
                                {"interests_path", ""},
                                {"interests_paths", json::array()},
                                {"topics_written", 0},
                                {"topic_error", ""},
                                {"checkpoint_paths", json::array()},
                                {"errors", json::array()},
                                {"summary", ""},
                                {"deferred_paths", json::array()}};
  return defaults;
}

// The "key: value" lines of a reply that is not YAML, for the three keys an integration names.
json line_fallback(std::string_view text) {
  json out = json::object();
  for (const auto& raw : common::split(text, '\n')) {
    const std::string_view line = common::trim(raw);
    for (const char* key : {"action", "target_path", "note"}) {
      const std::string prefix = std::string(key) + ":";
      // A key counts only at the start of a trimmed line followed straight by a colon, and a later
      // line with the same key overwrites an earlier one.
      if (line.rfind(prefix, 0) != 0) continue;
      std::string value(common::trim(line.substr(prefix.size())));
      // Quotes are stripped only when both ends hold the same quote, so "\"a.md\"" gives a.md
      // while "\"a.md'" stays as written.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      out[key] = value;
    }
  }
  return out;
}

}  // namespace

json load_dream_state(const RuntimeContext& context) {
  // Prefers the value in the runtime context, then the copy in response metadata, then an empty
  // object.
  json state = context.get("dream", nullptr);
  if (!state.is_object()) {
    const auto& meta = *context.response.metadata;
    const auto it = meta.find("dream");
    state = it != meta.end() && it->is_object() ? *it : json::object();
  }
  for (const auto& [key, value] : state_defaults().items()) {
    // Only missing or null keys get defaults; present values are kept even if their type differs
    // from the default.
    if (!state.contains(key) || state[key].is_null()) state[key] = value;
  }
  return state;
}

void store_dream_state(RuntimeContext& context, const json& state) {
  // Writing both copies keeps the context and the response metadata the same, so either source in
  // load_dream_state gives this state.
  context.set("dream", state);
  (*context.response.metadata)["dream"] = state;
}

json parse_structured_reply(std::string_view reply) {
  // The whole trimmed reply is always the first candidate, ahead of any fenced block.
  std::vector<std::string> candidates{std::string(common::trim(reply))};
  // Fenced blocks: three backticks, an optional json/yaml/yml tag in any case, up to the next fence.
  std::size_t pos = 0;
  while ((pos = reply.find("```", pos)) != std::string_view::npos) {
    std::size_t start = pos + 3;
    const std::size_t line_end = reply.find('\n', start);
    // An opening fence with no newline after it, or a block with no closing fence, ends the
    // search.
    if (line_end == std::string_view::npos) break;
    const std::string tag = common::to_lower_ascii(common::trim(reply.substr(start, line_end - start)));
    // For a fence with another tag, the search resumes just past its backticks.
    if (!tag.empty() && tag != "json" && tag != "yaml" && tag != "yml") {
      pos = start;
      continue;
    }
    start = line_end + 1;
    const std::size_t close = reply.find("```", start);
    if (close == std::string_view::npos) break;
    candidates.emplace_back(reply.substr(start, close - start));
    pos = close + 3;
  }
  for (const auto& candidate : candidates) {
    json mapping;
    try {
      // If YAML parsing throws, the candidate is read line by line instead, so lines such as
      // "action: CREATE" still give a mapping.
      mapping = json(parse_yaml_mapping(candidate));
    } catch (const std::exception&) {
      mapping = line_fallback(candidate);
    }
    // An empty or non-object result moves on to the next candidate; if none qualifies, the result
    // is an empty object.
    if (mapping.is_object() && !mapping.empty()) return mapping;
  }
  return json::object();
}

std::string material_block(const fs::path& workspace, const std::string& path) {
  std::string text;
  const ResolvedPath resolved = resolve_workspace_path(workspace, path);
  std::error_code ec;
  // A path that cannot be resolved inside the workspace, or does not exist, gives a placeholder
  // text instead of an error.
  if (!resolved.ok() || !fs::exists(resolved.absolute, ec)) {
    text = "(file not found)";
  } else {
    try {
      text = decode_utf8_lossy(read_user_file(resolved.absolute));
      // Text longer than kMaterialFileChars code points is cut to that many, and a [truncated]
      // marker is added.
      if (common::utf8_length(text) > kMaterialFileChars) {
        text = std::string(common::utf8_prefix(text, kMaterialFileChars)) + "\n\n[truncated]";
      }
    } catch (const std::exception& e) {
      // Read failures are turned into text, so one bad file does not stop the prompt being built.
      text = "(error reading: " + common::current_exception_type() + ": " + e.what() + ")";
    }
  }
  // Each block is a "### path" heading, then the text, then a newline.
  return "### " + path + "\n" + text + "\n";
}

std::string material_blob(const fs::path& workspace, const std::vector<std::string>& paths) {
  std::string blob;
  for (const auto& path : paths) {
    // Each block already ends in a newline, so the added newline leaves a blank line between
    // blocks, the same layout extraction builds by hand.
    if (!blob.empty()) blob += "\n";
    blob += material_block(workspace, path);
  }
  return blob;
}

std::string pretty_json(const json& value) {
  // Indents by two spaces and replaces invalid UTF-8 instead of throwing.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

json read_interest_topics(const fs::path& file) {
  json topics = json::array();
  try {
    std::error_code ec;
    // A missing file, a non-regular file, a parse error or a missing topics list all give an empty
    // array.
    if (!fs::is_regular_file(file, ec)) return topics;
    const json root = json(parse_yaml_mapping(decode_utf8_lossy(read_user_file(file))));
    const auto list = root.find("topics");
    if (list == root.end() || !list->is_array()) return topics;
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      const std::string title =
          item.contains("title") && item["title"].is_string() ? item["title"].get<std::string>() : "";
      const std::string reason =
          item.contains("reason") && item["reason"].is_string() ? item["reason"].get<std::string>() : "";
      // The title and reason must be non-blank once trimmed, but they are stored untrimmed.
      if (common::trim(title).empty() || common::trim(reason).empty()) continue;
      auto clean = [&](const char* key) {
        json out = json::array();
        if (item.contains(key) && item[key].is_array()) {
          for (const auto& entry : item[key]) {
            if (!entry.is_string()) continue;
            const std::string trimmed(common::trim(entry.get<std::string>()));
            if (!trimmed.empty()) out.push_back(trimmed);
          }
        }
        return out;
      };
      // Keywords and paths are kept as trimmed, non-empty strings; evidence that is not a string
      // becomes "".
      topics.push_back(
          {{"title", title},
           {"reason", reason},
           {"evidence", item.contains("evidence") && item["evidence"].is_string() ? item["evidence"] : json("")},
           {"keywords", clean("keywords")},
           {"paths", clean("paths")}});
    }
  } catch (const std::exception&) {
    return json::array();
  }
  return topics;
}

void write_interests_file(const fs::path& file, const std::string& date, long long diversity_days, const json& topics) {
  // ordered_json keeps the order date, topic_count, diversity_days, topics in the emitted YAML.
  ojson document = ojson::object();
  document["date"] = date;
  document["topic_count"] = topics.size();
  document["diversity_days"] = diversity_days;
  document["topics"] = ojson::array();
  for (const auto& topic : topics) {
    ojson entry = ojson::object();
    for (const char* key : {"title", "reason", "evidence", "keywords", "paths"}) {
      // Each topic is written with all five keys, and a missing key becomes "".
      entry[key] = topic.contains(key) ? ojson(topic[key]) : ojson("");
    }
    document["topics"].push_back(std::move(entry));
  }
  std::string text = common::emit_yaml_block(document);
  // Ensures the file ends with a newline and that its parent directory exists before writing.
  if (text.empty() || text.back() != '\n') text += '\n';
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  write_note_file(file, text);
}

// Keeps ASCII letters, lowered to lower case, ASCII digits and code points from U+4E00 to U+9FFF;
// every run of other characters becomes one space, with none at the start or end. Example: "
// Rust/C++ Tips!" gives "rust c tips".
std::string normalise_topic_title(std::string_view title) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < title.size()) {
    const auto byte = static_cast<unsigned char>(title[i]);
    // The lead byte sets the sequence length; a continuation byte or an invalid lead byte counts
    // as one byte.
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the string is taken as a single byte.
    if (i + length > title.size()) length = 1;
    char32_t code = byte;
    if (length > 1) {
      // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07
      // for four.
      code = byte & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(title[i + k]) & 0x3F);
    }
    const bool keep = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9') ||
                      (code >= 0x4E00 && code <= 0x9FFF);
    if (keep) {
      if (pending_space && !out.empty()) out += ' ';
      pending_space = false;
      if (code >= 'A' && code <= 'Z') {
        out += static_cast<char>(code - 'A' + 'a');
      } else {
        out.append(title.substr(i, length));
      }
    } else {
      pending_space = true;
    }
    i += length;
  }
  return out;
}

BaseAgentWrapper* dream_agent(BaseStep& step) {
  // Returns null when there is no as_llm component, when the wrapper is not a BaseAgentWrapper, or
  // when either lookup throws.
  try {
    if (step.as_llm() == nullptr) return nullptr;
    return dynamic_cast<BaseAgentWrapper*>(step.agent_wrapper());
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string ask_agent(BaseAgentWrapper& agent, const RuntimeContext& context, const std::string& system_prompt,
                      const std::string& user_message, const std::vector<std::string>& job_tools) {
  const json options{{"system_prompt", system_prompt}, {"job_tools", job_tools}};
  // Passes the system prompt and tool names as options, along with the run's cancel token, and
  // returns only the result text.
  return agent.reply(json(user_message), options, context.cancel_token).result;
}

std::vector<std::string> dream_window(const std::string& date, long long scan_days) {
  // A date that is not ISO gives a one-element window holding that string as is.
  if (!is_iso_date(date)) return {date};
  std::vector<std::string> days;
  // A scan_days below 1 counts as 1; a day that cannot be shifted falls back to the date itself.
  for (long long back = std::max(1LL, scan_days) - 1; back >= 0; --back) {
    days.push_back(shift_iso_date(date, static_cast<int>(-back)).value_or(date));
  }
  return days;
}

std::string dream_setting_dir(const BaseStep& step, std::string_view field) {
  std::string text = step.config_value(field).get<std::string>();
  while (!text.empty() && text.front() == '/') text.erase(0, 1);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string dream_today(const BaseStep& step) {
  const json zone = step.config_value("timezone");
  // The timezone setting is used only when it is a string; otherwise an empty string is passed.
  return today_iso(zone.is_string() ? zone.get<std::string>() : std::string());
}

long long dream_run_number(const RuntimeContext& ctx, const char* key, long long setting) {
  const json value = ctx.get(key, nullptr);
  // Only a positive integer in the run context counts; zero, negatives, floats and strings fall
  // back to the setting.
  return value.is_number_integer() && value.get<long long>() > 0 ? value.get<long long>() : setting;
}

std::optional<double> file_mtime(const fs::path& path) {
  struct stat st {};
  // stat follows symlinks, and anything other than a regular file gives no time.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Whole seconds plus nanoseconds, as one double in seconds.
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

std::string join_json_texts(const json& list, std::string_view separator) {
  std::vector<std::string> parts;
  // Strings are joined as they are; any other value is joined as its JSON text.
  for (const auto& item : list) parts.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return common::join(parts, separator);
}

std::string trimmed_text_field(const json& item, const char* key) {
  const auto it = item.find(key);
  // A missing or non-string field gives "".
  return it != item.end() && it->is_string() ? std::string(common::trim(it->get<std::string>())) : std::string();
}

json clean_keywords(const json& item) {
  json out = json::array();
  const auto it = item.find("keywords");
  if (it == item.end() || !it->is_array()) return out;
  for (const auto& keyword : *it) {
    if (!keyword.is_string()) continue;
    const std::string text(common::trim(keyword.get<std::string>()));
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

std::string exception_text(const std::exception& error) {
  // Prefixes the message with the type name of the exception being handled.
  return common::current_exception_type() + ": " + error.what();
}

}  // namespace mnemo
