/*
 * Reads the YAML configuration into Config, Program and PlatformConfig values, picks each
 * program's settings for the running OS and processor, fetches the file from the configuration
 * server when it is missing or a forced update is asked for, and serializes console output. The
 * read path is LoadConfig, then read_config_text (size cap, regular files only), then ParseConfig,
 * which uses parse_program and section; YAML exceptions become Result errors. EnsureConfigExists
 * and ForceUpdateConfig both fetch through fetchOSSConfig and write through save_config. The debug
 * flag and the output mutex are process-wide. PrintOut, PrintErr and debug lines all pass through
 * write_locked.
 */
#include "dockhand/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <istream>
#include <mutex>
#include <sstream>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/strings.hpp"

#ifndef DOCKHAND_CONFIG_SERVER_URL
#error "the build sets DOCKHAND_CONFIG_SERVER_URL"
#endif

namespace dockhand {

namespace {

// Fixed when the program is built; the #error above stops any build that does not define it.
constexpr std::string_view kConfigServerUrl = DOCKHAND_CONFIG_SERVER_URL;

// A real configuration is a few kilobytes; the YAML reader takes seconds and hundreds of megabytes
// for ten, so anything past this is refused before parsing.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// Written by SetDebugMode and read by DebugEnabled. Relaxed ordering is enough because the flag
// only decides whether a debug line is printed.
std::atomic<bool> g_debug{false};
std::mutex g_output_mutex;  // guards every write to standard output and error

// A missing key and an explicit null both give an empty string. A mapping or list in that place
// makes as<std::string> throw a YAML exception, which ParseConfig turns into the result's error.
std::string scalar(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return {};
  return value.as<std::string>();
}

// An absent or null key reads as false. Text that yaml-cpp cannot convert to bool throws, and
// ParseConfig catches it.
bool flag(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return false;
  return value.as<bool>();
}

// Null items become empty strings, so positions are kept: [a, ~, b] gives "a", "", "b". A scalar
// in place of a list is refused, and the message carries the node's position.
std::vector<std::string> text_list(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  std::vector<std::string> out;
  if (!value || value.IsNull()) return out;
  if (!value.IsSequence()) throw YAML::Exception(value.Mark(), std::string("'") + key + "' must be a list");
  for (const auto& item : value) out.push_back(item.IsNull() ? std::string() : item.as<std::string>());
  return out;
}

// Returns nullopt for a missing or null platform key, so PlatformView can fall back to the
// top-level fields. Any other value must be a mapping.
std::optional<PlatformConfig> section(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return std::nullopt;
  if (!value.IsMap()) throw YAML::Exception(value.Mark(), std::string("'") + key + "' must be a mapping");
  PlatformConfig out;
  out.workdir = scalar(value, "workdir");
  out.command = scalar(value, "command");
  out.args = text_list(value, "args");
  out.dist_path = scalar(value, "dist_path");
  out.log_file = scalar(value, "log_file");
  const YAML::Node arch = value["dist_arch_paths"];
  if (arch && !arch.IsNull()) {
    if (!arch.IsMap()) throw YAML::Exception(arch.Mark(), "'dist_arch_paths' must be a mapping");
    for (const auto& item : arch) {
      // A null value is stored as an empty URL rather than skipped. GetDistPath then returns empty
      // for that architecture instead of falling back to dist_path.
      out.dist_arch_paths[item.first.as<std::string>()] = item.second.IsNull() ? "" : item.second.as<std::string>();
    }
  }
  return out;
}

// Unknown keys are ignored. Names are not checked here, and FindProgram returns the first match
// when two programs share a name.
Program parse_program(const YAML::Node& node) {
  if (!node.IsMap()) throw YAML::Exception(node.Mark(), "a program must be a mapping");
  Program p;
  p.name = scalar(node, "name");
  p.description = scalar(node, "description");
  p.track_method = scalar(node, "track_method");
  p.track_value = scalar(node, "track_value");
  p.silent = flag(node, "silent");
  p.skip = flag(node, "skip");
  p.windows = section(node, "windows");
  p.linux = section(node, "linux");
  p.macos = section(node, "macos");
  p.workdir = scalar(node, "workdir");
  p.command = scalar(node, "command");
  p.args = text_list(node, "args");
  p.dist_path = scalar(node, "dist_path");
  return p;
}

// Chosen at compile time with the same platform test as CurrentOS, so the section read always
// matches the reported OS name.
const std::optional<PlatformConfig>& own_section(const Program& program) {
#if defined(_WIN32)
  return program.windows;
#elif defined(__APPLE__)
  return program.macos;
#else
  return program.linux;
#endif
}

// The flush happens inside the lock, so a whole text reaches the stream before another thread can
// write.
void write_locked(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(g_output_mutex);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Any exception from the atomic write becomes an error value. The file is written with mode 0644.
Status save_config(const std::filesystem::path& path, const std::string& text) {
  try {
    common::write_file_atomic(path, text, 0644);
  } catch (const std::exception& e) {
    return make_error("保存配置文件失败: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace

// A per-architecture entry wins when one exists. For example, {"arm64": U} on an amd64 build
// misses the lookup and returns dist_path.
std::string PlatformConfig::GetDistPath() const {
  if (!dist_arch_paths.empty()) {
    auto it = dist_arch_paths.find(std::string(CurrentArch()));
    if (it != dist_arch_paths.end()) return it->second;
  }
  return dist_path;
}

std::string_view CurrentOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

// Known compiler macros give fixed names. Any other target asks uname once, caches the machine
// name in a function-local static, and reports "unknown" if uname fails.
std::string_view CurrentArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  static const std::string machine = [] {
    utsname info{};
    return uname(&info) == 0 ? std::string(info.machine) : std::string("unknown");
  }();
  return machine;
#endif
}

// The OS section is returned whole whenever it is present, even with empty fields. The top-level
// fallback never carries log_file or dist_arch_paths, because only sections have them.
std::optional<PlatformConfig> PlatformView(const Program& program) {
  if (const auto& own = own_section(program)) return own;
  if (program.workdir.empty() && program.command.empty() && program.dist_path.empty() && program.args.empty()) {
    return std::nullopt;
  }
  PlatformConfig view;
  view.workdir = program.workdir;
  view.command = program.command;
  view.args = program.args;
  view.dist_path = program.dist_path;
  return view;
}

const Program* FindProgram(const Config& config, std::string_view name) {
  for (const auto& program : config.programs) {
    if (program.name == name) return &program;
  }
  return nullptr;
}

// An empty or null document yields an empty Config with no error, and a missing "programs" key
// yields zero programs. On error, the value may still hold the programs parsed before the failure,
// so callers must check ok().
Result<Config> ParseConfig(std::string_view text) {
  Result<Config> out;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) throw YAML::Exception(root.Mark(), "the document must be a mapping");
    const YAML::Node programs = root["programs"];
    if (programs && !programs.IsNull()) {
      if (!programs.IsSequence()) throw YAML::Exception(programs.Mark(), "'programs' must be a list");
      for (const auto& node : programs) out.value.programs.push_back(parse_program(node));
    }
  } catch (const YAML::Exception& e) {
    out.error = Error(e.what());
  }
  return out;
}

namespace {

// The configuration's text: a regular file of at most kMaxConfigBytes. Opened without blocking, so a
// FIFO at the path is refused instead of waited on.
Result<std::string> read_config_text(const std::filesystem::path& path) {
  // The errno values tested below are how open_regular_file reports a path that is not a regular
  // file and a file over the cap.
  const int fd = common::open_regular_file(path, kMaxConfigBytes);
  if (fd < 0) {
    if (errno == EINVAL) return {{}, make_error("配置文件不是普通文件: {}", path.string())};
    if (errno == EFBIG) return {{}, make_error("配置文件超过 1 MiB: {}", path.string())};
    return {{}, make_error("cannot open {}: {}", path.string(), std::strerror(errno))};
  }
  std::string text;
  Status failed;
  char buffer[65536];
  // EINTR retries the read, and zero ends it. The size check after each append catches a file that
  // grew past the cap after it was opened. On failure the partial text is still returned,
  // alongside the error.
  while (!failed) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = make_error("cannot read {}: {}", path.string(), std::strerror(errno));
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxConfigBytes) failed = make_error("配置文件超过 1 MiB: {}", path.string());
  }
  ::close(fd);
  return {std::move(text), std::move(failed)};
}

}  // namespace

// Each failure is wrapped with a prefix naming the stage, read or parse, so the message reads as
// prefix, then the inner message.
Result<Config> LoadConfig(const std::filesystem::path& path) {
  auto read = read_config_text(path);
  if (!read.ok()) return {{}, make_error("读取配置文件失败: {}", *read.error)};
  std::string text = std::move(read.value);
  auto parsed = ParseConfig(text);
  if (!parsed.ok()) return {{}, make_error("解析配置文件失败: {}", *parsed.error)};
  return parsed;
}

bool IsLoopbackUrl(std::string_view url) {
  std::string lower = common::to_lower_ascii(url);
  std::string_view rest = lower;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.substr(0, scheme.size()) == scheme) {
      rest.remove_prefix(scheme.size());
      for (std::string_view host : {"127.0.0.1", "[::1]"}) {
        if (rest.substr(0, host.size()) != host) continue;
        auto after = rest.substr(host.size());
        return after.empty() || after.front() == ':' || after.front() == '/';
      }
      return false;
    }
  }
  return false;
}

