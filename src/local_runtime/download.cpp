// The manifest, the parallel part download and the merge.
#include "src/local_runtime/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <set>
#include <system_error>
#include <thread>

#include "common/hash.hpp"
#include "common/http_client.hpp"
#include "common/unique_fd.hpp"

namespace corvane::local_runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxManifestBytes = 4u << 20;
// Twice the old block halves the merge's calls while a block still stays in the processor's cache
// between the read, the hash and the write (1 MiB blocks made the merge more than twice as slow).
constexpr std::size_t kBlock = 128u << 10;
// How much of the merged file is written before its write-back is started, so the final fsync finds
// little left to do and the disk works while the next parts are read and hashed.
constexpr off_t kWritebackStep = 64 << 20;

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "写入失败 " + path.string());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Feeds the file's first `length` bytes to `digest`.
void hash_prefix(int fd, std::int64_t length, common::Sha256& digest, const fs::path& path) {
  std::string buffer(kBlock, '\0');
  std::int64_t offset = 0;
  while (offset < length) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, length - offset));
    const ssize_t n = ::pread(fd, buffer.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "读取失败 " + path.string());
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
}

bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

template <typename View>
std::string toml_text(const View& node) {
  return node.value_or(std::string());
}
template <typename View>
std::int64_t toml_number(const View& node) {
  return node.template value_or<std::int64_t>(0);
}

// One part's work, shared by the worker threads.
struct PartContext {
  const Manifest& manifest;
  const std::string& manifest_url;
  const fs::path& dir;
  ProgressTracker& tracker;
  const DownloadSettings& settings;
};

bool cancelled(const DownloadSettings& settings) {
  return settings.cancel != nullptr && settings.cancel->load();
}

struct TransferOutcome {
  std::string digest;
  std::int64_t counted = 0;  // bytes this attempt added to the tracker
  bool resumed = false;
};

// Streams the part into `temp`, resuming a kept prefix with Range. Throws DownloadError.
TransferOutcome transfer_part(const PartContext& ctx, const ManifestPart& part, const fs::path& temp,
                              const std::string& url) {
  const common::UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw DownloadError("下载失败: " + url);
  struct stat st {};
  ::fstat(fd.get(), &st);
  if (!S_ISREG(st.st_mode)) throw DownloadError("下载失败: " + url);
  std::int64_t kept = st.st_size;
  if (kept > part.size) {
    ::ftruncate(fd.get(), 0);
    kept = 0;
  }
  TransferOutcome outcome;
  common::Sha256 digest;
  if (kept > 0) hash_prefix(fd.get(), kept, digest, temp);
  outcome.resumed = kept > 0;
  outcome.counted = kept;
  ctx.tracker.add(kept);
  if (kept == part.size) {
    outcome.digest = digest.finish_hex();
    return outcome;
  }
  for (int round = 0; round < 2; ++round) {
    common::HttpRequest request;
    request.url = url;
    request.web_only = true;
    request.connect_timeout = ctx.settings.connect_timeout;
    request.stall_timeout = ctx.settings.part_stall_timeout;
    if (kept > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", kept));
    if (::lseek(fd.get(), kept, SEEK_SET) < 0) throw DownloadError("下载失败: " + url);
    long status = 0;
    bool refused = false;  // an answer we do not write (an error status or 416)
    bool oversize = false;
    common::HttpCallbacks callbacks;
    callbacks.on_headers = [&](long code, const common::HttpHeaders&) { status = code; };
    bool first_chunk = true;
    callbacks.on_data = [&](std::string_view chunk) {
      if (std::exchange(first_chunk, false) && status == 200 && kept > 0) {
        // The server ignored the Range: start the file over.
        ::ftruncate(fd.get(), 0);
        ::lseek(fd.get(), 0, SEEK_SET);
        ctx.tracker.add(-kept);
        outcome.counted -= kept;
        digest.finish_hex();
        kept = 0;
      }
      if (status != 200 && status != 206) {
        refused = true;
        return false;
      }
      if (kept + static_cast<std::int64_t>(chunk.size()) > part.size) {
        oversize = true;
        return false;
      }
      write_all(fd.get(), chunk, temp);
      digest.update(chunk);
      kept += static_cast<std::int64_t>(chunk.size());
      outcome.counted += static_cast<std::int64_t>(chunk.size());
      ctx.tracker.add(static_cast<std::int64_t>(chunk.size()));
      return true;
    };
    callbacks.on_progress = [&](std::uint64_t, std::uint64_t) { return !cancelled(ctx.settings); };
    try {
      const auto response = common::http_send(request, callbacks);
      status = response.status;
    } catch (const common::HttpError& error) {
      if (oversize) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw DownloadError(fmt::format("下载失败: {} (超过清单大小 {})", url, part.size));
      }
      if (!refused) {
        if (error.kind() == common::HttpErrorKind::Cancelled && cancelled(ctx.settings)) {
          throw DownloadError(kDownloadCancelled);
        }
        throw DownloadError("下载失败: " + url);
      }
    }
    if (status == 416 && round == 0 && kept > 0) {
      // The kept prefix does not fit what the server has now: fetch the whole part.
      ::ftruncate(fd.get(), 0);
      ctx.tracker.add(-kept);
      outcome.counted -= kept;
      digest.finish_hex();
      kept = 0;
      continue;
    }
    if (status != 200 && status != 206) throw DownloadError("下载失败: " + url);
    break;
  }
  // No fsync here: a part is only ever used through the merge, whose digest check finds a part that a
  // crash left damaged (and deletes it), and whose result is synced before it is put in place.
  outcome.digest = digest.finish_hex();
  return outcome;
}

