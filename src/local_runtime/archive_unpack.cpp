/*
 * Unpacks an archive entry by entry into a target directory. Each entry's path goes through
 * safe_entry_path, links are refused, entries of other kinds are skipped and directories are
 * created. File data is streamed by write_entry into a file opened so that a symlink at its final
 * path component is not followed. Archive and filesystem errors are rethrown as runtime_error;
 * make_private_dir makes a fresh directory with mkdtemp.
 */
#include "src/local_runtime/archive_unpack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace corvane::local_runtime {
namespace {

namespace fs = std::filesystem;

void write_entry(common::ArchiveReader& reader, const fs::path& path, std::uint32_t mode) {
  // O_NOFOLLOW makes the open fail when the last path component is a symlink, and O_TRUNC
  // overwrites a file that an earlier entry of the same name wrote; the mode is cut to permission
  // bits (the process umask still applies).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "创建文件失败 " + path.string());
  // The first write errno, recorded inside the callback, which then returns false.
  int failed = 0;
  try {
    reader.read_data([&](std::string_view chunk) {
      while (!chunk.empty()) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        // An interrupted write is retried; a short write loops on the rest of the chunk through
        // remove_prefix.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = errno;
          return false;
        }
        chunk.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    });
  } catch (...) {
    ::close(fd);
    throw;
  }
  // A close error is kept only when no write error came first.
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed != 0) throw std::system_error(failed, std::generic_category(), "写入文件失败 " + path.string());
}

}  // namespace

fs::path make_private_dir(const fs::path& parent, const std::string& prefix) {
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp fills in the six X's of the buffer in place and creates the directory with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "创建临时目录失败 " + parent.string());
  }
  return templ;
}

std::vector<std::string> unpack_archive(const fs::path& archive, const fs::path& target, common::ArchiveFormat format) {
  std::vector<std::string> top_level;
  try {
    common::ArchiveReader reader(archive, format);
    while (auto entry = reader.next()) {
      const auto relative = common::safe_entry_path(entry->path);
      if (!relative) throw std::runtime_error("压缩包条目路径非法: " + entry->path);
      if (entry->type == common::ArchiveEntryType::Symlink || entry->type == common::ArchiveEntryType::Hardlink) {
        throw std::runtime_error("压缩包条目是链接，拒绝解压: " + entry->path);
      }
      // Skipped before its name is recorded, so such entries add no top-level name.
      if (entry->type == common::ArchiveEntryType::Other) continue;
      const std::string first = relative->begin()->string();
      // Linear search keeps each first component once, in order of first appearance.
      if (std::find(top_level.begin(), top_level.end(), first) == top_level.end()) top_level.push_back(first);
      const fs::path path = target / *relative;
      if (entry->type == common::ArchiveEntryType::Directory) {
        fs::create_directories(path);
        continue;
      }
      fs::create_directories(path.parent_path());
      // An entry with mode 0 is written as 0644.
      write_entry(reader, path, entry->mode == 0 ? 0644 : entry->mode);
    }
  } catch (const common::ArchiveError& error) {
    throw std::runtime_error(std::string("解压失败: ") + error.what());
  } catch (const fs::filesystem_error& error) {
    throw std::runtime_error(std::string("解压失败: ") + error.what());
  }
  return top_level;
}

}  // namespace corvane::local_runtime
