/*
 * Finds this build's directories from the running executable. `/proc/self/exe` gives the
 * executable's directory, and that directory's parent is the build root. The source root is the
 * first line of a marker file under the build root. Each root is computed once in a function-local
 * static. Paths handed out as C strings go through `intern`, which stores them in a process-wide
 * deque behind a mutex so the pointers stay valid for the whole run.
 */
#include "tests/support/build_paths.hpp"

#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

namespace testsupport {
namespace {

const std::filesystem::path& own_directory() {
  // Reading `/proc/self/exe` ties this to Linux; the throwing `read_symlink` overload is used, so
  // a failure surfaces as `filesystem_error` on first use.
  static const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return dir;
}

// Interned strings: callers keep the returned pointers for the whole run.
const char* intern(std::string value) {
  static std::mutex mutex;
  static std::deque<std::string> strings;  // a deque never moves what it holds
  std::lock_guard lock(mutex);
  // A linear search returns the stored copy of an equal string, so asking for the same path again
  // does not grow the deque.
  for (const auto& s : strings) {
    if (s == value) return s.c_str();
  }
  return strings.emplace_back(std::move(value)).c_str();
}

}  // namespace

const std::filesystem::path& build_root() {
  static const std::filesystem::path root = own_directory().parent_path();
  return root;
}

const std::filesystem::path& source_root() {
  static const std::filesystem::path root = [] {
    const auto marker = build_root() / "tests" / "source-dir.txt";
    std::ifstream in(marker);
    std::string line;
    // A missing file or an empty first line throws from the static's initializer; C++ then leaves
    // the static uninitialised, so a later call reads the marker again.
    if (!std::getline(in, line) || line.empty()) {
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), marker.string());
    }
    return std::filesystem::path(line);
  }();
  return root;
}

const char* build_file(std::string_view relative) {
  return intern((build_root() / relative).string());
}

const char* sibling_program(std::string_view name) {
  return intern((own_directory() / name).string());
}

}  // namespace testsupport
