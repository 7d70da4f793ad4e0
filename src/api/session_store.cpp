/*
 * Keeps chat sessions live in memory and runs each chat turn in a separate worker process that
 * works on a private staging copy of the session. get_or_create finds, restores from disk or
 * creates an entry, then evicts idle and least-recently-used entries while map_mutex_ is held. A
 * run's lock comes from try_lock_run and is held before start_worker; the eviction check relies on
 * this. The worker writes into a temporary stage directory, and commit_staged_run rewrites every
 * staged path to the canonical session directory, merges the files and replaces the live context
 * before persisting. Each entry's own mutex guards its context, display history and active run;
 * map_mutex_ guards the entry and run-lock maps.
 */
#include "src/api/session_store.hpp"

#include <stdlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json_util.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "src/config.hpp"
#include "src/llm.hpp"
#include "src/logging.hpp"
#include "src/skills_v1/skill_tool.hpp"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;


// Takes a short prefix with utf8_prefix, so a multi-byte character is not split inside a staging
// directory name.
std::string first8(const std::string& text) {
  return std::string(common::utf8_prefix(text, 8));
}

// "2025-03-01T14:05:09" in UTC.
std::string utc_stamp() {
  std::string stamp = common::utc_time_iso();
  // Drops only a trailing Z; a stamp without one is returned unchanged.
  if (!stamp.empty() && stamp.back() == 'Z') stamp.pop_back();
  return stamp;
}

fs::path workspace_for(const std::string& session_id) {
  const fs::path workspace = session_workspace(session_id);
  // Runs on every lookup so the agent and the worker always get a directory that exists; it does
  // nothing when the directory is already there.
  fs::create_directories(workspace);
  return workspace;
}

// The record goes last: while the directory exists, it says whose the directory is.
void remove_stage(const fs::path& stage_dir) {
  std::error_code ignored;
  // Errors are ignored because this is best-effort clean-up, called from finish_run and from error
  // paths that must not throw again.
  fs::remove_all(stage_dir, ignored);
  fs::remove(run_record_path(stage_dir), ignored);
}

fs::path make_stage_dir(const fs::path& root, const std::string& session_id, const std::string& run_id) {
  // mkdtemp fills in the six X's in place and creates the directory with owner-only permissions,
  // so the mutable pattern string becomes the returned path, e.g. corvane-<8>-<8>-<unique>.
  std::string pattern = (root / ("corvane-" + first8(session_id) + "-" + first8(run_id) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "staging directory");
  }
  return pattern;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // The search resumes at at + to.size(), past the inserted text, so a replacement that contains
  // the search text (from "/a" to "/a/b") is not rewritten again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A path as it appears between the quotes of a JSON string.
std::string json_escaped(const std::string& path) {
  const std::string quoted = common::dump_json(json(path));
  // Strips the surrounding quotes. A path with backslashes or quotes differs from its escaped
  // form, so rewrite_stage_paths replaces both forms.
  return quoted.substr(1, quoted.size() - 2);
}

void rewrite_file(const fs::path& file, const std::string& stage, const std::string& canonical) {
  const std::string ext = file.extension().string();
  // Only .json and .jsonl files are rewritten; merge_tree copies any other file byte for byte.
  if (ext == ".json") {
    const ordered_json value = common::parse_ordered_json(common::read_file(file));
    common::write_file_atomic(file, common::dump_json(rewrite_stage_paths(value, stage, canonical), 2));
  } else if (ext == ".jsonl") {
    std::string out;
    // Each record is rewritten and written back on its own line, which keeps the JSON Lines
    // layout.
    for (const auto& record : read_context_log(file)) {
      out += common::dump_json(rewrite_stage_paths(record, stage, canonical)) + "\n";
    }
    common::write_file_atomic(file, out);
  }
}

ContextRecords rewrite_all(const ContextRecords& records, const std::string& stage, const std::string& canonical) {
  ContextRecords out;
  out.reserve(records.size());
  for (const auto& record : records) out.push_back(rewrite_stage_paths(record, stage, canonical));
  return out;
}

// Copies regular files and directories only: a tool can plant a link in the staging tree, and
// following it would copy whatever it points at into the session.
void merge_tree(const fs::path& from, const fs::path& to) {
  // symlink_status keeps a link to a directory from being followed, even at the top level.
  if (!fs::is_directory(fs::symlink_status(from))) return;
  fs::create_directories(to);
  for (const auto& item : fs::directory_iterator(from)) {
    const fs::file_status status = item.symlink_status();
    const fs::path target = to / item.path().filename();
    if (fs::is_directory(status)) {
      merge_tree(item.path(), target);
    } else if (fs::is_regular_file(status)) {
      // A link already at the destination is removed first, so copy_file creates a new regular
      // file rather than writing through the link.
      if (fs::is_symlink(fs::symlink_status(target))) fs::remove(target);
      fs::copy_file(item.path(), target, fs::copy_options::overwrite_existing);
    } else {
      // Fifos, sockets, links and other entries are logged and not copied.
      store_log().warning("commit skipped an entry that is not a regular file or directory — path={}", item.path().string());
    }
  }
}

}  // namespace

