#include "src/memory/mnemo_runtime.hpp"

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "mnemo/config/app_config.hpp"
#include "mnemo/mnemo.hpp"
#include "src/logging.hpp"

namespace corvane::memory {
namespace {

using nlohmann::json;

const common::Logger& log() {
  static const common::Logger logger = get_logger("memory.mnemo");
  return logger;
}

constexpr std::string_view CLIP_MARKER = "\n...[truncated for Mnemo]...\n";

std::filesystem::path workspace_of(const MnemoSettings& settings) {
  if (!settings.workspace_dir.empty()) return settings.workspace_dir;
  return common::home_dir() / ".corvane" / "memory";
}

}  // namespace

std::string clip_text(std::string_view text, long long limit) {
  const auto length = static_cast<long long>(common::utf8_length(text));
  if (limit <= 0 || length <= limit) return std::string(text);
  const auto marker = static_cast<long long>(common::utf8_length(CLIP_MARKER));
  if (limit <= marker + 2) return std::string(common::utf8_prefix(text, static_cast<std::size_t>(limit)));
  const long long rest = limit - marker;
  const long long tail = std::max(1LL, rest / 4);
  const long long head = rest - tail;
  std::string out(common::utf8_prefix(text, static_cast<std::size_t>(head)));
  out += CLIP_MARKER;
  out += common::utf8_suffix(text, static_cast<std::size_t>(tail));
  return out;
}

std::unique_ptr<mnemo::Application> build_mnemo_app(const MnemoSettings& settings, const MemoryModelConfig& model) {
  mnemo::register_builtins();
  const auto workspace = workspace_of(settings);
  // ~/.corvane holds credentials: when the runtime is first to create it, it is private.
  if (settings.workspace_dir.empty()) common::ensure_directory(common::home_dir() / ".corvane", 0700);
  std::filesystem::create_directories(workspace);
  // Beyond the packaged default: embeddings in the embedded engine only when asked for.
  const bool embeddings = common::is_truthy(common::get_env("CORVANE_MEMORY_EMBEDDINGS").value_or(""));
  json headers = json::object();
  for (const auto& [name, value] : request_headers(model)) headers[name] = value;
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
            {"client_options", {{"default_headers", headers}}},
            {"credential", {{"api_key", model.api_key}, {"base_url", model.base_url.value_or("")}}},
            {"parameters",
             {{"max_tokens", model.max_tokens}, {"temperature", model.temperature}, {"thinking_enable", false}}}}}}}}},
  };
  json config = mnemo::resolve_app_config(overrides);
  if (!embeddings && config.contains("components")) {
    config["components"].erase("as_embedding");
    config["components"].erase("embedding_store");
  }
  return std::make_unique<mnemo::Mnemo>(config);
}

MnemoMemoryRuntime::MnemoMemoryRuntime(MnemoSettings settings)
    : MnemoMemoryRuntime(std::move(settings), build_mnemo_app) {}

MnemoMemoryRuntime::MnemoMemoryRuntime(MnemoSettings settings, MnemoAppFactory factory)
    : settings_(std::move(settings)), factory_(std::move(factory)) {
  settings_.workspace_dir = workspace_of(settings_);
}

MnemoMemoryRuntime::~MnemoMemoryRuntime() {
  try {
    close();
  } catch (...) {
    // close logs its own failures; a destructor must not throw.
  }
}

void MnemoMemoryRuntime::start(const MemoryModelConfig& model) {
  if (ready()) return;
  std::lock_guard start_lock(start_mutex_);
  if (ready()) return;
  std::unique_ptr<mnemo::Application> app = factory_(settings_, model);
  try {
    app->start();
  } catch (...) {
    try {
      app->close();
    } catch (...) {
    }
    throw;
  }
  {
    std::unique_lock lock(app_mutex_);
    app_ = std::move(app);
    active_model_ = std::make_unique<MemoryModelConfig>(model);
  }
  log().info("embedded Mnemo started — workspace={}", settings_.workspace_dir.string());
  if (!common::trim(model.api_key).empty()) note_writes_missing();
}

bool MnemoMemoryRuntime::ready() const {
  std::shared_lock lock(app_mutex_);
  return app_ != nullptr;
}

std::string MnemoMemoryRuntime::recall(const std::string& query) {
  if (common::trim(query).empty()) return {};
  try {
    std::shared_lock lock(app_mutex_);
    if (!app_) return {};
    const mnemo::Response response = app_->run_job("search", json{{"query", query}, {"limit", settings_.search_limit}});
    if (!response.success) {
      log().warning("Mnemo search rejected request — answer={}", response.answer_text());
      return {};
    }
    const std::string answer = response.answer_text();
    const std::string trimmed(common::trim(answer));
    if (trimmed.empty()) return {};
    log().info("Mnemo recall complete — chars={}", common::utf8_length(answer));
    return clip_text(trimmed, settings_.recall_max_chars);
  } catch (const std::exception& error) {
    log().warning("Mnemo recall unavailable — error={}", error.what());
    return {};
  }
}

void MnemoMemoryRuntime::note_writes_missing() {
  if (!writes_noted_.exchange(true)) {
    log().info("memory writes are not in this build: turns are not stored and no dream catch-up runs");
  }
}

void MnemoMemoryRuntime::remember(const std::string&, const std::string&, const std::string&, const MemoryModelConfig&,
                                  const std::atomic<bool>&) {
  if (ready()) note_writes_missing();
}

void MnemoMemoryRuntime::dream_catch_up(const std::atomic<bool>&) {
  if (ready()) note_writes_missing();
}

void MnemoMemoryRuntime::close() {
  std::lock_guard start_lock(start_mutex_);
  std::unique_ptr<mnemo::Application> app;
  {
    std::unique_lock lock(app_mutex_);
    app = std::move(app_);
    active_model_.reset();
  }
  if (!app) return;
  try {
    app->close();
  } catch (const std::exception& error) {
    log().warning("closing embedded Mnemo failed — error={}", error.what());
  }
  log().info("embedded Mnemo stopped");
}

}  // namespace corvane::memory
