/*
 * Tests loading settings from the environment and from a .env file in the working directory, as
 * well as base URL normalisation, build-profile manifests, and logger names and line format.
 * SettingsTest clears every model variable and moves into an empty work directory, so from_env
 * sees only what each test sets. The ScopedEnv guards restore the variables, and the destructor
 * restores the old working directory. BuildProfileTest writes manifests into its own temporary
 * directory, and error_of turns a load failure into its message text.
 */
#include <gmock/gmock.h>

#include <vector>

#include "src/build_profile.hpp"
#include "src/config.hpp"
#include "src/logging.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

// Runs from_env with a clean model environment inside an empty working directory.
class SettingsTest : public testsupport::TempHomeTest {
 protected:
  // Each clearing guard is held for the fixture's lifetime; unique_ptr lets the vector hold guards
  // without ever moving them.
  SettingsTest() {
    for (const char* name : {"KESTREL_API_KEY", "OPENAI_API_KEY", "DEEPSEEK_API_KEY", "KESTREL_MODEL",
                             "OPENAI_BASE_URL", "KESTREL_BASE_URL", "KESTREL_MAX_TOKENS", "KESTREL_TEMPERATURE",
                             "KESTREL_MAX_CONTEXT", "KESTREL_FIRST_BYTE_TIMEOUT"}) {
      cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(home() / "work");
    // The working directory matters because from_env reads .env from it, as
    // DotenvFillsOnlyUnsetVariables relies on.
    std::filesystem::current_path(home() / "work");
  }
  // Puts the process back in its original directory so later tests do not run from this one.
  ~SettingsTest() override { std::filesystem::current_path(old_cwd_); }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  std::filesystem::path old_cwd_;
};

// A default-constructed Config keeps 131072 context tokens, while from_env with nothing set uses
// 72000 and fills the other fields with its own defaults.
TEST_F(SettingsTest, DefaultsDifferBetweenRecordAndEnvironment) {
  const corvane::Config record;
  EXPECT_EQ(record.max_context_tokens, 131072);
  const auto config = corvane::Config::from_env();
  EXPECT_EQ(config.max_context_tokens, 72000);
  EXPECT_EQ(config.max_tokens, 65536);
  EXPECT_EQ(config.temperature, 0.0);
  EXPECT_EQ(config.model, "deepseek-v4.1-flash");
  EXPECT_EQ(config.api_key, "");
  EXPECT_EQ(config.base_url, corvane::default_base_url());
}

// The key prefers the product-named variable over the generic one, while the base URL prefers the
// generic variable over the product-named one.
TEST_F(SettingsTest, KeyPrefersProductNameButBaseUrlPrefersOpenAiName) {
  ScopedEnv a("KESTREL_API_KEY", std::string("k1")), b("OPENAI_API_KEY", std::string("k2"));
  ScopedEnv c("OPENAI_BASE_URL", std::string("http://a/v1")), d("KESTREL_BASE_URL", std::string("http://b/v1"));
  const auto config = corvane::Config::from_env();
  EXPECT_EQ(config.api_key, "k1");
  EXPECT_EQ(config.base_url, "http://a/v1");
}

// With the variable unset, the limit is 600; a set value replaces it as an integer.
TEST_F(SettingsTest, FirstByteLimitComesFromTheEnvironment) {
  EXPECT_EQ(corvane::Config::from_env().first_byte_timeout, 600);
  ScopedEnv limit("KESTREL_FIRST_BYTE_TIMEOUT", std::string("45"));
  EXPECT_EQ(corvane::Config::from_env().first_byte_timeout, 45);
}

// An empty value counts as unset, so the lookup moves on to the next variable in the chain.
TEST_F(SettingsTest, EmptyVariablesFallThroughToTheNext) {
  ScopedEnv a("KESTREL_API_KEY", std::string("")), b("DEEPSEEK_API_KEY", std::string("k3"));
  EXPECT_EQ(corvane::Config::from_env().api_key, "k3");
}

// The .env file only fills variables that are not already set, so its 99 loses to the set 7 while
// the model comes from the file. The cleanup guard restores the model variable when the test ends.
TEST_F(SettingsTest, DotenvFillsOnlyUnsetVariables) {
  write_text(home() / "work" / ".env", "KESTREL_MODEL=from-file\nKESTREL_MAX_TOKENS=99\n");
  ScopedEnv a("KESTREL_MAX_TOKENS", std::string("7"));
  ScopedEnv cleanup("KESTREL_MODEL", std::nullopt);
  const auto config = corvane::Config::from_env();
  EXPECT_EQ(config.model, "from-file");
  EXPECT_EQ(config.max_tokens, 7);
}

// A bad integer gives a message naming the offending text. parse_int_setting trims spaces and
// accepts underscores between digits, so " 1_000 " is 1000, but a bad temperature still fails
// from_env. parse_float_setting rejects hex.
TEST_F(SettingsTest, NonNumericSettingStopsWithConversionError) {
  ScopedEnv a("KESTREL_MAX_TOKENS", std::string("lots"));
  try {
    corvane::Config::from_env();
    FAIL();
  } catch (const corvane::ConfigError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'lots'");
  }
  ScopedEnv b("KESTREL_MAX_TOKENS", std::string(" 1_000 "));
  ScopedEnv c("KESTREL_TEMPERATURE", std::string("warm"));
  EXPECT_THROW(corvane::Config::from_env(), corvane::ConfigError);
  EXPECT_EQ(corvane::parse_int_setting(" 1_000 "), 1000);
  EXPECT_DOUBLE_EQ(corvane::parse_float_setting("0.7"), 0.7);
  EXPECT_THROW(corvane::parse_float_setting("0x10"), corvane::ConfigError);
}

// Trailing slashes and one trailing /chat/completions are stripped, so a doubled suffix loses only
// one copy; empty and absent values pass through as they are.
TEST(BaseUrl, Normalisation) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"https://h/v1/chat/completions///", "https://h/v1"},
      {"https://h/v1/", "https://h/v1"},
      {"https://h/v1/chat/completions/chat/completions", "https://h/v1/chat/completions"},
      {"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(corvane::normalize_base_url(in), out) << in.value_or("<none>");
}

