// The runner's JSON text: separators, strings and the number forms its callers parse.
#include "src/builtin_skill_runtime/json_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "src/builtin_skill_runtime/runner.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Pairs a double with the exact text format_float must produce for it.
struct FloatCase {
  double value;
  const char* text;
};

TEST(FormatFloat, ShortestRoundTripWithExponentOutsideFixedRange) {
  // Whole values keep ".0". Magnitudes of 1e16 and above, or below 1e-4, switch to an exponent
  // with a sign and at least two digits ("1e-05"). 9999999999999998.0 is still below 1e16 and
  // stays fixed.
  const FloatCase cases[] = {
      {2.0, "2.0"},
      {0.25, "0.25"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e20, "1e+20"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {123456.789, "123456.789"},
      {-3.75, "-3.75"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tinker::format_float(c.value), c.text) << c.text;
    // Each text must also parse back to the identical double, so the shortest form loses no
    // precision.
    EXPECT_EQ(std::strtod(tinker::format_float(c.value).c_str(), nullptr), c.value) << c.text;
  }
}

TEST(WholeNumberDigits, ExactBeyondSixtyFourBits) {
  EXPECT_EQ(tinker::whole_number_digits(5.0), "5");
  EXPECT_EQ(tinker::whole_number_digits(-0.0), "0");
  EXPECT_EQ(tinker::whole_number_digits(-42.0), "-42");
  EXPECT_EQ(tinker::whole_number_digits(1e20), "100000000000000000000");
  EXPECT_EQ(tinker::whole_number_digits(-1e20), "-100000000000000000000");
  EXPECT_EQ(tinker::whole_number_digits(9007199254740993.0), "9007199254740992");  // nearest double
  EXPECT_EQ(tinker::whole_number_digits(std::ldexp(1.0, 70)), "1180591620717411303424");
  EXPECT_EQ(tinker::whole_number_digits(1e300).size(), 301u);
  EXPECT_THROW(tinker::whole_number_digits(0.5), std::invalid_argument);
}

TEST(ToJsonLine, SeparatorsOrderStringsAndNumbers) {
  Json value;
  value["z"] = 1;
  value["a"] = "值 \"q\" \\ \n\t\x01";
  value["list"] = Json::array({true, nullptr, 2.0, -7, 18446744073709551615ull});
  value["big"] = tinker::exact_integer("100000000000000000000");
  value["inf"] = std::numeric_limits<double>::infinity();
  value["empty"] = Json::object();
  EXPECT_EQ(tinker::to_json_line(value),
            R"({"z": 1, "a": "值 \"q\" \\ \n\t\u0001", "list": [true, null, 2.0, -7, 18446744073709551615], )"
            R"("big": 100000000000000000000, "inf": Infinity, "empty": {}})");
}

TEST(ToJsonLine, InvalidUtf8IsReplacedNotThrown) {
  // The invalid byte 0xff is written as the UTF-8 bytes of U+FFFD instead of raising.
  EXPECT_EQ(tinker::to_json_line(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

// An array nested `levels` deep, built without recursion.
Json nested_array(int levels) {
  Json value = Json::array();
  Json* innermost = &value;
  for (int level = 1; level < levels; ++level) innermost = &innermost->emplace_back(Json::array());
  return value;
}

TEST(ToJsonLine, RefusesNestingBeyondTheCap) {
  // 128 levels are still written, as 128 '[' followed by 128 ']' for 256 characters, while 129
  // levels exceed the cap.
  EXPECT_EQ(tinker::to_json_line(nested_array(128)).size(), 256u);
  EXPECT_FALSE(tinker::json_deeper_than(nested_array(128), 128));
  EXPECT_TRUE(tinker::json_deeper_than(nested_array(129), 128));
  // A value 100000 levels deep is detected by json_deeper_than and refused with the cap message
  // rather than written.
  const Json deep = {{"k", nested_array(100000)}};
  EXPECT_TRUE(tinker::json_deeper_than(deep, 128));
  try {
    tinker::to_json_line(deep);
    ADD_FAILURE() << "a value nested 100000 deep was written";
  } catch (const std::invalid_argument& ex) {
    EXPECT_STREQ(ex.what(), "JSON nested deeper than 128 levels");
  }
}

TEST(ParseJsonExact, KeepsHugeIntegerLiteralsAndReportsErrors) {
  // An integer literal too large for 64 bits is kept as an exact integer with its digits. "1e20"
  // has an exponent, so it stays a float.
  const Json parsed = tinker::parse_json_exact(R"([100000000000000000000, 1e20, 3, {"k": [1.5]}])");
  ASSERT_TRUE(tinker::is_exact_integer(parsed[0]));
  EXPECT_EQ(tinker::exact_integer_digits(parsed[0]), "100000000000000000000");
  EXPECT_TRUE(parsed[1].is_number_float());
  EXPECT_EQ(parsed[3]["k"][0], 1.5);
  // Truncated input and trailing text after the value both raise invalid_argument.
  EXPECT_THROW(tinker::parse_json_exact("[1,"), std::invalid_argument);
  EXPECT_THROW(tinker::parse_json_exact("[1] x"), std::invalid_argument);
}

TEST(ArgumentText, ElementsBecomeTexts) {
  const Json array = tinker::parse_json_exact(
      R"([1, 2.5, true, false, null, {"k": "值", "n": [1, 2]}, "text", 100000000000000000000, 1e20, -0.0])");
  std::vector<std::string> texts;
  for (const Json& element : array) texts.push_back(tinker::argument_text(element));
  // Booleans become "True"/"False" and null becomes "None". Objects take the JSON line form, and
  // strings lose their quotes. The huge literal keeps its digits, while the float 1e20 takes
  // format_float's "1e+20".
  const std::vector<std::string> expected = {
      "1",     "2.5", "True", "False", "None", R"({"k": "值", "n": [1, 2]})", "text", "100000000000000000000",
      "1e+20", "-0.0"};
  EXPECT_EQ(texts, expected);
}

}  // namespace
