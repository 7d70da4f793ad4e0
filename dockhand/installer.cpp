/*
 * Installs programs from archive URLs and reports whether their work directories hold anything.
 * InstallProgram resolves the platform view and URL, and derives a single-component target
 * directory from the archive's file name. It removes an existing target only in force mode, then
 * download_and_unpack downloads into a private temporary directory, streams the archive into the
 * target through unpack, and lifts the contents of a lone top-level directory up one level.
 * InstallAll runs InstallProgram in sequence and tallies outcomes by program name.
 * CheckInstallations gives each program a status of 0, 1 or 2 and turns the report into JSON.
 */
#include "dockhand/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/archive_reader.hpp"
#include "common/http_client.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"

namespace dockhand {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Removes one occurrence only, so "a.zip.zip" becomes "a.zip".
std::string_view strip_suffix(std::string_view text, std::string_view suffix) {
  return ends_with(text, suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

// An open file descriptor closed on scope exit.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  // Hands ownership back so the caller can close the descriptor itself and check the result; the
  // destructor's close ignores errors.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Loops over short writes and retries on EINTR. On any other error it returns false and leaves
// errno for the caller's message.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A private download directory, removed with its content when the install ends.
class DownloadDir {
 public:
  // mkdtemp creates a uniquely named directory that only the owner can access. On failure path_
  // stays empty, which callers test, and errno is left for their message.
  DownloadDir() {
    std::string templ = (fs::temp_directory_path() / "dockhand-XXXXXX").string();
    if (::mkdtemp(templ.data())) path_ = templ;
  }
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  ~DownloadDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  DownloadDir(const DownloadDir&) = delete;
  DownloadDir& operator=(const DownloadDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Status make_parent(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error("创建父目录失败: {}", ec.message());
  return std::nullopt;
}

Status make_directory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return make_error("创建目录失败: {}", ec.message());
  return std::nullopt;
}

// Creates the file without following a link at its place; downloads never keep setuid or setgid bits.
Result<int> create_entry_file(const fs::path& path, std::uint32_t mode) {
  // Masking with 0777 drops setuid, setgid and sticky bits, and the process umask applies on top.
  // O_NOFOLLOW makes the open fail when the final component is a symlink. O_TRUNC lets a later
  // entry with the same name overwrite an earlier one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return {-1, make_error("创建文件失败: {}", errno_text(errno))};
  return {fd, std::nullopt};
}

// The reader's callback cannot return an error value, so a write failure and its errno are saved
// in locals, and returning false stops the reader. errno is captured at once because later calls
// may change it.
Status write_entry_data(common::ArchiveReader& reader, int fd) {
  bool write_failed = false;
  int write_errno = 0;
  try {
    reader.read_data([&](std::string_view chunk) {
      if (write_all(fd, chunk)) return true;
      write_failed = true;
      write_errno = errno;
      return false;
    });
  } catch (const common::ArchiveError& e) {
    return make_error("写入文件失败: {}", e.what());
  }
  if (write_failed) return make_error("写入文件失败: {}", errno_text(write_errno));
  return std::nullopt;
}

// With link_as_text, the entry's link target string becomes the file's content, and FileHandle's
// destructor closes the file. Otherwise the descriptor is released and closed explicitly, so a
// failed close is reported as a write failure.
Status write_regular_entry(common::ArchiveReader& reader, const fs::path& path, const common::ArchiveEntry& entry,
                           bool link_as_text) {
  if (auto failed = make_parent(path)) return failed;
  auto created = create_entry_file(path, entry.mode);
  if (!created.ok()) return created.error;
  FileHandle file(created.value);
  if (link_as_text) {
    if (!write_all(file.get(), entry.link_target)) return make_error("写入文件失败: {}", errno_text(errno));
    return std::nullopt;
  }
  if (auto failed = write_entry_data(reader, file.get())) return failed;
  if (::close(file.release()) != 0) return make_error("写入文件失败: {}", errno_text(errno));
  return std::nullopt;
}

// Streams entries until the end, writing files and directories under `target`. `is_zip` selects the
// zip rules (links become files); tar links and special files are skipped.
Result<int> unpack(common::ArchiveReader& reader, const fs::path& target, bool is_zip) {
  // The count includes every entry reached: skipped types, and the entry that failed. One unsafe
  // path or failed write stops the whole unpack and leaves the files already written in place.
  // Entry types not handled below are counted but not written.
  int count = 0;
  for (;;) {
    std::optional<common::ArchiveEntry> entry;
    try {
      entry = reader.next();
    } catch (const common::ArchiveError& e) {
      std::string_view what = is_zip ? "打开zip文件内容失败: " : "读取tar文件失败: ";
      return {count, Error(std::string(what) + e.what())};
    }
    if (!entry) return {count, std::nullopt};
    ++count;
    auto relative = SafeEntryPath(entry->path);
    if (!relative) return {count, make_error("非法的文件路径: {}", entry->path)};
    fs::path path = target / *relative;
    Status failed;
    if (entry->type == common::ArchiveEntryType::Directory) {
      failed = make_directory(path);
    } else if (entry->type == common::ArchiveEntryType::File) {
      failed = write_regular_entry(reader, path, *entry, false);
    } else if (is_zip && entry->type == common::ArchiveEntryType::Symlink) {
      failed = write_regular_entry(reader, path, *entry, true);
    }
    if (failed) return {count, failed};
  }
}

// The bar is 40 cells. For example, 30 of 120 bytes is 25%, which fills 10 cells. A total of 0
// gives an all-empty bar.
std::string progress_bar(std::int64_t written, std::int64_t total) {
  double percent = total > 0 ? static_cast<double>(written) / static_cast<double>(total) * 100.0 : 0.0;
  // A server that sends more than it announced must not break the bar.
  int filled = std::clamp(static_cast<int>(40.0 * percent / 100.0), 0, 40);
  std::string bar;
  for (int i = 0; i < filled; ++i) bar += "█";
  for (int i = filled; i < 40; ++i) bar += "░";
  return bar;
}

}  // namespace

// An empty clock function falls back to Clock::now, and an empty output function falls back to
// PrintOut. lastUpdate_ starts at construction, so the first redraw waits 100 ms unless the
// download completes first.
ProgressWriter::ProgressWriter(std::int64_t total, std::string filename, std::function<Clock::time_point()> now,
                               std::function<void(std::string_view)> out)
    : total_(total),
      filename_(std::move(filename)),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      out_(out ? std::move(out) : [](std::string_view text) { PrintOut(text); }) {
  lastUpdate_ = now_();
}

std::size_t ProgressWriter::Write(std::string_view chunk) {
  written_ += static_cast<std::int64_t>(chunk.size());
  auto now = now_();
  // The bar redraws only when more than 100 ms have passed since the last redraw, or when the
  // written count equals the total exactly. For chunks arriving 30 ms apart, the first redraw
  // comes with the fourth chunk, at 120 ms.
  if (now - lastUpdate_ > std::chrono::milliseconds(100) || written_ == total_) {
    out_(displayProgress());
    lastUpdate_ = now;
  }
  return chunk.size();
}

// The leading carriage return redraws over the same terminal line, and a newline is added only at
// completion. For example, 1572864 of 3145728 bytes shows 50.0% and 1.50MB/3.00MB.
std::string ProgressWriter::displayProgress() const {
  constexpr double kMiB = 1024.0 * 1024.0;
  double percent = total_ > 0 ? static_cast<double>(written_) / static_cast<double>(total_) * 100.0 : 0.0;
  std::string line = fmt::format("\r[{}] {:.1f}% {:.2f}MB/{:.2f}MB {}", progress_bar(written_, total_), percent,
                                 static_cast<double>(written_) / kMiB, static_cast<double>(total_) / kMiB, filename_);
  if (written_ == total_) line += "\n";
  return line;
}

// Matching is case-insensitive, so "APP.TGZ" is TarGz. Any other suffix, such as ".tar.bz2", gives
// nullopt.
std::optional<CompressionType> detectCompressionType(std::string_view filename) {
  std::string lower = common::to_lower_ascii(filename);
  if (ends_with(lower, ".tar.gz") || ends_with(lower, ".tgz")) return CompressionType::TarGz;
  if (ends_with(lower, ".zip")) return CompressionType::Zip;
  return std::nullopt;
}

// Suffixes are stripped case-sensitively from the original name. "App.ZIP" is detected as Zip, but
// its directory name stays "App.ZIP".
std::string TargetDirectoryName(std::string_view filename, CompressionType kind) {
  if (kind == CompressionType::Zip) return std::string(strip_suffix(filename, ".zip"));
  return std::string(strip_suffix(strip_suffix(filename, ".tar.gz"), ".tgz"));
}

std::optional<fs::path> SafeEntryPath(std::string_view entry_name) {
  return common::safe_entry_path(entry_name);
}

// The destination file is created only when the first chunk of a 200 response arrives. Failures
// inside the callbacks are caught there and carried out in inner, because the callbacks report
// only continue or stop.
Status downloadFile(const Installer& installer, const std::string& url, const fs::path& destination) {
  DebugPrint("开始下载文件: {}", url);
  if (auto failed = make_directory(destination.parent_path())) return failed;
  std::string filename = destination.filename().string();
  common::HttpRequest request;
  request.url = url;
  request.connect_timeout = installer.connect_timeout;
  request.stall_timeout = installer.stall_timeout;

  long status = 0;
  std::optional<FileHandle> file;
  std::optional<ProgressWriter> progress;
  Status inner;  // a failure found inside a callback, carried out of it
  common::HttpCallbacks callbacks;
  callbacks.on_data = [&](std::string_view chunk) {
    try {
      // Body chunks of a non-200 response are refused, which ends the transfer; the status is
      // reported after http_send returns or throws.
      if (status != 200) return false;
      if (!file) {
        // The destination lies inside the directory that DownloadDir created. Mode 0666 is reduced
        // by the umask.
        file.emplace(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (file->get() < 0) {
          inner = make_error("创建文件失败: {}", errno_text(errno));
          return false;
        }
      }
      if (!write_all(file->get(), chunk)) {
        inner = make_error("保存文件失败: {}", errno_text(errno));
        return false;
      }
      if (progress) progress->Write(chunk);
      return true;
    } catch (const std::exception& e) {
      inner = make_error("保存文件失败: {}", e.what());
      return false;
    }
  };
  common::HttpResponse response;
  // Header names are compared case-insensitively, and the last Content-Length wins. atoll gives 0
  // for unparsable text, which means no progress bar.
  callbacks.on_headers = [&](long code, const common::HttpHeaders& headers) {
    status = code;
    std::optional<std::string> length;
    for (const auto& [key, value] : headers) {
      if (common::to_lower_ascii(key) == "content-length") length = value;
    }
    std::int64_t total = length ? std::atoll(length->c_str()) : 0;
    if (code == 200 && installer.showProgress && total > 0) {
      try {
        PrintOut(fmt::format("正在下载 {} ({:.2f} MB)\n", filename, static_cast<double>(total) / 1024 / 1024));
        progress.emplace(total, filename);
      } catch (const std::exception&) {
        progress.reset();  // no bar rather than no download
      }
    }
  };
  try {
    response = common::http_send(request, callbacks);
  } catch (const std::exception& e) {
    // The order of checks matters: a callback failure is reported first, then a non-200 status,
    // then a failure while saving a 200 body, and finally a failure before any headers.
    if (inner) return inner;
    if (status != 0 && status != 200) return make_error("下载失败，HTTP状态码: {}", status);
    if (status == 200) return make_error("保存文件失败: {}", e.what());
    return make_error("下载失败: {}", e.what());
  }
  if (inner) return inner;
  if (response.status != 200) return make_error("下载失败，HTTP状态码: {}", response.status);
  if (!file) {  // an empty body still leaves an (empty) file behind
    file.emplace(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file->get() < 0) return make_error("创建文件失败: {}", errno_text(errno));
  }
  if (::close(file->release()) != 0) return make_error("保存文件失败: {}", errno_text(errno));
  DebugPrint("文件下载完成: {}", destination.string());
  return std::nullopt;
}

Status extractTarGz(const Installer&, const fs::path& archive, const fs::path& target) {
  DebugPrint("开始解压 tar.gz 文件: {}", archive.string());
  std::optional<common::ArchiveReader> reader;
  try {
    reader.emplace(archive, common::ArchiveFormat::TarGz);
  } catch (const common::ArchiveError& e) {
    return make_error("创建gzip reader失败: {}", e.what());
  }
  auto result = unpack(*reader, target, false);
  if (!result.ok()) return result.error;
  DebugPrint("tar.gz 解压完成: {}，共 {} 个文件/目录", target.string(), result.value);
  return std::nullopt;
}

Status extractZip(const Installer&, const fs::path& archive, const fs::path& target) {
  DebugPrint("开始解压 zip 文件: {}", archive.string());
  std::optional<common::ArchiveReader> reader;
  try {
    reader.emplace(archive, common::ArchiveFormat::Zip);
  } catch (const common::ArchiveError& e) {
    return make_error("打开zip文件失败: {}", e.what());
  }
  auto result = unpack(*reader, target, true);
  if (!result.ok()) return result.error;
  DebugPrint("zip 解压完成: {}，共 {} 个文件", target.string(), result.value);
  return std::nullopt;
}

Status flattenSingleRootDirectory(const Installer&, const fs::path& target) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Every entry is listed first, so the decision sees the whole directory.
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return make_error("读取目录失败: {}", ec.message());
  // is_directory follows links, so the symlink test keeps a link to a directory from being
  // flattened. Zero or several entries leave the target untouched.
  if (entries.size() != 1 || !entries.front().is_directory(ec) || entries.front().is_symlink(ec)) return std::nullopt;

  fs::path root = entries.front().path();
  fs::path temp = target.string() + "_temp";
  // The root moves to a sibling "<target>_temp" first, so a child that shares the root's name can
  // move into the target without clashing. For example, "web-1.0/web-1.0/bin" becomes
  // "web-1.0/bin".
  fs::rename(root, temp, ec);
  if (ec) return make_error("重命名到临时目录失败: {}", ec.message());
  std::vector<fs::path> children;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
  if (ec) return make_error("读取子目录失败: {}", ec.message());
  for (const auto& child : children) {
    fs::rename(child, target / child.filename(), ec);
    if (ec) return make_error("移动文件/目录失败: {}", ec.message());
  }
  fs::remove(temp, ec);
  if (ec) return make_error("删除临时目录失败: {}", ec.message());
  DebugPrint("展开单一根目录: {}", root.filename().string());
  return std::nullopt;
}

namespace {

// The directory name must be one plain component: anything else would install (or delete) elsewhere.
bool is_single_component(const std::string& name) {
  // "a/b", "a\\b", "." and ".." are all refused, as is an empty name.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

Status remove_existing_target(const fs::path& target) {
  PrintOut(fmt::format("🗑️ 强制删除已存在目录: {}\n", target.string()));
  std::error_code ec;
  fs::remove_all(target, ec);  // a link at the target is removed itself, never followed
  if (ec) return make_error("删除目标目录失败: {}", ec.message());
  return std::nullopt;
}

// The archive lives in the DownloadDir, which is deleted on return after success or failure. Each
// step's error is wrapped with a prefix naming that step, and an extraction failure leaves a
// partly filled target.
Status download_and_unpack(const Installer& installer, const std::string& url, const std::string& filename,
                           CompressionType kind, const fs::path& target) {
  DownloadDir downloads;
  // errno here is still the value left by mkdtemp in the DownloadDir constructor.
  if (downloads.path().empty()) return make_error("下载失败: {}", make_error("创建目录失败: {}", errno_text(errno)));
  fs::path archive = downloads.path() / filename;
  PrintOut(fmt::format("📥 下载中: {}\n", filename));
  if (auto failed = downloadFile(installer, url, archive)) return make_error("下载失败: {}", *failed);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return make_error("创建目标目录失败: {}", ec.message());
  PrintOut(fmt::format("📂 解压部署中: {}\n", filename));
  if (kind == CompressionType::Zip) {
    if (auto failed = extractZip(installer, archive, target)) return make_error("解压zip失败: {}", *failed);
  } else {
    if (auto failed = extractTarGz(installer, archive, target)) return make_error("解压tar.gz失败: {}", *failed);
  }
  if (auto failed = flattenSingleRootDirectory(installer, target)) return make_error("整理目录结构失败: {}", *failed);
  return std::nullopt;
}

}  // namespace

Status InstallProgram(const Installer& installer, const Program& program, bool force) {
  // A skipped program counts as success and prints only a debug line.
  if (program.skip) {
    DebugPrint("跳过程序 '{}' 的初始化", program.name);
    return std::nullopt;
  }
  auto view = PlatformView(program);
  if (!view) return make_error("程序 '{}' 未配置当前平台的配置", program.name);
  std::string url = view->GetDistPath();
  if (url.empty()) return make_error("程序 '{}' 未配置当前平台和架构的 dist_path", program.name);
  DebugPrint("下载URL: {}", url);

  // The file name is whatever follows the last '/', including any query. "…/a.zip?x=1" ends in
  // ".zip?x=1", so it is refused as an unsupported format.
  auto slash = url.rfind('/');
  std::string filename = slash == std::string::npos ? url : url.substr(slash + 1);
  auto kind = detectCompressionType(filename);
  if (!kind) return make_error("不支持的压缩格式: {}", filename);
  std::string dir_name = TargetDirectoryName(filename, *kind);
  if (!is_single_component(dir_name)) return make_error("无效的目标目录名: '{}'", dir_name);
  // Joined to "." and cleaned, as the messages show it: "web-1.0", not "./web-1.0".
  fs::path target = (fs::path(".") / dir_name).lexically_normal();

  std::error_code ec;
  // symlink_status does not follow a link at the target, so the link itself counts as existing. A
  // failure other than a missing path reports type none, and the target is likewise treated as
  // existing.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    if (!force) return make_error("目标目录已存在: {}，使用 'install-force <程序名>' 强制覆盖", target.string());
    if (auto failed = remove_existing_target(target)) return failed;
  }
  if (auto failed = download_and_unpack(installer, url, filename, *kind, target)) return failed;
  PrintOut(fmt::format("✅ 解压完成: {}\n", target.string()));
  return std::nullopt;
}

// The eligibility filter repeats InstallProgram's early checks, so skipped and unconfigured
// programs are neither counted nor installed.
std::map<std::string, Status> InstallAll(const Installer& installer, const std::vector<Program>& programs, bool force) {
  std::vector<const Program*> eligible;
  for (const auto& program : programs) {
    auto view = PlatformView(program);
    if (!program.skip && view && !view->GetDistPath().empty()) eligible.push_back(&program);
  }
  std::map<std::string, Status> outcomes;
  if (eligible.empty()) {
    PrintOut("没有需要安装的程序\n");
    return outcomes;
  }
  PrintOut(fmt::format("开始批量安装，共 {} 个程序\n", eligible.size()));
  if (force) PrintOut("⚠️  强制模式: 将覆盖已存在的目录\n");
  PrintOut(std::string(60, '=') + "\n");
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    const Program& program = *eligible[i];
    PrintOut(fmt::format("\n[{}/{}] 正在安装: {}\n", i + 1, eligible.size(), program.name));
    Status outcome = InstallProgram(installer, program, force);
    if (outcome) {
      PrintOut(fmt::format("❌ {} 安装失败: {}\n", program.name, *outcome));
    } else {
      PrintOut(fmt::format("✅ {} 安装成功\n", program.name));
    }
    // Outcomes are keyed by name, so duplicates collapse and the last one wins. If two programs
    // named "web" fail and then succeed, the summary shows 1 success and 0 failures after
    // announcing 2 programs.
    outcomes.insert_or_assign(program.name, std::move(outcome));
  }
  std::size_t failures = 0;
  for (const auto& [name, outcome] : outcomes) failures += outcome.has_value();
  PrintOut(std::string(60, '=') + "\n");
  PrintOut(fmt::format("批量安装完成！成功: {}, 失败: {}\n", outcomes.size() - failures, failures));
  return outcomes;
}

// 0 means the workdir is a directory with at least one entry. 1 means no workdir is configured, or
// it is missing, not a directory, or empty. 2 means it could not be determined. A relative workdir
// is resolved against the current directory, and stat follows symlinks.
ServiceCheckResult checkSingleInstallation(const Program& program) {
  auto view = PlatformView(program);
  if (!view || view->workdir.empty()) return {1};
  std::error_code ec;
  fs::path dir = fs::absolute(view->workdir, ec);
  if (ec) return {2};
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return {errno == ENOENT ? 1 : 2};
  if (!S_ISDIR(info.st_mode)) return {1};
  fs::directory_iterator it(dir, ec);
  if (ec) return {2};
  return {it == fs::directory_iterator() ? 1 : 0};
}

CheckResponse CheckInstallations(const std::vector<Program>& programs) {
  CheckResponse response;
  for (const auto& program : programs) {
    auto result = checkSingleInstallation(program);
    response.data.insert_or_assign(program.name, result);
    // The overall code is the highest status, so a single 2 makes the whole response 2.
    response.code = std::max(response.code, result.status);
  }
  return response;
}

std::string CheckResponseJson(const CheckResponse& response) {
  nlohmann::json data = nlohmann::json::object();
  // Produces, for example, {"code": 1, "data": {"web": {"status": 1}}}, indented four spaces, with
  // names in map order.
  for (const auto& [name, result] : response.data) data[name] = {{"status", result.status}};
  nlohmann::json document = {{"code", response.code}, {"data", data}};
  return common::dump_json(document, 4);
}

}  // namespace dockhand
