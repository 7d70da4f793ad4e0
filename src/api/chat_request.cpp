// The pieces of a chat run that need no worker: the request body, the agent's input, the model
// choice and the display-history staging.
#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "src/api/chat_route.hpp"

namespace corvane::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

[[noreturn]] void missing(const std::string& field) {
  throw validation_error({"body", field}, "Field required", "missing");
}

// A missing field is reported as "missing"; a null or other non-string value as "string_type",
// since unlike optional_text a null is not treated as absent.
std::string required_text(const ordered_json& body, const std::string& field) {
  const auto it = body.find(field);
  if (it == body.end()) missing(field);
  if (!it->is_string()) throw validation_error({"body", field}, "Input should be a valid string", "string_type");
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const ordered_json& body, const std::string& field) {
  const auto it = body.find(field);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw validation_error({"body", field}, "Input should be a valid string", "string_type");
  return it->get<std::string>();
}

// `location` is taken by value so the failing index is appended to a local copy: a number at
// position 1 of file_paths is reported at ["body","file_paths","1"].
std::vector<std::string> text_list(const ordered_json& value, std::vector<std::string> location) {
  if (!value.is_array()) throw validation_error(location, "Input should be a valid list", "list_type");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      location.push_back(std::to_string(i));
      throw validation_error(location, "Input should be a valid string", "string_type");
    }
    out.push_back(value[i].get<std::string>());
  }
  return out;
}

}  // namespace

// Checks fields in a fixed order and throws the first failure alone, so a body missing both
// access_token and message reports only access_token. Keys not named here are ignored, and
// model_type, unlike the other optional fields, refuses null.
ChatRequest parse_chat_request(std::string_view text) {
  ordered_json body;
  try {
    body = common::parse_ordered_json(text);
  } catch (const std::exception&) {
    throw validation_error({"body"}, "JSON decode error", "json_invalid");
  }
  if (!body.is_object()) throw validation_error({"body"}, "Input should be a valid dictionary", "dict_type");
  ChatRequest request;
  request.access_token = required_text(body, "access_token");
  request.message = required_text(body, "message");
  request.session_id = optional_text(body, "session_id");
  if (const auto it = body.find("model_type"); it != body.end()) {
    if (!it->is_string()) {
      throw validation_error({"body", "model_type"}, "Input should be a valid string", "string_type");
    }
    request.model_type = it->get<std::string>();
  }
  if (const auto it = body.find("file_paths"); it != body.end() && !it->is_null()) {
    request.file_paths = text_list(*it, {"body", "file_paths"});
  }
  if (const auto it = body.find("selected_database_tables"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) {
      throw validation_error({"body", "selected_database_tables"}, "Input should be a valid dictionary", "dict_type");
    }
    SelectedTables tables;
    for (const auto& [key, value] : it->items()) {
      tables.emplace_back(key, text_list(value, {"body", "selected_database_tables", key}));
    }
    request.selected_database_tables = std::move(tables);
  }
  if (const auto it = body.find("thinking"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      throw validation_error({"body", "thinking"}, "Input should be a valid boolean", "bool_type");
    }
    request.thinking = it->get<bool>();
  }
  return request;
}

// With no files, no tables and no path mapping the message comes back unchanged; otherwise the
// note, file and table sections are joined in that order before it. For file_paths ["/tmp/a.csv"]
// alone: the files heading, "  - /tmp/a.csv", a blank line, then the message.
std::string build_agent_input(const std::string& message, const std::vector<std::string>& file_paths,
                              const SelectedTables& tables, bool path_mapping_on) {
  if (file_paths.empty() && tables.empty() && !path_mapping_on) return message;
  std::string out;
  if (path_mapping_on) {
    out += "Runtime note: you are running in Linux under WSL2.\n";
    out += "Windows host drives are available at /mnt/<drive-letter> (for example C: is /mnt/c). "
           "Use Linux paths and commands only.\n\n";
  }
  if (!file_paths.empty()) {
    out += "The following local files are available for this task:\n";
    for (const auto& path : file_paths) out += "  - " + path + "\n";
    out += "\n";
  }
  if (!tables.empty()) {
    out += "The following database tables are selected for this task:\n";
    for (const auto& [key, names] : tables) {
      out += "  - connection_key: " + key + "\n";
      for (const auto& name : names) out += "    - " + name + "\n";
    }
    out += "\n";
  }
  return out + message;
}

