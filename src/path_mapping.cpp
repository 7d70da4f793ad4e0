/*
 * Converts path text between Windows drive form and the /mnt/<letter> form, in both directions,
 * for single strings, string lists and JSON values. Every public entry point checks
 * path_mapping_enabled(), which reads the environment on each call, so changing the variable takes
 * effect on the next call; while it is off, input comes back unchanged. The string and C-string
 * overloads funnel into the string_view ones. The JSON overloads go through map_json or
 * map_json_list with the private map_to_wsl or map_to_windows.
 */
#include "src/path_mapping.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/strings.hpp"

namespace corvane {
namespace {

bool is_drive_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII-only case changes that do not depend on the C locale; any other byte passes through as it
// is.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Needs a letter, a colon and a slash or backslash, so "C:" or "C:foo" stay unchanged. Backslashes
// become slashes and leading slashes of the rest are dropped. For example, "C:\Users\a" gives
// "/mnt/c/Users/a", a doubled separator after the drive collapses, and "D:/" leaves nothing after
// the drive, giving "/mnt/d".
std::string map_to_wsl(std::string_view value) {
  if (value.size() < 3 || !is_drive_letter(value[0]) || value[1] != ':' || (value[2] != '\\' && value[2] != '/')) {
    return std::string(value);
  }
  std::string rest(value.substr(3));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  const std::size_t first = rest.find_first_not_of('/');
  rest.erase(0, first == std::string::npos ? rest.size() : first);
  std::string out = "/mnt/";
  out += lower(value[0]);
  if (!rest.empty()) out += "/" + rest;
  return out;
}

// Needs "/mnt/", a letter, then either nothing or a slash, so "/mnt/ex" stays unchanged. One slash
// after the letter is removed and the remaining slashes turn into backslashes. So "/mnt/e/x/y"
// gives "E:\x\y", both "/mnt/e" and "/mnt/e/" give "E:\", and a doubled slash after the letter
// leaves a doubled backslash.
std::string map_to_windows(std::string_view value) {
  constexpr std::string_view prefix = "/mnt/";
  if (value.size() < prefix.size() + 1 || value.substr(0, prefix.size()) != prefix ||
      !is_drive_letter(value[prefix.size()])) {
    return std::string(value);
  }
  std::string_view rest = value.substr(prefix.size() + 1);
  if (!rest.empty() && rest.front() != '/') return std::string(value);
  if (!rest.empty()) rest.remove_prefix(1);
  std::string out;
  out += upper(value[prefix.size()]);
  out += ":\\";
  for (char c : rest) out += c == '/' ? '\\' : c;
  return out;
}

// Non-string JSON, or mapping switched off, returns a copy of the input as it is.
template <typename Map>
nlohmann::json map_json(const nlohmann::json& value, Map map) {
  if (!value.is_string() || !path_mapping_enabled()) return value;
  return map(value.get_ref<const std::string&>());
}

// Items that are not strings keep their place unchanged; a non-array input is returned as is.
template <typename Map>
nlohmann::json map_json_list(const nlohmann::json& values, Map map) {
  if (!values.is_array() || !path_mapping_enabled()) return values;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& value : values)
    out.push_back(value.is_string() ? nlohmann::json(map(value.get<std::string>())) : value);
  return out;
}

}  // namespace

bool path_mapping_enabled() {
  const auto value = common::get_env("KESTREL_WINDOWS_WSL_PATH_MAPPING");
  return value && common::is_truthy(*value);
}

std::string windows_to_wsl_path(std::string_view value) {
  return path_mapping_enabled() ? map_to_wsl(value) : std::string(value);
}
std::string windows_to_wsl_path(const std::string& value) {
  return windows_to_wsl_path(std::string_view(value));
}
std::string windows_to_wsl_path(const char* value) {
  return windows_to_wsl_path(std::string_view(value));
}
nlohmann::json windows_to_wsl_path(const nlohmann::json& value) {
  return map_json(value, map_to_wsl);
}

std::string wsl_to_windows_path(std::string_view value) {
  return path_mapping_enabled() ? map_to_windows(value) : std::string(value);
}
std::string wsl_to_windows_path(const std::string& value) {
  return wsl_to_windows_path(std::string_view(value));
}
std::string wsl_to_windows_path(const char* value) {
  return wsl_to_windows_path(std::string_view(value));
}
nlohmann::json wsl_to_windows_path(const nlohmann::json& value) {
  return map_json(value, map_to_windows);
}

// Each item goes through the string overload, so the switch is read once per item; an empty list
// gives an empty list.
std::vector<std::string> windows_paths_to_wsl(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) out.push_back(windows_to_wsl_path(value));
  return out;
}
std::vector<std::string> wsl_paths_to_windows(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) out.push_back(wsl_to_windows_path(value));
  return out;
}
nlohmann::json windows_paths_to_wsl(const nlohmann::json& values) {
  return map_json_list(values, map_to_wsl);
}
nlohmann::json wsl_paths_to_windows(const nlohmann::json& values) {
  return map_json_list(values, map_to_windows);
}

}  // namespace corvane
