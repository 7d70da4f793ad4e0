#pragma once
// Whole-file reads and durable writes, line appends, and directory creation.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

namespace fs = std::filesystem;

// Reads the whole file; throws std::system_error (with the path in its text) on failure.
std::string read_file(const fs::path& path);

// As read_file, but a missing file gives nullopt.
std::optional<std::string> read_file_if_exists(const fs::path& path);

// Opens `path` for reading only when it is a regular file of at most `max_bytes`. The open does
// not block (a FIFO in the file's place never holds the caller); the check is made on the opened
// descriptor, then blocking reads are restored. Returns -1 with errno set: the open's own error,
// EINVAL for a file that is not regular, EFBIG past the cap. The caller closes the descriptor.
int open_regular_file(const fs::path& path, std::size_t max_bytes, bool follow_symlinks = true);

// Replaces `path` durably: a unique temporary sibling gets the content, is flushed and renamed
// over the target, and the directory is flushed. The file gets `mode` when given, else the
// replaced file's mode, else 0666 less the umask. An existing target that is not a regular file
// (or a symbolic link) is refused before anything is written. Throws std::system_error; on
// failure the target is untouched and the temporary removed.
void write_file_atomic(const fs::path& path, std::string_view content, std::optional<mode_t> mode = std::nullopt);

// Saves `content` over the file at `path` as the user's own editor would: it keeps its mode, owner
// and group, and a file with more than one name (hard links) is rewritten in place (still flushed)
// so every name sees the new content; so is a file whose owner the caller cannot give a
// replacement. A missing file is created as by write_file_atomic. Throws std::system_error:
// EACCES (or EPERM, EROFS) when the caller may not write the file, and "not a regular file" as
// write_file_atomic does.
void overwrite_file(const fs::path& path, std::string_view content);

// Appends `line` and a newline with one write() on an O_APPEND descriptor. When the file does not
// end in a newline (a torn last line left by a crash), a newline goes first so the fragment never
// joins the new line. Throws std::system_error.
void append_line(const fs::path& path, std::string_view line);
// Makes what was appended to `path` durable, as the thread's WriteDurabilityScope says: its content
// now (unless unflushed), its directory now or with the scope's batch. A missing file is no error.
void flush_appended(const fs::path& path);

// Creates `path` and its parents; new directories get `mode` (less the umask for parents).
void ensure_directory(const fs::path& path, mode_t mode = 0777);

// The process umask, read without changing it.
mode_t current_umask();

// While one lives, the whole-file replaces this thread makes (write_file_atomic, overwrite_file)
// reach the disk as its mode says instead of each flushing its file and its directory. Scopes nest;
// the innermost decides. Not movable: it is the thread's current scope until it ends.
class WriteDurabilityScope {
 public:
  enum class Mode {
    // Contents are flushed before their renames as usual; each directory is flushed once, when the
    // scope ends. For a group of replaces that must all be durable before the caller goes on, but
    // not one by one.
    batched_directories,
    // Nothing is flushed; replaces stay atomic for other processes. Only for files that nothing
    // reads after a system crash: what recovery removes or the next run writes again first.
    unflushed,
  };
  explicit WriteDurabilityScope(Mode mode);
  ~WriteDurabilityScope();  // a batch flushes its directories here (failures ignored, as per replace)
  WriteDurabilityScope(const WriteDurabilityScope&) = delete;
  WriteDurabilityScope& operator=(const WriteDurabilityScope&) = delete;

 private:
  friend struct DurabilityAccess;
  Mode mode_;
  WriteDurabilityScope* outer_;
  std::vector<fs::path> directories_;  // batched_directories: to flush at the end, each once
};

}  // namespace common