FetchOptions DefaultFetchOptions() {
  FetchOptions options;
  options.url = std::string(kConfigServerUrl);
  // Tests point the manager at their own loopback server; no other host may replace the built-in one.
  if (auto url = common::get_env_nonempty("DOCKHAND_CONFIG_URL"); url && IsLoopbackUrl(*url)) options.url = *url;
  return options;
}

// timeout_ms bounds both the connect and the whole transfer. status stays 0 until headers arrive,
// which lets the catch tell a failed connection from a failure mid-response.
Result<std::string> fetchOSSConfig(const FetchOptions& options) {
  common::HttpRequest request;
  request.url = options.url;
  request.total_timeout = std::chrono::milliseconds(options.timeout_ms);
  request.connect_timeout = std::chrono::milliseconds(options.timeout_ms);
  long status = 0;  // 0 until the headers have arrived
  bool too_large = false;
  std::string body;
  common::HttpCallbacks callbacks;
  callbacks.on_headers = [&](long code, const common::HttpHeaders&) { status = code; };
  // Collected here rather than by the client, so a body past the configuration's cap stops the transfer.
  callbacks.on_data = [&](std::string_view chunk) {
    body.append(chunk);
    too_large = body.size() > kMaxConfigBytes;
    return !too_large;
  };
  common::HttpResponse response;
  try {
    response = common::http_send(request, callbacks);
  } catch (const std::exception& e) {
    // The catch picks its message from what the callbacks recorded: an oversized non-200 body
    // reports the status, an oversized 200 body reports the size, and otherwise a known status
    // means a read failure.
    if (too_large && status != 200) return {{}, make_error("OSS 返回非 200 状态码: {}", status)};
    if (too_large) return {{}, Error("读取 OSS 响应失败: 配置内容超过 1 MiB")};
    if (status != 0) return {{}, make_error("读取 OSS 响应失败: {}", e.what())};
    return {{}, make_error("请求 OSS 配置失败: {}", e.what())};
  }
  if (response.status != 200) return {{}, make_error("OSS 返回非 200 状态码: {}", response.status)};
  // An empty 200 body is refused, so save_config never writes an empty configuration.
  if (body.empty()) return {{}, Error("配置内容为空")};
  return {std::move(body), std::nullopt};
}

