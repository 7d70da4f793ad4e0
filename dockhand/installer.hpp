#pragma once
// Installing programs from downloaded archives, and the installation check reported as JSON.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dockhand/config.hpp"
#include "dockhand/error.hpp"

namespace dockhand {

// Download and unpack settings for one run of the manager.
struct Installer {
  bool showProgress = false;
  // A download fails when it cannot connect in time or stalls below one byte per second this long.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds stall_timeout{120};
};

// Counts downloaded bytes and redraws the progress bar at most every 100 ms and once at the end.
class ProgressWriter {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` and `out` default to the steady clock and standard output; tests pass their own.
  ProgressWriter(std::int64_t total, std::string filename, std::function<Clock::time_point()> now = {},
                 std::function<void(std::string_view)> out = {});

  std::size_t Write(std::string_view chunk);
  std::int64_t written() const { return written_; }

  // The bar for the current counts: a carriage return, the bar and figures, and a line end once complete.
  std::string displayProgress() const;

 private:
  std::int64_t total_;
  std::int64_t written_ = 0;
  Clock::time_point lastUpdate_;
  std::string filename_;
  std::function<Clock::time_point()> now_;
  std::function<void(std::string_view)> out_;
};

// Archive kinds the installer unpacks.
enum class CompressionType { TarGz, Zip };

// The kind told by the archive's file name, or nullopt when unsupported.
std::optional<CompressionType> detectCompressionType(std::string_view filename);

// The directory name an archive unpacks into ("svc.tar.gz" gives "svc").
std::string TargetDirectoryName(std::string_view filename, CompressionType kind);

// The entry's path relative to the target, or nullopt when it is absolute or leaves the target.
std::optional<std::filesystem::path> SafeEntryPath(std::string_view entry_name);

Status downloadFile(const Installer& installer, const std::string& url, const std::filesystem::path& destination);
Status extractTarGz(const Installer& installer, const std::filesystem::path& archive,
                    const std::filesystem::path& target);
Status extractZip(const Installer& installer, const std::filesystem::path& archive,
                  const std::filesystem::path& target);
Status flattenSingleRootDirectory(const Installer& installer, const std::filesystem::path& target);

Status InstallProgram(const Installer& installer, const Program& program, bool force);
std::map<std::string, Status> InstallAll(const Installer& installer, const std::vector<Program>& programs, bool force);

// One program's installation state: 0 installed, 1 not installed, 2 cannot tell.
struct ServiceCheckResult {
  int status = 1;
};

// The document the `check` command prints.
struct CheckResponse {
  int code = 0;
  std::map<std::string, ServiceCheckResult> data;
};

ServiceCheckResult checkSingleInstallation(const Program& program);
CheckResponse CheckInstallations(const std::vector<Program>& programs);
// Four-space indented JSON with the program names in ascending byte order.
std::string CheckResponseJson(const CheckResponse& response);

}  // namespace dockhand