// A part already at D/P with the right size was checked when it was put there.
void fetch_part(const PartContext& ctx, const ManifestPart& part) {
  const fs::path target = ctx.dir / part.name;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == part.size) {
    ctx.tracker.add(part.size);
    return;
  }
  const fs::path temp = ctx.dir / (part.name + ".part");
  const std::string url = build_part_url(ctx.manifest_url, part.name);
  const std::string expected = lower(part.sha256);
  for (int attempt = 0;; ++attempt) {
    const TransferOutcome outcome = transfer_part(ctx, part, temp, url);
    if (outcome.digest == expected) {
      if (::rename(temp.c_str(), target.c_str()) != 0) {
        throw DownloadError(fmt::format("重命名失败 {}: {}", temp.string(), std::strerror(errno)));
      }
      return;
    }
    std::error_code ignored;
    fs::remove(temp, ignored);
    ctx.tracker.add(-outcome.counted);
    // A resumed part that fails may have a bad kept prefix: one more try from scratch.
    if (outcome.resumed && attempt == 0) continue;
    throw DownloadError(fmt::format("校验失败 {}: 期望={}, 实际={}", temp.string(), expected, outcome.digest));
  }
}

// Builds the merged file in a temporary sibling while the parts still arrive: on its own thread it
// copies part k, hashing the very bytes it writes, as soon as part k is on disk and parts 0..k-1 are
// in. The download threads then only stream and check parts, and after the last part only what is
// left of the copy and the fsync remain. A part is read once, from disk, so a part file that is
// damaged (or changed after its own check) still shows in the whole-file digest.
class MergeFollower {
 public:
  MergeFollower(const fs::path& dir, const Manifest& manifest)
      : dir_(dir), manifest_(manifest), ready_(manifest.parts.size(), false) {
    std::string templ = (dir / ".merge-XXXXXX").string();
    out_.reset(::mkostemp(templ.data(), O_CLOEXEC));
    if (out_.get() < 0) throw DownloadError(fmt::format("创建合并文件失败: {}", std::strerror(errno)));
    temp_ = templ;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      ::unlink(temp_.c_str());
      throw DownloadError(error.what());
    }
  }
  MergeFollower(const MergeFollower&) = delete;
  MergeFollower& operator=(const MergeFollower&) = delete;
  ~MergeFollower() {
    abandon_ = true;
    stop_waiting();
    if (!renamed_) ::unlink(temp_.c_str());
  }

  // Part `index` is at its final name and has passed its own check (or was there already).
  void part_ready(std::size_t index) {
    {
      const std::lock_guard lock(mutex_);
      ready_[index] = true;
    }
    wake_.notify_one();
  }

  // No part becomes ready any more; the follower stops at the first part that is missing.
  void stop_waiting() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Every part was made ready: checks the merged digest and renames the file into place.
  fs::path finish();

 private:
  void run();
  void copy_part(const ManifestPart& part);
  void delete_bad_parts() const;

  const fs::path& dir_;
  const Manifest& manifest_;
  common::UniqueFd out_;
  fs::path temp_;
  std::mutex mutex_;  // guards `ready_` and `done_`
  std::condition_variable wake_;
  std::vector<bool> ready_;
  bool done_ = false;
  std::atomic<bool> abandon_{false};
  // Written by the follower thread only, read after it was joined.
  std::size_t merged_parts_ = 0;
  std::string error_;
  common::Sha256 digest_;
  off_t written_ = 0;
  off_t flushed_ = 0;
  bool renamed_ = false;
  std::thread thread_;
};

