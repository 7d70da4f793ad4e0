#pragma once
// The component manager's configuration file, its platform views, its fetch from the configuration
// server, and the process-wide debug switch.
#include <fmt/format.h>

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dockhand/error.hpp"

namespace dockhand {

// A free label shown by `status`; tracking always works by port.
using TrackMethod = std::string;

// How one program is downloaded, placed and started on one operating system.
struct PlatformConfig {
  std::string workdir;
  std::string command;
  std::vector<std::string> args;
  std::string dist_path;
  std::map<std::string, std::string> dist_arch_paths;
  std::string log_file;

  // The archive URL for the running architecture; empty when there is nothing to install.
  std::string GetDistPath() const;
};

// One managed program as listed in config.yaml.
struct Program {
  std::string name;
  std::string description;
  TrackMethod track_method;
  std::string track_value;
  bool silent = false;
  bool skip = false;
  std::optional<PlatformConfig> windows;
  std::optional<PlatformConfig> linux;
  std::optional<PlatformConfig> macos;
  std::string workdir;
  std::string command;
  std::vector<std::string> args;
  std::string dist_path;
};

// The whole configuration file.
struct Config {
  std::vector<Program> programs;
};

// The operating-system and processor names this build uses ("linux", "amd64", ...).
std::string_view CurrentOS();
std::string_view CurrentArch();

// The program's settings for the running platform, or nullopt when it has none.
std::optional<PlatformConfig> PlatformView(const Program& program);

// The first program with exactly this name.
const Program* FindProgram(const Config& config, std::string_view name);

// Parses configuration text; `LoadConfig` reads the file and wraps failures in the file's messages.
Result<Config> ParseConfig(std::string_view text);
Result<Config> LoadConfig(const std::filesystem::path& path);

// Fetch settings: where the configuration server is and how long a fetch may take.
struct FetchOptions {
  std::string url;
  long timeout_ms = 10000;
};

// The built-in server URL, or a loopback URL from DOCKHAND_CONFIG_URL (tests only).
FetchOptions DefaultFetchOptions();

Result<std::string> fetchOSSConfig(const FetchOptions& options);
Status EnsureConfigExists(const std::filesystem::path& path, const FetchOptions& options);
// Asks on `in` before overwriting an existing file; prompts go to standard output.
Status ForceUpdateConfig(const std::filesystem::path& path, const FetchOptions& options, std::istream& in);

// True for http(s) URLs whose host is 127.0.0.1 or [::1].
bool IsLoopbackUrl(std::string_view url);

void SetDebugMode(bool on);
bool DebugEnabled();
void WriteDebugLine(std::string_view message);

template <typename... Args>
void DebugPrint(fmt::format_string<Args...> format, Args&&... args) {
  if (!DebugEnabled()) return;
  WriteDebugLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `text` to standard output under the lock that debug lines use, so parallel tasks never
// interleave within a line.
void PrintOut(std::string_view text);
void PrintErr(std::string_view text);

}  // namespace dockhand
