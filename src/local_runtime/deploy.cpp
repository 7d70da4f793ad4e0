// Unpacking, deployment, the cache and deployment checks, and the download directory's lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/files.hpp"
#include "src/local_runtime/archive_unpack.hpp"
#include "src/local_runtime/download.hpp"

namespace corvane::local_runtime {
namespace {

namespace fs = std::filesystem;

// The leading dot keeps the lock file from counting as cached content in check_download_exists.
constexpr const char* kLockFile = ".install.lock";

// symlink_status does not follow links, so a symlink to a directory gives false. On error, ec is
// set and the status reports no file, which also gives false.
bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Tests the entry itself, so a dangling symlink still counts as existing and is removed or skipped
// rather than written through.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Directories made private by mkdtemp become ordinary ones once they are the model.
void open_up(const fs::path& dir) {
  ::chmod(dir.c_str(), 0777 & ~common::current_umask());
}

// Moves `source` to `destination` (which must not exist); across file systems it copies into a
// temporary sibling first, so `destination` appears whole or not at all.
void move_tree(const fs::path& source, const fs::path& destination) {
  // rename is atomic within one file system. Only EXDEV, meaning source and destination are on
  // different file systems, falls through to copying.
  if (::rename(source.c_str(), destination.c_str()) == 0) return;
  if (errno != EXDEV) throw std::system_error(errno, std::generic_category(), "移动失败 " + source.string());
  // The staging directory sits beside destination, so the final fs::rename stays on destination's
  // file system.
  const fs::path staging = make_private_dir(destination.parent_path(), ".deploy-");
  try {
    const fs::path copy = staging / destination.filename();
    fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    open_up(copy);
    fs::rename(copy, destination);
    fs::remove_all(staging);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
  // source is removed only after destination is complete. If this throws, the model exists in both
  // places.
  fs::remove_all(source);
}

}  // namespace

std::optional<InstallLock> InstallLock::try_acquire(const fs::path& dir) {
  common::ensure_directory(dir);
  const fs::path path = dir / kLockFile;
  // O_NOFOLLOW refuses a symlink at the lock path. The descriptor stays open for the lock's whole
  // life because a flock lock belongs to the open file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  // LOCK_NB returns at once instead of waiting. A lock held elsewhere yields nothing, which
  // callers report as busy.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return InstallLock(fd);
}

// Leaves -1 in other so its destructor closes nothing.
InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

void unpack_model(const fs::path& zip, const fs::path& dir, const std::string& name) {
  const fs::path unpacked = make_private_dir(dir, ".unpack-");
  try {
    const auto top_level = unpack_archive(zip, unpacked, common::ArchiveFormat::Zip);
    fs::path ready;
    // Example: an archive holding only "llama-7b/" for the name "llama" is used as is. Several
    // entries, a single file, or a folder already named `name` take the flattening path.
    if (top_level.size() == 1 && top_level.front() != name && is_real_directory(unpacked / top_level.front())) {
      ready = unpacked / top_level.front();
    } else {
      // Files from sub-folders land directly in the model directory; a later base name wins.
      ready = make_private_dir(dir, ".flat-");
      // Only regular files are moved. Symlinks and directories stay in `unpacked` and are removed
      // with it.
      for (auto it = fs::recursive_directory_iterator(unpacked); it != fs::recursive_directory_iterator(); ++it) {
        if (fs::is_regular_file(it->symlink_status())) {
          fs::rename(it->path(), ready / it->path().filename());
        }
      }
    }
    const fs::path target = dir / name;
    // A previous unpack of the same name is removed first, since rename onto a non-empty directory
    // fails.
    if (exists_no_follow(target)) fs::remove_all(target);
    open_up(ready);
    fs::rename(ready, target);
    fs::remove_all(unpacked);
  } catch (const fs::filesystem_error& error) {
    std::error_code ignored;
    fs::remove_all(unpacked, ignored);
    throw DownloadError(std::string("解压失败: ") + error.what());
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(unpacked, ignored);
    throw;
  }
}

OpResult deploy(const std::string& cache_dir, const std::string& models_dir, const std::string& name, bool force) {
  try {
    check_model_name(name);
    const fs::path dir = download_dir(cache_dir, name);
    const fs::path source = dir / name;
    // A download that was not a zip leaves no `name` directory, so deploy fails here.
    if (!is_real_directory(source)) return OpResult::fail("模型目录不存在: " + source.string());
    // The lock is held until return, so a download in the same directory cannot change source
    // while it moves.
    auto lock = InstallLock::try_acquire(dir);
    if (!lock) return OpResult::fail(kBusyElsewhere);
    const fs::path models = expand_path(models_dir);
    common::ensure_directory(models);
    const fs::path destination = models / name;
    fs::path aside;
    if (exists_no_follow(destination)) {
      if (!force) return OpResult::ok("已存在，跳过部署");
      // The old deployment goes only once the new one is in place.
      aside = make_private_dir(models, ".replaced-");
      fs::rename(destination, aside / name);
    }
    try {
      move_tree(source, destination);
    } catch (...) {
      std::error_code ignored;
      // Errors are ignored so that the move's own exception is what gets rethrown.
      if (!aside.empty()) fs::rename(aside / name, destination, ignored);
      if (!aside.empty()) fs::remove_all(aside, ignored);
      throw;
    }
    if (!aside.empty()) fs::remove_all(aside);
    return OpResult::ok("部署完成");
  } catch (const std::exception& error) {
    return OpResult::fail(error.what());
  }
}

OpResult check_download_exists(const fs::path& dir) {
  if (!is_real_directory(dir)) return OpResult::fail("下载目录不存在");
  std::error_code ec;
  // An iteration error leaves the loop without entries, which reports an empty cache.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.path().filename().string().starts_with(".")) return OpResult::ok("缓存存在");
  }
  return OpResult::fail("缓存为空");
}

OpResult clean_download_cache(const fs::path& dir) {
  try {
    if (!is_real_directory(dir)) return OpResult::ok("缓存目录不存在，无需清理");
    // Holding the lock means no download or deploy is working in dir while it is removed, lock
    // file included.
    auto lock = InstallLock::try_acquire(dir);
    if (!lock) return OpResult::fail("模型正在安装中");
    fs::remove_all(dir);
    return OpResult::ok("缓存已清理");
  } catch (const std::exception& error) {
    return OpResult::fail(error.what());
  }
}

OpResult check_model_deployed(const std::string& models_dir, const std::string& name) {
  try {
    check_model_name(name);
    const fs::path models = expand_path(models_dir);
    if (!is_real_directory(models)) return OpResult::fail("部署目录不存在");
    // Only presence is checked, not content, and a symlink counts.
    return exists_no_follow(models / name) ? OpResult::ok("模型已部署") : OpResult::fail("模型未部署");
  } catch (const std::exception& error) {
    return OpResult::fail(error.what());
  }
}

OpResult delete_deployed_model(const std::string& models_dir, const std::string& name) {
  try {
    check_model_name(name);
    // Takes no install lock; this touches the models directory, not the download directory.
    const fs::path target = expand_path(models_dir) / name;
    if (!exists_no_follow(target)) return OpResult::ok("模型不存在，无需删除");
    fs::remove_all(target);
    return OpResult::ok("模型已删除");
  } catch (const std::exception& error) {
    return OpResult::fail(error.what());
  }
}

}  // namespace corvane::local_runtime
