/*
 * Builds the agent's Config from the process environment after loading a `.env` file, and converts
 * numeric settings with error texts worded like Python's int() and float(). from_env must load the
 * dotenv file first so its values are visible to the lookups that follow; each setting then takes
 * the first non-empty variable from an ordered list of names, or a fixed default. Numeric text is
 * trimmed and stripped of underscores between digits before it is validated, and every error
 * message quotes the text as it was given.
 */
#include "src/config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "common/dotenv.hpp"
#include "common/env.hpp"
#include "common/strings.hpp"

#ifndef CORVANE_DEFAULT_BASE_URL
// Defining this macro when compiling replaces the built-in endpoint.
#define CORVANE_DEFAULT_BASE_URL "https://api.corvane.invalid/v1"
#endif

namespace corvane {
namespace {

// The list order is the priority: the first name whose lookup yields a value wins, and later names
// are not consulted.
std::optional<std::string> first_nonempty(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = common::get_env_nonempty(name)) return value;
  }
  return std::nullopt;
}

// Only wraps the text in single quotes for the error messages; nothing inside is escaped.
std::string python_repr(const std::string& text) {
  return "'" + text + "'";
}

// Python's int() and float() accept surrounding blanks and "_" between digits.
std::string without_digit_underscores(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An underscore is dropped only when a digit stands on both sides: "1_000" becomes "1000",
    // while "_1", "1_" and "1__0" keep theirs and then fail the digit checks of the callers.
    if (text[i] == '_' && i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string default_base_url() {
  return CORVANE_DEFAULT_BASE_URL;
}

std::int64_t first_byte_timeout_setting() {
  return parse_int_setting(common::get_env_nonempty("KESTREL_FIRST_BYTE_TIMEOUT").value_or("600"));
}

std::int64_t parse_int_setting(const std::string& text) {
  const std::string cleaned = without_digit_underscores(common::trim(text));
  // The message quotes the caller's original text, not the trimmed and cleaned form.
  const std::string error = "invalid literal for int() with base 10: " + python_repr(text);
  if (cleaned.empty()) throw ConfigError(error);
  std::size_t i = 0;
  if (cleaned[0] == '+' || cleaned[0] == '-') i = 1;
  // A sign with no digits after it, such as "+", is refused like an empty string.
  if (i == cleaned.size()) throw ConfigError(error);
  for (std::size_t k = i; k < cleaned.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(cleaned[k]))) throw ConfigError(error);
  }
  // errno is cleared so that ERANGE can only come from this strtoll call; "9223372036854775808"
  // overflows and is reported as out of range rather than clamped.
  errno = 0;
  const long long value = std::strtoll(cleaned.c_str(), nullptr, 10);
  if (errno == ERANGE) throw ConfigError("integer out of range: " + python_repr(text));
  return value;
}

double parse_float_setting(const std::string& text) {
  const std::string cleaned = without_digit_underscores(common::trim(text));
  const std::string error = "could not convert string to float: " + python_repr(text);
  if (cleaned.empty()) throw ConfigError(error);
  const std::string lower = common::to_lower_ascii(cleaned);
  // strtod also takes hexadecimal forms that Python's float() refuses.
  if (lower.find("0x") != std::string::npos) throw ConfigError(error);
  char* end = nullptr;
  const double value = std::strtod(cleaned.c_str(), &end);
  // strtod stops at the first character it cannot use, so "0.5x" leaves `end` at the "x" and is
  // refused instead of silently becoming 0.5.
  if (end != cleaned.c_str() + cleaned.size()) throw ConfigError(error);
  return value;
}

std::optional<std::string> normalize_base_url(const std::optional<std::string>& url) {
  // Absent and empty values come back unchanged; only a non-empty URL is trimmed.
  if (!url || url->empty()) return url;
  std::string value = *url;
  while (!value.empty() && value.back() == '/') value.pop_back();
  static constexpr std::string_view kSuffix = "/chat/completions";
  if (value.size() >= kSuffix.size() && value.compare(value.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    value.erase(value.size() - kSuffix.size());
  }
  return value;
}

void load_dotenv_for_cwd() {
  std::error_code ec;
  // Without a readable current directory no `.env` is loaded, and no error is raised.
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  if (auto file = common::find_dotenv(cwd, common::home_dir())) common::load_dotenv(*file);
}

Config Config::from_env() {
  load_dotenv_for_cwd();
  Config config;
  // The first of these three variables that is set and non-empty supplies the key; with none, the
  // key stays empty.
  config.api_key = first_nonempty({"KESTREL_API_KEY", "OPENAI_API_KEY", "DEEPSEEK_API_KEY"}).value_or("");
  config.model = first_nonempty({"KESTREL_MODEL"}).value_or("deepseek-v4.1-flash");
  // OPENAI_BASE_URL is looked up before KESTREL_BASE_URL, and the build default is normalized the
  // same way as a configured value.
  config.base_url =
      normalize_base_url(first_nonempty({"OPENAI_BASE_URL", "KESTREL_BASE_URL"}).value_or(default_base_url()));
  config.max_tokens = parse_int_setting(common::get_env_nonempty("KESTREL_MAX_TOKENS").value_or("65536"));
  config.temperature = parse_float_setting(common::get_env_nonempty("KESTREL_TEMPERATURE").value_or("0"));
  // from_env falls back to 72000 here, not to the member initializer of Config.
  config.max_context_tokens = parse_int_setting(common::get_env_nonempty("KESTREL_MAX_CONTEXT").value_or("72000"));
  config.first_byte_timeout = first_byte_timeout_setting();
  return config;
}

}  // namespace corvane
