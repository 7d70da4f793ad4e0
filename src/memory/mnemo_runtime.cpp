/*
 * Embeds the memory engine and adapts it to the server's memory port. A factory builds the engine
 * on start, under a start mutex that also serialises close. Jobs run under a shared app mutex, and
 * close takes that mutex exclusively to wait them out. Writes and dream jobs go through
 * run_with_model, which installs the caller's model under the engine's evolution lock before
 * running the job. Recall runs the search job directly on whatever model is installed. Text sent
 * to the engine is clipped to configured character limits, and every failure is logged and
 * degraded to an empty or false result.
 */
#include "src/memory/mnemo_runtime.hpp"

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/strings.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "mnemo/components/as_llm/as_llm.hpp"
#include "mnemo/config/app_config.hpp"
#include "mnemo/mnemo.hpp"
#include "mnemo/steps/memory/memory_steps.hpp"
#include "mnemo/utils/uuid.hpp"
#include "src/logging.hpp"
#include "src/memory/chat_model_adapter.hpp"
#include "src/memory/mnemo_runtime_internal.hpp"

namespace corvane::memory {
namespace {

using nlohmann::json;

// Clipping example: the marker is 29 characters. A limit of 100 leaves rest 71, split into a tail
// of 17 and a head of 54, giving exactly 100 characters.
constexpr std::string_view CLIP_MARKER = "\n...[truncated for Mnemo]...\n";
constexpr std::string_view MEMORY_HINT =
    "Extract only durable user preferences, project decisions, reusable workflow knowledge, and lessons learned. "
    "Do not store secrets, access tokens, recalled-memory text, or transient execution details.";

std::filesystem::path workspace_of(const MnemoSettings& settings) {
  if (!settings.workspace_dir.empty()) return settings.workspace_dir;
  return common::home_dir() / ".corvane" / "memory";
}

// The adapter settings of the memory model: corvane's endpoint with thinking off, the way the chat
// route switches it off for the cloud model.
json memory_llm_settings(const MemoryModelConfig& model) {
  // Headers go into a JSON object, so repeated names collapse to their last value.
  json headers = json::object();
  for (const auto& [name, value] : request_headers(model)) headers[name] = value;
  return {{"model", model.model},
          {"api_key", model.api_key},
          {"base_url", model.base_url.value_or("")},
          {"headers", headers},
          {"parameters",
           {{"max_tokens", model.max_tokens},
            {"temperature", model.temperature},
            {"thinking_enable", false},
            {"extra_body", {{"thinking", {{"type", "disabled"}}}}}}}};
}

}  // namespace

const common::Logger& runtime_log() {
  static const common::Logger logger = get_logger("memory.mnemo");
  return logger;
}

std::string clip_text(std::string_view text, long long limit) {
  const auto length = static_cast<long long>(common::utf8_length(text));
  if (limit <= 0 || length <= limit) return std::string(text);
  const auto marker = static_cast<long long>(common::utf8_length(CLIP_MARKER));
  // At a limit of 31 or less, head and tail would not fit around the marker, so only a plain
  // prefix is kept.
  if (limit <= marker + 2) return std::string(common::utf8_prefix(text, static_cast<std::size_t>(limit)));
  const long long rest = limit - marker;
  // The tail gets a quarter of the room, at least one character, and the head gets the rest.
  const long long tail = std::max(1LL, rest / 4);
  const long long head = rest - tail;
  std::string out(common::utf8_prefix(text, static_cast<std::size_t>(head)));
  out += CLIP_MARKER;
  out += common::utf8_suffix(text, static_cast<std::size_t>(tail));
  return out;
}

std::string engine_session_id(std::string_view session_id) {
  if (auto canonical = mnemo::canonical_uuid(session_id)) return *canonical;
  // A version-5 UUID is deterministic, so the same chat session always maps to the same engine
  // session.
  return mnemo::uuid5_url("corvane:" + std::string(session_id));
}

std::shared_ptr<mnemo::ChatModel> build_memory_chat_model(const MemoryModelConfig& model) {
  return make_chat_model(mnemo::make_chat_settings("openai", memory_llm_settings(model), 3, true, model.context_size));
}

std::unique_ptr<mnemo::Application> build_mnemo_app(const MnemoSettings& settings, const MemoryModelConfig& model) {
  // Built-in components and the chat-model factory are registered before the configuration is
  // resolved and the engine constructed, so the as_llm backend can build its model through
  // corvane's client.
  mnemo::register_builtins();
  install_chat_model_factory();
  const auto workspace = workspace_of(settings);
  // ~/.corvane holds credentials: when the runtime is first to create it, it is private.
  if (settings.workspace_dir.empty()) common::ensure_directory(common::home_dir() / ".corvane", 0700);
  std::filesystem::create_directories(workspace);
  // Beyond the packaged default: embeddings in the embedded engine only when asked for.
  const bool embeddings = common::is_truthy(common::get_env("CORVANE_MEMORY_EMBEDDINGS").value_or(""));
  const json llm = memory_llm_settings(model);
  json overrides = {
      {"config", embeddings ? "hybrid" : "default"},
      // An absolute workspace: the engine never resolves anything against the current directory.
      {"workspace_dir", std::filesystem::absolute(workspace).string()},
      {"enable_logo", false},
      {"log_to_console", false},
      {"log_to_file", false},
      {"components",
       {{"as_llm",
         {{"default",
           {{"backend", "openai"},
            {"model", model.model},
            {"stream", true},
            {"context_size", model.context_size},
            {"max_retries", 3},
            {"client_options", {{"default_headers", llm["headers"]}}},
            {"credential", {{"api_key", model.api_key}, {"base_url", model.base_url.value_or("")}}},
            {"parameters", llm["parameters"]}}}}}}},
  };
  json config = mnemo::resolve_app_config(overrides);
  // Removing the embedding components keeps the engine from building them even if the resolved
  // configuration lists them.
  if (!embeddings && config.contains("components")) {
    config["components"].erase("as_embedding");
    config["components"].erase("embedding_store");
  }
  return std::make_unique<mnemo::Mnemo>(config);
}

MnemoMemoryRuntime::MnemoMemoryRuntime(MnemoSettings settings)
    : MnemoMemoryRuntime(std::move(settings), build_mnemo_app, build_memory_chat_model) {}

MnemoMemoryRuntime::MnemoMemoryRuntime(MnemoSettings settings, MnemoAppFactory factory,
                                       MemoryChatModelFactory model_factory)
    : settings_(std::move(settings)),
      factory_(std::move(factory)),
      model_factory_(model_factory ? std::move(model_factory) : build_memory_chat_model) {
  // Resolved once, so the dream's note scan and the logs use the real workspace path.
  settings_.workspace_dir = workspace_of(settings_);
}

MnemoMemoryRuntime::~MnemoMemoryRuntime() {
  try {
    close();
  } catch (...) {
    // close logs its own failures; a destructor must not throw.
  }
}

std::chrono::system_clock::time_point MnemoMemoryRuntime::now() const {
  return settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
}

void MnemoMemoryRuntime::start(const MemoryModelConfig& model) {
  // Double-checked start: the unlocked check makes repeated calls cheap, and the locked check
  // stops two racing callers from building two engines.
  if (ready()) return;
  {
    std::lock_guard start_lock(start_mutex_);
    if (ready()) return;
    std::unique_ptr<mnemo::Application> app = factory_(settings_, model);
    try {
      // If start throws, the half-started engine is closed and app_ stays null, so a later start
      // can retry from scratch.
      app->start();
    } catch (...) {
      try {
        app->close();
      } catch (...) {
      }
      throw;
    }
    // The engine is published and the first model installed under the exclusive app lock, so no
    // job can see app_ before its model is set. The lock order here, app mutex then evolution
    // lock, matches run_with_model.
    std::unique_lock lock(app_mutex_);
    app_ = std::move(app);
    std::lock_guard evolution(mnemo::evolution_lock(app_->context()));
    switch_model_locked(model);
  }
  runtime_log().info("embedded Mnemo started — workspace={}", settings_.workspace_dir.string());
  // Scheduled after start_mutex is released, because schedule_dream_catchup takes the app and
  // dream locks itself.
  if (!common::trim(model.api_key).empty()) schedule_dream_catchup(model);
}

bool MnemoMemoryRuntime::ready() const {
  std::shared_lock lock(app_mutex_);
  return app_ != nullptr;
}

void MnemoMemoryRuntime::switch_model_locked(const MemoryModelConfig& model) {
  // An unchanged configuration rebuilds nothing. Any field difference, even temperature, installs
  // a new chat model.
  if (active_model_ && *active_model_ == model) return;
  auto* llm = dynamic_cast<mnemo::BaseAsLLM*>(app_->context().find_component(mnemo::ComponentEnum::as_llm, "default"));
  // When the as_llm "default" component is missing or of another type, the engine keeps its own
  // model, but the configuration is still recorded as active.
  if (llm) llm->set_model(model_factory_(model));
  active_model_ = std::make_unique<MemoryModelConfig>(model);
}

mnemo::Response MnemoMemoryRuntime::run_with_model(const MemoryModelConfig& model, const std::string& job,
                                                   const mnemo::JsonValue& arguments) {
  // Holding the evolution lock across both the switch and the job keeps a concurrent call with
  // another model from swapping it mid-job.
  std::lock_guard evolution(mnemo::evolution_lock(app_->context()));
  switch_model_locked(model);
  return app_->run_job(job, *arguments);
}

std::string MnemoMemoryRuntime::recall(const std::string& query) {
  if (common::trim(query).empty()) return {};
  try {
    std::shared_lock lock(app_mutex_);
    if (!app_) return {};
    // Search does not pass through run_with_model, so it runs on the most recently installed model
    // without the evolution lock.
    const mnemo::Response response = app_->run_job("search", json{{"query", query}, {"limit", settings_.search_limit}});
    if (!response.success) {
      runtime_log().warning("Mnemo search rejected request — answer={}", response.answer_text());
      return {};
    }
    const std::string answer = response.answer_text();
    const std::string trimmed(common::trim(answer));
    if (trimmed.empty()) return {};
    // The logged length is that of the untrimmed answer; what is returned is trimmed, then
    // clipped.
    runtime_log().info("Mnemo recall complete — chars={}", common::utf8_length(answer));
    return clip_text(trimmed, settings_.recall_max_chars);
  } catch (const std::exception& error) {
    runtime_log().warning("Mnemo recall unavailable — error={}", error.what());
    return {};
  }
}

bool MnemoMemoryRuntime::remember(const std::string& session_id, const std::string& user_input,
                                  const std::string& response_text, const MemoryModelConfig& model,
                                  const std::atomic<bool>& cancelled) {
  try {
    std::shared_lock lock(app_mutex_);
    // Cancellation is checked only here, before the job starts; a running auto_memory job is not
    // interrupted.
    if (!app_ || cancelled) return false;
    // UTC: the note's day follows this stamp (the dream counts days in Asia/Shanghai).
    const std::string created_at = common::utc_time_iso();
    // One random prefix ties the user and assistant messages of a turn together and keeps their
    // ids distinct.
    const std::string turn = common::random_hex(32);
    const json arguments = {{"session_id", engine_session_id(session_id)},
                            {"memory_hint", MEMORY_HINT},
                            {"messages", json::array({{{"id", turn + "-user"},
                                                       {"role", "user"},
                                                       {"name", "user"},
                                                       {"content", clip_text(user_input, settings_.turn_max_chars)},
                                                       {"created_at", created_at}},
                                                      {{"id", turn + "-assistant"},
                                                       {"role", "assistant"},
                                                       {"name", "assistant"},
                                                       {"content", clip_text(response_text, settings_.turn_max_chars)},
                                                       {"created_at", created_at}}})}};
    const mnemo::Response response = run_with_model(model, "auto_memory", arguments);
    if (!response.success) {
      runtime_log().warning("Mnemo auto_memory failed — answer={}", response.answer_text());
      return false;
    }
    const json& metadata = *response.metadata;
    // The flags print as "True", "False" and "None", and a missing or non-string path prints
    // "None".
    runtime_log().info("Mnemo memory saved — session={} modified={} path={}", session_id,
                       metadata.value("modified", false) ? "True" : "False",
                       metadata.contains("path") && metadata["path"].is_string() ? metadata["path"].get<std::string>()
                                                                                 : std::string("None"));
    return true;
  } catch (const std::exception& error) {
    runtime_log().warning("Mnemo memory write unavailable — session={} error={}", session_id, error.what());
    return false;
  }
}

void MnemoMemoryRuntime::close() {
  std::lock_guard start_lock(start_mutex_);
  // The thread is moved out under dream_mutex but stopped and joined outside it. The task's
  // `finish` locks dream_mutex, so joining while holding it would deadlock.
  std::jthread dream;
  {
    std::lock_guard lock(dream_mutex_);
    dream = std::move(dream_thread_);
    // Cleared so that a runtime started again after close can run a new catch-up.
    dream_started_ = false;
  }
  if (dream.joinable()) {
    dream.request_stop();
    dream.join();
  }
  std::unique_ptr<mnemo::Application> app;
  {
    // Taking the exclusive lock waits for every in-flight job that holds it shared. After this
    // point no job can reach the engine being closed.
    std::unique_lock lock(app_mutex_);
    app = std::move(app_);
    active_model_.reset();
  }
  // A second close, or a close without a start, stops here with nothing logged.
  if (!app) return;
  try {
    app->close();
  } catch (const std::exception& error) {
    runtime_log().warning("closing embedded Mnemo failed — error={}", error.what());
  }
  runtime_log().info("embedded Mnemo stopped");
}

}  // namespace corvane::memory
