#pragma once
// Whole-file replacement for engine state files: a unique temporary sibling, fsync, rename.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mnemo {

// Writes one state file through a unique temporary sibling ("." + name + "." + 32 hex + ".tmp"),
// so concurrent writers and a crash never leave a half-written target. Parent directories are
// created. The target, when present, must be a regular file (a FIFO or device is never replaced).
// Not copyable; a writer dropped without commit() removes its temporary file.
class AtomicFileWriter {
 public:
  // `mode` is the new file's mode; without it the replaced file's mode, else 0666 less the umask.
  explicit AtomicFileWriter(std::filesystem::path target, std::optional<unsigned> mode = std::nullopt);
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

// Replaces a note or other user file through an AtomicFileWriter, keeping its mode, with the
// fail point "mnemo_note_write" between writing the temporary and renaming it. A file the caller
// may not write is refused (EACCES); one with several names or another owner is rewritten by
// common::overwrite_file so every name keeps seeing it. Parent directories are created.
void write_note_file(const std::filesystem::path& target, std::string_view content);

// Removes the temporaries that writers killed before their rename left directly in `dir`
// ("." + name + "." + 32 hex + ".tmp") once they are older than `max_age`, so a live writer's
// temporary is never taken from under it. Returns how many were removed; errors are ignored.
std::size_t sweep_stale_temporaries(const std::filesystem::path& dir, std::chrono::seconds max_age);

void write_state_file(const std::filesystem::path& target, std::string_view content);

// Reads a state file that must be a regular file no larger than max_bytes; nullopt-like empty
// result is signalled by `exists` false. Throws std::runtime_error for anything else unreadable.
struct StateFileRead {
  bool exists = false;
  std::string content;
};
StateFileRead read_state_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace mnemo
