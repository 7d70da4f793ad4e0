// The calculator, the example skill and the skills this build does not carry.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "src/builtin_skill_runtime/json_line.hpp"
#include "src/builtin_skill_runtime/registry.hpp"
#include "src/builtin_skill_runtime/skills/calculator/calculator.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using Args = std::vector<std::string>;

// Runs a built-in skill and gives its printed line, or "error: <message>".
std::string run_skill(const std::string& name, const Args& args) {
  // Each call builds a fresh registry and discovers only the named skill. Exceptions become
  // "error: " text so each case compares a single string.
  tinker::SkillRegistry registry(tinker::builtin_manifest());
  registry.discover_skill(name);
  try {
    return tinker::to_json_line(registry.create_skill(name)->run(args));
  } catch (const std::exception& ex) {
    return std::string("error: ") + ex.what();
  }
}

TEST(Calculator, ResultsAndErrors) {
  struct Case {
    Args args;
    std::string line;
  };
  // The operation is matched case-insensitively and echoed lower-cased. a and b are echoed as
  // floats, while whole results print without ".0", 1e20 included. 1 divided by infinity gives 0.
  // Dividing by 0.0 or -0 is refused, and NaN or overflowing results are rejected.
  const Case cases[] = {
      {{"ADD", "2", "3"}, R"({"result": 5, "operation": "add", "a": 2.0, "b": 3.0})"},
      {{"div", "1", "4"}, R"({"result": 0.25, "operation": "div", "a": 1.0, "b": 4.0})"},
      {{"sub", " 1.5 ", "+2e0"}, R"({"result": -0.5, "operation": "sub", "a": 1.5, "b": 2.0})"},
      {{"Mul", "-4", "2.5"}, R"({"result": -10, "operation": "mul", "a": -4.0, "b": 2.5})"},
      {{"add", "1e20", "0"}, R"({"result": 100000000000000000000, "operation": "add", "a": 1e+20, "b": 0.0})"},
      {{"div", "1", "inf"}, R"({"result": 0, "operation": "div", "a": 1.0, "b": Infinity})"},
      {{"div", "1", "0.0"}, "error: Division by zero"},
      {{"div", "1", "-0"}, "error: Division by zero"},
      {{"pow", "2", "3"}, "error: Unknown operation 'pow'. Supported: add, sub, mul, div"},
      {{"add", "2"}, R"(error: Usage: --name calculator --args '["add|sub|mul|div", "a", "b"]')"},
      {{"add", "2", "x"}, "error: <a> and <b> must be numeric values"},
      {{"add", "nan", "1"}, "error: Result is not a finite number"},
      {{"mul", "1e308", "10"}, "error: Result is not a finite number"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_skill("calculator", c.args), c.line) << ::testing::PrintToString(c.args);
}

TEST(Calculator, ParseNumberAcceptsFloatSyntaxOnly) {
  // Surrounding blanks, a bare leading or trailing '.', and '+' are accepted. An overflowing
  // exponent gives HUGE_VAL and an underflowing one gives 0.
  const std::pair<const char*, double> accepted[] = {{"2", 2},  {" -3.5\t", -3.5}, {"1e3", 1000},       {".5", 0.5},
                                                     {"5.", 5}, {"+7", 7},         {"1e400", HUGE_VAL}, {"1e-400", 0}};
  for (const auto& [text, value] : accepted) {
    ASSERT_TRUE(tinker::parse_number(text).has_value()) << text;
    EXPECT_EQ(*tinker::parse_number(text), value) << text;
  }
  EXPECT_TRUE(std::isinf(*tinker::parse_number("-Infinity")));
  EXPECT_TRUE(std::isnan(*tinker::parse_number("NaN")));
  // Refused: empty or blank text, words other than Infinity/NaN, hex, a decimal comma, double
  // signs, a dangling exponent, "nan(1)" and two numbers.
  for (const char* text : {"", " ", "abc", "0x10", "1,5", "--1", "+-1", "1e", "nan(1)", "2 3"}) {
    EXPECT_FALSE(tinker::parse_number(text).has_value()) << text;
  }
}

class ExampleSkill : public testsupport::TempHomeTest {};

TEST_F(ExampleSkill, CopiesTextAndCountsUtf8Bytes) {
  const auto input = home() / "in.txt";
  const auto output = home() / "deep" / "dir" / "out.txt";
  testsupport::write_text(input, "中文\r\nline\n");
  // The input "中文\r\nline\n" is 13 bytes. The copy converts CRLF to LF, and "bytes" reports 12,
  // the UTF-8 size of the written text. Missing output directories are created.
  const std::string line = run_skill("example_skill", {input.string(), output.string()});
  EXPECT_EQ(line, R"({"ok": true, "input": ")" + input.string() + R"(", "output": ")" + output.string() +
                      R"(", "bytes": 12})");
  EXPECT_EQ(testsupport::read_text(output), "中文\nline\n");
}

TEST_F(ExampleSkill, RefusesMissingInputWithoutCreatingTheOutputDirectory) {
  const auto output = home() / "never" / "out.txt";
  // A missing input is reported before the output's parent directory would be made, so "never"
  // must not exist afterwards.
  EXPECT_EQ(run_skill("example_skill", {(home() / "nope.txt").string(), output.string()}),
            "error: input file not found: " + (home() / "nope.txt").string());
  EXPECT_FALSE(std::filesystem::exists(home() / "never"));
  EXPECT_EQ(run_skill("example_skill", {"one"}),
            R"(error: Usage: --name example_skill --args '["<input>", "<output>"]')");
}

TEST(UnavailableSkills, SayTheyAreNotInThisBuild) {
  // These skills are in the manifest, but running them raises the not-available message.
  EXPECT_EQ(run_skill("generate_mindmap", {"list_formats"}),
            "error: Skill 'generate_mindmap' is not available in this build.");
  EXPECT_EQ(run_skill("image_analysis", {}), "error: Skill 'image_analysis' is not available in this build.");
}

}  // namespace
