#pragma once
// Environment and user directories.
#include <filesystem>
#include <optional>
#include <string>

namespace common {

// The variable's value when set (possibly empty).
std::optional<std::string> get_env(const char* name);

// The value when set and not empty.
std::optional<std::string> get_env_nonempty(const char* name);

// $HOME, else the password database's entry; tests set HOME to a temporary directory.
std::filesystem::path home_dir();

// The running executable, symlinks resolved.
std::filesystem::path executable_path();

// The application root: the directory of the running executable.
std::filesystem::path application_root();

}  // namespace common
