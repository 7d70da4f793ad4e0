#include "src/api/chat_route.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json_util.hpp"
#include "common/utf8.hpp"
#include "src/access_crypto/access_store.hpp"
#include "src/api/chat_worker.hpp"
#include "src/logging.hpp"
#include "src/path_mapping.hpp"
#include "src/session.hpp"
#include "src/skills_v1/skill_service.hpp"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

const common::Logger& log() {
  static const common::Logger logger = get_logger("api.chat");
  return logger;
}

constexpr const char* ABORT_BY_USER = "Chat aborted by user.";
constexpr const char* ABORT_BY_DISCONNECT = "Chat aborted after client disconnected.";

ordered_json error_event(const std::string& code, const std::string& message) {
  return {{"type", "error"}, {"code", code}, {"message", message}};
}

ordered_json end_event() {
  return {{"type", "end"}, {"content", ""}, {"agent_id", "master"}};
}

ordered_json abort_event(const char* text) {
  return {{"type", "abort"}, {"content", text}, {"agent_id", "master"}};
}

// The worker's exit as a return code: the status, or minus the signal that ended it.
int return_code(const WorkerProcess& process) {
  const int status = process.exit_status().value_or(0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// The skills the session sees and the summary its agent gets. A failure of the skill service ends
// the run with an error event: a chat that silently lost its skills would only puzzle the user.
struct SkillContext {
  std::vector<std::string> names;
  std::string summary;
};

SkillContext skill_context(const std::string& session_id, const fs::path& workspace, const std::string& run_id) {
  SkillContext context;
  SkillServiceSettings settings;
  settings.workspace_path = workspace;
  const SkillV1Service service(settings);
  for (const auto& item : service.list_available_skills(session_id)) context.names.push_back(item.name);
  context.summary = service.build_agent_context_summary(session_id);
  append_skill_trace_event(session_id, json{{"kind", "available_skills_injected"},
                                            {"run_id", run_id},
                                            {"skill_count", context.names.size()},
                                            {"skill_names", context.names},
                                            {"available_skills_present", !context.summary.empty()},
                                            {"available_skills_char_count", common::utf8_length(context.summary)}});
  return context;
}

// One run from the moment it holds the session's lock.
class RunSupervisor {
 public:
  RunSupervisor(SessionStore& store, const ChatRouteSettings& settings, EventSink& sink, std::string session_id,
                std::shared_ptr<SessionEntry> entry, std::string run_id)
      : store_(store),
        settings_(settings),
        sink_(sink),
        session_id_(std::move(session_id)),
        entry_(std::move(entry)),
        run_id_(std::move(run_id)) {}

  void run(const ChatRequest& request) {
    try {
      start(request);
      if (!sink_.send({{"type", "session_start"}, {"session_id", session_id_}})) return abandon();
      if (!relay()) return abandon();
      finish();
    } catch (const std::exception& error) {
      fail(error.what());
    }
  }

 private:
  void start(const ChatRequest& request) {
    store_.refresh_access_token(*entry_, request.access_token);
    const bool mapping = path_mapping_enabled();
    std::vector<std::string> paths = request.file_paths.value_or(std::vector<std::string>{});
    if (mapping) paths = windows_paths_to_wsl(paths);
    const SelectedTables no_tables;
    const std::string input =
        build_agent_input(request.message, paths, request.selected_database_tables.value_or(no_tables), mapping);
    ordered_json user_event = {
        {"type", "user"}, {"content", request.message}, {"file_paths", nullptr}, {"selected_database_tables", nullptr}};
    if (request.file_paths) user_event["file_paths"] = *request.file_paths;
    if (request.selected_database_tables) {
      ordered_json tables = ordered_json::object();
      for (const auto& [key, names] : *request.selected_database_tables) tables[key] = names;
      user_event["selected_database_tables"] = tables;
    }

    const SkillContext skills = skill_context(session_id_, entry_->workspace, run_id_);
    const auto& store_settings = store_.settings();
    cloud_ = {entry_->agent->llm().model(), entry_->agent->llm().base_url(), store_settings.temperature,
              store_settings.max_tokens};
    local_ = settings_.local_client ? settings_.local_client() : std::nullopt;
    chosen_ = choose_model(request, cloud_, local_);
    const std::string recalled = chosen_.local ? std::string() : store_.recall_memory(request.message);

    active_ = store_.start_worker(entry_, run_id_, chosen_.settings, input, recalled, skills.summary);
    {
      // The user's message in the transcript and in the history: every file's content is flushed
      // before its rename (a crash never leaves a committed file empty or torn), and the session
      // directory once for all four renames. A crash before that flush leaves each file as it was or
      // as it is now; both are what a run cut short may leave, and nothing of this run is committed.
      const common::WriteDurabilityScope batch(common::WriteDurabilityScope::Mode::batched_directories);
      store_.begin_run(*entry_, input);
      store_.append_history_events(session_id_, ordered_json::array({user_event}));
    }
    user_event_written_ = true;
    user_message_ = request.message;
  }

  // Relays the worker's lines until its output ends; false when the client went away first.
  bool relay() {
    const int fd = active_->process->output_fd();
    LineSplitter splitter(MAX_WORKER_LINE);
    std::vector<char> buffer(64 * 1024);
    auto last_write = std::chrono::steady_clock::now();
    const auto on_line = [&](std::string_view line) {
      if (handle_line(line)) last_write = std::chrono::steady_clock::now();
    };
    for (;;) {
      pollfd watch{fd, POLLIN, 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(settings_.keep_alive_interval.count()));
      if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
      // A command the worker started may hold its output open after the worker died: the worker's
      // exit ends the run as the end of its output would, once what it wrote before is read.
      if (ready == 0 && active_->process->has_exited()) {
        pollfd left{fd, POLLIN, 0};
        if (::poll(&left, 1, 0) <= 0) return true;
        continue;
      }
      if (ready > 0) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          throw std::system_error(errno, std::generic_category(), "reading the chat worker");
        }
        if (n > 0) splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), on_line);
        if (client_gone_) return false;
      }
      // A run that registered just after shut-down killed the others must not outlive the server.
      if (sink_.stopping() && !active_->abort_requested) store_.hard_abort(session_id_, *active_);
      if (std::chrono::steady_clock::now() - last_write >= settings_.keep_alive_interval) {
        if (!sink_.keep_alive()) return false;
        last_write = std::chrono::steady_clock::now();
      }
    }
  }

  // One output line; true when something was sent to the client.
  bool handle_line(std::string_view line) {
    if (!line.starts_with(worker::PROTOCOL_PREFIX)) {
      log().debug("chat worker output: {}", common::utf8_prefix(line, 500));
      return false;
    }
    ordered_json message;
    try {
      message = common::parse_ordered_json(line.substr(worker::PROTOCOL_PREFIX.size()));
    } catch (const std::exception&) {
    }
    if (!message.is_object()) {
      log().warning("invalid chat worker protocol line");
      return false;
    }
    const std::string kind = text_member(message, "kind");
    if (kind == "event") {
      if (active_->abort_requested || client_gone_) return false;
      const auto it = message.find("event");
      if (it == message.end() || !it->is_object()) return false;
      history_.stage(*it);
      if (!sink_.send(*it)) client_gone_ = true;
      return !client_gone_;
    }
    if (kind == "history_event") {
      if (const auto it = message.find("event"); it != message.end() && it->is_object()) history_.stage(*it);
    } else if (kind == "result") {
      response_ = text_member(message, "response");
    } else if (kind == "aborted") {
      active_->abort_requested = true;
    } else if (kind == "error") {
      worker_error_ = true;
      error_message_ = text_member(message, "message", "Worker failed.");
      error_code_ = text_member(message, "code", "chat_error");
      log().error("chat worker reported an error - session={} run={} code={} message={}\n{}", session_id_, run_id_,
                  error_code_, error_message_, text_member(message, "traceback"));
    }
    return false;
  }

  void finish() {
    // A worker that died without a word (killed, crashed) may leave shell commands running in its
    // session; it stays unreaped meanwhile, so its pid still names that session and nothing else.
    active_->process->wait_exited();
    if (!response_ && !worker_error_ && !active_->abort_requested) active_->process->kill_tree();
    active_->process->wait();
    const int code = return_code(*active_->process);
    if (active_->abort_requested) {
      store_.commit_aborted_run(*entry_);
      record_end(ordered_json::array({abort_event(ABORT_BY_USER)}));
      sink_.send({{"type", "abort"}, {"session_id", session_id_}, {"reason", "user_abort"}});
      return;
    }
    if (code != 0 || worker_error_ || !response_) {
      record_end(ordered_json::array());
      if (worker_error_) {
        sink_.send(error_event(error_code_, error_message_));
      } else {
        sink_.send(error_event("chat_worker_error", "Chat worker exited with code " + std::to_string(code) + "."));
      }
      return;
    }
    ordered_json events = history_.take();  // the final thinking flush comes before the commit
    store_.commit_staged_run(*entry_, active_->stage_dir);
    record_end(std::move(events));
    log().info("chat complete - session={} run={} response_chars={}", session_id_, run_id_,
               common::utf8_length(*response_));
    sink_.send({{"type", "done"}, {"session_id", session_id_}, {"full_response", *response_}});
    if (!chosen_.local) queue_memory_write();
  }

  // The client left before the run was recorded: stop the worker and keep what the user saw.
  void abandon() {
    log().info("client disconnected - hard-aborting session={}", session_id_);
    store_.hard_abort(session_id_, *active_);
    if (fs::exists(active_->stage_dir)) {
      store_.commit_aborted_run(*entry_);
      record_end(ordered_json::array({abort_event(ABORT_BY_DISCONNECT)}));
    } else {
      store_.finish_run(*entry_, active_);
    }
  }

  void fail(const std::string& what) {
    log().error("chat supervision failed - session={} error={}", session_id_, what);
    try {
      if (active_) {
        if (!active_->process->exit_status()) {
          active_->abort_requested = true;
          active_->process->kill_tree();
          active_->process->wait();
        }
        store_.finish_run(*entry_, active_);
      }
      if (user_event_written_ && !end_written_) {
        end_written_ = true;
        store_.append_history_events(session_id_, ordered_json::array({end_event()}));
      }
    } catch (const std::exception& error) {
      log().error("chat clean-up failed - session={} error={}", session_id_, error.what());
    }
    sink_.send(error_event("chat_supervision_error", what));
  }

  // Appends `events` and the closing "end", then clears the run and removes its staging copy.
  void record_end(ordered_json events) {
    events.push_back(end_event());
    end_written_ = true;
    store_.append_history_events(session_id_, std::move(events));
    store_.finish_run(*entry_, active_);
  }

  void queue_memory_write() {
    try {
      store_.schedule_memory_write(session_id_, user_message_, *response_,
                                   memory_model_config(chosen_, cloud_, local_, entry_->context().max_tokens()));
    } catch (const std::exception& error) {
      log().error("failed to schedule post-response task — error={}", error.what());
    }
  }

  SessionStore& store_;
  const ChatRouteSettings& settings_;
  EventSink& sink_;
  std::string session_id_;
  std::shared_ptr<SessionEntry> entry_;
  std::string run_id_;

  CloudDefaults cloud_;
  std::optional<local_runtime::ClientConfig> local_;
  ChosenModel chosen_;
  std::shared_ptr<ActiveChatRun> active_;
  HistoryStager history_;
  std::string user_message_;
  bool user_event_written_ = false;
  bool end_written_ = false;
  bool client_gone_ = false;
  std::optional<std::string> response_;
  bool worker_error_ = false;
  std::string error_code_;
  std::string error_message_;
};

