#pragma once
// tinker's command line: parsing, argument resolution and the main flow.
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/builtin_skill_runtime/registry.hpp"

namespace tinker {

// The parsed command line.
struct CommandLine {
  std::string name;
  bool help = false;
  std::optional<std::string> args_json;
  std::optional<std::vector<std::string>> arg_values;  // set when --arg was used at least once
  std::optional<std::string> args_file;
};

// A command line the parser refuses; the runner prints the usage and exits 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name; throws UsageError.
CommandLine parse_command_line(const std::vector<std::string>& argv);

// The usage text printed before a parser complaint.
std::string usage_text();

// The skill's argument list from --arg, --args-file or --args (default "[]"); throws SkillError.
std::vector<std::string> resolve_arguments(const CommandLine& command_line);

// One element of an --args array as a text: strings as they are, whole numbers as digits, fractions in
// shortest form, true/false/null as True/False/None, arrays and objects as one-line JSON.
std::string argument_text(const nlohmann::ordered_json& element);

// Runs the whole flow and returns the exit status: 0 result or help, 1 error object, 2 usage complaint.
int run_tinker(const std::vector<std::string>& argv, SkillRegistry& registry, std::ostream& out, std::ostream& err);

}  // namespace tinker