class BuildProfileTest : public ::testing::Test {
 protected:
  TempDir dir;
  void manifest(const std::string& text) { write_text(dir.path() / "build-profile.json", text); }
  std::string error_of() {
    try {
      corvane::load_build_profile(dir.path(), false, std::nullopt);
    } catch (const corvane::BuildProfileError& e) {
      return e.what();
    }
    return "<no error>";
  }
};

// Without a manifest, the override applies only in development runs and is trimmed and lowercased;
// "core" turns connectors off and takes the current platform. A manifest takes precedence over the
// override, and its profile name is normalised the same way.
TEST_F(BuildProfileTest, ValidManifestsAndDefaults) {
  auto profile = corvane::load_build_profile(dir.path(), false, std::string("core"));
  EXPECT_EQ(profile.name, "full") << "the override is honoured only in development runs";
  profile = corvane::load_build_profile(dir.path(), true, std::string(" Core "));
  EXPECT_EQ(profile.name, "core");
  EXPECT_FALSE(profile.connectors_enabled);
  EXPECT_EQ(profile.platform, corvane::current_platform());

  manifest(R"({"schema_version":"build-profile/v1","profile":" FULL ","connectors_enabled":true,"platform":"x-y"})");
  profile = corvane::load_build_profile(dir.path(), true, std::string("core"));
  EXPECT_EQ(profile.name, "full") << "the file wins over the override";
  EXPECT_TRUE(profile.connectors_enabled);
  EXPECT_EQ(profile.platform, "x-y");
}

// Each failure names the manifest path. A parse error appends details in parentheses; a wrong
// schema, an unknown profile, a core profile with connectors on, and a full profile whose
// connectors flag is a string rather than a boolean each give a fixed message.
TEST_F(BuildProfileTest, InvalidManifestsGiveExactMessages) {
  const std::string m = (dir.path() / "build-profile.json").string();
  manifest("{not json");
  EXPECT_THAT(error_of(), ::testing::StartsWith("Invalid build profile manifest: " + m + " ("));
  manifest(R"({"schema_version":"v2","profile":"full","connectors_enabled":true})");
  EXPECT_EQ(error_of(), "Unsupported build profile schema in " + m);
  manifest(R"({"schema_version":"build-profile/v1","profile":"lite","connectors_enabled":true})");
  EXPECT_EQ(error_of(), "Invalid build profile 'lite' in " + m);
  manifest(R"({"schema_version":"build-profile/v1","profile":"core","connectors_enabled":true})");
  EXPECT_EQ(error_of(), "Build profile connector capability mismatch in " + m);
  manifest(R"({"schema_version":"build-profile/v1","profile":"full","connectors_enabled":"true"})");
  EXPECT_EQ(error_of(), "Build profile connector capability mismatch in " + m);
}

// An unknown override is reported with its original casing.
TEST_F(BuildProfileTest, UnsupportedOverride) {
  try {
    corvane::load_build_profile(dir.path(), true, std::string("Max"));
    FAIL();
  } catch (const corvane::BuildProfileError& e) {
    EXPECT_STREQ(e.what(), "Unsupported CORVANE_BUILD_PROFILE: Max");
  }
}

// A dotted module path starting with src and a bare name both get the same fixed logger prefix. A
// line is the local time, the level padded to eight columns, the logger name and the message,
// joined by " | ".
TEST(Logging, NamesAndLineFormat) {
  EXPECT_EQ(corvane::get_logger("src.llm").name(), "kestrel.llm");
  EXPECT_EQ(corvane::get_logger("agent").name(), "kestrel.agent");
  const common::LogRecord record{common::LogLevel::Info, "kestrel.llm", "hello — a=1", {}};
  EXPECT_THAT(corvane::format_log_line(record),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\| INFO     \\| "
                                      "kestrel\\.llm \\| hello — a=1"));
}

}  // namespace