std::size_t table_count(const ChatRequest& request) {
  std::size_t count = 0;
  if (request.selected_database_tables) {
    for (const auto& [key, names] : *request.selected_database_tables) count += names.size();
  }
  return count;
}

}  // namespace

ChatRoute::ChatRoute(SessionStore& store, ChatRouteSettings settings) : store_(store), settings_(std::move(settings)) {
  if (!settings_.local_client) {
    settings_.local_client = [] {
      return local_runtime::load_client_config(local_runtime::local_runtime_config_path());
    };
  }
}

ApiResponse ChatRoute::handle(const ApiRequest& request) {
  auto chat = std::make_shared<ChatRequest>(parse_chat_request(request.body));
  return ApiResponse::event_stream([this, chat](EventSink& sink) { run(*chat, sink); });
}

void ChatRoute::run(const ChatRequest& request, EventSink& sink) {
  const std::string run_id = common::random_hex(32);
  std::optional<RunGuard> guard;
  std::string session_id;
  std::shared_ptr<SessionEntry> entry;
  const auto busy = [&] { sink.send(error_event("session_busy", "This session is already processing a request.")); };
  try {
    if (request.session_id) {
      try {
        validate_session_id(*request.session_id);
      } catch (const InvalidSessionId&) {
        log().warning("chat request refused: session_id contains unsupported characters");
        return;
      }
      // Taken before the session is looked up: a run of an evicted session must still refuse a second copy.
      guard = store_.try_lock_run(*request.session_id);
    }
    if (!request.session_id || guard)
      std::tie(session_id, entry) = store_.get_or_create(request.session_id, request.access_token);
    if (entry && session_id != request.session_id.value_or("")) {
      guard.reset();
      guard = store_.try_lock_run(session_id);
    }
    const std::string shown_id = entry ? session_id : request.session_id.value_or("");
    log().info("chat request - session={} run={} model_type={} message_chars={} file_paths={} databases={} tables={}",
               shown_id, run_id, request.model_type, common::utf8_length(request.message),
               request.file_paths ? request.file_paths->size() : 0,
               request.selected_database_tables ? request.selected_database_tables->size() : 0, table_count(request));
    if (!guard) return busy();
    // Only now: a refused request must not replace the credential of the run that holds the lock.
    // A failure ends the run here (the guard lets the lock go): a worker started anyway would hand
    // its skills the previous run's credential and session.
    {
      // Unflushed: the file hands this run's credential to its skills and is read while the run
      // lives; after a system crash no run holds it and the next one writes it again before its
      // worker starts. The rename keeps it whole for readers.
      const common::WriteDurabilityScope scratch(common::WriteDurabilityScope::Mode::unflushed);
      access::save_access(session_id, run_id, request.access_token, settings_.version);
    }
  } catch (const std::exception& error) {
    log().error("chat supervision failed - session={} error={}", request.session_id.value_or(""), error.what());
    sink.send(error_event("chat_supervision_error", error.what()));
    return;
  }
  RunSupervisor(store_, settings_, sink, session_id, entry, run_id).run(request);
}

}  // namespace corvane::api
