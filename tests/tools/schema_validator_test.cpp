// The deferred-tool parameter validator: its messages and their order, hostile input, and the
// JSON Schema test suite's verdicts on the keywords we support.
#include "src/tools/deferred/schema_validator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/support/case_name.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These are C strings so the table can be a constant array. An empty message means validation must
// succeed, which matches value_or("") in the test.
struct MessageCase {
  const char* name;
  const char* schema;
  const char* params;
  const char* message;  // empty: the parameters hold
};

// The rows also pin the checking order: type before enum, required before unknown fields, and the
// rest of a schema before allOf. Unknown field names are listed sorted, uniqueItems ignores key
// order in objects, and lengths count code points. A pattern may match anywhere, and bounds are
// inclusive. In $ref, "~1" reads as "/" and "~0" as "~", and the reference replaces its siblings.
// oneOf branches are merged with the surrounding schema, which is why "must be string" repeats in
// both branch messages.
const MessageCase kMessageCases[] = {
    {"holds", R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":"x"})", ""},
    {"type", R"({"properties":{"a":{"type":"string"}}})", R"({"a":1})", "params.a must be string"},
    {"type_list", R"({"properties":{"a":{"type":["string","null"]}}})", R"({"a":1})",
     "params.a must be string or null"},
    {"unknown_type_holds", R"({"properties":{"a":{"type":"decimal"}}})", R"({"a":1})", ""},
    {"float_is_not_integer", R"({"properties":{"a":{"type":"integer"}}})", R"({"a":1.0})", "params.a must be integer"},
    {"boolean_is_not_number", R"({"properties":{"a":{"type":"number"}}})", R"({"a":true})", "params.a must be number"},
    {"enum", R"({"properties":{"a":{"enum":["x",1,null]}}})", R"({"a":"y"})",
     R"(params.a must be one of ["x",1,null])"},
    {"const", R"({"properties":{"a":{"const":{"k":[1]}}}})", R"({"a":{"k":[2]}})", R"(params.a must equal {"k":[1]})"},
    {"required", R"({"required":["a","b"]})", R"({"a":1})", "params.b is required"},
    {"unknown_fields", R"({"properties":{"a":{}},"additionalProperties":false})", R"({"z":1,"a":1,"b":2})",
     "params contains unknown fields: b, z"},
    {"min_properties", R"({"minProperties":2})", R"({"a":1})", "params has too few properties"},
    {"max_properties", R"({"maxProperties":1})", R"({"a":1,"b":2})", "params has too many properties"},
    {"additional_schema", R"({"properties":{"a":{}},"additionalProperties":{"type":"string"}})", R"({"a":1,"b":2})",
     "params.b must be string"},
    {"min_items", R"({"properties":{"l":{"minItems":2}}})", R"({"l":[1]})", "params.l has too few items"},
    {"max_items", R"({"properties":{"l":{"maxItems":1}}})", R"({"l":[1,2]})", "params.l has too many items"},
    {"unique_items", R"({"properties":{"l":{"uniqueItems":true}}})", R"({"l":[{"a":1,"b":2},3,{"b":2,"a":1}]})",
     "params.l must contain unique items"},
    {"unique_mixed_types", R"({"properties":{"l":{"uniqueItems":true}}})", R"({"l":[1,true,"1",[1]]})", ""},
    {"item_path", R"({"properties":{"l":{"items":{"properties":{"n":{"type":"integer"}}}}}})",
     R"({"l":[{"n":1},{"n":"x"}]})", "params.l[1].n must be integer"},
    {"min_length_code_points", R"({"properties":{"s":{"minLength":3}}})", R"({"s":"汉字"})", "params.s is too short"},
    {"max_length_code_points", R"({"properties":{"s":{"maxLength":2}}})", R"({"s":"汉字"})", ""},
    {"max_length", R"({"properties":{"s":{"maxLength":2}}})", R"({"s":"abc"})", "params.s is too long"},
    {"pattern_anywhere", R"({"properties":{"s":{"pattern":"b+"}}})", R"({"s":"abbc"})", ""},
    {"pattern", R"({"properties":{"s":{"pattern":"^[a-z]+$"}}})", R"({"s":"aB"})",
     "params.s does not match the required pattern"},
    {"minimum", R"({"properties":{"n":{"minimum":1}}})", R"({"n":0.5})", "params.n is below minimum"},
    {"maximum", R"({"properties":{"n":{"maximum":1}}})", R"({"n":2})", "params.n exceeds maximum"},
    {"bounds_inclusive", R"({"properties":{"n":{"minimum":1,"maximum":1}}})", R"({"n":1})", ""},
    {"ref", R"({"properties":{"a":{"$ref":"#/$defs/a~1b~0c"}},"$defs":{"a/b~c":{"type":"string"}}})", R"({"a":1})",
     "params.a must be string"},
    {"ref_replaces_siblings", R"({"properties":{"a":{"$ref":"#/$defs/s","type":"integer"}},"$defs":{"s":{}}})",
     R"({"a":"x"})", ""},
    {"ref_unsupported", R"({"properties":{"a":{"$ref":"other.json#/x"}}})", R"({"a":1})",
     "Unsupported schema reference: other.json#/x"},
    {"ref_unresolved", R"({"properties":{"a":{"$ref":"#/$defs/none"}}})", R"({"a":1})",
     "Unresolved schema reference: #/$defs/none"},
    {"ref_not_object", R"({"properties":{"a":{"$ref":"#/$defs/n"}},"$defs":{"n":3}})", R"({"a":1})",
     "Schema reference is not an object: #/$defs/n"},
    {"ref_cycle",
     R"({"properties":{"a":{"$ref":"#/$defs/x"}},"$defs":{"x":{"$ref":"#/$defs/y"},"y":{"$ref":"#/$defs/x"}}})",
     R"({"a":1})", "Schema reference cycle: #/$defs/x"},
    {"recursive_ref_over_data",
     R"({"$ref":"#/$defs/node","$defs":{"node":{"properties":{"c":{"$ref":"#/$defs/node"},"v":{"type":"integer"}}}}})",
     R"({"c":{"c":{"v":"x"}}})", "params.c.c.v must be integer"},
    {"all_of_rest_first", R"({"required":["a"],"allOf":[{"required":["b"]}]})", "{}", "params.a is required"},
    {"all_of_each", R"({"allOf":[{"required":["b"]},{"required":["c"]}]})", R"({"b":1})", "params.c is required"},
    {"one_of_none", R"({"properties":{"a":{"oneOf":[{"type":"string"},{"type":"integer"}]}}})", R"({"a":true})",
     "params.a must match exactly one oneOf schema: params.a must be string; params.a must be integer"},
    {"one_of_two", R"({"properties":{"a":{"oneOf":[{"type":"integer"},{"minimum":0}]}}})", R"({"a":1})",
     "params.a must match exactly one oneOf schema: "},
    {"one_of_merged_over_rest", R"({"properties":{"a":{"type":"string","oneOf":[{"maxLength":1},{"minLength":3}]}}})",
     R"({"a":7})", "params.a must match exactly one oneOf schema: params.a must be string; params.a must be string"},
    {"any_of", R"({"anyOf":[{"required":["x"]},{"required":["y"]}]})", "{}",
     "params must match at least one anyOf schema: params.x is required; params.y is required"},
    {"any_of_one_holds", R"({"anyOf":[{"required":["x"]},{"required":["y"]}]})", R"({"y":1})", ""},
    {"order_type_before_enum", R"({"properties":{"a":{"type":"string","enum":[1]}}})", R"({"a":2})",
     "params.a must be string"},
    {"order_required_before_unknown", R"({"required":["a"],"additionalProperties":false})", R"({"b":1})",
     "params.a is required"},
};

