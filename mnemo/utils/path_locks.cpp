#include "mnemo/utils/path_locks.hpp"

namespace mnemo {

std::shared_ptr<std::mutex> PathLockTable::get(const std::string& key) {
  std::lock_guard guard(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  if (entries_.size() >= capacity_) {
    // use_count is read under the table mutex, through which every holder got its pointer: 1 means
    // the table's own reference is the only one, so nobody holds or waits for that lock.
    std::size_t to_drop = entries_.size() / 2;
    for (auto it = order_.begin(); it != order_.end() && to_drop > 0;) {
      const auto entry = entries_.find(*it);
      if (entry != entries_.end() && entry->second.use_count() == 1) {
        entries_.erase(entry);
        it = order_.erase(it);
        --to_drop;
      } else {
        ++it;
      }
    }
  }
  auto mutex = std::make_shared<std::mutex>();
  entries_.emplace(key, mutex);
  order_.push_back(key);
  return mutex;
}

std::size_t PathLockTable::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

PathLockTable& PathLockTable::process() {
  static PathLockTable table;
  return table;
}

PathLock::PathLock(const std::filesystem::path& path, PathLockTable& table)
    : mutex_(table.get(path.lexically_normal().string())), lock_(*mutex_) {}

}  // namespace mnemo
