// LM Studio's installation: the package download, unpacking, the daemon's first start and the
// search-path line in the user's start-up files.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "src/local_runtime/archive_unpack.hpp"
#include "src/local_runtime/lmstudio_engine.hpp"

namespace corvane::local_runtime {
namespace {

namespace fs = std::filesystem;

// start_llmster waits for this text. It is searched across read boundaries in the bytes appended
// after the spawn.
constexpr const char* kReadyLine = "llmster started successfully!";

// A null cancel flag means the install cannot be cancelled.
bool cancelled(const EngineSettings& settings) {
  return settings.cancel != nullptr && settings.cancel->load();
}

// Maps the kernel's machine name onto the package naming: "x86_64" or "amd64" gives "x64", and
// "aarch64" gives "arm64". Any other name passes through lowercased.
std::string machine_arch() {
  utsname names{};
  ::uname(&names);
  const std::string machine = common::to_lower_ascii(names.machine);
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "arm64" || machine == "aarch64") return "arm64";
  return machine;
}

// A temporary file removed on scope exit, whatever happens.
class TempFile {
 public:
  // mkostemp rewrites the X's in place, so the path is kept only after it succeeds. On failure the
  // constructor throws and the destructor never runs.
  TempFile() {
    std::string templ = (fs::temp_directory_path() / "lmstudio-XXXXXX").string();
    fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(fmt::format("创建临时文件失败: {}", std::strerror(errno)));
    path_ = templ;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A copy would close and unlink the same file twice.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Streams the body sequentially into the temp file's fd from its current offset, so the TempFile
// must be fresh.
void download_package(const std::string& url, const TempFile& file, const EngineSettings& settings,
                      const ProgressCallback& progress) {
  common::HttpRequest request;
  request.url = url;
  request.web_only = true;
  request.connect_timeout = settings.connect_timeout;
  request.stall_timeout = settings.package_stall_timeout;
  long status = 0;
  std::int64_t total = 0;
  std::int64_t received = 0;
  common::HttpCallbacks callbacks;
  callbacks.on_headers = [&](long code, const common::HttpHeaders& headers) {
    status = code;
    for (const auto& [name, value] : headers) {
      // A missing or unparsable length leaves total at 0. That turns off progress reporting but
      // not the download.
      if (common::to_lower_ascii(name) == "content-length") total = std::atoll(value.c_str());
    }
  };
  callbacks.on_data = [&](std::string_view chunk) {
    // On an error status the body is refused before any byte is written. The abort makes http_send
    // throw, and the catch below lets the status through to its own message.
    if (status >= 400) return false;
    while (!chunk.empty()) {
      const ssize_t n = ::write(file.fd(), chunk.data(), chunk.size());
      // Writes are retried until the chunk is gone. For example, a 16384-byte chunk written 8192
      // bytes at a time adds 8192 to received twice.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(fmt::format("写入安装包失败: {}", std::strerror(errno)));
      received += n;
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    if (total > 0 && progress) progress(received, total);
    return true;
  };
  // Returning false aborts the transfer once cancel is set.
  callbacks.on_progress = [&](std::uint64_t, std::uint64_t) { return !cancelled(settings); };
  try {
    status = common::http_send(request, callbacks).status;
  } catch (const common::HttpError& error) {
    // An exception after an error status is the refused body, so it is left for the check below.
    // Otherwise, cancellation is reported before a connection failure.
    if (status < 400) {
      if (cancelled(settings)) throw std::runtime_error("安装已取消");
      throw std::runtime_error(fmt::format("Failed to connect to {}: {}", url, error.what()));
    }
  }
  // Covers an error response that completed and one that on_data aborted.
  if (status >= 400) throw std::runtime_error(fmt::format("Failed to download LM Studio ({}): {}", status, url));
}

// Starts the daemon in its own session, writing into a log file that is tailed for the ready line:
// a pipe nobody reads after the install would block the daemon or kill it with SIGPIPE.
void start_llmster(const fs::path& program, const EngineSettings& settings) {
  const fs::path logs = common::home_dir() / ".corvane" / "logs";
  common::ensure_directory(logs, 0700);
  const fs::path log_path = logs / "llmster.log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("无法读取 llmster 输出");
  struct stat st {};
  ::fstat(log_fd, &st);
  // Only output appended after this size is searched, so a ready line left in the log by an
  // earlier start does not count.
  const off_t start_at = st.st_size;
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  common::SpawnOptions options;
  options.program = program.string();
  options.workdir = program.parent_path();
  options.new_session = true;
  options.stdin_fd = null_fd;
  options.stdout_fd = options.stderr_fd = log_fd;
  pid_t pid = -1;
  try {
    pid = common::spawn_process(options);
  } catch (const std::exception&) {
    ::close(log_fd);
    ::close(null_fd);
    throw std::runtime_error("LM Studio daemon 启动失败");
  }
  ::close(log_fd);
  ::close(null_fd);
  // A separate read-only fd is read with pread at an explicit offset, apart from the writer's
  // append position.
  const int read_fd = ::open(log_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const auto give_up = [&](const std::string& text) {
    if (read_fd >= 0) ::close(read_fd);
    // A daemon that never became ready is left running, as the installation leaves it.
    reap_in_background(pid);
    throw std::runtime_error(text);
  };
  // give_up always throws, so each call to it ends the function.
  if (read_fd < 0) give_up("无法读取 llmster 输出");
  const auto deadline = std::chrono::steady_clock::now() + settings.llmster_ready_timeout;
  std::string seen;
  off_t offset = start_at;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::pread(read_fd, buffer, sizeof buffer, offset);
    if (n > 0) {
      offset += n;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.find(kReadyLine) != std::string::npos) break;
      // Keeps the last 1024 bytes, which is longer than kReadyLine, so a line split across two
      // reads is still found.
      if (seen.size() > 65536) seen.erase(0, seen.size() - 1024);  // only the tail can still hold the line
      continue;
    }
    // No new output: first check whether the daemon has already exited.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::close(read_fd);
      // A death by signal is reported as a negative number; SIGKILL gives exit=-9.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      throw std::runtime_error(fmt::format("LM Studio daemon 异常退出 (exit={})", code));
    }
    if (cancelled(settings)) give_up("安装已取消");
    if (std::chrono::steady_clock::now() >= deadline) give_up("等待 LM Studio daemon 启动超时");
    // Polls every 50 ms until the line appears, the daemon exits, cancel is set or the deadline
    // passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(read_fd);
  // The daemon keeps running after the install; it is reaped in the background whenever it exits.
  reap_in_background(pid);
}

}  // namespace

// The order matters: the download completes before home is touched, the marker is written before
// unpacking, and the daemon starts before PATH is edited and lms_daemon_up runs.
void install_lm_studio(const LMStudioConfig& config, const EngineSettings& settings, const ProgressCallback& progress) {
  const fs::path home = lmstudio_home(config);
  // A working install makes the whole call a no-op, including the download.
  if (lms_available(home, settings)) return;
  std::string base = config.artifact_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = fmt::format("{}/{}-linux-{}.full.tar.gz", base, config.version, machine_arch());
  // The package file is removed when this function returns or throws.
  const TempFile package;
  download_package(url, package, settings, progress);
  common::ensure_directory(home);
  // Written before anything is unpacked, so even a half-unpacked directory can be removed later.
  const fs::path marker = home / kLmStudioMarker;
  const int marker_fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A marker that cannot be created does not stop the install.
  if (marker_fd >= 0) ::close(marker_fd);
  unpack_archive(package.path(), home, common::ArchiveFormat::TarGz);
  std::error_code ec;
  // symlink_status means a symlink named llmster is not started. Without a regular file, no daemon
  // is started here.
  if (fs::is_regular_file(fs::symlink_status(home / "llmster", ec))) start_llmster(home / "llmster", settings);
  // Only the default home is added to PATH; a configured install_dir is not.
  if (fs::is_directory(home / "bin", ec) && config.install_dir.empty()) add_to_path(home / "bin");
  lms_daemon_up(home, settings.daemon_up_after_install);
}

// Returns true when the line is already present or was appended in at least one start-up file.
bool add_to_path(const fs::path& bin_dir) {
  const std::string dir = bin_dir.string();
  // The line is read by a shell: a directory it would expand or split is not written at all.
  if (dir.find_first_of("\"$`\\\n\r") != std::string::npos) return false;
  const std::string line = "\nexport PATH=\"" + dir + ":$PATH\"  # lmstudio-bin\n";
  const fs::path home = common::home_dir();
  bool done = false;
  // Each of the four files that opens gets the line. Files that cannot be opened are skipped here,
  // not created.
  for (const char* name : {".zshrc", ".bashrc", ".bash_profile", ".profile"}) {
    const fs::path file = home / name;
    // A missing file, a non-regular file or one over 16 MiB gives a negative fd.
    const int fd = common::open_regular_file(file, 16u << 20);
    if (fd < 0) continue;
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // A plain substring test: any mention of the directory counts as present, so repeated installs
    // add no duplicate line.
    if (text.find(dir) == std::string::npos) {
      const int out = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      if (out < 0) continue;
      const bool written = ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::close(out);
      if (!written) continue;
    }
    done = true;
  }
  // When no file took the line, .profile is created as the fallback.
  if (!done) {
    const fs::path profile = home / ".profile";
    const int out = ::open(profile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) return false;
    const bool written = ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(out);
    return written;
  }
  return true;
}

}  // namespace corvane::local_runtime