class ValidatorMessages : public ::testing::TestWithParam<MessageCase> {};

// Only the first failure is returned, and value_or("") turns "no failure" into the empty message a
// holding row expects.
TEST_P(ValidatorMessages, FirstFailureHasItsMessage) {
  const MessageCase& c = GetParam();
  const auto failure = validate_against_schema(json::parse(c.schema), json::parse(c.params));
  EXPECT_EQ(failure.value_or(""), c.message);
}

// Each table row runs as its own test instance.
INSTANTIATE_TEST_SUITE_P(Table, ValidatorMessages, ::testing::ValuesIn(kMessageCases), testsupport::CaseName{});

// Hostile parameters end in a verdict, never a crash or a hang; the time-out of the test run is
// the only clock here.
TEST(ValidatorHostileInput, DeepNestingHugeListsLongStringsAndSelfReferenceEndInAVerdict) {
  // The schema refers to itself through "c", so every level of data costs one reference and one
  // property.
  const json tree = json::parse(R"({"$ref":"#/$defs/n","$defs":{"n":{"properties":{"c":{"$ref":"#/$defs/n"}}}}})");
  json deep = json::object();
  for (int i = 0; i < 100; ++i) deep = json{{"c", deep}};
  std::string path = "params";
  for (int i = 0; i < 32; ++i) path += ".c";  // each level costs a reference and a property
  // With 2 steps per level and a limit of 64, the failure is reported after 32 ".c" segments, well
  // before the 100 levels built.
  EXPECT_EQ(validate_against_schema(tree, deep), path + " exceeds maximum nesting depth 64");

  json items = json::array();
  // There are 100000 distinct integers, which must hold.
  for (int i = 0; i < 100000; ++i) items.push_back(i);
  const json unique = {{"properties", {{"l", {{"uniqueItems", true}}}}}};
  EXPECT_EQ(validate_against_schema(unique, {{"l", items}}), std::nullopt);
  // Appending 99999 again duplicates the last item, so the same list must now fail.
  items.push_back(99999);
  EXPECT_EQ(validate_against_schema(unique, {{"l", items}}), "params.l must contain unique items");

  // Catastrophic backtracking stops at the match limit and counts as no match.
  const json pattern = {{"properties", {{"s", {{"pattern", "^(a+)+$"}}}}}};
  // Here 1 << 20 'a's are followed by "!", so no full match exists and the nested quantifier would
  // explore without end.
  EXPECT_EQ(validate_against_schema(pattern, {{"s", std::string(1 << 20, 'a') + "!"}}),
            "params.s does not match the required pattern");

  const json self = json::parse(R"({"$ref":"#"})");
  // The bare root reference "#" is refused as unsupported rather than followed.
  EXPECT_EQ(validate_against_schema(self, json::object()), "Unsupported schema reference: #");
  const json loop = json::parse(R"({"$ref":"#/$defs/a","$defs":{"a":{"allOf":[{"$ref":"#/$defs/a"}]}}})");
  // A reference that reaches itself through allOf is reported as a cycle naming the first pointer.
  EXPECT_EQ(validate_against_schema(loop, json::object()), "Schema reference cycle: #/$defs/a");
}

// --- The JSON Schema test suite (draft 7) -------------------------------------------------------

const fs::path kSuiteDir = "/usr/share/json-schema-test-suite/tests/draft7";

// Files of keywords the validator supports; the others test keywords it leaves alone.
const char* const kSuiteFiles[] = {"additionalProperties",
                                   "allOf",
                                   "anyOf",
                                   "const",
                                   "enum",
                                   "items",
                                   "maxItems",
                                   "maxLength",
                                   "maxProperties",
                                   "maximum",
                                   "minItems",
                                   "minLength",
                                   "minProperties",
                                   "minimum",
                                   "oneOf",
                                   "pattern",
                                   "properties",
                                   "ref",
                                   "required",
                                   "type",
                                   "uniqueItems",
                                   "optional/zeroTerminatedFloats",
                                   "optional/bignum"};

// Keywords we do not implement; a group whose schema uses one is not compared.
const std::set<std::string> kUnsupportedKeywords = {"patternProperties",
                                                    "additionalItems",
                                                    "contains",
                                                    "propertyNames",
                                                    "dependencies",
                                                    "if",
                                                    "then",
                                                    "else",
                                                    "not",
                                                    "multipleOf",
                                                    "format",
                                                    "exclusiveMinimum",
                                                    "exclusiveMaximum",
                                                    "$id",
                                                    "contentMediaType"};

// The check recurses through every array and object value. It also counts keys that are property
// names, so a property called, for example, "if" excludes its whole group from comparison.
bool uses_unsupported(const json& schema) {
  if (schema.is_array()) {
    for (const json& item : schema) {
      if (uses_unsupported(item)) return true;
    }
  }
  if (!schema.is_object()) return false;
  for (const auto& [key, value] : schema.items()) {
    if (kUnsupportedKeywords.count(key) > 0 || uses_unsupported(value)) return true;
  }
  return false;
}

// Where our verdicts differ from the suite on purpose, by "file / group / test":
// - boolean schemas (`true`/`false` in place of an object) always hold, and a reference to one is
//   "not an object": every parameter of our tools is described by an object schema;
// - `items` given as a list (tuple validation) is not applied;
// - 1.0 is not an integer: the model's JSON says float, and our tools read integers strictly; an
//   integer beyond 64 bits is read as a float too;
// - only local "#/..." references are followed, with "~1" and "~0" but no percent-decoding: the
//   root "#", remote references and `$id` bases are refused.
// `oneOf`/`anyOf` branches are merged over the surrounding schema; no suite case tells that apart.
const std::set<std::string> kIntendedDifferences = {
    "allOf / allOf with boolean schemas, all false / any value is invalid",
    "allOf / allOf with boolean schemas, some false / any value is invalid",
    "anyOf / anyOf with boolean schemas, all false / any value is invalid",
    "oneOf / oneOf with boolean schemas, one true / any value is valid",
    "properties / properties with boolean schema / both properties present is invalid",
    "properties / properties with boolean schema / only 'false' property present is invalid",
    "items / items with boolean schema (false) / any non-empty array is invalid",
    "items / items with boolean schemas / array with two items is invalid",
    "ref / $ref to boolean schema true / any value is valid",
    "items / an array of schemas for items / wrong types",
    "ref / relative pointer ref to array / mismatch array",
    "optional/zeroTerminatedFloats / some languages do not distinguish between different types of numeric value / "
    "a float without fractional part is an integer",
    "optional/bignum / integer / a bignum is an integer",
    "optional/bignum / integer / a negative bignum is an integer",
    "ref / escaped pointer ref / percent valid",
    "ref / remote ref, containing refs itself / remote ref valid",
    "ref / root pointer ref / match",
    "ref / root pointer ref / recursive match",
};

// The id joins file, group description and test description with " / ", which is the same form as
// the entries of kIntendedDifferences.
struct SuiteCase {
  std::string id;
  json schema;
  json data;
  bool valid;
};

// A group whose schema uses an unsupported keyword is dropped whole, with all its tests. Every
// other test becomes one case carrying its group's schema.
std::vector<SuiteCase> load_suite() {
  std::vector<SuiteCase> cases;
  for (const char* file : kSuiteFiles) {
    std::ifstream in(kSuiteDir / (std::string(file) + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    for (const json& group : json::parse(text.str())) {
      if (uses_unsupported(group.at("schema"))) continue;
      for (const json& test : group.at("tests")) {
        cases.push_back({std::string(file) + " / " + group.at("description").get<std::string>() + " / " +
                             test.at("description").get<std::string>(),
                         group.at("schema"), test.at("data"), test.at("valid").get<bool>()});
      }
    }
  }
  return cases;
}

// Our verdict counts as "valid" when the validator reports no failure. A mismatch that is not
// listed fails the test, and so does a listed difference that no longer occurs, which keeps
// kIntendedDifferences exact in both directions.
TEST(ValidatorSuite, VerdictsMatchTheSuiteExceptTheIntendedDifferences) {
  if (!fs::is_directory(kSuiteDir)) GTEST_SKIP() << "json-schema-test-suite is not installed (scripts/install-deps)";
  const std::vector<SuiteCase> cases = load_suite();
  std::set<std::string> differing;
  for (const SuiteCase& c : cases) {
    const bool ours = !validate_against_schema(c.schema, c.data).has_value();
    if (ours != c.valid) differing.insert(c.id);
  }
  std::set<std::string> unexpected;
  for (const std::string& id : differing) {
    if (kIntendedDifferences.count(id) == 0) unexpected.insert(id);
  }
  std::set<std::string> stale;
  for (const std::string& id : kIntendedDifferences) {
    if (differing.count(id) == 0) stale.insert(id);
  }
  // Requiring more than 200 cases stops the test from passing with nothing compared, for example
  // if every group were skipped.
  EXPECT_GT(cases.size(), 200u);
  EXPECT_EQ(unexpected, std::set<std::string>{});
  EXPECT_EQ(stale, std::set<std::string>{});
}

}  // namespace
}  // namespace corvane