void MergeFollower::run() {
  const auto& parts = manifest_.parts;
  try {
    for (std::size_t k = 0; k < parts.size(); ++k) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return ready_[k] || done_; });
        if (!ready_[k]) return;
      }
      copy_part(parts[k]);
      if (abandon_) return;
      merged_parts_ = k + 1;
    }
  } catch (const std::exception& error) {
    error_ = error.what();
  }
}

void MergeFollower::copy_part(const ManifestPart& part) {
  const fs::path path = dir_ / part.name;
  const common::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) throw std::system_error(errno, std::generic_category(), path.string());
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string buffer(kBlock, '\0');
  while (!abandon_) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), path.string());
    if (n == 0) break;
    const std::string_view block(buffer.data(), static_cast<std::size_t>(n));
    write_all(out_.get(), block, temp_);
    digest_.update(block);
    written_ += n;
    if (written_ - flushed_ >= kWritebackStep) {
      // Only starts the write-back; the fsync in finish() is still what makes the file durable.
      ::sync_file_range(out_.get(), flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
    }
  }
}

// On a mismatch the parts are checked again and the bad ones deleted, so the next attempt fetches
// only those.
void MergeFollower::delete_bad_parts() const {
  for (const auto& part : manifest_.parts) {
    const fs::path path = dir_ / part.name;
    std::error_code ignored;
    try {
      if (common::sha256_file_hex(path.string()) != lower(part.sha256)) fs::remove(path, ignored);
    } catch (const std::exception&) {
      fs::remove(path, ignored);
    }
  }
}

fs::path MergeFollower::finish() {
  stop_waiting();
  if (!error_.empty()) throw DownloadError(error_);
  if (merged_parts_ != manifest_.parts.size()) throw DownloadError("合并文件失败: 分片不完整");
  ::fchmod(out_.get(), 0644);
  if (::fsync(out_.get()) != 0) {
    throw DownloadError(std::system_error(errno, std::generic_category(), temp_.string()).what());
  }
  const fs::path final_path = dir_ / manifest_.meta.original_file;
  const std::string actual = digest_.finish_hex();
  const std::string expected = lower(manifest_.meta.sha256);
  if (actual != expected) {
    ::unlink(temp_.c_str());
    delete_bad_parts();
    throw DownloadError(fmt::format("合并文件校验失败: {}\n  期望 SHA256: {}\n  实际 SHA256: {}", final_path.string(),
                                    expected, actual));
  }
  if (::rename(temp_.c_str(), final_path.c_str()) != 0) {
    throw DownloadError(fmt::format("合并文件失败 {}: {}", final_path.string(), std::strerror(errno)));
  }
  renamed_ = true;
  return final_path;
}

