#include "src/tools/changed_files.hpp"

#include <mutex>
#include <set>

namespace corvane {
namespace {

// Owned by this unit; every agent and every parallel tool call of the process adds to it.
struct ChangedFiles {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

ChangedFiles& registry() {
  static ChangedFiles files;
  return files;
}

}  // namespace

void record_changed_file(const std::filesystem::path& path) {
  auto& files = registry();
  std::lock_guard lock(files.mutex);
  files.paths.insert(path);
}

std::vector<std::filesystem::path> changed_files() {
  auto& files = registry();
  std::lock_guard lock(files.mutex);
  return {files.paths.begin(), files.paths.end()};
}

}  // namespace corvane
