/*
 * Looks up environment variables, the user's home directory and the running executable through
 * getenv, the password database and /proc/self/exe.
 */
#include "common/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace common {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_env_nonempty(const char* name) {
  auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::filesystem::path home_dir() {
  if (auto home = get_env_nonempty("HOME")) return *home;
  // Used when HOME is unset or empty; "/" is the last resort.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On failure the result is an empty path, so application_root returns an empty path too.
  if (ec) return {};
  return std::filesystem::weakly_canonical(path, ec);
}

std::filesystem::path application_root() { return executable_path().parent_path(); }

}  // namespace common
