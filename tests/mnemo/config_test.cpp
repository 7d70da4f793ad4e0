// Configuration: command-line overrides, value conversion, environment references, files, .env.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "mnemo/config/app_config.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using nlohmann::json;

TEST(ConfigTest, CommandLineGivesTheActionAndNestedOverrides) {
  // The first argument is the action; each later one is key=value with leading dashes stripped,
  // dots nesting the key, and the value converted, so "8080" becomes an integer and "true" a
  // boolean.
  auto [action, overrides] = mnemo::parse_args({"start", "--service.port=8080", "-a.b=true"});
  EXPECT_EQ(action, "start");
  EXPECT_EQ(overrides, (json{{"service", {{"port", 8080}}}, {"a", {{"b", true}}}}));
  EXPECT_TRUE(overrides["service"]["port"].is_number_integer());

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Conflicts are caught in either order: a scalar then a nested key under it, or a nested key
  // then a scalar over it.
  const std::vector<Case> errors = {
      {{}, "No arguments provided"},
      {{"a=1"}, "First argument must be action, got: a=1"},
      {{"start", "flag"}, "Invalid argument format (expected key=value): flag"},
      {{"start", "a=1", "a.b=2"}, "Cannot set nested key 'a.b': 'a' is already a value"},
      {{"start", "a.b=1", "a=2"}, "Cannot overwrite nested dict at 'a' with scalar value"},
      {{"start", "a..b=1"}, "Invalid dot notation key: 'a..b'"},
      {{"start", "=1"}, "Invalid dot notation key: ''"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.message);
    // Every case must throw `std::invalid_argument` with exactly this message; a normal return
    // counts as acceptance.
    try {
      mnemo::parse_args(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(ConfigTest, ValuesConvertLikeTheCommandLine) {
  // "007" and "-01" stay strings because of the leading zero, while "-0" becomes 0; " 42 " is
  // trimmed to 42; null words are matched case-insensitively; JSON arrays, objects and quoted
  // strings are parsed; an empty string stays empty.
  const std::vector<std::pair<std::string, json>> cases = {
      {"007", "007"},
      {"1e3", 1000.0},
      {" 42 ", 42},
      {"-0", 0},
      {"-01", "-01"},
      {"NULL", nullptr},
      {"none", nullptr},
      {"TRUE", true},
      {"false", false},
      {"[1, 2]", json{1, 2}},
      {"{\"a\": 1}", {{"a", 1}}},
      {"\"quoted\"", "quoted"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(mnemo::convert_value(text), expected) << text;
  }
}

TEST(ConfigTest, EnvironmentReferencesAreSubstitutedAndConverted) {
  // This map stands in for the environment: EMPTY is defined but empty, and UNSET and MISSING are
  // absent.
  const std::map<std::string, std::string> env = {{"SET", "value"}, {"EMPTY", ""}, {"PORT", "9000"}};
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // A value that is wholly one reference is converted (PORT to 9000, default "2333" to 2333),
  // while embedded references stay text ("x-value-"); "$SET" without braces and "${1X}" are left
  // as they are, and "007" with no reference is not converted.
  const json given = {{"a", "${SET}"},  {"b", "${UNSET:-}"},        {"c", "${UNSET:-2333}"},
                      {"d", "${PORT}"}, {"e", "x-${SET}-${EMPTY}"}, {"list", {"${UNSET:-true}", "007"}},
                      {"plain", "007"}, {"not_ref", "$SET ${1X}"}};
  EXPECT_EQ(mnemo::substitute_env(given, lookup), (json{{"a", "value"},
                                                        {"b", ""},
                                                        {"c", 2333},
                                                        {"d", 9000},
                                                        {"e", "x-value-"},
                                                        {"list", {true, "007"}},
                                                        {"plain", "007"},
                                                        {"not_ref", "$SET ${1X}"}}));
  // A reference with no default to an undefined name throws, even when it sits inside a list.
  try {
    mnemo::substitute_env(json{{"x", {"${MISSING}"}}}, lookup);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Config references undefined env var: MISSING");
  }
}

TEST(ConfigTest, ConfigurationFilesAndPackagedConfigurations) {
  testsupport::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return (dir.path() / name).string();
  };
  // An empty file loads as an empty object, not null.
  EXPECT_EQ(mnemo::load_config(write("empty.yaml", "")), json::object());
  // Quoting in YAML keeps "007" a string.
  EXPECT_EQ(mnemo::load_config(write("ok.yml", "a:\n  b: [1, 'x']\n  c: \"007\"\n")),
            (json{{"a", {{"b", {1, "x"}}, {"c", "007"}}}}));
  try {
    mnemo::load_config(write("list.yaml", "- 1\n- 2\n"));
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 ("Config root must be a mapping/object: " + (dir.path() / "list.yaml").string()).c_str());
  }
  EXPECT_THROW(mnemo::load_config(write("list.json", "[1]")), std::invalid_argument);
  // A missing path with an extension throws, while a bare name that is neither a file nor a
  // packaged configuration gets a message listing the packaged ones.
  EXPECT_THROW(mnemo::load_config((dir.path() / "absent.yaml").string()), std::invalid_argument);
  try {
    mnemo::load_config("nosuch");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Config file not found: nosuch. Available: default, hybrid");
  }

  // Both packaged configurations load and name the components the engine expects.
  auto no_env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "MNEMO_EMBEDDING_MODEL") return "embed-1";
    return std::nullopt;
  };
  for (const char* name : {"default", "hybrid"}) {
    SCOPED_TRACE(name);
    const json config = mnemo::load_config(name, no_env);
    EXPECT_EQ(config["service"], (json{{"backend", "http"}, {"host", "127.0.0.1"}, {"port", 2333}}));
    EXPECT_EQ(config["components"]["tokenizer"]["default"]["backend"], "segment");
    EXPECT_EQ(config["jobs"]["search"]["steps"][0]["backend"], "search_step");
    EXPECT_EQ(config["jobs"]["index_watch"]["backend"], "background");
  }
  // The two packaged configurations differ here: hybrid's file store uses the faiss backend.
  EXPECT_EQ(mnemo::load_config("hybrid", no_env)["components"]["file_store"]["default"]["backend"], "faiss");
  EXPECT_THROW(mnemo::load_config("hybrid", [](const std::string&) { return std::optional<std::string>(); }),
               std::invalid_argument)
      << "hybrid needs the embedding model named";

  // The keywords win over the file, mappings merging.
  const json resolved = mnemo::resolve_app_config(
      {{"config", write("base.yaml", "a: {b: 1, c: 2}\nlist: [1]\n")}, {"a", {{"c", 3}}}, {"list", {2}}}, no_env);
  EXPECT_EQ(resolved, (json{{"a", {{"b", 1}, {"c", 3}}}, {"list", {2}}}));
}

TEST(ConfigTest, EnvFilesAreReadWithoutTouchingTheEnvironment) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a" / "b");
  // The file has a comment line, spaces around "=" and single quotes to strip, a line with no "="
  // and one with an empty key, both dropped, and double quotes to strip.
  std::ofstream(dir.path() / ".env")
      << "# comment\nMNEMO_TEST_ONLY_VAR = 'quoted value'\nnoequals\n=skipped\nB=\"2\"\n";
  // Starting two directories below the .env, the search still finds it.
  const auto values = mnemo::load_env(std::nullopt, dir.path() / "a" / "b");
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"MNEMO_TEST_ONLY_VAR", "quoted value"}, {"B", "2"}}));
  // The values are only returned, never exported into the process environment.
  EXPECT_EQ(std::getenv("MNEMO_TEST_ONLY_VAR"), nullptr);
  // A missing explicit file gives an empty map rather than an error.
  EXPECT_TRUE(mnemo::load_env(dir.path() / "missing.env").empty());
}

}  // namespace
