/*
 * Implements the calculator skill. run requires exactly three arguments, lower-cases the
 * operation, parses both operands with parse_number, applies the operation and builds the result
 * object. Whole results are stored as exact integer digits while the operands stay doubles, so "2"
 * and "3" give result 5 but a 2.0. register_calculator adds a factory for the skill to the
 * registry.
 */
#include "src/builtin_skill_runtime/skills/calculator/calculator.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "src/builtin_skill_runtime/json_line.hpp"
#include "src/builtin_skill_runtime/registry.hpp"

namespace tinker {
namespace {

constexpr std::string_view HELP = R"(calculator：基础数学计算 skill，支持加、减、乘、除。

用法：
  <binary_path> --name calculator --args '["add|sub|mul|div", "<a>", "<b>"]'
  <binary_path> --name calculator --arg <add|sub|mul|div> --arg <a> --arg <b>

示例：
  <binary_path> --name calculator --args '["add", "2", "3"]'

输出：
  {"result": 5, "operation": "add", "a": 2.0, "b": 3.0})";

class Calculator : public Skill {
 public:
  static constexpr std::string_view NAME = "calculator";
  std::string_view name() const override { return NAME; }
  std::string help() const override { return std::string(HELP); }
  nlohmann::ordered_json run(const std::vector<std::string>& args) override;
};

double apply(const std::string& operation, double a, double b) {
  if (operation == "add") return a + b;
  if (operation == "sub") return a - b;
  if (operation == "mul") return a * b;
  if (operation == "div") {
    // The test also matches -0.0, so dividing by "-0" is refused too.
    if (b == 0) throw SkillError("Division by zero");
    return a / b;
  }
  throw SkillError("Unknown operation '" + operation + "'. Supported: add, sub, mul, div");
}

nlohmann::ordered_json Calculator::run(const std::vector<std::string>& args) {
  if (args.size() != 3) throw SkillError(R"(Usage: --name calculator --args '["add|sub|mul|div", "a", "b"]')");
  // Operations are case-insensitive, and "ADD" is echoed back as "add".
  const std::string operation = common::to_lower_ascii(args[0]);
  const auto a = parse_number(args[1]);
  const auto b = parse_number(args[2]);
  if (!a || !b) throw SkillError("<a> and <b> must be numeric values");
  const double value = apply(operation, *a, *b);
  // Catches infinite or nan operands as well as overflow, e.g. 1e308 mul 10; parse_number itself
  // accepts those words.
  if (!std::isfinite(value)) throw SkillError("Result is not a finite number");

  nlohmann::ordered_json result;
  // 7 div 2 = 3.5 stays a double; 1e20 add 0 is whole, so it is stored as the digits of
  // 100000000000000000000.
  if (value == std::trunc(value)) {
    const std::string digits = whole_number_digits(value);
    result["result"] = exact_integer(digits);
  } else {
    result["result"] = value;
  }
  result["operation"] = operation;
  result["a"] = *a;
  result["b"] = *b;
  return result;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  text = common::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign, as in "+-3" or "--3", is refused.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const std::string lowered = common::to_lower_ascii(text);
  if (lowered == "inf" || lowered == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (lowered == "nan") return std::nan("");
  // Only the three exact words are accepted as special values; other text starting with i or n is
  // refused before from_chars, which would otherwise read such forms itself.
  if (lowered.front() == 'i' || lowered.front() == 'n') return std::nullopt;  // "nan(...)" and the like
  double value = 0;
  // The text is already trimmed and unsigned; from_chars skips no blanks. Hex is not read: "0x10"
  // stops after the "0" and fails the end check below.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone out of range; strtod rounds to infinity or zero as a float
    // conversion should.
    const std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives -0.0 and "-1e999" gives negative infinity.
  return negative ? -value : value;
}

void register_calculator(SkillRegistry& registry) {
  registry.register_skill("Calculator", Calculator::NAME, [] { return std::make_unique<Calculator>(); });
}

}  // namespace tinker
