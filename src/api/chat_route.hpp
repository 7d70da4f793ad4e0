#pragma once
// `POST /chat`: one chat turn of a session, run by a chat worker over a staging copy, streamed to the
// client as server-sent events, then committed, or recorded as aborted or failed.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/api/api_routes.hpp"
#include "src/api/session_store.hpp"
#include "src/local_runtime/client_config.hpp"

namespace corvane::api {

// Connection key -> selected table names, in the order the client sent them.
using SelectedTables = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The body of `POST /chat`.
struct ChatRequest {
  std::string access_token;
  std::string message;
  std::optional<std::string> session_id;
  std::string model_type = "cloud";
  std::optional<std::vector<std::string>> file_paths;
  std::optional<SelectedTables> selected_database_tables;
  std::optional<bool> thinking;
};

// Throws HttpError 422 whose detail names the field at fault.
ChatRequest parse_chat_request(std::string_view body);

// The message alone, or the runtime note, the files, the tables and the message as lines.
std::string build_agent_input(const std::string& message, const std::vector<std::string>& file_paths,
                              const SelectedTables& tables, bool path_mapping_on);

// What the session's own client uses when the request runs on the cloud model.
struct CloudDefaults {
  std::string model;
  std::optional<std::string> base_url;
  double temperature = 0.0;
  std::int64_t max_tokens = 65536;
};

inline constexpr std::int64_t LOCAL_MODEL_MIN_SIZE = 20;

struct ChosenModel {
  bool local = false;
  RunModelSettings settings;
};

// The local model only for `model_type` "local" with a usable client of at least LOCAL_MODEL_MIN_SIZE.
ChosenModel choose_model(const ChatRequest& request, const CloudDefaults& cloud,
                         const std::optional<local_runtime::ClientConfig>& local);

// The configuration the memory write of a turn uses: the local client without thinking when usable,
// else the cloud settings without thinking; the headers are those of the chosen model.
MemoryModelConfig memory_model_config(const ChosenModel& chosen, const CloudDefaults& cloud,
                                      const std::optional<local_runtime::ClientConfig>& local,
                                      std::int64_t context_size);

// Gathers a run's events for the display history: tokens dropped, thinking joined per agent and
// written out, in the order the agents first thought, before the next other event.
class HistoryStager {
 public:
  void stage(const nlohmann::ordered_json& event);
  // Every staged event, thinking flushed first.
  nlohmann::ordered_json take();

 private:
  void flush_thinking();

  std::vector<nlohmann::ordered_json> events_;
  std::vector<std::pair<std::string, std::string>> thinking_;  // agent id -> joined text
};

// The text member `key` of a worker message, or `fallback` when it is absent or not a text.
std::string text_member(const nlohmann::ordered_json& message, const char* key, std::string fallback = {});

// Splits a byte stream into lines, refusing any longer than `max_line` bytes.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  // Adds bytes and hands each complete line (without its newline) to `on_line`.
  // Throws std::length_error when a line grows past the limit.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line);

 private:
  std::size_t max_line_;
  std::string pending_;
};

inline constexpr std::size_t MAX_WORKER_LINE = 16u << 20;

struct ChatRouteSettings {
  std::string version;
  // Read on every request; the default reads the local runtime's configuration file.
  std::function<std::optional<local_runtime::ClientConfig>()> local_client;
  std::chrono::milliseconds keep_alive_interval{500};
};

class ChatRoute {
 public:
  // `store` must outlive this route.
  ChatRoute(SessionStore& store, ChatRouteSettings settings);

  ApiResponse handle(const ApiRequest& request);
  // The whole run for one request; every outcome ends up as events on `sink`.
  void run(const ChatRequest& request, EventSink& sink);

 private:
  SessionStore& store_;
  ChatRouteSettings settings_;
};

}  // namespace corvane::api
