#pragma once
// Per-path write locks shared by every writer of notes in the process (file steps, transcripts,
// day-index refreshes).
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace mnemo {

// A table of mutexes by path. Entries are shared: an entry is dropped only while nobody holds or
// waits for it, so two writers of one path always meet on the same mutex.
class PathLockTable {
 public:
  explicit PathLockTable(std::size_t capacity = 1024) : capacity_(capacity) {}
  PathLockTable(const PathLockTable&) = delete;
  PathLockTable& operator=(const PathLockTable&) = delete;

  // The mutex of `key`. When the table is full, half of its size worth of unused entries are dropped
  // first, oldest first.
  std::shared_ptr<std::mutex> get(const std::string& key);
  std::size_t size() const;

  static PathLockTable& process();  // lives for the process

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;  // guards entries_ and order_
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> entries_;
  std::list<std::string> order_;  // insertion order, oldest first
};

// Holds the process-wide lock of one absolute path for its lifetime.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& path, PathLockTable& table = PathLockTable::process());
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace mnemo