fs::path session_workspace(const std::string& session_id) {
  // validate_session_id throws on a bad id before the id is joined into a path.
  return corvane_home() / "workspace" / validate_session_id(session_id);
}

ordered_json rewrite_stage_paths(const ordered_json& value, const std::string& stage, const std::string& canonical) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    // Both the raw and the JSON-escaped forms are replaced. A path inside serialized JSON that is
    // held in this string, such as a tool result, is rewritten too.
    replace_all(text, stage, canonical);
    replace_all(text, json_escaped(stage), json_escaped(canonical));
    return text;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(rewrite_stage_paths(item, stage, canonical));
    return out;
  }
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, item] : value.items()) out[key] = rewrite_stage_paths(item, stage, canonical);
    return out;
  }
  // Numbers, booleans and null come back unchanged, and object keys are never rewritten.
  return value;
}

SessionStore::SessionStore(StoreSettings settings, std::unique_ptr<MemoryRuntime> memory)
    : settings_(std::move(settings)), memory_(std::move(memory)) {
  // Warm workers are started ahead with WARM_WORKER_FLAG and no working directory; each run's
  // preamble supplies its directory and environment.
  if (settings_.warm_worker) {
    WorkerCommand waiting{settings_.worker_program, settings_.worker_args, settings_.worker_env, {}};
    waiting.args.emplace_back(WARM_WORKER_FLAG);
    warm_ = std::make_unique<WarmWorkerPool>(spawner_, std::move(waiting));
  }
}

SessionStore::~SessionStore() {
  // Workers are killed before memory shuts down; shutdown_active_runs also stops the warm pool.
  shutdown_active_runs();
  shutdown_memory();
}

std::shared_ptr<SessionEntry> SessionStore::find(const std::string& session_id) {
  std::lock_guard lock(map_mutex_);
  const auto it = entries_.find(session_id);
  if (it == entries_.end()) return nullptr;
  // Every lookup refreshes last_used, so reads count as use for idle and LRU eviction.
  it->second->last_used = std::chrono::steady_clock::now();
  return it->second;
}