void download_parts(const PartContext& ctx, MergeFollower& follower) {
  const auto& parts = ctx.manifest.parts;
  unsigned workers = ctx.settings.workers;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency() / 2);
  workers = std::min<unsigned>(workers, static_cast<unsigned>(parts.size()));
  std::atomic<std::size_t> next{0};
  std::mutex failures_mutex;  // guards `failures`, in the order parts finished
  std::vector<std::string> failures;
  auto work = [&] {
    for (std::size_t at = next++; at < parts.size(); at = next++) {
      try {
        fetch_part(ctx, parts[at]);
        follower.part_ready(at);
      } catch (const std::exception& error) {
        const std::lock_guard lock(failures_mutex);
        failures.push_back(error.what() == std::string(kDownloadCancelled)
                               ? std::string(kDownloadCancelled)
                               : fmt::format("下载分片失败 [{}]: {}", parts[at].name, error.what()));
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  for (auto& thread : threads) thread.join();
  if (cancelled(ctx.settings)) throw DownloadError(kDownloadCancelled);
  if (!failures.empty()) throw DownloadError(failures.front());
}

// What a process killed mid-download left behind; only the lock holder may clear it.
void remove_leftovers(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".merge-") || name.starts_with(".unpack-") || name.starts_with(".flat-")) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace

void ProgressTracker::add(std::int64_t bytes) {
  const std::lock_guard lock(mutex_);
  downloaded_ += bytes;
}

void ProgressTracker::set(std::int64_t downloaded, std::int64_t total) {
  const std::lock_guard lock(mutex_);
  downloaded_ = downloaded;
  total_ = total;
}

std::pair<std::int64_t, std::int64_t> ProgressTracker::snapshot() const {
  const std::lock_guard lock(mutex_);
  return {downloaded_, total_};
}

Manifest fetch_manifest(const std::string& url, const DownloadSettings& settings) {
  common::HttpRequest request;
  request.url = url;
  request.web_only = true;
  request.total_timeout = settings.manifest_timeout;
  request.connect_timeout = std::min(settings.manifest_timeout, settings.connect_timeout);
  std::string body;
  common::HttpCallbacks callbacks;
  bool too_big = false;
  callbacks.on_data = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxManifestBytes) {
      too_big = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  callbacks.on_progress = [&](std::uint64_t, std::uint64_t) { return !cancelled(settings); };
  long status = 0;
  try {
    status = common::http_send(request, callbacks).status;
  } catch (const common::HttpError& error) {
    if (too_big) throw DownloadError("清单请求失败: 清单超过 4 MiB");
    if (cancelled(settings)) throw DownloadError(kDownloadCancelled);
    throw DownloadError(std::string("清单请求失败: ") + error.what());
  }
  if (status != 200) throw DownloadError(fmt::format("清单请求失败({}): {}", status, url));
  toml::table document;
  try {
    document = toml::parse(body);
  } catch (const toml::parse_error& error) {
    throw DownloadError(std::string("解析清单 TOML 失败: ") + std::string(error.description()));
  }
  Manifest manifest;
  const auto meta = document["meta"];
  manifest.meta = {toml_text(meta["original_file"]), toml_text(meta["sha256"]),       toml_number(meta["total_parts"]),
                   toml_text(meta["chunk_size"]),    toml_number(meta["total_size"]), toml_text(meta["created_at"])};
  if (const auto* parts = document["parts"].as_array()) {
    for (const auto& node : *parts) {
      const auto* table = node.as_table();
      if (table == nullptr) throw DownloadError("清单无效: parts 必须是表的数组");
      manifest.parts.push_back({toml_text((*table)["name"]), toml_number((*table)["index"]),
                                toml_number((*table)["size"]), toml_text((*table)["sha256"])});
    }
  }
  return manifest;
}

std::string build_part_url(const std::string& manifest_url, const std::string& part_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : part_name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  const auto slash = manifest_url.rfind('/');
  return (slash == std::string::npos ? manifest_url : manifest_url.substr(0, slash)) + "/" + encoded;
}

bool is_safe_component(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

void check_model_name(const std::string& name) {
  if (!is_safe_component(name)) throw DownloadError("模型名称无效: " + name);
}

void check_manifest(const Manifest& manifest, const std::string& model_name) {
  const auto invalid = [](const std::string& reason) { return DownloadError("清单无效: " + reason); };
  const std::string& original = manifest.meta.original_file;
  if (!is_safe_component(original)) throw invalid("original_file 不是安全的文件名: " + original);
  if (!is_sha256_hex(lower(manifest.meta.sha256))) throw invalid("meta.sha256 不是 64 位十六进制摘要");
  if (manifest.parts.empty()) throw invalid("没有分片");
  if (manifest.meta.total_size < 0) throw invalid("total_size 不能为负数");
  std::set<std::string> names;
  for (const auto& part : manifest.parts) {
    if (!is_safe_component(part.name)) throw invalid("分片名称不是安全的文件名: " + part.name);
    if (part.name == original || part.name == model_name) throw invalid("分片名称与其他文件冲突: " + part.name);
    if (!names.insert(part.name).second) throw invalid("分片名称重复: " + part.name);
    if (part.size < 0) throw invalid("分片大小无效: " + part.name);
    if (!is_sha256_hex(lower(part.sha256))) throw invalid("分片摘要不是 64 位十六进制: " + part.name);
  }
  // A part named like another's temporary file would be overwritten while that one streams.
  for (const auto& part : manifest.parts) {
    for (const std::string& other : {original, model_name}) {
      if (part.name == other + ".part") throw invalid("分片名称与其他文件冲突: " + part.name);
    }
    if (names.count(part.name + ".part") != 0) throw invalid("分片名称与其他文件冲突: " + part.name + ".part");
  }
  if (names.count(original + ".part") != 0 || names.count(model_name + ".part") != 0) {
    throw invalid("分片名称与其他文件冲突");
  }
}

std::string calculate_sha256(const fs::path& path) {
  return common::sha256_file_hex(path.string());
}

void verify_checksum(const fs::path& path, const std::string& expected) {
  const std::string actual = calculate_sha256(path);
  if (actual != lower(expected)) {
    throw DownloadError(fmt::format("校验失败 {}: 期望={}, 实际={}", path.string(), expected, actual));
  }
}

fs::path verify_merged_file(const fs::path& path, const Manifest& manifest) {
  const std::string actual = calculate_sha256(path);
  if (actual != lower(manifest.meta.sha256)) {
    throw DownloadError(fmt::format("合并文件校验失败: {}\n  期望 SHA256: {}\n  实际 SHA256: {}", path.string(),
                                    manifest.meta.sha256, actual));
  }
  return path;
}

fs::path download_dir(const std::string& cache_dir, const std::string& name) {
  return expand_path(cache_dir) / name;
}

OpResult download(const std::string& manifest_url, const std::string& cache_dir, const std::string& name,
                  ProgressTracker* tracker, const DownloadSettings& settings) {
  try {
    check_model_name(name);
    const fs::path dir = download_dir(cache_dir, name);
    Manifest manifest = fetch_manifest(manifest_url, settings);
    check_manifest(manifest, name);
    auto lock = InstallLock::try_acquire(dir);
    if (!lock) return OpResult::fail(kBusyElsewhere);
    remove_leftovers(dir);
    std::optional<ProgressTracker> own;
    if (tracker == nullptr) tracker = &own.emplace(manifest.meta.total_size);
    MergeFollower follower(dir, manifest);
    download_parts({manifest, manifest_url, dir, *tracker, settings}, follower);
    const fs::path merged = follower.finish();
    if (lower(merged.extension().string()) == ".zip") {
      unpack_model(merged, dir, name);
      fs::remove(merged);
    }
    return OpResult::ok("下载完成");
  } catch (const std::exception& error) {
    return OpResult::fail(error.what());
  }
}

}  // namespace corvane::local_runtime
