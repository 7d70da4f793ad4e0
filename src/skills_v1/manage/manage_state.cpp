/*
 * Implements the state that skill management keeps beside the packages: cross-process locks
 * guarded per thread, the append-only audit log, the per-root catalog generation file, and the
 * durable file steps that transactions are built from. Lock files sit under S/locks, keyed by
 * path, and held_locks makes a second acquisition of one path by the same thread fail at once.
 * File steps refuse symlinks, create with O_EXCL and fsync both files and directory entries. Audit
 * event ids and the generation file's last_transaction let a replayed finishing step see that its
 * work is already done.
 */
#include "src/skills_v1/manage/manage_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "common/failpoint.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/ids.hpp"
#include "common/json_util.hpp"
#include "common/time_format.hpp"
#include "src/skills_v1/manage/manage_rules.hpp"

namespace corvane::manage {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Normalized lock paths held by this thread. Because it is thread_local, two threads of one
// process are never mistaken for a repeat; only the same thread taking one path twice is caught.
thread_local std::set<std::string> held_locks;

// Size cap of 1 MiB (1 << 20) on any audit line or catalog file that gets parsed; larger input is
// skipped or treated as unreadable.
constexpr std::size_t kMaxStateFileBytes = 1 << 20;

// Must be called directly after the failing system call, before anything else can overwrite errno.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// O_NOFOLLOW makes a symlink at `path` fail the open instead of syncing its target. The descriptor
// is closed before the fsync result is checked, so a failure does not leak it.
void fsync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw_errno("cannot open", path);
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw_errno("cannot sync", path);
}

}  // namespace

// The membership check is an assert, so only debug builds reject an unknown name; release builds
// pass any name through to common::failpoint.
void failpoint(std::string_view name) {
  assert(std::find(FAILPOINTS.begin(), FAILPOINTS.end(), name) != FAILPOINTS.end());
  common::failpoint(name);
}

// The full hex digest names both the root's lock file and its catalog file, so the root must
// already be resolved: two spellings of one directory would otherwise get separate locks and
// generations.
std::string root_digest(const fs::path& resolved_root) {
  return common::sha256_hex(resolved_root.string());
}

// Keeps the first 24 hex characters of the digest that root_digest would give for the same path.
std::string project_hash(const fs::path& resolved_project_root) {
  return common::sha256_hex(resolved_project_root.string()).substr(0, 24);
}

std::string new_transaction_id() {
  return "sm_" + common::random_hex(32);
}

// The key is the lexically normalized path, so a/./b.lock and a/b.lock count as one lock. The key
// is recorded before the file lock is taken and erased again if FileLock throws (for example on
// time-out), so a failed attempt does not block a retry.
ScopedLock::ScopedLock(fs::path path, std::chrono::milliseconds timeout) : key_(path.lexically_normal().string()) {
  const bool fresh = held_locks.insert(key_).second;
  assert(fresh && "a skill-management lock taken twice by one thread");
  // Release builds get this exception where debug builds stop at the assert.
  if (!fresh) throw std::logic_error("lock already held by this thread: " + key_);
  try {
    lock_ = std::make_unique<FileLock>(std::move(path), timeout);
  } catch (...) {
    held_locks.erase(key_);
    throw;
  }
}

ScopedLock::~ScopedLock() {
  // The file lock is released before the key leaves held_locks, so this thread cannot re-enter the
  // path while the old lock is still held.
  lock_.reset();
  held_locks.erase(key_);
}

// One lock file per resolved root, S/locks/skill-catalog/<root_digest>.lock, shared by every
// process using the same state root.
std::unique_ptr<ScopedLock> lock_root(const fs::path& state_root, const fs::path& resolved_root,
                                      std::chrono::milliseconds timeout) {
  return std::make_unique<ScopedLock>(state_root / "locks" / "skill-catalog" / (root_digest(resolved_root) + ".lock"),
                                      timeout);
}

// The default event_id is transaction_id:phase (transaction T in phase P gives T:P), so replaying
// a phase yields the same id, and contains() can tell whether that phase was already logged.
json AuditLog::append(json event) const {
  if (!event.contains("timestamp")) event["timestamp"] = utc_now_iso();
  if (!event.contains("event_id")) {
    event["event_id"] = event.value("transaction_id", "") + ":" + event.value("phase", "");
  }
  const std::string line = common::dump_json(event);
  // The audit lock serialises appends from all processes sharing the state root. The fsync makes
  // the line durable before the event is returned.
  ScopedLock lock(state_root_ / "locks" / "skill-manage-audit.lock", DEFAULT_LOCK_TIMEOUT);
  common::ensure_directory(path().parent_path(), 0700);
  common::append_line(path(), line);
  fsync_path(path(), 0);
  return event;
}

