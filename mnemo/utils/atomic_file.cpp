/*
 * Writes files so that readers see either the whole old content or the whole new content. The
 * content goes to a uniquely named temporary in the target's directory, which is fsynced and
 * renamed over the target, and then the directory is fsynced. write_note_file adds the checks for
 * user notes, and sweep_stale_temporaries removes temporaries that never got renamed.
 * read_state_file reads a regular file under a size cap.
 */
#include "mnemo/utils/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/failpoint.hpp"
#include "common/files.hpp"
#include "common/ids.hpp"

namespace mnemo {

namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the throw, so callers that run cleanup calls first must save and
// restore errno.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(fs::path target, std::optional<unsigned> mode) : target_(std::move(target)) {
  struct stat existing {};
  // lstat does not follow links, so a symlink, directory or device at the target is refused before
  // anything is created.
  if (::lstat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + target_.string());
  }
  if (target_.has_parent_path()) common::ensure_directory(target_.parent_path());
  // The temporary sits in the same directory so the final rename stays on one filesystem; for
  // notes.md it is ".notes.md.<32 hex>.tmp", the shape the sweep matches.
  temp_ = target_.parent_path() / ("." + target_.filename().string() + "." + common::random_hex(32) + ".tmp");
  // O_EXCL fails rather than reuse an existing name, and mode 0600 holds until fchmod sets the
  // real mode.
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) throw_errno("cannot create", temp_);
  // With umask 022 and no existing target, 0666 & ~022 gives 0644.
  const mode_t wanted =
      mode ? static_cast<mode_t>(*mode)
           : (::stat(target_.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0666 & ~common::current_umask());
  if (::fchmod(fd_, wanted) != 0) {
    const int saved = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    errno = saved;
    throw_errno("cannot set mode of", temp_);
  }
}

// An open descriptor means commit never finished, so the temporary is discarded and the target
// stays as it was.
AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

void AtomicFileWriter::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", temp_);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicFileWriter::commit() {
  // The data reaches disk before the rename can expose it. If fsync fails, fd_ stays open and the
  // destructor removes the temporary.
  if (::fsync(fd_) != 0) throw_errno("cannot sync", temp_);
  if (::close(fd_) != 0) {
    fd_ = -1;
    ::unlink(temp_.c_str());
    throw_errno("cannot close", temp_);
  }
  // Marked closed before the rename, so the destructor never closes it a second time.
  fd_ = -1;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp_.c_str());
    errno = saved;
    throw_errno("cannot rename over", target_);
  }
  // Syncs the directory so the rename itself persists; a failure here is ignored.
  const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

void write_note_file(const fs::path& target, std::string_view content) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      // Directories report EISDIR; symlinks and other non-regular files report EINVAL.
      throw std::system_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category(),
                              "not a regular file: " + target.string());
    }
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throw_errno("cannot write", target);
    // A rename would leave a new inode owned by the caller and cut it off from the other hard
    // links, so such files are overwritten in place instead.
    if (st.st_nlink > 1 || st.st_uid != ::geteuid()) {
      common::overwrite_file(target, content);
      return;
    }
  }
  AtomicFileWriter writer(target);
  writer.write(content);
  common::failpoint("mnemo_note_write");
  writer.commit();
}

std::size_t sweep_stale_temporaries(const fs::path& dir, std::chrono::seconds max_age) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // "." + at least one character + "." + 32 hex digits + ".tmp"
    if (name.size() < 39 || name.front() != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    // The 32 hex digits sit just before ".tmp", with a dot right before them; only lowercase
    // digits qualify.
    const std::string_view hex(name.data() + name.size() - 36, 32);
    if (name[name.size() - 37] != '.' || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    std::error_code entry_ec;
    // Young temporaries, and entries whose type or time cannot be read, are left alone.
    if (!entry.is_regular_file(entry_ec) || now - entry.last_write_time(entry_ec) < max_age || entry_ec) continue;
    if (fs::remove(entry.path(), entry_ec)) ++removed;
  }
  return removed;
}

void write_state_file(const fs::path& target, std::string_view content) {
  if (target.has_parent_path()) common::ensure_directory(target.parent_path());
  common::write_file_atomic(target, content);
}

StateFileRead read_state_file(const fs::path& path, std::size_t max_bytes) {
  StateFileRead result;
  // A missing file gives exists false; any other open failure throws.
  const int fd = common::open_regular_file(path, max_bytes);
  if (fd < 0) {
    if (errno == ENOENT) return result;
    throw std::runtime_error("cannot read " + path.string() + ": " + std::generic_category().message(errno));
  }
  result.exists = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      throw std::runtime_error("cannot read " + path.string() + ": " + std::generic_category().message(saved));
    }
    if (n == 0) break;
    // The size is checked during reading as well, so a file that grows past max_bytes after it is
    // opened still fails.
    if (result.content.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      throw std::runtime_error("file grew beyond its size limit: " + path.string());
    }
    result.content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

}  // namespace mnemo