// The caller must hold map_mutex_. keep is never evicted, so the entry just inserted survives even
// when the cap is reached.
void SessionStore::evict_idle_locked(const std::string& keep) {
  const auto now = std::chrono::steady_clock::now();
  // An entry runs while its run lock is held (the lock is taken before the worker starts) or a worker is set.
  const auto running = [&](const std::string& id, SessionEntry& entry) {
    if (const auto lock = run_locks_.find(id); lock != run_locks_.end()) {
      // A failed try_lock means someone holds the run lock. On success the lock is released at
      // once, so the probe never blocks.
      if (!lock->second->try_lock()) return true;
      lock->second->unlock();
    }
    std::lock_guard entry_lock(entry.mutex);
    return entry.active_run != nullptr;
  };
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> idle;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first == keep || running(it->first, *it->second)) {
      ++it;
    } else if (now - it->second->last_used >= settings_.idle_timeout) {
      store_log().info("idle session dropped from memory — session={}", it->first);
      it = entries_.erase(it);
    } else {
      idle.emplace_back(it->second->last_used, it->first);
      ++it;
    }
  }
  // Pairs sort by time first, so the oldest last_used comes first. With max_live_sessions 2 and
  // four entries (one kept, three idle), the two oldest idle entries are dropped. Running and kept
  // entries count toward the size but are never dropped, so the map can stay above the cap.
  std::sort(idle.begin(), idle.end());
  for (std::size_t i = 0; i < idle.size() && entries_.size() > settings_.max_live_sessions; ++i) {
    store_log().info("least recently used session dropped from memory — session={}", idle[i].second);
    entries_.erase(idle[i].second);
  }
  // A lock nobody holds, of a session no longer in memory, is made afresh when next asked for.
  std::erase_if(run_locks_, [&](const auto& item) {
    // A use_count of 1 means only this map holds the mutex, so no RunGuard or probe still refers
    // to it.
    return item.second.use_count() == 1 && !entries_.contains(item.first) && item.first != keep;
  });
}

std::unique_ptr<Agent> SessionStore::make_agent(const std::string& session_id, const std::string& model,
                                                const fs::path& workspace, const std::string& access_token) const {
  const json params = {{"temperature", settings_.temperature}, {"max_tokens", settings_.max_tokens}};
  LLMTransportOptions transport;
  // A negative setting is clamped to zero.
  transport.first_byte_timeout = std::chrono::seconds(std::max<std::int64_t>(0, first_byte_timeout_setting()));
  auto llm = std::make_shared<LLM>(model, access_token, settings_.base_url, session_id, std::nullopt,
                                   common::HttpHeaders{}, params, transport);
  AgentOptions options;
  options.session_id = session_id;
  options.tools = make_agent_tools(workspace, session_id, std::nullopt);
  // The in-process agent uses the store's fixed context budget; the worker receives the context's
  // max_tokens in its job.
  options.max_context_tokens = STORE_CONTEXT_TOKENS;
  options.session_dir = session_dir(session_id);
  options.workspace = workspace.string();
  return std::make_unique<Agent>(std::move(llm), std::move(options));
}

std::shared_ptr<SessionEntry> SessionStore::create_entry(const std::string& session_id,
                                                         const std::string& access_token) {
  auto entry = std::make_shared<SessionEntry>();
  entry->session_id = session_id;
  entry->model = settings_.model;
  entry->workspace = workspace_for(session_id);
  entry->agent = make_agent(session_id, settings_.model, entry->workspace, access_token);
  return entry;
}

std::shared_ptr<SessionEntry> SessionStore::restore_entry(const std::string& session_id,
                                                          const std::string& access_token) {
  auto loaded = load_session(session_id);
  if (!loaded) return nullptr;
  auto entry = std::make_shared<SessionEntry>();
  entry->session_id = session_id;
  // A session whose first turn died has a transcript but no metadata, so no recorded model.
  entry->model = loaded->model == "?" ? settings_.model : loaded->model;
  entry->workspace = workspace_for(session_id);
  entry->agent = make_agent(session_id, entry->model, entry->workspace, access_token);
  const std::size_t events = loaded->events.size();
  const std::size_t operations = loaded->operations.size();
  // The counts are taken first because the vectors are moved from here.
  entry->context().replace(std::move(loaded->events), std::move(loaded->operations));
  if (auto history = load_chat_history(session_id); history && history->is_array()) {
    // The in-memory display history starts as the stored one, and append_history_events keeps the
    // two in step afterwards.
    for (auto& event : *history) entry->chat_history.push_back(std::move(event));
  }
  store_log().info("session restored from disk — session={} events={} operations={} model={} workspace={}", session_id,
             events, operations, entry->model, entry->workspace.string());
  return entry;
}

