#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/unique_fd.hpp"

namespace common {
namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int err = errno) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void fsync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

thread_local WriteDurabilityScope* t_durability = nullptr;  // this thread's innermost scope

}  // namespace

struct DurabilityAccess {
  static bool flush_content() { return !t_durability || t_durability->mode_ != WriteDurabilityScope::Mode::unflushed; }
  // Flushes `dir` now, or leaves it to the thread's batch.
  static void flush_directory(const fs::path& dir) {
    if (!t_durability) return fsync_directory(dir);
    if (t_durability->mode_ == WriteDurabilityScope::Mode::unflushed) return;
    auto& pending = t_durability->directories_;
    if (std::find(pending.begin(), pending.end(), dir) == pending.end()) pending.push_back(dir);
  }
};

WriteDurabilityScope::WriteDurabilityScope(Mode mode) : mode_(mode), outer_(t_durability) {
  t_durability = this;
}

WriteDurabilityScope::~WriteDurabilityScope() {
  t_durability = outer_;
  for (const fs::path& dir : directories_) DurabilityAccess::flush_directory(dir);
}

mode_t current_umask() {
  // /proc keeps this thread-safe: umask() itself can only be read by changing it.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  return 022;
}

int open_regular_file(const fs::path& path, std::size_t max_bytes, bool follow_symlinks) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_symlinks ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return -1;
  struct stat st {};
  int refused = 0;
  if (::fstat(fd, &st) != 0) {
    refused = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refused = EINVAL;
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    refused = EFBIG;
  } else if (const int status = ::fcntl(fd, F_GETFL); status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    refused = errno;
  }
  if (refused != 0) {
    ::close(fd);
    errno = refused;
    return -1;
  }
  return fd;
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("cannot open", path);
  }
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read", path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_file(const fs::path& path) {
  auto content = read_file_if_exists(path);
  if (!content) throw_errno("cannot open", path, ENOENT);
  return std::move(*content);
}

namespace {

// The temporary-and-rename replace. With `keep_owner`, the new file gets that owner and group
// first (chown clears set-id bits, so the mode follows); false when they cannot be carried over,
// the target then untouched.
bool replace_through_temporary(const fs::path& path, std::string_view content, std::optional<mode_t> mode,
                               const struct stat* keep_owner) {
  const fs::path dir = path.parent_path();
  std::string templ = (dir.empty() ? fs::path(".") : dir).string() + "/." + path.filename().string() + ".XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  UniqueFd fd(::mkstemp(name.data()));
  if (fd.get() < 0) throw_errno("cannot create temporary file for", path);
  const fs::path temp(name.data());
  try {
    if (keep_owner && ::fchown(fd.get(), keep_owner->st_uid, keep_owner->st_gid) != 0) {
      if (errno != EPERM) throw_errno("cannot set owner of", temp);
      ::unlink(temp.c_str());
      return false;
    }
    mode_t wanted;
    struct stat st {};
    if (mode) {
      wanted = *mode;
    } else if (::stat(path.c_str(), &st) == 0) {
      wanted = st.st_mode & 07777;
    } else {
      wanted = 0666 & ~current_umask();
    }
    if (::fchmod(fd.get(), wanted) != 0) throw_errno("cannot set mode of", temp);
    write_all(fd.get(), content, temp);
    if (DurabilityAccess::flush_content() && ::fsync(fd.get()) != 0) throw_errno("cannot flush", temp);
    if (::close(fd.release()) != 0) throw_errno("cannot close", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno("cannot replace", path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  DurabilityAccess::flush_directory(dir);
  return true;
}

// Rewrites the file's own inode. Content first, then the length, so a crash leaves at worst the
// old tail behind the new text rather than an empty file.
void write_in_place(const fs::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("cannot open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("cannot inspect", path);
  if (!S_ISREG(st.st_mode))
    throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path.string());
  write_all(fd.get(), content, path);
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) throw_errno("cannot truncate", path);
  if (DurabilityAccess::flush_content() && ::fsync(fd.get()) != 0) throw_errno("cannot flush", path);
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view content, std::optional<mode_t> mode) {
  // A rename would put a regular file where a device, FIFO or socket was and report success;
  // those are never ours to replace. A symbolic link is replaced as a link, its target untouched.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
    throw std::system_error(S_ISDIR(existing.st_mode) ? EISDIR : EINVAL, std::generic_category(),
                            "not a regular file: " + path.string());
  }
  replace_through_temporary(path, content, mode, nullptr);
}

void overwrite_file(const fs::path& path, std::string_view content) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw_errno("cannot inspect", path);
    write_file_atomic(path, content);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    write_file_atomic(path, content);  // refuses what is not a file; a link is replaced as a link
    return;
  }
  // Write permission on the directory is enough for a rename, so the file's own must be asked.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) throw_errno("cannot write", path);
  // Every other name of the file must see the new content, and an owner we cannot give the
  // replacement must keep the file it has: both are written where they are.
  if (st.st_nlink > 1 || !replace_through_temporary(path, content, std::nullopt, &st)) write_in_place(path, content);
}

void append_line(const fs::path& path, std::string_view line) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_errno("cannot open", path);
  std::string data;
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, size - 1) == 1 && last != '\n') data += '\n';
  }
  data.append(line);
  data += '\n';
  write_all(fd.get(), data, path);
}

void flush_appended(const fs::path& path) {
  if (!DurabilityAccess::flush_content()) return;
  // Non-blocking, so a FIFO in its place cannot hold the caller; only a regular file is flushed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return;
    throw_errno("cannot open", path);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (::fsync(fd.get()) != 0) throw_errno("cannot flush", path);
  // The append may have created the file; its name is durable only with its directory.
  DurabilityAccess::flush_directory(path.parent_path());
}

void ensure_directory(const fs::path& path, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  if (path.has_parent_path() && path.parent_path() != path) ensure_directory(path.parent_path());
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw_errno("cannot create directory", path);
}

}  // namespace common