Status EnsureConfigExists(const std::filesystem::path& path, const FetchOptions& options) {
  struct stat info {};
  // Only a stat that fails with ENOENT triggers a fetch. Any other stat error returns success, so
  // the problem surfaces when the file is read.
  if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) return std::nullopt;
  PrintOut(fmt::format("配置文件 {} 不存在，正在从配置服务器获取...\n", path.string()));
  auto fetched = fetchOSSConfig(options);
  if (!fetched.ok()) return make_error("从配置服务器获取配置失败: {}", *fetched.error);
  if (auto failed = save_config(path, fetched.value)) return failed;
  PrintOut(fmt::format("✓ 配置文件已从服务器获取并保存到 {}\n", path.string()));
  return std::nullopt;
}

// The prompt appears only when stat finds the path. Just the first word of one input line counts,
// and only "y" or "Y" goes ahead. End of input gives an empty answer, which cancels and still
// returns success.
Status ForceUpdateConfig(const std::filesystem::path& path, const FetchOptions& options, std::istream& in) {
  PrintOut("正在从配置服务器拉取最新配置...\n");
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    PrintOut("本地配置文件已存在，是否要覆盖? (y/N): ");
    std::string line;
    std::getline(in, line);
    std::istringstream words(line);
    std::string answer;
    words >> answer;
    if (answer != "y" && answer != "Y") {
      PrintOut("操作已取消\n");
      return std::nullopt;
    }
  }
  auto fetched = fetchOSSConfig(options);
  if (!fetched.ok()) return make_error("从配置服务器更新配置失败: {}", *fetched.error);
  if (auto failed = save_config(path, fetched.value)) return failed;
  PrintOut(fmt::format("✓ 配置文件已从服务器更新到 {}\n", path.string()));
  return std::nullopt;
}

void SetDebugMode(bool on) {
  g_debug.store(on);
  // The banner is printed only after the flag is stored.
  if (on) PrintOut(std::string(38, '=') + "\nDEBUG模式已启用\n" + std::string(38, '=') + "\n");
}

bool DebugEnabled() {
  return g_debug.load(std::memory_order_relaxed);
}

// Uses local wall-clock time with milliseconds, as in "[DEBUG 09:05:03.007] msg". localtime_r
// keeps the conversion free of shared static state across threads.
void WriteDebugLine(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  write_locked(stdout, fmt::format("[DEBUG {:02}:{:02}:{:02}.{:03}] {}\n", local.tm_hour, local.tm_min, local.tm_sec,
                                   millis, message));
}

void PrintOut(std::string_view text) {
  write_locked(stdout, text);
}
void PrintErr(std::string_view text) {
  write_locked(stderr, text);
}

}  // namespace dockhand