std::pair<std::string, std::shared_ptr<SessionEntry>> SessionStore::get_or_create(
    const std::optional<std::string>& session_id, const std::string& access_token) {
  if (session_id) {
    // A malformed id throws here. Only a well-formed but unknown id falls through to a new
    // session.
    validate_session_id(*session_id);
    if (auto entry = find(*session_id)) return {*session_id, entry};
    // restore_entry runs outside map_mutex_, so two requests may both load the same session from
    // disk.
    if (auto entry = restore_entry(*session_id, access_token)) {
      std::lock_guard lock(map_mutex_);
      // Another request may have restored it first: keep the one already in the map.
      auto [it, inserted] = entries_.emplace(*session_id, entry);
      it->second->last_used = std::chrono::steady_clock::now();
      evict_idle_locked(*session_id);
      return {*session_id, it->second};
    }
  }
  // Also reached for a valid id that is neither in memory nor saved; the caller then gets back a
  // different id.
  const std::string id = new_session_id();
  auto entry = create_entry(id, access_token);
  if (session_id) {
    store_log().warning("unknown session id, new session created — requested={} session={}", *session_id, id);
  } else {
    store_log().info("new session created — session={}", id);
  }
  std::lock_guard lock(map_mutex_);
  entries_[id] = entry;
  evict_idle_locked(id);
  return {id, entry};
}

void SessionStore::refresh_access_token(SessionEntry& entry, const std::string& token) {
  // Taken under the entry mutex, so the key change does not race with other work on the agent
  // under that lock.
  std::lock_guard lock(entry.mutex);
  entry.agent->llm().update_api_key(token);
}

