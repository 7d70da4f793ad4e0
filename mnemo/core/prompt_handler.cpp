/*
 * Keeps a process-wide, mutex-guarded table of prompt files by name and a per-handler table of
 * prompt texts. load_file parses a registered file and feeds it to add; get prefers a
 * language-suffixed text over the plain one. format passes the chosen text to fill_prompt, which
 * first drops flagged lines through apply_flags and then replaces placeholders through substitute.
 */
#include "mnemo/core/prompt_handler.hpp"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/strings.hpp"
#include "mnemo/config/app_config.hpp"

namespace mnemo {
namespace {

struct PromptFiles {
  std::mutex mutex;  // guards files
  std::map<std::string, std::string, std::less<>> files;
};

PromptFiles& prompt_files() {
  static PromptFiles instance;
  return instance;
}

}  // namespace

void register_prompt_file(std::string name, std::string text) {
  auto& files = prompt_files();
  std::lock_guard lock(files.mutex);
  // Registering a name again replaces its text in place.
  files.files[std::move(name)] = std::move(text);
}

const std::string* find_prompt_file(std::string_view name) {
  auto& files = prompt_files();
  std::lock_guard lock(files.mutex);
  auto it = files.files.find(name);
  // Registered once at start and never removed, so the text outlives every reader.
  return it == files.files.end() ? nullptr : &it->second;
}

void PromptHandler::load_file(std::string_view name) {
  const std::string* text = find_prompt_file(name);
  if (!text) return;
  try {
    const bool json = name.ends_with(".json");
    // The parse mode comes from the extension alone: only a name ending in .json is read as JSON.
    add(parse_config_text(*text, json, std::string(name)));
  } catch (const std::exception&) {
    // An unreadable prompt file is skipped like a missing one.
  }
}

void PromptHandler::add(const nlohmann::json& prompts) {
  if (!prompts.is_object()) return;
  for (auto it = prompts.begin(); it != prompts.end(); ++it) {
    if (it->is_string()) prompts_[it.key()] = it->get<std::string>();
  }
}

std::string PromptHandler::get(std::string_view name) const {
  if (!language_.empty()) {
    // With name "summary" and language "en" the key "summary_en" is tried first, then "summary".
    auto it = prompts_.find(fmt::format("{}_{}", name, language_));
    if (it != prompts_.end()) return std::string(common::trim(it->second));
  }
  auto it = prompts_.find(name);
  if (it != prompts_.end()) return std::string(common::trim(it->second));
  // The error lists at most ten names, in sorted key order, each in single quotes.
  std::vector<std::string> names;
  for (const auto& [key, text] : prompts_) {
    if (names.size() == 10) break;
    names.push_back(key);
  }
  throw std::out_of_range(fmt::format("Prompt '{}' not found. Available: [{}]", name,
                                      common::join(
                                          [&] {
                                            std::vector<std::string> quoted;
                                            for (const auto& key : names) quoted.push_back("'" + key + "'");
                                            return quoted;
                                          }(),
                                          ", ")));
}

std::string PromptHandler::format(std::string_view name, const nlohmann::json& values) const {
  return fill_prompt(get(name), values);
}

namespace {

// Keeps a "[flag] ..." line only when one of its flags is true; lines without markers stay.
std::string apply_flags(std::string_view text, const nlohmann::json& flags) {
  std::string out;
  bool first_line = true;
  for (const auto& line : common::split(text, '\n')) {
    std::string_view rest = line;
    bool marked = false;
    bool keep = false;
    // Markers are read one after another at the line start; a "[]" marker, an unclosed bracket, or
    // one holding anything but letters, digits and underscore ends the scan and leaves the rest as
    // text.
    while (rest.size() > 2 && rest.front() == '[') {
      const auto close = rest.find(']');
      if (close == std::string_view::npos || close == 1) break;
      const std::string flag(rest.substr(1, close - 1));
      bool word = true;
      for (char c : flag) word = word && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
      if (!word) break;
      marked = true;
      auto it = flags.find(flag);
      if (it != flags.end() && it->is_boolean() && it->get<bool>()) keep = true;
      rest = common::trim_left(rest.substr(close + 1));
    }
    // Example: "[brief] [short] Keep it tight" with flags {"short": true} keeps "Keep it tight";
    // with neither flag true the whole line is dropped, and flags that are absent or false still
    // count as markers.
    if (marked && !keep) continue;
    if (!first_line) out += '\n';
    out += rest;
    first_line = false;
  }
  return out;
}

std::string substitute(std::string_view text, const nlohmann::json& values) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Doubled braces are literal: "{{" writes "{" and "}}" writes "}"; a single "}" is copied as
    // is.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      out += c;
      ++i;
      continue;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    const auto close = text.find('}', i);
    if (close == std::string_view::npos) throw std::invalid_argument("unmatched '{' in prompt");
    const std::string key(text.substr(i + 1, close - i - 1));
    auto it = values.find(key);
    if (it == values.end()) throw std::out_of_range(fmt::format("missing prompt value '{}'", key));
    // Non-string values are written as JSON, so 3 becomes 3 and ["a"] keeps its brackets and
    // quotes.
    out += it->is_string() ? it->get<std::string>() : it->dump();
    i = close;
  }
  return out;
}

}  // namespace

std::string fill_prompt(std::string_view text, const nlohmann::json& values) {
  nlohmann::json flags = nlohmann::json::object();
  nlohmann::json substitutions = nlohmann::json::object();
  if (values.is_object()) {
    for (auto it = values.begin(); it != values.end(); ++it) {
      (it->is_boolean() ? flags : substitutions)[it.key()] = it.value();
    }
  }
  std::string result = apply_flags(text, flags);
  // Trimming happens only when something was substituted.
  if (!substitutions.empty()) result = std::string(common::trim(substitute(result, substitutions)));
  return result;
}

}  // namespace mnemo