ChosenModel choose_model(const ChatRequest& request, const CloudDefaults& cloud,
                         const std::optional<local_runtime::ClientConfig>& local) {
  ChosenModel chosen;
  auto& settings = chosen.settings;
  settings.temperature = cloud.temperature;
  settings.max_tokens = cloud.max_tokens;
  const bool thinking_on = request.thinking.value_or(true);
  // An absent thinking flag counts as on. Local runs only when asked for, configured and at least
  // LOCAL_MODEL_MIN_SIZE; otherwise, including a local request with too small a model, the cloud
  // model is used with the request's own token.
  if (request.model_type == "local" && local && local->model_size >= LOCAL_MODEL_MIN_SIZE) {
    chosen.local = true;
    settings.access_token = "not-needed";
    settings.model = local->model;
    settings.base_url = local->base_url;
    settings.extra_headers = local->header;
    settings.extra_params = std::make_shared<const json>(
        json{{"extra_body", {{"think", thinking_on ? json("max") : json(false)}}}});
    return chosen;
  }
  settings.access_token = request.access_token;
  settings.model = cloud.model;
  settings.base_url = cloud.base_url;
  // The cloud switch is a thinking type plus, only when on, a high reasoning effort; the local
  // switch above is a single think value.
  json params = {{"extra_body", {{"thinking", {{"type", thinking_on ? "enabled" : "disabled"}}}}}};
  if (thinking_on) params["reasoning_effort"] = "high";
  settings.extra_params = std::make_shared<const json>(std::move(params));
  return chosen;
}

// A local configuration, when present, is used for memory even if the chat ran in the cloud;
// without one, the cloud model gets the chat's access token. Temperature and token limit always
// come from the cloud defaults.
MemoryModelConfig memory_model_config(const ChosenModel& chosen, const CloudDefaults& cloud,
                                      const std::optional<local_runtime::ClientConfig>& local,
                                      std::int64_t context_size) {
  MemoryModelConfig config;
  if (local) {
    config.model = local->model;
    config.api_key = "not-needed";
    config.base_url = local->base_url;
  } else {
    config.model = cloud.model;
    config.api_key = chosen.local ? std::string() : chosen.settings.access_token;
    config.base_url = cloud.base_url;
  }
  config.extra_headers = chosen.settings.extra_headers;
  config.temperature = cloud.temperature;
  config.max_tokens = cloud.max_tokens;
  config.context_size = context_size;
  return config;
}

// The fallback covers both a missing key and a value that is not a string.
std::string text_member(const ordered_json& message, const char* key, std::string fallback) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// One thinking event per agent, in the order each agent first thought, holding all its text since
// the last flush.
void HistoryStager::flush_thinking() {
  for (auto& [agent_id, text] : thinking_) {
    events_.push_back(ordered_json{{"type", "thinking"}, {"agent_id", agent_id}, {"content", text}});
  }
  thinking_.clear();
}

// Token events never reach the history; thinking deltas merge per agent_id until another kind of
// event arrives and are flushed just before it, so order holds. Thinking A "x", thinking A "y",
// then a tool event yields [thinking A "xy", tool].
void HistoryStager::stage(const ordered_json& event) {
  if (!event.is_object()) return;
  const std::string type = text_member(event, "type");
  if (type == "token") return;
  if (type == "thinking") {
    const std::string agent_id = text_member(event, "agent_id", "master");
    const std::string delta = text_member(event, "delta");
    for (auto& [id, text] : thinking_) {
      if (id == agent_id) {
        text += delta;
        return;
      }
    }
    thinking_.emplace_back(agent_id, delta);
    return;
  }
  flush_thinking();
  events_.push_back(event);
}

// Flushes first so trailing thinking is kept, and leaves the stager empty.
ordered_json HistoryStager::take() {
  flush_thinking();
  ordered_json out = ordered_json::array();
  for (auto& event : events_) out.push_back(std::move(event));
  events_.clear();
  return out;
}

// Holds an unfinished line in pending_ across calls. The limit counts pending plus the new piece,
// newline excluded: with max_line_ 10 and "abcdef" pending, "ghij\n" gives "abcdefghij" while
// "ghijk\n" throws. Earlier lines of the same chunk are already delivered.
void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline;
    if (pending_.size() + take > max_line_) {
      pending_.clear();
      throw std::length_error("chat worker output line longer than " + std::to_string(max_line_) + " bytes");
    }
    if (newline == std::string_view::npos) {
      pending_.append(bytes);
      return;
    }
    if (pending_.empty()) {
      // No partial line waits, so the line is handed over as a view into `bytes` without a copy.
      on_line(bytes.substr(0, newline));
    } else {
      pending_.append(bytes.substr(0, newline));
      const std::string line = std::move(pending_);
      // A moved-from string is valid but not surely empty, so it is cleared before the callback,
      // which may throw.
      pending_.clear();
      on_line(line);
    }
    bytes.remove_prefix(newline + 1);
  }
}

}  // namespace corvane::api
