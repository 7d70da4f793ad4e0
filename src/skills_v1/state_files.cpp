/*
 * Provides the locking and atomic-write helpers for JSON state files. A FileLock opens or creates
 * its lock file, then polls a non-blocking flock until it gets the lock or its deadline passes,
 * and releases the lock in its destructor. state_file_lock places that lock beside the state file,
 * read_state_payload turns a missing file or non-object content into an empty object, and
 * write_state_payload replaces the file through a temporary sibling. Holding the lock from
 * state_file_lock across a read and the matching write stops other holders of that lock from
 * changing the file in between.
 */
#include "src/skills_v1/state_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "common/json_util.hpp"
#include "src/skills_v1/skill_records.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Time between lock attempts; with the default 5000 ms time-out that is about 100 attempts before
// catalog_busy.
constexpr std::chrono::milliseconds kLockPollInterval{50};

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  // Takes errno as the error code, so it must be called straight after the failing system call.
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

FileLock::FileLock(fs::path path, std::chrono::milliseconds timeout) : path_(std::move(path)) {
  // The parent is created first so that a lock in a fresh state directory can still be opened.
  if (path_.has_parent_path()) common::ensure_directory(path_.parent_path());
  // There is no O_TRUNC, so an existing lock file is kept as it is; O_CLOEXEC keeps spawned child
  // processes from inheriting the descriptor, and with it the lock.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw_errno("cannot open lock file", path_);
  // Only a newly created, empty file gets a byte, and append mode never overwrites existing
  // content; the result is ignored because flock also works on an empty file.
  if (::lseek(fd_, 0, SEEK_END) == 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd_, "0", 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // LOCK_NB keeps the wait bounded by the deadline; EINTR is retried like a busy lock.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd_);
      throw_errno("cannot lock", path_);
    }
    // The deadline is checked only after a failed attempt, so a zero time-out still makes one try.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      fd_ = -1;
      throw SkillManageError("catalog_busy", "Timed out waiting for the skill catalog lock.");
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

void atomic_write_json(const fs::path& path, const nlohmann::json& value) {
  if (path.has_parent_path()) common::ensure_directory(path.parent_path());
  // nlohmann::json keeps object keys sorted, so the dump is already in key order.
  common::write_file_atomic(path, common::dump_json(value, 2));
}

FileLock state_file_lock(const fs::path& path, std::chrono::milliseconds timeout) {
  // For /state/catalog.json the lock is /state/.catalog.json.lock; a separate file is needed
  // because the atomic rename replaces the state file's inode, and a lock on that inode would not
  // carry over.
  return FileLock(path.parent_path() / ("." + path.filename().string() + ".lock"), timeout);
}

nlohmann::json read_state_payload(const fs::path& path) {
  const auto text = common::read_file_if_exists(path);
  if (!text) return nlohmann::json::object();
  nlohmann::json value = common::parse_json(*text);
  // Arrays and scalars also become an empty object, so callers can always look up keys.
  return value.is_object() ? value : nlohmann::json::object();
}

void write_state_payload(const fs::path& path, const nlohmann::json& value) {
  atomic_write_json(path, value);
}

}  // namespace corvane
