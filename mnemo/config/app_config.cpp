/*
 * Turns configuration sources into one JSON object. load_config finds packaged text or a file on
 * disk, and parse_config_text reads it as JSON or as YAML converted under depth and node limits.
 * substitute_env then expands ${NAME} references, converting the changed strings with
 * convert_value. resolve_app_config deep-merges command-line overrides, built by parse_args and
 * parse_dot_notation from key=value arguments, over the loaded configuration. load_env reads a
 * .env file into a map without changing the process environment.
 */
#include "mnemo/config/app_config.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "common/files.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"

namespace mnemo {

// Keys are file names with their suffix; lookups below append ".yaml", ".yml" or ".json" to a bare
// name.
const std::map<std::string, std::string>& packaged_config_texts();  // config_files.cpp (generated)

namespace {

// 1 << 20 bytes is 1 MiB; the cap applies to texts, files on disk, JSON parsing and .env files
// alike.
constexpr std::size_t kMaxConfigBytes = 1 << 20;  // configurations are small; anything bigger is a mistake
// yaml_to_json checks both limits; the node count covers the whole document, not one level.
constexpr int kMaxYamlDepth = 64;
constexpr std::size_t kMaxYamlNodes = 100000;

nlohmann::json yaml_scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // yaml-cpp tags non-plain scalars "!", so a quoted "true" or "10" stays text.
  if (node.Tag() == "!") return text;  // quoted: always text
  std::string lower = common::to_lower_ascii(text);
  // Plain scalars convert case-insensitively: "Yes", "OFF", "~" and an empty value all become JSON
  // values.
  if (text.empty() || lower == "null" || lower == "~") return nullptr;
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "no" || lower == "off") return false;
  try {
    std::size_t used = 0;
    // A number must consume the whole text. "42" becomes 42; "3.5" stops stoll after one character
    // and becomes 3.5 through stod; "12abc" stays text. Out-of-range values throw and also stay
    // text.
    long long integer = std::stoll(text, &used, 10);
    if (used == text.size()) return integer;
    double number = std::stod(text, &used);
    if (used == text.size()) return number;
  } catch (const std::exception&) {
  }
  return text;
}

nlohmann::json yaml_to_json(const YAML::Node& node, int depth, std::size_t& nodes) {
  if (depth > kMaxYamlDepth) throw std::invalid_argument("configuration nested too deeply");
  // nodes is passed by reference through the recursion, so it counts every node in the document.
  if (++nodes > kMaxYamlNodes) throw std::invalid_argument("configuration has too many nodes");
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return yaml_scalar(node);
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) out.push_back(yaml_to_json(item, depth + 1, nodes));
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      // Keys are taken as text; a repeated key overwrites the earlier value.
      for (const auto& item : node) out[item.first.as<std::string>()] = yaml_to_json(item.second, depth + 1, nodes);
      return out;
    }
  }
  return nullptr;
}

