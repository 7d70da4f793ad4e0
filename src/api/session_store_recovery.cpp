// The start-up clean-up of what a server killed outright leaves behind: the shell commands of its
// runs, their staging copies, and the temporary siblings of session files it was replacing.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "src/api/session_store.hpp"
#include "src/logging.hpp"
#include "src/session.hpp"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;


// "corvane-" + 8 of the session id + "-" + 8 of the run id + "-" + mkdtemp's six characters.
bool is_stage_name(const std::string& name) {
  static const std::regex pattern(R"(corvane-[^/]{1,8}-[^/]{1,8}-[A-Za-z0-9]{6})");
  return std::regex_match(name, pattern);
}

// The temporary sibling an atomic replace writes first: "." + the file's name + "." + six characters.
bool is_replace_temporary(const std::string& name) {
  static const std::regex pattern(R"(\..+\.[A-Za-z0-9]{6})");
  return std::regex_match(name, pattern);
}

bool older_than(const fs::path& path, std::chrono::milliseconds grace) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - written >= grace;
}

// Ours: a leftover of another user in a shared temporary directory is not ours to touch.
bool owned_by_us(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) store_log().warning("leftover not removed — path={} error={}", path.string(), ec.message());
}

}  // namespace

void SessionStore::recover_leftovers() {
  std::error_code ec;
  std::vector<fs::path> stages;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(settings_.temp_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status) && is_stage_name(name) && owned_by_us(it->path())) stages.push_back(it->path());
    if (fs::is_regular_file(status) && name.ends_with(".run") && is_stage_name(name.substr(0, name.size() - 4)) &&
        owned_by_us(it->path())) {
      records.push_back(it->path());
    }
  }
  if (ec)
    store_log().warning("staging directories not checked — root={} error={}", settings_.temp_root.string(), ec.message());

  for (const fs::path& stage : stages) {
    const fs::path record_path = run_record_path(stage);
    const auto record = read_run_record(record_path);
    if (record && still_running(record->server)) continue;                  // another server process's live run
    if (!record && !older_than(stage, settings_.leftover_grace)) continue;  // perhaps being made right now
    if (record && record->worker) {
      const std::size_t groups = kill_orphaned_session(*record->worker);
      if (groups > 0) {
        store_log().warning("killed what a dead server's run left running — stage={} worker={} groups={}", stage.string(),
                      record->worker->pid, groups);
      }
    }
    remove_tree(stage);
    fs::remove(record_path, ec);
    store_log().info("removed a dead run's staging directory — stage={}", stage.string());
  }
  for (const fs::path& record_path : records) {
    fs::path stage = record_path;
    stage.replace_extension();
    if (fs::exists(fs::symlink_status(stage, ec))) continue;
    const auto record = read_run_record(record_path);
    if (record && still_running(record->server)) continue;
    fs::remove(record_path, ec);
  }

  // Session files are replaced through temporary siblings; a kill between write and rename leaves one.
  const fs::path root = sessions_root();
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(status) || !is_replace_temporary(it->path().filename().string())) continue;
    if (!older_than(it->path(), settings_.leftover_grace)) continue;
    fs::remove(it->path(), ec);
    if (!ec) store_log().info("removed an interrupted write's temporary file — path={}", it->path().string());
    ec.clear();
  }
}

}  // namespace corvane::api
