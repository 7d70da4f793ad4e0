#include "common/file_lock.hpp"

#include <map>
#include <memory>
#include <string>

namespace common {

std::mutex& path_lock(const std::filesystem::path& path) {
  // The registry mutex guards only the map; each file's mutex is held by its users.
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  key = key.lexically_normal();
  std::lock_guard guard(registry_mutex);
  auto& slot = locks[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace common