bool AuditLog::contains(const std::string& event_id) const {
  // Taking the same lock as append keeps a concurrent append from being read half-written.
  ScopedLock lock(state_root_ / "locks" / "skill-manage-audit.lock", DEFAULT_LOCK_TIMEOUT);
  // Line by line: the log only grows, and a whole-file read would hold all of it in memory.
  std::ifstream in(path());
  for (std::string line; std::getline(in, line);) {
    // Over-long lines are skipped unparsed, and lines that do not parse to an object never match.
    if (line.size() > kMaxStateFileBytes) continue;
    const json event = common::parse_json_or_discarded(line, 16, kMaxStateFileBytes);
    if (event.is_object() && event.value("event_id", "") == event_id) return true;
  }
  return false;
}

// Missing optional journal fields become null, or an empty array for changed_files.
// transaction_id, action and skill_ref must be present, or at() throws.
json audit_event(const json& journal, const std::string& phase) {
  const json context = journal.value("audit_context", json::object());
  json event = {{"transaction_id", journal.at("transaction_id")},
                {"phase", phase},
                {"action", journal.at("action")},
                {"skill_ref", journal.at("skill_ref")},
                {"old_revision", journal.value("old_revision", json())},
                {"new_revision", journal.value("new_revision", json())},
                {"changed_files", journal.value("changed_files", json::array())}};
  // Exactly these five context keys are copied, each as null when absent, so every event carries
  // the same key set.
  for (const char* key : {"actor", "caller", "session_id", "run_id", "workspace_hash"}) {
    event[key] = context.is_object() && context.contains(key) ? context[key] : json();
  }
  return event;
}

// Repeatable per transaction: a file already naming transaction_id keeps its generation, so a
// finishing step replayed after a crash does not count twice. Example: with {generation: 4,
// last_transaction: A}, advancing for B writes and returns 5, while advancing for A returns 4 and
// writes nothing.
long long advance_generation(const fs::path& state_root, const fs::path& resolved_root,
                             const std::string& transaction_id, bool recovered) {
  const fs::path path = state_root / "catalogs" / (root_digest(resolved_root) + ".json");
  long long generation = 0;
  std::optional<std::string> text;
  // A read failure is treated like a missing file, so the count restarts from 0 instead of failing
  // the transaction.
  try {
    text = common::read_file_if_exists(path);
  } catch (const std::exception&) {
    text = std::nullopt;
  }
  if (text) {
    // A file over the cap is not parsed and falls into the corrupt branch.
    const json current = text->size() <= kMaxStateFileBytes ? common::parse_json_or_discarded(*text, 8) : json();
    if (current.is_object() && current.contains("generation") && current["generation"].is_number_integer()) {
      if (current.value("last_transaction", "") == transaction_id) return current["generation"].get<long long>();
      generation = current["generation"].get<long long>();
    } else {
      // Kept for a person to look at; the count starts over.
      std::error_code ec;
      // The rename's error is ignored, and the next generation is written after it either way.
      fs::rename(path, path.string() + ".corrupt-" + common::format_local_time(common::Clock::now(), "%Y%m%dT%H%M%S"),
                 ec);
    }
  }
  json next = {{"generation", generation + 1}, {"last_transaction", transaction_id}};
  if (recovered)
    next["recovered"] = true;
  else
    next["updated_at"] = utc_now_iso();
  atomic_write_json(path, next);
  return generation + 1;
}

void sync_directory(const fs::path& dir) {
  fsync_path(dir, O_DIRECTORY);
}

void write_journal(const fs::path& transaction_dir, const json& journal) {
  atomic_write_json(transaction_dir / "journal.json", journal);
}

// The target directory is synced first, then the source directory when it differs, so both the new
// entry and the removal of the old one are durable.
void durable_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("cannot rename " + from.string() + " to", to);
  sync_directory(to.parent_path());
  if (from.parent_path() != to.parent_path()) sync_directory(from.parent_path());
}

