#pragma once
// Windows drive paths and their WSL /mnt/<drive> form, for a program running inside WSL on behalf
// of a Windows front end. Off unless KESTREL_WINDOWS_WSL_PATH_MAPPING is switched on; when off,
// every value comes back unchanged.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// KESTREL_WINDOWS_WSL_PATH_MAPPING is "1", "on", "yes" or "true" (trimmed, any letter case).
bool path_mapping_enabled();

// "C:\Users\a" -> "/mnt/c/Users/a", "D:/" -> "/mnt/d"; anything else unchanged.
std::string windows_to_wsl_path(std::string_view value);
std::string windows_to_wsl_path(const std::string& value);
std::string windows_to_wsl_path(const char* value);
// Text values are mapped; any other JSON value comes back unchanged.
nlohmann::json windows_to_wsl_path(const nlohmann::json& value);

// "/mnt/e/x/y" -> "E:\x\y", "/mnt/e" -> "E:\"; anything else unchanged.
std::string wsl_to_windows_path(std::string_view value);
std::string wsl_to_windows_path(const std::string& value);
std::string wsl_to_windows_path(const char* value);
nlohmann::json wsl_to_windows_path(const nlohmann::json& value);

// The same for each item of a list (a JSON value that is not a list comes back unchanged).
std::vector<std::string> windows_paths_to_wsl(const std::vector<std::string>& values);
std::vector<std::string> wsl_paths_to_windows(const std::vector<std::string>& values);
nlohmann::json windows_paths_to_wsl(const nlohmann::json& values);
nlohmann::json wsl_paths_to_windows(const nlohmann::json& values);

}  // namespace corvane