std::optional<RunGuard> SessionStore::try_lock_run(const std::string& session_id) {
  std::shared_ptr<std::mutex> run_lock;
  {
    std::lock_guard lock(map_mutex_);
    // operator[] creates an empty slot on the first request. The mutex is shared, so it outlives
    // its map slot while a guard holds it.
    auto& slot = run_locks_[session_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    run_lock = slot;
  }
  // Non-blocking: a session whose run is under way yields nullopt instead of waiting.
  if (!run_lock->try_lock()) return std::nullopt;
  return RunGuard(run_lock);
}

void SessionStore::begin_run(const std::string& session_id, const std::string& user_input) {
  auto entry = find(session_id);
  // Works only on a loaded session; get_or_create must come first.
  if (!entry) throw std::runtime_error("session is not loaded: " + session_id);
  begin_run(*entry, user_input);
}

void SessionStore::begin_run(SessionEntry& entry, const std::string& user_input) {
  {
    std::lock_guard lock(entry.mutex);
    // The user message is prefixed with local time as "[YYYY-MM-DD HH:MM]" and a newline.
    const std::string when = common::format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M");
    entry.context().append_message("user", "[" + when + "]\n" + user_input);
  }
  // persist_logged is called after the entry mutex is released, because it takes that mutex
  // itself.
  persist_logged(entry);
}

std::shared_ptr<ActiveChatRun> SessionStore::start_worker(const std::shared_ptr<SessionEntry>& entry,
                                                          const std::string& run_id, const RunModelSettings& model,
                                                          const std::string& user_input,
                                                          const std::string& recalled_memory,
                                                          const std::string& skills_summary) {
  auto run = std::make_shared<ActiveChatRun>();
  run->run_id = run_id;
  ordered_json job;
  WorkerCommand command{settings_.worker_program, settings_.worker_args, settings_.worker_env, {}};
  {
    std::lock_guard lock(entry->mutex);
    // Done under the entry mutex, so the snapshot written below matches the context at a single
    // moment.
    run->stage_dir = make_stage_dir(settings_.temp_root, entry->session_id, run_id);
    try {
      // Before anything else lands there, so a start-up clean-up can tell a live run's copy from a dead one's.
      write_run_record(run->stage_dir, {this_process(), std::nullopt});
    } catch (...) {
      std::error_code ignored;
      fs::remove_all(run->stage_dir, ignored);
      throw;
    }
    // These are copies, so the worker's writes to the stage never touch the live context.
    const ContextRecords events = entry->context().events();
    const ContextRecords operations = entry->context().operation_items();
    // Unflushed: the staging copy serves this run only; after a system crash the run is not
    // committed and recovery removes the copy, so flushing it file by file bought nothing.
    const common::WriteDurabilityScope scratch(common::WriteDurabilityScope::Mode::unflushed);
    write_context_log(run->stage_dir / "transcript.jsonl", events);
    write_context_log(run->stage_dir / "operations.jsonl", operations);
    ordered_json headers = ordered_json::object();
    for (const auto& [name, value] : model.extra_headers) headers[name] = value;
    job = {{"session_id", entry->session_id},
           {"run_id", run_id},
           {"stage_dir", run->stage_dir.string()},
           {"workspace", entry->workspace.string()},
           {"access_token", model.access_token},
           {"model", model.model.empty() ? entry->model : model.model},
           {"base_url", model.base_url ? json(*model.base_url) : json(nullptr)},
           {"extra_headers", headers},
           {"temperature", model.temperature.value_or(0.0)},
           {"max_tokens", model.max_tokens.value_or(65536)},
           {"max_context_tokens", entry->context().max_tokens()},
           {"user_input", user_input},
           {"extra_params", model.extra_params ? *model.extra_params : json(nullptr)},
           {"recalled_memory", recalled_memory},
           {"available_skills_summary", skills_summary}};
    command.workdir = entry->workspace;
  }
  // The run record names the worker before it has its job: whatever the worker starts, a server
  // that dies outright leaves recovery the session to kill.
  const auto record_worker = [&](const WorkerProcess& process) {
    try {
      // If the pid cannot be identified, the record keeps naming only this server. Errors are
      // logged, not thrown, so a record problem does not stop the run.
      if (auto worker = identify_process(process.pid())) write_run_record(run->stage_dir, {this_process(), worker});
    } catch (const std::exception& error) {
      store_log().warning("run record not written — session={} run={} error={}", entry->session_id, run_id, error.what());
    }
  };
  std::string cmd = command.program.string();
  for (const auto& arg : command.args) cmd += " " + arg;
  const std::string job_text = common::dump_json(job);
  // A waiting worker takes the run's environment and directory from the preamble before its job.
  // One that died after take() looked at it fails the hand-over; the run then starts its own.
  std::shared_ptr<WorkerProcess> warm = warm_ ? warm_->take() : nullptr;
  if (warm) {
    record_worker(*warm);
    store_log().info("starting chat worker - session={} run={} cmd={} {}", entry->session_id, run_id, cmd, WARM_WORKER_FLAG);
    if (!warm->write_input(warm_worker_preamble(command) + job_text)) {
      store_log().warning("waiting chat worker died before its job, starting another — session={} run={} pid={}",
                    entry->session_id, run_id, warm->pid());
      // The dead warm worker is reaped before falling back to spawning a new one.
      warm->kill_tree();
      warm->wait();
      warm.reset();
    }
  }
  if (warm) {
    run->process = std::move(warm);
    std::lock_guard lock(entry->mutex);
    // On the warm path, active_run is set only after the hand-over succeeded.
    entry->active_run = run;
  } else {
    try {
      run->process = spawner_.spawn(command);
    } catch (...) {
      // A failed spawn leaves no worker, so the stage is removed and the exception passes on.
      remove_stage(run->stage_dir);
      throw;
    }
    record_worker(*run->process);
    store_log().info("starting chat worker - session={} run={} cmd={}", entry->session_id, run_id, cmd);
    {
      std::lock_guard lock(entry->mutex);
      // active_run is set before the job is written, so an abort that arrives in between finds the
      // run and can kill it.
      entry->active_run = run;
    }
    // When an abort has already killed the worker, the failed write is expected and the run is
    // returned with abort_requested set. Otherwise the worker is killed and reaped, the slot and
    // stage are cleared, and the caller gets an error.
    if (!run->process->write_input(job_text) && !run->abort_requested) {
      run->abort_requested = true;
      run->process->kill_tree();
      run->process->wait();
      finish_run(*entry, run);
      throw std::runtime_error("could not hand the job to the chat worker");
    }
  }
  store_log().info("chat worker started - session={} run={} pid={}", entry->session_id, run_id, run->process->pid());
  return run;
}

void SessionStore::commit_staged_run(SessionEntry& entry, const fs::path& stage_dir) {
  {
    std::lock_guard lock(entry.mutex);
    const auto& canonical_dir = entry.context().session_dir();
    // make_agent always sets a session directory, so this throws only for a context that lacks
    // one.
    if (!canonical_dir) throw std::runtime_error("API session has no canonical session directory.");
    // A context opened on the stage directory supplies the worker's events and operations that
    // replace the live ones below.
    const ContextManager staged(entry.context().max_tokens(), stage_dir);
    const std::string stage = stage_dir.string();
    const std::string canonical = canonical_dir->string();
    // Files are rewritten in place inside the stage before the merge, so the copies that land in
    // the session already carry canonical paths.
    if (fs::is_directory(fs::symlink_status(stage_dir / "agents"))) {
      for (const auto& item : fs::recursive_directory_iterator(stage_dir / "agents")) {
        // A link would make the rewrite read and replace a file outside the staging tree.
        if (fs::is_regular_file(item.symlink_status())) rewrite_file(item.path(), stage, canonical);
      }
    }
    // Same-named files in the session are overwritten; files that exist only in the session are
    // kept.
    merge_tree(stage_dir / "artifacts", *canonical_dir / "artifacts");
    merge_tree(stage_dir / "agents", *canonical_dir / "agents");
    // The staged logs, not the in-memory ones, become the session's context, with stage paths
    // rewritten in every record.
    entry.context().replace(rewrite_all(staged.events(), stage, canonical),
                            rewrite_all(staged.operation_items(), stage, canonical));
  }
  persist_logged(entry);
}

void SessionStore::commit_aborted_run(SessionEntry& entry) {
  {
    std::lock_guard lock(entry.mutex);
    // Only a marker message is added; nothing the worker staged is committed.
    entry.context().append_message("assistant", "[chat aborted by user]");
  }
  persist_logged(entry);
}

void SessionStore::finish_run(SessionEntry& entry, const std::shared_ptr<ActiveChatRun>& run) {
  {
    std::lock_guard lock(entry.mutex);
    // The slot is cleared only while it still holds this run, so a later run that already took it
    // is left alone.
    if (entry.active_run == run) entry.active_run.reset();
  }
  // The stage is empty when the run never got one; remove_stage deletes the run record last.
  if (!run->stage_dir.empty()) remove_stage(run->stage_dir);
}

void SessionStore::hard_abort(const std::string& session_id, ActiveChatRun& run) {
  run.abort_requested = true;
  run.process->kill_tree();
  // The tree gets abort_grace to exit; after that the process itself is killed and then waited on
  // without a limit.
  if (!run.process->wait(settings_.abort_grace)) {
    run.process->kill_self();
    run.process->wait();
  }
  store_log().info("chat hard-aborted — session={} run={} pid={}", session_id, run.run_id, run.process->pid());
}

std::optional<bool> SessionStore::request_abort(const std::string& session_id) {
  auto entry = find(session_id);
  if (!entry) return std::nullopt;
  std::shared_ptr<ActiveChatRun> run;
  {
    std::lock_guard lock(entry->mutex);
    run = entry->active_run;
  }
  if (!run || !run->process) return false;
  hard_abort(session_id, *run);
  return true;
}

void SessionStore::shutdown_active_runs() {
  // The warm pool stops first, so no waiting worker is left behind.
  if (warm_) warm_->shutdown();
  std::vector<std::pair<std::string, std::shared_ptr<ActiveChatRun>>> runs;
  {
    std::lock_guard lock(map_mutex_);
    for (const auto& [id, entry] : entries_) {
      std::lock_guard entry_lock(entry->mutex);
      // Runs are collected under the locks and killed outside them, so no kill happens while
      // map_mutex_ is held.
      if (entry->active_run && entry->active_run->process) runs.emplace_back(id, entry->active_run);
    }
  }
  for (auto& [id, run] : runs) {
    run->abort_requested = true;
    // All trees are signalled before any wait, so their shutdowns overlap instead of running one
    // after another.
    run->process->kill_tree();
  }
  for (auto& [id, run] : runs) run->process->wait();
}

void SessionStore::persist(SessionEntry& entry) {
  std::lock_guard lock(entry.mutex);
  save_session(entry.context().events(), entry.context().operation_items(), entry.model, entry.session_id,
               entry.workspace.string());
}

void SessionStore::persist_logged(SessionEntry& entry) {
  std::unique_lock lock(entry.mutex);
  const auto& dir = entry.context().session_dir();
  // A full save happens when the context has no log directory or keeps its logs elsewhere. The
  // lock is dropped first because persist takes it again.
  if (!dir || *dir != session_dir(entry.session_id)) {
    lock.unlock();
    return persist(entry);
  }
  // The context keeps its logs in the session directory itself, appending each record as it takes
  // it and rewriting them when it replaces them: only the metadata is left to write.
  save_session_after_append(entry.context().events(), entry.context().operation_items(), entry.model, entry.session_id,
                            entry.workspace.string());
}

void SessionStore::append_history_events(const std::string& session_id, ordered_json events) {
  const std::string now = utc_stamp();
  for (auto& event : events) {
    // Events without a timestamp all get one stamp for the batch; values that are not objects pass
    // through unchanged.
    if (event.is_object() && !event.contains("timestamp")) event["timestamp"] = now;
  }
  // The events are written to disk first, then added to the in-memory copy only when the session
  // is loaded.
  corvane::append_history_events(session_id, events);
  if (auto entry = find(session_id)) {
    std::lock_guard lock(entry->mutex);
    for (const auto& event : events) entry->chat_history.push_back(event);
  }
}

std::optional<ordered_json> SessionStore::load_history(const std::string& session_id) {
  // A loaded session answers from memory, which includes events appended since restore; otherwise
  // the history is read from disk.
  if (auto entry = find(session_id)) {
    std::lock_guard lock(entry->mutex);
    ordered_json out = ordered_json::array();
    // Copied under the lock, so the caller can use the result after the lock is released.
    for (const auto& event : entry->chat_history) out.push_back(event);
    return out;
  }
  return load_chat_history(session_id);
}

std::vector<SessionListItem> SessionStore::list_sessions() const {
  return corvane::list_sessions();
}

std::optional<ordered_json> SessionStore::load_session_detail(const std::string& session_id) {
  if (auto entry = find(session_id)) {
    std::lock_guard lock(entry->mutex);
    return ordered_json{{"session_id", session_id},
                        {"model", entry->model},
                        {"messages", ordered_json(entry->context().raw_messages())}};
  }
  auto loaded = load_session(session_id);
  if (!loaded) return std::nullopt;
  // A temporary context rebuilds the messages, so a saved session is shown the same way a loaded
  // one is.
  ContextManager context(STORE_CONTEXT_TOKENS);
  context.replace(std::move(loaded->events), std::move(loaded->operations));
  return ordered_json{
      {"session_id", session_id}, {"model", loaded->model}, {"messages", ordered_json(context.raw_messages())}};
}

bool SessionStore::has_session(const std::string& session_id) {
  validate_session_id(session_id);
  if (find(session_id)) return true;
  // A saved session counts only once meta.json exists, so a transcript without metadata is not
  // reported unless it is loaded.
  return fs::exists(session_dir(session_id) / "meta.json");
}

bool SessionStore::evict(const std::string& session_id) {
  std::lock_guard lock(map_mutex_);
  // Only the map's reference is dropped; a request still holding the shared_ptr keeps using the
  // entry, and its run lock stays until eviction prunes it.
  return entries_.erase(session_id) > 0;
}
}  // namespace corvane::api
