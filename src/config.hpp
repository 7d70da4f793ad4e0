#pragma once
// Settings of the agent: the `Config` record and how the environment and `.env` fill it.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane {

// A settings value that cannot be used; fatal at start-up (printed once by main).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The build-time default of the model service endpoint (CMake cache variable).
std::string default_base_url();

struct Config {
  std::string model = "deepseek-v4.1-flash";
  std::string api_key;
  std::optional<std::string> base_url = default_base_url();
  std::int64_t max_tokens = 65536;
  double temperature = 0.0;
  std::int64_t max_context_tokens = 131072;
  // Seconds the model client waits for the first byte of an answer (KESTREL_FIRST_BYTE_TIMEOUT);
  // not positive: the stall limit applies from the start.
  std::int64_t first_byte_timeout = 600;

  // Loads `.env` (see load_dotenv_for_cwd), then reads the KESTREL_/OPENAI_ variables.
  // Throws ConfigError when a numeric variable does not parse.
  static Config from_env();
};

// Trailing "/" removed, then one trailing "/chat/completions"; empty or absent stays so.
std::optional<std::string> normalize_base_url(const std::optional<std::string>& url);

// Loads the `.env` of the current directory or the nearest parent below the home directory,
// without overriding variables that are set. Call before threads start.
void load_dotenv_for_cwd();

// Conversions with Python's error texts, e.g. "invalid literal for int() with base 10: 'x'".
std::int64_t parse_int_setting(const std::string& text);

// The model's first-byte limit in seconds: KESTREL_FIRST_BYTE_TIMEOUT, else 600. The chat worker
// and the server's session clients read it here, as they build their clients without a Config.
std::int64_t first_byte_timeout_setting();
double parse_float_setting(const std::string& text);

}  // namespace corvane
