/*
 * Turns tinker's argument vector into one skill run and a single line of output.
 * parse_command_line reads the flags into a CommandLine and checks after each token that only one
 * argument form is in use. run_tinker then has the registry discover and create the named skill,
 * and either prints its help or runs it on the list from resolve_arguments. An --args or
 * --args-file array is checked by the shared bounded parser, read again by the exact reader, and
 * each element becomes text through argument_text. Usage complaints go to err with status 2; every
 * other failure becomes an {"error": ...} object on out with status 1.
 */
#include "src/builtin_skill_runtime/runner.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>
#include <system_error>

#include "common/files.hpp"
#include "common/json_util.hpp"
#include "src/builtin_skill_runtime/json_line.hpp"
#include "src/builtin_skill_runtime/text_io.hpp"

namespace tinker {
namespace {

using Json = nlohmann::ordered_json;

// One row of the options section of usage_text; an empty value marks a flag that takes none.
struct OptionDoc {
  const char* flag;
  const char* value;
  const char* description;
};

constexpr OptionDoc OPTION_DOCS[] = {
    {"--name", "NAME", "skill 目录名，例如：calculator"},
    {"--help", "", "显示指定 skill 的帮助信息"},
    {"--args", "ARGS", "兼容入口：JSON 数组参数，例如：[\"add\", \"1\", \"2\"]"},
    {"--arg", "ARG", "跨平台入口：每个参数使用一次 --arg，可重复传入"},
    {"--args-file", "ARGS_FILE", "UTF-8 JSON 数组文件；适合包含引号或多行文本的复杂参数"},
};

// Splits "--opt=value" into its two halves; other tokens give no value.
std::pair<std::string, std::optional<std::string>> split_token(const std::string& token) {
  const auto eq = token.find('=');
  // Only tokens that start with "--" and contain '=' are split, and only at the first '=':
  // "--args=[\"a=b\"]" gives "--args" and "[\"a=b\"]". A token such as "-x=1" stays whole.
  if (token.rfind("--", 0) != 0 || eq == std::string::npos) return {token, std::nullopt};
  return {token.substr(0, eq), token.substr(eq + 1)};
}

// Runs after every token, so a second argument form is refused as soon as it appears, wherever it
// sits on the line.
void refuse_together(const CommandLine& cl) {
  const int forms = (cl.args_json ? 1 : 0) + (cl.arg_values ? 1 : 0) + (cl.args_file ? 1 : 0);
  if (forms > 1) throw UsageError("--args, --arg and --args-file cannot be used together");
}

// An argument array holds a few paths and texts; more than this is not an argument list.
constexpr std::size_t MAX_ARGS_BYTES = std::size_t{64} << 20;

// The source name is only used in error messages. A parse_error or invalid_argument from either
// parser becomes a SkillError with the parser's message appended.
std::vector<std::string> array_to_arguments(std::string_view text, std::string_view source) {
  const std::string invalid = std::string(source) + " must be a valid JSON array: ";
  Json parsed;
  try {
    refuse_byte_order_mark(text);
    // The shared parser bounds nesting and size; the exact reader then keeps integer literals of any
    // size digit for digit, which the shared one would round to floating point.
    common::parse_ordered_json(text, common::kMaxJsonDepth, MAX_ARGS_BYTES);
    // The shared parser's result is discarded; only its exceptions matter.
    parsed = parse_json_exact(text);
  } catch (const Json::parse_error& ex) {
    throw SkillError(invalid + ex.what());
  } catch (const std::invalid_argument& ex) {
    throw SkillError(invalid + ex.what());
  }
  // A valid JSON value that is not an array, such as an object or a number, is refused without
  // parser detail.
  if (!parsed.is_array()) throw SkillError(std::string(source) + " must be a JSON array");
  std::vector<std::string> args;
  for (const Json& element : parsed) args.push_back(argument_text(element));
  return args;
}

// The error message is paired with the registry's list of available names, so the caller can see
// what to ask for instead.
Json unknown_skill_object(const std::string& name, const SkillRegistry& registry) {
  Json error;
  error["error"] = "Unknown skill '" + name + "'";
  error["available"] = registry.available_skill_names();
  return error;
}

}  // namespace

std::string usage_text() {
  std::string text = "usage: tinker --name NAME [--help] [--args ARGS | --arg ARG | --args-file ARGS_FILE]\n\n";
  text += "运行 Corvane 内置 skill\n\noptions:\n";
  for (const OptionDoc& doc : OPTION_DOCS) {
    // A flag without a value prints bare, e.g. "  --help"; the others get their value name, e.g. "
    // --name NAME".
    std::string head = std::string("  ") + doc.flag + (*doc.value ? std::string(" ") + doc.value : "");
    text += head + "\n        " + doc.description + "\n";
  }
  return text;
}

CommandLine parse_command_line(const std::vector<std::string>& argv) {
  CommandLine cl;
  bool have_name = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    auto [flag, inline_value] = split_token(argv[i]);
    // Uses the inline "=value" when there is one; otherwise it consumes the next token by
    // advancing i, so the loop skips it. That token is taken even if it looks like a flag: "--name
    // --help" sets the name to "--help".
    auto take_value = [&, flag = flag, inline_value = inline_value]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argv.size()) throw UsageError("argument " + flag + ": expected one argument");
      return argv[++i];
    };
    if (flag == "--name") {
      // A repeated --name keeps the last value.
      cl.name = take_value();
      have_name = true;
    } else if (flag == "--help" && !inline_value) {
      cl.help = true;
    } else if (flag == "--args") {
      cl.args_json = take_value();
    } else if (flag == "--arg") {
      // Each --arg appends. Having arg_values set at all, even with one value, is what marks the
      // --arg form.
      if (!cl.arg_values) cl.arg_values.emplace();
      cl.arg_values->push_back(take_value());
    } else if (flag == "--args-file") {
      cl.args_file = take_value();
    } else {
      throw UsageError("unrecognized arguments: " + argv[i]);
    }
    refuse_together(cl);
  }
  // A missing --name is reported only after every token is read, so an unknown flag or a form
  // conflict is reported first.
  if (!have_name) throw UsageError("the following arguments are required: --name");
  return cl;
}

