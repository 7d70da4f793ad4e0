#pragma once
// Cross-process locked, atomically replaced JSON state files shared by every store of the skill
// subsystem.
#include <chrono>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

inline constexpr std::chrono::milliseconds DEFAULT_LOCK_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds STATE_FILE_LOCK_TIMEOUT{10000};

// An exclusive advisory lock (flock) on a lock file, held for the object's lifetime. Throws
// SkillManageError "catalog_busy" when the lock is not obtained within the time-out. The lock
// file is never deleted.
class FileLock {
 public:
  explicit FileLock(std::filesystem::path path, std::chrono::milliseconds timeout = DEFAULT_LOCK_TIMEOUT);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Writes `value` as JSON (keys sorted, indented by 2, non-ASCII kept) through a unique temporary
// sibling that is synced and renamed over `path`.
void atomic_write_json(const std::filesystem::path& path, const nlohmann::json& value);

// The lock of a state file: `.<file name>.lock` beside it, ten-second time-out by default.
FileLock state_file_lock(const std::filesystem::path& path,
                         std::chrono::milliseconds timeout = STATE_FILE_LOCK_TIMEOUT);

// The file's object; empty when the file is missing or holds another JSON value. Malformed JSON
// throws nlohmann::json::parse_error.
nlohmann::json read_state_payload(const std::filesystem::path& path);
void write_state_payload(const std::filesystem::path& path, const nlohmann::json& value);

}  // namespace corvane
