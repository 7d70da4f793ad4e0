#include "mnemo/utils/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/files.hpp"
#include "common/ids.hpp"

namespace mnemo {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(fs::path target) : target_(std::move(target)) {
  struct stat existing {};
  if (::lstat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + target_.string());
  }
  if (target_.has_parent_path()) common::ensure_directory(target_.parent_path());
  temp_ = target_.parent_path() / ("." + target_.filename().string() + "." + common::random_hex(32) + ".tmp");
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 & ~common::current_umask());
  if (fd_ < 0) throw_errno("cannot create", temp_);
}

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
  if (::fsync(fd_) != 0) throw_errno("cannot sync", temp_);
  if (::close(fd_) != 0) {
    fd_ = -1;
    ::unlink(temp_.c_str());
    throw_errno("cannot close", temp_);
  }
  fd_ = -1;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp_.c_str());
    errno = saved;
    throw_errno("cannot rename over", target_);
  }
  const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

void write_state_file(const fs::path& target, std::string_view content) {
  if (target.has_parent_path()) common::ensure_directory(target.parent_path());
  common::write_file_atomic(target, content);
}

StateFileRead read_state_file(const fs::path& path, std::size_t max_bytes) {
  StateFileRead result;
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
