/*
 * Finds file changes in the watched directories and applies them to the file store or the file
 * catalog. build_watch_rules turns settings and context into directory and suffix rules.
 * scan_files maps each matching file, keyed by its lexically normalised absolute path, to its
 * modification time. InitChangesStep compares one scan with the indexed nodes, and
 * WatchChangesStep compares successive scans in a poll loop. Both pass their raw change records
 * through coalesce_changes and dispatch them as "changes" to UpdateIndexStep, which chunks or
 * stats files and upserts or removes them. TraverseStep walks the link graph held by the store.
 */
#include "mnemo/steps/index/index_steps.hpp"

#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "common/strings.hpp"
#include "mnemo/components/store_components.hpp"
#include "mnemo/core/application.hpp"
#include "mnemo/core/registry.hpp"

namespace mnemo {

namespace fs = std::filesystem;

namespace {

bool known_kind(const std::string& kind) {
  return kind == "added" || kind == "modified" || kind == "deleted";
}

// Converts to seconds with a fractional part. Change detection compares these doubles for exact
// equality.
double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// True when `path` (already absolute) lies inside `root` by path components.
bool contained(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// A string gives one item and an array gives its string items; any other value gives an empty
// list.
std::vector<std::string> text_list(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// A missing setting becomes a default JsonValue.
JsonValue take_json(const nlohmann::json* value) {
  return value ? JsonValue(*value) : JsonValue();
}

}  // namespace

bool WatchRule::matches(const fs::path& file) const {
  // Both paths are normalised so that "a/../b" forms compare by their real components.
  if (!contained(file.lexically_normal(), directory.lexically_normal())) return false;
  const std::string name = file.filename().string();
  // Temporaries of atomic writes, editors and downloads are never notes, even half-written.
  if (name.empty() || name.front() == '.' || name.back() == '~') return false;
  // Transient suffixes are compared case-insensitively, so "X.TMP" is skipped too.
  for (const std::string_view transient : {".tmp", ".part", ".crdownload", ".swp"}) {
    if (name.size() >= transient.size() &&
        common::to_lower_ascii(name.substr(name.size() - transient.size())) == transient) {
      return false;
    }
  }
  // No configured suffixes means every remaining file matches.
  if (suffixes.empty()) return true;
  for (const auto& suffix : suffixes) {
    // Allowed suffixes are compared case-sensitively, and the name must be longer than ".suffix".
    // For example, suffix "md" and "a.md" give 4 > 3, then a compare of ".md" at offset 1.
    if (name.size() > suffix.size() + 1 &&
        name.compare(name.size() - suffix.size() - 1, std::string::npos, "." + suffix) == 0) {
      return true;
    }
  }
  return false;
}

// Merges raw records into one change per path, in first-seen order, and decides the kind from the
// disk as it is now. Any path missing now is "deleted" whatever its events were. A path whose only
// kind is "added" stays "added", and every other existing path, such as added then modified,
// becomes "modified". Invalid items are skipped silently.
std::vector<Change> coalesce_changes(const nlohmann::json& batch, const fs::path& workspace) {
  std::vector<std::string> order;
  std::map<std::string, std::set<std::string>> kinds;
  if (batch.is_array()) {
    for (const auto& item : batch) {
      if (!item.is_object()) continue;
      const auto path = item.find("path");
      const auto change = item.find("change");
      if (path == item.end() || !path->is_string() || path->get<std::string>().empty()) continue;
      if (change == item.end() || !change->is_string() || !known_kind(change->get<std::string>())) continue;
      fs::path p = path->get<std::string>();
      // Relative paths are taken against the workspace, and the key is normalised to match
      // scan_files keys.
      if (!p.is_absolute()) p = workspace / p;
      const std::string key = p.lexically_normal().string();
      if (kinds.count(key) == 0) order.push_back(key);
      kinds[key].insert(change->get<std::string>());
    }
  }
  std::vector<Change> out;
  for (const auto& path : order) {
    std::error_code ec;
    // symlink_status makes a dangling link count as existing.
    const bool exists = fs::exists(fs::symlink_status(path, ec));
    const auto& seen = kinds[path];
    if (!exists) {
      out.push_back({"deleted", path});
    } else if (seen.size() == 1 && *seen.begin() == "added") {
      out.push_back({"added", path});
    } else {
      out.push_back({"modified", path});
    }
  }
  return out;
}

nlohmann::json changes_to_json(const std::vector<Change>& changes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& change : changes) out.push_back({{"change", change.change}, {"path", change.path}});
  return out;
}

// Each entry is tested against every rule, not just the rule whose directory is being walked, and
// the map key keeps a file reached through overlapping rules to one entry.
std::map<std::string, double> scan_files(const std::vector<WatchRule>& rules, bool recursive,
                                         const fs::path& workspace) {
  std::map<std::string, double> files;
  std::error_code ec;
  // Canonicalised so that resolved link targets compare against the real workspace location.
  const fs::path root = fs::weakly_canonical(workspace, ec);
  auto consider = [&](const fs::directory_entry& entry, const WatchRule& rule) {
    std::error_code e;
    const auto status = entry.symlink_status(e);
    if (e) return;
    if (fs::is_symlink(status)) {
      // A link may point at a secret; it is indexed only when it resolves inside the workspace.
      const fs::path target = fs::weakly_canonical(entry.path(), e);
      if (e || !contained(target, root) || !fs::is_regular_file(fs::status(target, e))) return;
    } else if (!fs::is_regular_file(status)) {
      return;
    }
    if (!rule.matches(entry.path())) return;
    struct stat st {};
    // ::stat follows links, so a link is recorded with its target's modification time under the
    // link's own path.
    if (::stat(entry.path().c_str(), &st) != 0) return;
    files[entry.path().lexically_normal().string()] = mtime_of(st);
  };
  std::set<std::string> seen_dirs;
  for (const auto& rule : rules) {
    // A directory named by more than one rule is walked once.
    if (!seen_dirs.insert(rule.directory.string()).second) continue;
    // symlink_status means a rule directory that is itself a link is not walked.
    if (!fs::is_directory(fs::symlink_status(rule.directory, ec))) continue;
    if (recursive) {
      for (fs::recursive_directory_iterator it(rule.directory, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        for (const auto& r : rules) consider(*it, r);
      }
    } else {
      for (fs::directory_iterator it(rule.directory, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        for (const auto& r : rules) consider(*it, r);
      }
    }
  }
  return files;
}

// Context values "watch_dirs" and "watch_suffixes" override the step settings. Leading dots are
// stripped from suffixes, so ".md", "md" and "..md" all become "md".
std::vector<WatchRule> build_watch_rules(BaseStep& step, const JsonValue& setting_dirs,
                                         const JsonValue& setting_suffixes) {
  const RuntimeContext& context = step.context();
  const nlohmann::json dirs_value = context.get("watch_dirs", *setting_dirs);
  nlohmann::json suffix_value = context.get("watch_suffixes", *setting_suffixes);
  std::vector<std::string> suffixes;
  for (auto suffix : text_list(suffix_value)) {
    while (!suffix.empty() && suffix.front() == '.') suffix.erase(0, 1);
    if (!suffix.empty()) suffixes.push_back(suffix);
  }
  std::vector<WatchRule> rules;
  static const std::set<std::string> kDirFields = {"metadata_dir", "session_dir", "mem_session_dir",
                                                   "resource_dir", "daily_dir",   "digest_dir"};
  for (const auto& entry : text_list(dirs_value)) {
    std::string dir = entry;
    // A known field name is replaced by the configured directory. If that config value is not a
    // string, the name itself is used as a path.
    if (kDirFields.count(entry) > 0) {
      const auto value = step.config_value(entry);
      if (value.is_string()) dir = value.get<std::string>();
    }
    if (dir.empty()) continue;
    fs::path absolute = fs::path(dir).is_absolute() ? fs::path(dir) : step.workspace_path() / dir;
    rules.push_back({absolute.lexically_normal(), suffixes});
  }
  return rules;
}

InitChangesStep::InitChangesStep(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseStep(config, app_context, "InitChangesStep") {
  // "monitor_type" falls back to the "store" option and then to "file_store". "watch_suffixes"
  // takes precedence over "suffixes".
  monitor_type_ = take_string("monitor_type", take_string("store", "file_store"));
  monitor_name_ = take_string("monitor_name", "default");
  recursive_ = take_bool("recursive", true);
  watch_dirs_ = take_json(take("watch_dirs"));
  const auto* suffixes = take("watch_suffixes");
  const auto* alias = take("suffixes");
  watch_suffixes_ = take_json(suffixes ? suffixes : alias);
}

// Runs one full comparison between the disk and the indexed nodes of the chosen store or catalog,
// then dispatches any differences.
void InitChangesStep::execute() {
  RuntimeContext& ctx = context();
  const auto rules = build_watch_rules(*this, watch_dirs_, watch_suffixes_);
  const fs::path workspace = workspace_path();
  const auto on_disk = scan_files(rules, recursive_, workspace);
  std::vector<FileNode> known;
  if (monitor_type_ == "file_store") {
    auto* store = dynamic_cast<LocalFileStore*>(
        app_context() ? app_context()->find_component(ComponentEnum::file_store, monitor_name_) : nullptr);
    if (store == nullptr) throw std::runtime_error("Component '" + monitor_name_ + "' not found in file_store");
    known = store->store().get_nodes();
  } else if (monitor_type_ == "file_catalog") {
    auto* catalog = dynamic_cast<LocalFileCatalog*>(
        app_context() ? app_context()->find_component(ComponentEnum::file_catalog, monitor_name_) : nullptr);
    if (catalog == nullptr) throw std::runtime_error("file_catalog is not initialized!");
    known = catalog->get_nodes();
  } else {
    throw std::runtime_error("init_changes_step.monitor_type must be 'file_store' or 'file_catalog'");
  }
  std::map<std::string, double> known_mtimes;
  for (const auto& node : known) {
    // Node paths may be relative; they are normalised the same way as scan keys so that the
    // lookups below line up.
    const fs::path p = fs::path(node.path).is_absolute() ? fs::path(node.path) : workspace / node.path;
    known_mtimes[p.lexically_normal().string()] = node.mtime;
  }
  nlohmann::json batch = nlohmann::json::array();
  nlohmann::json counts = {{"added", 0}, {"modified", 0}, {"deleted", 0}};
  // The three passes produce additions, then modifications, then deletions. A modification is any
  // exact mismatch of modification time.
  for (const auto& [path, mtime] : on_disk) {
    if (known_mtimes.count(path) == 0) {
      batch.push_back({{"change", "added"}, {"path", path}});
      counts["added"] = counts["added"].get<int>() + 1;
    }
  }
  for (const auto& [path, mtime] : on_disk) {
    const auto it = known_mtimes.find(path);
    if (it != known_mtimes.end() && it->second != mtime) {
      batch.push_back({{"change", "modified"}, {"path", path}});
      counts["modified"] = counts["modified"].get<int>() + 1;
    }
  }
  for (const auto& [path, mtime] : known_mtimes) {
    if (on_disk.count(path) == 0) {
      batch.push_back({{"change", "deleted"}, {"path", path}});
      counts["deleted"] = counts["deleted"].get<int>() + 1;
    }
  }
  // Coalescing rechecks the disk, so a file removed since the scan is reported as deleted.
  // `counts` still reflects the raw batch.
  const nlohmann::json changes = changes_to_json(coalesce_changes(batch, workspace));
  // "changes" is set even when empty, but dispatch happens only when it is non-empty.
  ctx.set("changes", changes);
  (*ctx.response.metadata)["counts"] = counts;
  if (changes.empty()) {
    logger().info("[{}] {}:{} is up to date", name(), monitor_type_, monitor_name_);
    return;
  }
  logger().info("[{}] scan {}:{}: {}", name(), monitor_type_, monitor_name_, counts.dump());
  dispatch_steps(*configured_dispatch_steps(), {{"changes", changes}});
}

WatchChangesStep::WatchChangesStep(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseStep(config, app_context, "WatchChangesStep") {
  recursive_ = take_bool("recursive", true);
  take_bool("force_polling", true);  // the watcher always polls: it sees every file system alike
  // Values are clamped so that the debounce is at least 0 ms and the step and poll delay are at
  // least 1 ms.
  debounce_ms_ = std::max<long long>(0, take_int("debounce", 5000));
  step_ms_ = std::max<long long>(1, take_int("step", 1000));
  poll_delay_ms_ = std::max<long long>(1, take_int("poll_delay_ms", 5000));
  watch_dirs_ = take_json(take("watch_dirs"));
  const auto* suffixes = take("watch_suffixes");
  const auto* alias = take("suffixes");
  watch_suffixes_ = take_json(suffixes ? suffixes : alias);
}

// Polls the watched directories until a stop is requested, collecting changes and dispatching them
// in debounced batches.
void WatchChangesStep::execute() {
  RuntimeContext& ctx = context();
  if (!ctx.stop_token.stop_possible()) throw std::runtime_error("watch_changes_step requires 'stop_event' on context");
  const auto rules = build_watch_rules(*this, watch_dirs_, watch_suffixes_);
  if (rules.empty()) throw std::runtime_error("No watch rules configured (watch_dirs empty or app_config missing?)");
  std::vector<std::string> existing;
  std::vector<std::string> all;
  for (const auto& rule : rules) {
    all.push_back(rule.directory.string());
    // At least one rule directory must exist. Missing ones are still scanned on every poll, so
    // files added once a directory appears are picked up.
    if (fs::is_directory(rule.directory)) existing.push_back(rule.directory.string());
  }
  if (existing.empty()) throw std::runtime_error("No valid watch paths exist: " + common::join(all, ", "));
  logger().info("Watching: {} step={}ms debounce={}ms poll_delay={}ms", common::join(existing, ", "), step_ms_,
                debounce_ms_, poll_delay_ms_);
  const fs::path workspace = workspace_path();
  using clock = std::chrono::steady_clock;
  // This first scan is the baseline; differences are reported only against it, apart from the
  // start-up window below.
  auto snapshot = scan_files(rules, recursive_, workspace);
  auto next_poll = clock::now() + std::chrono::milliseconds(poll_delay_ms_);
  nlohmann::json pending = nlohmann::json::array();
  auto last_event = clock::now();
  // The start-up scan may have looked before this thread did: what changed since the application
  // began starting goes into the first batch (a second upsert of an unchanged file is harmless).
  // One second of slack covers file systems with coarse time stamps.
  if (const auto* app = app_context(); app != nullptr && app->started_at != std::chrono::system_clock::time_point{}) {
    // For example, started_at 1000.5 s gives since = 999.5, and every file with an mtime of at
    // least that is queued as modified.
    const double since = std::chrono::duration<double>(app->started_at.time_since_epoch()).count() - 1.0;
    for (const auto& [path, mtime] : snapshot) {
      if (mtime >= since) pending.push_back({{"change", "modified"}, {"path", path}});
    }
  }
  // For example, step 1000 and poll delay 5000 wake the loop every second and scan every fifth
  // second.
  const auto tick = std::chrono::milliseconds(std::min(step_ms_, poll_delay_ms_));
  while (!ctx.stop_requested()) {
    // A true return from wait_for ends the loop at once.
    if (ctx.wait_for(tick)) break;
    const auto now = clock::now();
    if (now >= next_poll) {
      // The next poll is scheduled from now, not from the previous deadline, so a slow scan never
      // causes back-to-back polls.
      next_poll = now + std::chrono::milliseconds(poll_delay_ms_);
      auto current = scan_files(rules, recursive_, workspace);
      for (const auto& [path, mtime] : current) {
        const auto it = snapshot.find(path);
        if (it == snapshot.end()) {
          pending.push_back({{"change", "added"}, {"path", path}});
        } else if (it->second != mtime) {
          pending.push_back({{"change", "modified"}, {"path", path}});
        }
      }
      for (const auto& [path, mtime] : snapshot) {
        if (current.count(path) == 0) pending.push_back({{"change", "deleted"}, {"path", path}});
      }
      // Only a differing scan restarts the quiet period. With debounce 5000 and poll delay 5000, a
      // change seen at t=5 s is dispatched at t=10 s if the scan at 10 s finds no further
      // difference.
      if (current != snapshot) last_event = now;
      snapshot = std::move(current);
    }
    if (pending.empty() || now - last_event < std::chrono::milliseconds(debounce_ms_)) continue;
    if (ctx.stop_requested()) break;
    const nlohmann::json changes = changes_to_json(coalesce_changes(pending, workspace));
    // Pending records are cleared before dispatch, so records gathered later start a new batch.
    pending = nlohmann::json::array();
    if (changes.empty()) continue;
    logger().info("Detected {} change(s)", changes.size());
    dispatch_steps(*configured_dispatch_steps(), {{"changes", changes}});
  }
}

// `catalog` selects between catalog and store behaviour and the step's registered name. "persist"
// is optional.
UpdateIndexStep::UpdateIndexStep(const ComponentConfig& config, ApplicationContext* app_context, bool catalog)
    : BaseStep(config, app_context, catalog ? "UpdateCatalogStep" : "UpdateIndexStep"), catalog_(catalog) {
  persist_ = take_json(take("persist"));
}

namespace {

// Returns the first chunker in the group's iteration order that supports the suffix, which
// includes its dot and keeps its case. Otherwise it returns the component named "default", or null
// if that is absent or not a chunker.
BaseFileChunker* pick_chunker(ApplicationContext* app, const std::string& suffix) {
  if (app == nullptr) return nullptr;
  const auto group = app->components.find(ComponentEnum::file_chunker);
  if (group == app->components.end()) return nullptr;
  for (const auto& [name, component] : group->second) {
    auto* chunker = dynamic_cast<BaseFileChunker*>(component.get());
    if (chunker != nullptr && chunker->supports(suffix)) return chunker;
  }
  const auto fallback = group->second.find("default");
  return fallback == group->second.end() ? nullptr : dynamic_cast<BaseFileChunker*>(fallback->second.get());
}

}  // namespace

// Coalesces the incoming changes again, processes additions, then modifications, then deletions,
// and records one result per path.
void UpdateIndexStep::execute() {
  RuntimeContext& ctx = context();
  // A boolean "persist" setting overrides the context value, which defaults to true.
  const bool persist = persist_->is_boolean() ? persist_->get<bool>() : ctx.get("persist", true).get<bool>();
  const fs::path workspace = workspace_path();
  const auto changes = coalesce_changes(ctx.get("changes", nlohmann::json::array()), workspace);
  LocalFileStore* store = nullptr;
  LocalFileCatalog* catalog = nullptr;
  std::string target;
  if (catalog_) {
    catalog = component<LocalFileCatalog>("file_catalog", false);
    if (catalog == nullptr) throw std::runtime_error("file_catalog is not initialized!");
    target = "file_catalog:" + catalog->name();
  } else {
    store = component<LocalFileStore>("file_store");
    target = "file_store:" + store->name();
  }
  nlohmann::json results = nlohmann::json::array();
  auto result = [&](const std::string& kind, const std::string& path, const std::string& error) {
    nlohmann::json item = {{"change", kind}, {"path", path}, {"success", error.empty()}};
    if (!error.empty()) item["error"] = error;
    results.push_back(std::move(item));
  };
  for (const char* kind : {"added", "modified"}) {
    std::vector<std::string> paths;
    for (const auto& change : changes) {
      if (change.change == kind) paths.push_back(change.path);
    }
    if (paths.empty()) continue;
    logger().info("Detected {} {} file(s)", paths.size(), kind);
    std::vector<ChunkedFile> items;
    std::vector<std::string> built;
    for (const auto& path : paths) {
      std::error_code ec;
      // fs::status follows links, so a link to a regular file is indexed.
      if (!fs::is_regular_file(fs::status(path, ec))) {
        result(kind, path, "not a file");
        continue;
      }
      logger().info("{} file: {}", std::string(kind) == "added" ? "Adding" : "Updating", path);
      try {
        if (catalog_) {
          // The catalog records only the workspace-relative path and the modification time;
          // nothing is chunked.
          struct stat st {};
          if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat");
          ChunkedFile item;
          item.node.path = to_workspace_relative(path);
          item.node.mtime = mtime_of(st);
          items.push_back(std::move(item));
        } else {
          const std::string suffix = fs::path(path).extension().string();
          BaseFileChunker* chunker = pick_chunker(app_context(), suffix);
          if (chunker == nullptr) {
            throw std::runtime_error("No file chunker supports " + path + " (suffix='" + suffix +
                                     "') and no default chunker is configured");
          }
          items.push_back(chunker->chunk(path));
        }
        built.push_back(path);
      } catch (const std::exception& error) {
        logger().warning("Failed to parse {}: {}", path, error.what());
        result(kind, path, error.what());
      }
    }
    // Files are written as one batch per kind, so a failing batch marks every path built in it as
    // failed.
    if (items.empty()) continue;
    try {
      std::vector<std::string> rel;
      for (const auto& item : items) rel.push_back(item.node.path);
      if (catalog_) {
        std::vector<FileNode> nodes;
        for (auto& item : items) nodes.push_back(std::move(item.node));
        // Existing entries for these paths are removed before the upsert, so each path ends with
        // one fresh node.
        catalog->remove(rel);
        catalog->upsert(nodes);
      } else {
        store->store().replace(rel, std::move(items));
      }
      for (const auto& path : built) result(kind, path, "");
    } catch (const std::exception& error) {
      logger().error("Failed to upsert {} {} file(s) into {}", built.size(), kind, target);
      for (const auto& path : built) result(kind, path, error.what());
    }
  }
  std::vector<std::string> deleted;
  for (const auto& change : changes) {
    if (change.change == "deleted") deleted.push_back(change.path);
  }
  if (!deleted.empty()) {
    logger().info("Detected {} deleted file(s)", deleted.size());
    std::vector<std::string> rel;
    // Deletions do not check the disk; coalesce_changes has already decided that these paths are
    // gone.
    for (const auto& path : deleted) rel.push_back(to_workspace_relative(path));
    try {
      if (catalog_) {
        catalog->remove(rel);
      } else {
        store->store().remove(rel);
      }
      for (const auto& path : deleted) result("deleted", path, "");
    } catch (const std::exception& error) {
      logger().error("Failed to delete {} file(s) from {}", deleted.size(), target);
      for (const auto& path : deleted) result("deleted", path, error.what());
    }
  }
  // The index is saved whenever anything was attempted, even if every result failed.
  if (persist && !results.empty()) {
    if (catalog_) {
      catalog->dump();
    } else {
      store->dump();
    }
  }
  bool ok = true;
  // Success requires every result to succeed. With no changes the answer is an empty array and
  // success is true.
  for (const auto& item : results) ok = ok && item["success"].get<bool>();
  ctx.response.answer = results;
  ctx.response.success = ok;
}

// Logs each change object and counts only the object entries.
void LogChangesStep::execute() {
  RuntimeContext& ctx = context();
  const auto changes = ctx.get("changes", nlohmann::json::array());
  std::size_t count = 0;
  if (changes.is_array()) {
    for (const auto& change : changes) {
      if (!change.is_object()) continue;
      logger().info("[{}] {}: {}", name(), change.value("change", ""), change.value("path", ""));
      ++count;
    }
  }
  (*ctx.response.metadata)["count"] = count;
}

// Breadth-first walk over the store's link graph from one seed path or a list of them. Any
// direction other than the six listed values enables neither adjacency and yields no edges. Seeds
// are matched exactly against stored node paths.
void TraverseStep::execute() {
  RuntimeContext& ctx = context();
  const std::vector<std::string> seeds = text_list(ctx.get("path", nlohmann::json::array()));
  const auto depth_value = ctx.get("depth", 1);
  // A non-numeric depth falls back to 1; a depth of 0 or less yields no edges.
  const long long max_depth = depth_value.is_number() ? depth_value.get<long long>() : 1;
  const std::string direction = ctx.get_string("direction", "both");
  const bool out = direction == "out" || direction == "forward" || direction == "both";
  const bool in = direction == "in" || direction == "backward" || direction == "both";
  struct Edge {
    std::string to;
    std::optional<std::string> predicate;
    std::optional<std::string> anchor;
  };
  std::map<std::string, std::vector<Edge>> outgoing, incoming;
  for (const auto& node : component<LocalFileStore>("file_store")->store().get_nodes()) {
    for (const auto& link : node.links) {
      if (link.target_path.empty()) continue;
      outgoing[node.path].push_back({link.target_path, link.predicate, link.target_anchor});
      // In an incoming entry, `to` is the linking node, while the anchor is still the anchor on
      // the linked target.
      incoming[link.target_path].push_back({node.path, link.predicate, link.target_anchor});
    }
  }
  nlohmann::json edges = nlohmann::json::array();
  std::set<std::tuple<std::string, std::string, std::optional<std::string>>> reported;
  std::vector<std::pair<std::string, long long>> queue;
  for (const auto& seed : seeds) queue.emplace_back(seed, 0);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const auto [node, depth] = queue[i];
    if (depth >= max_depth) continue;
    for (const auto* adjacency : {out ? &outgoing : nullptr, in ? &incoming : nullptr}) {
      if (adjacency == nullptr) continue;
      const auto it = adjacency->find(node);
      if (it == adjacency->end()) continue;
      for (const auto& edge : it->second) {
        // An edge is reported once per node, neighbour and predicate, with the anchor not part of
        // the key. Two links that differ only in anchor are therefore reported once, and cycles
        // produce no repeats.
        if (!reported.emplace(node, edge.to, edge.predicate).second) continue;
        edges.push_back({{"path", edge.to},
                         {"depth", depth + 1},
                         {"via", node},
                         {"predicate", edge.predicate ? nlohmann::json(*edge.predicate) : nlohmann::json()},
                         {"anchor", edge.anchor ? nlohmann::json(*edge.anchor) : nlohmann::json()}});
        lines.push_back(fmt::format("[depth={}] {} --{}--> {}{}", depth + 1, node, edge.predicate.value_or("-"),
                                    edge.to, edge.anchor ? "#" + *edge.anchor : std::string()));
        // For example, with depth 2 and A→B→C: A reports A→B at depth 1 and queues B, then B
        // reports B→C at depth 2, which is not queued because 2 < 2 is false.
        if (depth + 1 < max_depth) queue.emplace_back(edge.to, depth + 1);
      }
    }
  }
  const std::string label = seeds.size() == 1 ? seeds.front() : fmt::format("{} seeds", seeds.size());
  std::string answer =
      edges.empty() ? "No edges found from " + label : fmt::format("Traversed {} edge(s) from {}", edges.size(), label);
  if (!lines.empty()) answer += "\n\n" + common::join(lines, "\n");
  ctx.response.set_answer(answer);
  (*ctx.response.metadata)["edges"] = edges;
  (*ctx.response.metadata)["count"] = edges.size();
}

void ClearStoreStep::execute() {
  // The store is cleared in memory only; nothing here saves it.
  component<LocalFileStore>("file_store")->store().clear();
  (*context().response.metadata)["cleared_store"] = true;
}

// These names are the step types that configurations refer to.
void register_builtin_index_steps(ComponentRegistry& registry) {
  registry.add_step<InitChangesStep>("init_changes_step");
  registry.add_step<WatchChangesStep>("watch_changes_step");
  registry.add_step<UpdateIndexStep>("update_index_step");
  registry.add_step<UpdateCatalogStep>("update_catalog_step");
  registry.add_step<LogChangesStep>("log_changes_step");
  registry.add_step<ClearStoreStep>("clear_store_step");
  registry.add_step<TraverseStep>("traverse_step");
}

}  // namespace mnemo
