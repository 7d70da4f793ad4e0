#pragma once
// The build profile: whether this build carries the connector features ("full") or not ("core").
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane {

struct BuildProfile {
  std::string name;      // "full" or "core"
  std::string platform;  // e.g. "linux-x86_64"
  bool connectors_enabled = true;
};

// An invalid profile manifest or override; fatal for the caller.
class BuildProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operating system's name and machine type, trimmed, case-folded, joined by "-".
std::string current_platform();

// Reads `<resources_dir>/build-profile.json`; without it, `override_name` (honoured only in a
// development run) or "full". Throws BuildProfileError with the manifest's exact messages.
BuildProfile load_build_profile(const std::filesystem::path& resources_dir, bool development_run,
                                const std::optional<std::string>& override_name);

// The process's profile: `<application root>/resources`, computed once and cached.
const BuildProfile& get_build_profile();
void clear_build_profile_cache();
bool connectors_enabled();

// True for builds configured for runs from the source tree.
bool is_development_run();

}  // namespace corvane
