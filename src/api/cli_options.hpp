#pragma once
// The command line of the chat modes, parsed the same way by the small `corvane` executable (which
// answers --help and --version itself) and by the chat modules it loads.
#include <optional>
#include <string>

namespace corvane::cli {

struct Options {
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> prompt;
  std::optional<std::string> resume;
  bool skill_doctor = false;
  bool dry_run = false;  // with --skill-doctor: report only
  bool version = false;
};

// Parses `corvane [options]`. Returns the exit status when parsing already answered (help printed:
// 0; a usage error printed: 2), else -1 with `options` filled.
int parse_options(int argc, char** argv, Options& options);

}  // namespace corvane::cli