bool is_name_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Substitutes one text; `changed` tells whether any reference was found.
std::string substitute_text(const std::string& text, const EnvLookup& env, bool& changed) {
  // A reference needs a name starting with a letter or underscore. "${HOME}" is replaced, while
  // "${1}" or "${A-b}" is copied as typed.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "${") == 0 && i + 2 < text.size() && is_name_start(text[i + 2])) {
      std::size_t j = i + 3;
      while (j < text.size() && is_name_char(text[j])) ++j;
      const std::string name = text.substr(i + 2, j - i - 2);
      // Plain form: an undefined name throws.
      if (j < text.size() && text[j] == '}') {
        auto value = env(name);
        if (!value) throw std::invalid_argument("Config references undefined env var: " + name);
        out += *value;
        changed = true;
        i = j + 1;
        continue;
      }
      // Default form: the text up to the first '}' is used only when the variable is undefined, so
      // a variable set to an empty string still wins. Without a closing brace the characters are
      // copied literally.
      if (text.compare(j, 2, ":-") == 0) {
        const auto close = text.find('}', j + 2);
        if (close != std::string::npos) {
          auto value = env(name);
          out += value ? *value : text.substr(j + 2, close - j - 2);
          changed = true;
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable gives nullopt, distinct from one set to an empty string.
  if (!value) return std::nullopt;
  return std::string(value);
}

nlohmann::json parse_config_text(std::string_view text, bool json, const std::string& origin) {
  // Whitespace-only text is an empty mapping rather than a parse error.
  if (text.size() > kMaxConfigBytes) throw std::invalid_argument("Config file too large: " + origin);
  if (common::trim(text).empty()) return nlohmann::json::object();
  nlohmann::json root;
  if (json) {
    root = common::parse_json(text, common::kMaxJsonDepth, kMaxConfigBytes);
  } else {
    YAML::Node node = YAML::Load(std::string(text));
    std::size_t nodes = 0;
    root = yaml_to_json(node, 0, nodes);
  }
  // A YAML document that is only null also becomes {}; a list or scalar at the root is rejected.
  if (root.is_null()) return nlohmann::json::object();
  if (!root.is_object()) throw std::invalid_argument("Config root must be a mapping/object: " + origin);
  return root;
}

std::vector<std::string> packaged_config_names() {
  std::vector<std::string> names;
  for (const auto& [file, text] : packaged_config_texts()) {
    const auto stem = std::filesystem::path(file).stem().string();
    // Skips a stem equal to the previous entry; sort and unique then remove any other repeats, so
    // "a.json" and "a.yaml" yield one "a".
    if (names.empty() || names.back() != stem) names.push_back(stem);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {
bool has_config_suffix(const std::string& name) {
  return name.ends_with(".yaml") || name.ends_with(".yml") || name.ends_with(".json");
}
}  // namespace

nlohmann::json load_config(const std::string& name, const EnvLookup& env) {
  const auto& packaged = packaged_config_texts();
  // Suffix order .yaml, .yml, .json decides which file of a stem wins.
  for (const char* suffix : {".yaml", ".yml", ".json"}) {
    auto it = packaged.find(name + suffix);
    if (it != packaged.end()) {
      // Only a .json entry is parsed as JSON; the bare name serves as origin in error messages.
      return substitute_env(parse_config_text(it->second, std::string(suffix) == ".json", name), env);
    }
  }
  if (has_config_suffix(name)) {
    std::filesystem::path path(name);
    // A bare file name such as "default.yaml" that matches a packaged entry uses that entry; a
    // path with a directory always goes to disk.
    if (auto it = packaged.find(path.filename().string()); it != packaged.end() && !path.has_parent_path()) {
      return substitute_env(parse_config_text(it->second, name.ends_with(".json"), name), env);
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw std::invalid_argument("Config file not found: " + name);
    // The size is checked before reading, so an oversize file is never loaded.
    if (std::filesystem::file_size(path, ec) > kMaxConfigBytes) {
      throw std::invalid_argument("Config file too large: " + name);
    }
    return substitute_env(parse_config_text(common::read_file(path), name.ends_with(".json"), name), env);
  }
  // Reached for a name without a suffix that matches no packaged stem; the message lists the
  // packaged names.
  const auto names = packaged_config_names();
  throw std::invalid_argument(fmt::format("Config file not found: {}. Available: {}", name,
                                          names.empty() ? "none" : common::join(names, ", ")));
}

nlohmann::json substitute_env(const nlohmann::json& value, const EnvLookup& env) {
  if (value.is_string()) {
    bool changed = false;
    std::string text = substitute_text(value.get<std::string>(), env, changed);
    // Only strings that held a reference are converted. "${PORT}" with PORT=8080 becomes the
    // integer 8080, while a literal "8080" or "true" stays text.
    return changed ? convert_value(text) : value;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(substitute_env(item, env));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = substitute_env(it.value(), env);
    return out;
  }
  return value;
}

void deep_merge(nlohmann::json& base, const nlohmann::json& overlay) {
  // A non-object overlay changes nothing.
  if (!overlay.is_object()) return;
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    auto existing = base.find(it.key());
    // Base {a:{x:1,y:2}} with overlay {a:{y:3},b:[4]} gives {a:{x:1,y:3},b:[4]}; arrays and
    // scalars replace the old value whole.
    if (existing != base.end() && existing->is_object() && it->is_object()) {
      deep_merge(*existing, *it);
    } else {
      base[it.key()] = *it;
    }
  }
}

nlohmann::json resolve_app_config(const nlohmann::json& overrides, const EnvLookup& env) {
  nlohmann::json rest = overrides.is_object() ? overrides : nlohmann::json::object();
  nlohmann::json merged = nlohmann::json::object();
  // A string "config" names the base and is removed so it is not merged as a setting. Without it,
  // the packaged "default" is used if present, else the base is empty.
  if (auto it = rest.find("config"); it != rest.end() && it->is_string()) {
    merged = load_config(it->get<std::string>(), env);
    rest.erase("config");
  } else {
    const auto names = packaged_config_names();
    if (std::find(names.begin(), names.end(), "default") != names.end()) merged = load_config("default", env);
  }
  deep_merge(merged, rest);
  return merged;
}

nlohmann::json convert_value(std::string_view raw) {
  const std::string text(common::trim(raw));
  const std::string lower = common::to_lower_ascii(text);
  // Only these spellings are special; unlike the YAML reader, "yes" and "on" stay text.
  if (lower == "none" || lower == "null") return nullptr;
  if (lower == "true") return true;
  if (lower == "false") return false;
  const std::size_t digits_at = !text.empty() && text[0] == '-' ? 1 : 0;
  // A zero followed by another digit blocks number parsing, so "007" or "-01" stays text (neither
  // is valid JSON either). "0", "0.5" and "-0.5" still parse.
  const bool leading_zero = text.size() > digits_at + 1 && text[digits_at] == '0' &&
                            std::isdigit(static_cast<unsigned char>(text[digits_at + 1]));
  if (!leading_zero && !text.empty()) {
    try {
      std::size_t used = 0;
      // The integer attempt comes first, so "10" becomes 10, not 10.0; "1e3" fails it and becomes
      // 1000.0 through stod.
      long long integer = std::stoll(text, &used, 10);
      if (used == text.size()) return integer;
    } catch (const std::exception&) {
    }
    try {
      std::size_t used = 0;
      double number = std::stod(text, &used);
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  auto parsed = common::parse_json_or_discarded(text, common::kMaxJsonDepth, kMaxConfigBytes);
  // JSON is kept only for arrays, objects and quoted strings: "[1,2]" becomes a list and "\"x\""
  // the text x. Anything else returns the trimmed text.
  if (!parsed.is_discarded() && (parsed.is_array() || parsed.is_object() || parsed.is_string())) return parsed;
  return text;
}

nlohmann::json parse_dot_notation(const std::vector<std::string>& items) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& item : items) {
    // The first '=' splits key from value, so "k=a=b" sets k to "a=b".
    const auto eq = item.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("Invalid dot notation format (missing '='): " + item);
    const std::string key = item.substr(0, eq);
    auto path = common::split(key, '.');
    // Keys such as "", ".a" or "a..b" have an empty segment and are rejected.
    bool bad = key.empty();
    for (const auto& part : path) bad = bad || part.empty();
    if (bad) throw std::invalid_argument("Invalid dot notation key: '" + key + "'");
    nlohmann::json* node = &out;
    // Walks or creates mappings for all segments but the last. "a.b.c=1" gives {a:{b:{c:1}}};
    // after "a=1", a later "a.b=2" throws.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      auto it = node->find(path[i]);
      if (it == node->end()) {
        node = &((*node)[path[i]] = nlohmann::json::object());
      } else if (!it->is_object()) {
        throw std::invalid_argument(fmt::format("Cannot set nested key '{}': '{}' is already a value", key, path[i]));
      } else {
        node = &*it;
      }
    }
    // The reverse conflict also throws: after "a.b=2", "a=1" would drop the mapping. Setting the
    // same leaf twice keeps the last value.
    if (auto it = node->find(path.back()); it != node->end() && it->is_object()) {
      throw std::invalid_argument(fmt::format("Cannot overwrite nested dict at '{}' with scalar value", key));
    }
    (*node)[path.back()] = convert_value(std::string_view(item).substr(eq + 1));
  }
  return out;
}

std::pair<std::string, nlohmann::json> parse_args(const std::vector<std::string>& args) {
  if (args.empty()) throw std::invalid_argument("No arguments provided");
  // Strips one leading "--" or "-", so "--top_k=5" becomes "top_k=5".
  auto strip = [](std::string text) {
    if (text.starts_with("--")) return text.substr(2);
    if (text.starts_with("-")) return text.substr(1);
    return text;
  };
  std::string action = strip(args[0]);
  if (action.find('=') != std::string::npos)
    throw std::invalid_argument("First argument must be action, got: " + action);
  std::vector<std::string> pairs;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string item = strip(args[i]);
    if (item.find('=') == std::string::npos) {
      throw std::invalid_argument("Invalid argument format (expected key=value): " + item);
    }
    pairs.push_back(std::move(item));
  }
  // ["search", "--top_k=5", "db.path=x"] gives ("search", {db:{path:"x"}, top_k:5}).
  return {action, parse_dot_notation(pairs)};
}

std::map<std::string, std::string> load_env(const std::optional<std::filesystem::path>& path,
                                            const std::filesystem::path& start) {
  std::optional<std::filesystem::path> file = path;
  if (!file) {
    std::filesystem::path dir = std::filesystem::absolute(start);
    // Levels 0 to 5 check start and up to five parents. The first .env found wins, and the search
    // also stops at the filesystem root.
    for (int level = 0; level <= 5; ++level) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(dir / ".env", ec)) {
        file = dir / ".env";
        break;
      }
      if (!dir.has_parent_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
  std::map<std::string, std::string> values;
  std::error_code ec;
  // A missing, non-regular or oversized file yields an empty map rather than an error.
  if (!file || !std::filesystem::is_regular_file(*file, ec) ||
      std::filesystem::file_size(*file, ec) > kMaxConfigBytes) {
    return values;
  }
  for (const auto& raw_line : common::split(common::read_file(*file), '\n')) {
    const auto line = common::trim(raw_line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(common::trim(line.substr(0, eq)));
    std::string value(common::trim(line.substr(eq + 1)));
    // One matching pair of double or single quotes is removed; no escapes are processed.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A later line with the same key replaces the earlier one.
    if (!key.empty()) values[key] = value;
  }
  return values;
}

}  // namespace mnemo
