#pragma once
// Whole-file replacement for engine state files: a unique temporary sibling, fsync, rename.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace mnemo {

// Writes one state file through a unique temporary sibling ("." + name + "." + 32 hex + ".tmp"),
// so concurrent writers and a crash never leave a half-written target. Parent directories are
// created. The target, when present, must be a regular file (a FIFO or device is never replaced).
// Not copyable; a writer dropped without commit() removes its temporary file.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path target);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::string_view data);  // throws std::system_error
  void commit();                      // fsync, rename over the target, fsync the directory

  const std::filesystem::path& temporary_path() const { return temp_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
};

void write_state_file(const std::filesystem::path& target, std::string_view content);

// Reads a state file that must be a regular file no larger than max_bytes; nullopt-like empty
// result is signalled by `exists` false. Throws std::runtime_error for anything else unreadable.
struct StateFileRead {
  bool exists = false;
  std::string content;
};
StateFileRead read_state_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace mnemo