std::string argument_text(const Json& element) {
  switch (element.type()) {
    case Json::value_t::string:
      return element.get<std::string>();
    case Json::value_t::boolean:
      return element.get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    case Json::value_t::number_float: {
      const double value = element.get<double>();
      if (std::isnan(value)) return "nan";
      // JSON has no spelling for non-finite numbers, so they get fixed words; finite ones use
      // format_float.
      if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
      return format_float(value);
    }
    case Json::value_t::binary:
      // The exact reader's integers arrive here as binary values and print as their digits; any
      // other binary value falls through to one-line JSON, as do arrays and objects.
      if (is_exact_integer(element)) return exact_integer_digits(element);
      [[fallthrough]];
    default:
      return to_json_line(element);
  }
}

std::vector<std::string> resolve_arguments(const CommandLine& cl) {
  // Precedence is --arg, then --args-file, then --args; refuse_together has already left at most
  // one set. With none, "[]" gives an empty list.
  if (cl.arg_values) return *cl.arg_values;
  if (cl.args_file) {
    std::string text;
    try {
      // The file gets the same byte limit as the array text, and a read failure's system_error
      // message is rethrown as a SkillError.
      text = read_utf8_file(*cl.args_file, MAX_ARGS_BYTES);
    } catch (const std::system_error& ex) {
      throw SkillError(ex.what());
    }
    return array_to_arguments(text, "--args");
  }
  return array_to_arguments(cl.args_json.value_or("[]"), "--args");
}

int run_tinker(const std::vector<std::string>& argv, SkillRegistry& registry, std::ostream& out, std::ostream& err) {
  CommandLine cl;
  try {
    cl = parse_command_line(argv);
  } catch (const UsageError& ex) {
    err << usage_text() << "tinker: error: " << ex.what() << "\n";
    return 2;
  }
  try {
    // Discovery comes before creation; an UnknownSkillError from either lands in the first handler
    // below.
    registry.discover_skill(cl.name);
    std::unique_ptr<Skill> skill = registry.create_skill(cl.name);
    if (cl.help) {
      out << skill->help() << "\n";
      return 0;
    }
    // Arguments are resolved only once the skill exists, so their errors for a known skill appear
    // as error objects. With --help they are never read.
    const Json result = skill->run(resolve_arguments(cl));
    out << to_json_line(result) << "\n";
    return 0;
  } catch (const UnknownSkillError&) {
    // Unlike usage complaints, this goes to out, not err.
    out << to_json_line(unknown_skill_object(cl.name, registry)) << "\n";
  } catch (const std::exception& ex) {
    Json error;
    error["error"] = ex.what();
    out << to_json_line(error) << "\n";
  } catch (...) {
    // Catches throws of non-std types so that even they produce an error object and status 1.
    out << to_json_line(Json{{"error", "unknown failure"}}) << "\n";
  }
  return 1;
}

}  // namespace tinker
