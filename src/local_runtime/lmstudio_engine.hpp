#pragma once
// LM Studio in its headless form, driven through `<home>/bin/lms`.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/local_runtime/engine.hpp"

namespace corvane::local_runtime {

std::unique_ptr<EngineManager> make_lmstudio_engine(const LMStudioConfig& config, const EngineSettings& settings);

// `install_dir` when set, else ~/.lmstudio.
std::filesystem::path lmstudio_home(const LMStudioConfig& config);

// The file our installer writes into `<home>` before unpacking, so removal knows the directory is ours.
inline constexpr const char* kLmStudioMarker = ".corvane-lmstudio";

// `<home>/bin` of the LM Studio named by the document at `config_path`, when that home holds `bin/lms`
// or our marker; nothing when the document is missing, broken or names no LM Studio. Never throws.
std::optional<std::filesystem::path> lmstudio_bin_dir(const std::filesystem::path& config_path);

// One run of `lms` with captured output.
struct LmsRun {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  std::string out;
  std::string err;
};

LmsRun run_lms(const std::filesystem::path& home, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout);

// Downloads, unpacks and starts LM Studio; throws std::runtime_error with the text to report.
void install_lm_studio(const LMStudioConfig& config, const EngineSettings& settings, const ProgressCallback& progress);

// Daemon state and start, shared by detection and installation.
std::optional<std::string> lms_daemon_state(const std::filesystem::path& home, const EngineSettings& settings);
// Throws std::runtime_error with the daemon-start texts.
void lms_daemon_up(const std::filesystem::path& home, std::chrono::milliseconds timeout);
bool lms_available(const std::filesystem::path& home, const EngineSettings& settings);

// Waits for the child on a thread of its own, so a daemon left running never becomes our zombie.
void reap_in_background(pid_t pid);

}  // namespace corvane::local_runtime
