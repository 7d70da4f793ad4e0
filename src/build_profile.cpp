/*
 * Decides whether the running program has the full or the core build profile, and caches the
 * answer. load_build_profile reads a build-profile.json manifest from the resources directory when
 * one exists, checking its schema, its name and that connectors_enabled matches the profile.
 * Without a manifest it assumes full, and CORVANE_BUILD_PROFILE may choose only in a development
 * run. get_build_profile loads the profile once under a mutex and returns a reference to the
 * cached value, and clear_build_profile_cache drops it so the next call loads again.
 */
#include "src/build_profile.hpp"

#include <sys/utsname.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"

namespace corvane {
namespace {

std::string platform_part(const char* text) {
  // Null or blank input gives "unknown", and "Linux" becomes "linux", so a typical platform reads
  // "linux-x86_64".
  std::string value = common::to_lower_ascii(common::trim(text ? text : ""));
  return value.empty() ? "unknown" : value;
}

std::mutex g_profile_mutex;  // guards g_profile
std::optional<BuildProfile> g_profile;

}  // namespace

bool is_development_run() {
#ifdef CORVANE_DEVELOPMENT_RUN
  return true;
#else
  return false;
#endif
}

std::string current_platform() {
  utsname info{};
  if (::uname(&info) != 0) return "unknown-unknown";
  return platform_part(info.sysname) + "-" + platform_part(info.machine);
}

BuildProfile load_build_profile(const std::filesystem::path& resources_dir, bool development_run,
                                const std::optional<std::string>& override_name) {
  const std::filesystem::path manifest = resources_dir / "build-profile.json";
  std::error_code ec;
  // An error from exists counts as no manifest, so the defaults below apply.
  if (std::filesystem::exists(manifest, ec)) {
    nlohmann::json doc;
    try {
      doc = common::parse_json(common::read_file(manifest));
    } catch (const std::exception& e) {
      throw BuildProfileError("Invalid build profile manifest: " + manifest.string() + " (" + e.what() + ")");
    }
    if (!doc.is_object() || !doc.contains("schema_version") || doc["schema_version"] != "build-profile/v1") {
      throw BuildProfileError("Unsupported build profile schema in " + manifest.string());
    }
    std::string name;
    if (doc.contains("profile") && doc["profile"].is_string()) {
      name = common::to_lower_ascii(common::trim(doc["profile"].get<std::string>()));
    } else if (doc.contains("profile")) {
      // A non-string profile is dumped as JSON so the error below can show it, and it can never
      // equal full or core.
      name = doc["profile"].dump();
    }
    if (name != "full" && name != "core") {
      throw BuildProfileError("Invalid build profile '" + name + "' in " + manifest.string());
    }
    const bool full = name == "full";
    // core must carry false and full must carry true; any other combination is rejected.
    if (!doc.contains("connectors_enabled") || !doc["connectors_enabled"].is_boolean() ||
        doc["connectors_enabled"].get<bool>() != full) {
      throw BuildProfileError("Build profile connector capability mismatch in " + manifest.string());
    }
    std::string platform = current_platform();
    // A string platform in the manifest wins over the one uname reports.
    if (doc.contains("platform") && doc["platform"].is_string()) platform = doc["platform"].get<std::string>();
    return BuildProfile{name, platform, full};
  }
  std::string name = "full";
  // The override counts only in a development run, and elsewhere it is ignored without an error.
  if (development_run && override_name) {
    name = common::to_lower_ascii(common::trim(*override_name));
    if (name != "full" && name != "core") {
      throw BuildProfileError("Unsupported CORVANE_BUILD_PROFILE: " + *override_name);
    }
  }
  return BuildProfile{name, current_platform(), name == "full"};
}

const BuildProfile& get_build_profile() {
  std::lock_guard guard(g_profile_mutex);
  if (!g_profile) {
    // If loading throws, g_profile stays empty, so the next call tries again.
    g_profile = load_build_profile(common::application_root() / "resources", is_development_run(),
                                   common::get_env("CORVANE_BUILD_PROFILE"));
  }
  return *g_profile;
}

void clear_build_profile_cache() {
  std::lock_guard guard(g_profile_mutex);
  // References returned by earlier get_build_profile calls point into g_profile and are not valid
  // after this reset.
  g_profile.reset();
}

bool connectors_enabled() { return get_build_profile().connectors_enabled; }

}  // namespace corvane
