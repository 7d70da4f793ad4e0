#pragma once
// Checksummed model downloads: the TOML manifest, parts fetched in parallel (hashed while they
// stream, resumed from kept `.part` files), the merge, unpacking and deployment, and the cache and
// deployment checks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/local_runtime/runtime_config.hpp"

namespace corvane::local_runtime {

// A download step that failed; the message is the text the caller reports.
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ManifestMeta {
  std::string original_file;
  std::string sha256;
  std::int64_t total_parts = 0;
  std::string chunk_size;
  std::int64_t total_size = 0;
  std::string created_at;
};

struct ManifestPart {
  std::string name;
  std::int64_t index = 0;
  std::int64_t size = 0;
  std::string sha256;
};

struct Manifest {
  ManifestMeta meta;
  std::vector<ManifestPart> parts;
};

// Time limits and the cancel flag of one download. Parts have no total limit: a big part on a slow
// line is fine as long as bytes keep coming.
struct DownloadSettings {
  std::chrono::milliseconds manifest_timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds part_stall_timeout{300};
  unsigned workers = 0;  // 0: half the processors, at least one
  // Set by the owner to end every transfer; must outlive the call. Kept `.part` files stay.
  const std::atomic<bool>* cancel = nullptr;
};

// Bytes done of a download, read by another thread while the parts stream.
class ProgressTracker {
 public:
  explicit ProgressTracker(std::int64_t total = 0) : total_(total) {}
  void add(std::int64_t bytes);
  void set(std::int64_t downloaded, std::int64_t total);
  // (downloaded, total) as one consistent pair.
  std::pair<std::int64_t, std::int64_t> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t downloaded_ = 0;
  std::int64_t total_ = 0;
};

// The text a cancelled download ends with.
inline constexpr const char* kDownloadCancelled = "下载已取消";

// Throws DownloadError with the manifest's failure texts; the body is capped and must be TOML.
Manifest fetch_manifest(const std::string& url, const DownloadSettings& settings = {});
// The manifest's directory URL, "/", and the part name percent-encoded.
std::string build_part_url(const std::string& manifest_url, const std::string& part_name);

// One safe path component: not empty, ".", "..", and no "/", "\", NUL or control character.
bool is_safe_component(const std::string& name);
// Throws DownloadError "模型名称无效: {name}".
void check_model_name(const std::string& name);
// Names and digests a download can trust before it touches a file; throws DownloadError "清单无效: {reason}".
void check_manifest(const Manifest& manifest, const std::string& model_name);

std::string calculate_sha256(const std::filesystem::path& path);
// Throws DownloadError "校验失败 {file_path}: 期望={expected}, 实际={actual}".
void verify_checksum(const std::filesystem::path& path, const std::string& expected);
// Throws DownloadError with the three-line merged-file message; returns `path`.
std::filesystem::path verify_merged_file(const std::filesystem::path& path, const Manifest& manifest);

// The download directory of a model: expanded `cache_dir`/`name`.
std::filesystem::path download_dir(const std::string& cache_dir, const std::string& name);

OpResult download(const std::string& manifest_url, const std::string& cache_dir, const std::string& name,
                  ProgressTracker* tracker = nullptr, const DownloadSettings& settings = {});
OpResult deploy(const std::string& cache_dir, const std::string& models_dir, const std::string& name, bool force);

OpResult check_download_exists(const std::filesystem::path& download_dir);
OpResult clean_download_cache(const std::filesystem::path& download_dir);
OpResult check_model_deployed(const std::string& models_dir, const std::string& name);
OpResult delete_deployed_model(const std::string& models_dir, const std::string& name);

// The cross-process lock of one download directory, held while a download or deploy works in it
// (a server started with several worker processes shares the cache). Released on destruction.
class InstallLock {
 public:
  // Nothing when another holder has it; creates the directory. Throws std::system_error.
  static std::optional<InstallLock> try_acquire(const std::filesystem::path& download_dir);
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr const char* kBusyElsewhere = "模型正在其他进程中下载";

// Unpacks the zip into a private directory of `download_dir`, then makes `download_dir`/`name`
// from it: a single top-level folder named otherwise becomes it, else every file lands flat in it.
void unpack_model(const std::filesystem::path& zip, const std::filesystem::path& download_dir, const std::string& name);

}  // namespace corvane::local_runtime