// Walks `relative` one component at a time with *at calls on directory descriptors, each opened
// with O_NOFOLLOW, so no symlinked component below `dir` is followed. O_EXCL on the leaf fails if
// the file exists. The content is not fsynced here.
void write_new_file(const fs::path& dir, const std::string& relative, const std::string& content) {
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd < 0) throw_errno("cannot open", dir);
  const auto parts = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = relative.find('/', start);
      // Splits on '/': for example a/b/c.md gives a, b and c.md; all but the last are directories.
      out.push_back(relative.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // An existing entry (EEXIST) is reused; the openat that follows, with O_NOFOLLOW and
    // O_DIRECTORY, rejects it if it is a symlink or not a directory.
    if (::mkdirat(dir_fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
      ::close(dir_fd);
      throw_errno("cannot create directory", dir / relative);
    }
    const int next = ::openat(dir_fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    ::close(dir_fd);
    if (next < 0) throw_errno("cannot open", dir / relative);
    dir_fd = next;
  }
  const int fd = ::openat(dir_fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  ::close(dir_fd);
  if (fd < 0) throw_errno("cannot create", dir / relative);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    // A write interrupted by a signal is retried, and a short write continues from the new offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw_errno("cannot write", dir / relative);
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Regular files are synced during the walk, while directories are collected. symlink_status means
// links are neither followed nor synced, and other file types are skipped.
void sync_tree(const fs::path& dir) {
  std::vector<fs::path> dirs{dir};
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    if (fs::is_directory(status))
      dirs.push_back(it->path());
    else if (fs::is_regular_file(status))
      fsync_path(it->path(), 0);
  }
  // Children before parents, so a parent's entry never names something not yet on disk.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) sync_directory(*it);
}

// Stops at the first symlink with invalid_skill_package and skips entries that are neither
// directories nor regular files. Byte and file totals run across the whole tree. mkdir fails if
// the destination exists, so `to` must not exist yet.
void copy_package(const fs::path& from, const fs::path& to) {
  std::size_t files = 0, bytes = 0;
  const auto copy_dir = [&](const auto& self, const fs::path& src, const fs::path& dst) -> void {
    if (::mkdir(dst.c_str(), 0777) != 0) throw_errno("cannot create directory", dst);
    for (const auto& entry : fs::directory_iterator(src)) {
      const auto status = entry.symlink_status();
      const fs::path target = dst / entry.path().filename();
      if (fs::is_symlink(status)) {
        raise("invalid_skill_package", "Package contains a symlink/reparse point.",
              {{"path", fs::relative(entry.path(), from).generic_string()}});
      }
      if (fs::is_directory(status)) {
        self(self, entry.path(), target);
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      const int in = common::open_regular_file(entry.path(), MAX_PACKAGE_BYTES, false);
      if (in < 0) throw_errno("cannot read", entry.path());
      const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (out < 0) {
        ::close(in);
        throw_errno("cannot create", target);
      }
      char buffer[65536];
      bool ok = true;
      while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = n == 0;
          break;
        }
        bytes += static_cast<std::size_t>(n);
        // The byte check runs before each write, so the copy stops at the chunk that pushes the
        // total past MAX_PACKAGE_BYTES.
        ok = bytes <= MAX_PACKAGE_BYTES && ::write(out, buffer, static_cast<std::size_t>(n)) == n;
      }
      // Access and modification times are copied only after a complete copy; a failure to set them
      // is ignored.
      struct stat st {};
      if (ok && ::fstat(in, &st) == 0) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
      }
      ::close(in);
      ::close(out);
      // Checked before !ok, so a copy cut short by the byte limit reports package_too_large rather
      // than a copy error. A file counts only once it has been copied.
      if (bytes > MAX_PACKAGE_BYTES || ++files > MAX_PACKAGE_FILES) {
        raise("package_too_large", "Package exceeds mutation limits.");
      }
      if (!ok) throw_errno("cannot copy", entry.path());
    }
  };
  copy_dir(copy_dir, from, to);
}

// remove_all on a missing directory succeeds. The parent is synced so the removal is durable, but
// a failed sync is swallowed.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) throw std::system_error(ec, "cannot remove " + dir.string());
  if (dir.has_parent_path()) {
    try {
      sync_directory(dir.parent_path());
    } catch (const std::exception&) {
      // The removal stands; the parent may be gone too.
    }
  }
}

}  // namespace corvane::manage
