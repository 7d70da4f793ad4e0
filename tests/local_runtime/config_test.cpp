// The runtime configuration document: sections, defaults, the active engine and typed errors.
#include <gmock/gmock.h>

#include "src/local_runtime/runtime_config.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using corvane::local_runtime::EngineKind;
using corvane::local_runtime::load_config;
using corvane::local_runtime::RuntimeConfigError;
using ::testing::HasSubstr;

// Blank text, JSON null and an empty object all give a config with no sections, and a
// default-constructed json value behaves the same.
TEST(RuntimeConfigTest, EmptyDocumentsConfigureNothing) {
  for (const char* text : {"", "  \n", "null", "{}"}) {
    const auto config = load_config(std::string_view(text));
    EXPECT_FALSE(config.model_engine) << text;
    EXPECT_FALSE(config.model_download) << text;
    EXPECT_FALSE(config.client) << text;
  }
  EXPECT_FALSE(load_config(nlohmann::json()).client);
}

// Each bad input must throw RuntimeConfigError with the given token in its message: a syntax
// error, a top level that is not an object, or a mistyped or missing field named by its dotted
// path.
TEST(RuntimeConfigTest, BadDocumentsAndMistypedSectionsNameTheField) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{", "JSON"},
      {"[]", "JSON 对象"},
      {R"("text")", "JSON 对象"},
      {R"({"model_engine": []})", "model_engine"},
      {R"({"model_engine": {"vllm": {"version": "1", "port": "80"}}})", "model_engine.vllm.port"},
      {R"({"model_engine": {"ollama": {"port": 80}}})", "model_engine.ollama.version"},
      {R"({"model_engine": {"lmstudio": {"version": "1", "port": 1, "context_length": 1.5}}})",
       "model_engine.lmstudio.context_length"},
      {R"({"model_download": {"name": 3}})", "model_download.name"},
      {R"({"client": {"model": "m", "model_size": 3}})", "client.base_url"},
  };
  // ADD_FAILURE flags an input that loads without throwing; an exception of another type also
  // fails the test.
  for (const auto& [text, field] : bad) {
    try {
      load_config(std::string_view(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const RuntimeConfigError& error) {
      EXPECT_THAT(error.what(), HasSubstr(field)) << text;
    }
  }
}

// Omitted lmstudio fields take defaults (context 131072, empty install_dir), ollama gets a default
// running_model, and an empty vllm object counts as absent.
TEST(RuntimeConfigTest, SectionsDefaultsAndTheActiveEngine) {
  const auto config = load_config(std::string_view(R"({
    "model_engine": {"lmstudio": {"version": "0.3.1", "port": 1234},
                     "ollama": {"version": "1", "port": 11434},
                     "vllm": {}},
    "model_download": {"name": "m", "manifest": "http://h/m.toml", "cache_dir": "~/c", "models_dir": "~/d"},
    "client": {"base_url": "http://h/v1", "model": "m", "model_size": 7}})"));
  ASSERT_TRUE(config.model_engine);
  EXPECT_EQ(config.model_engine->lmstudio->context_length, 131072);
  EXPECT_EQ(config.model_engine->lmstudio->install_dir, "");
  EXPECT_EQ(config.model_engine->ollama->running_model, "larkspur:latest");
  EXPECT_FALSE(config.model_engine->vllm);  // an empty section is none
  // Ollama is chosen over lmstudio here and lmstudio over vllm below, so the preference runs
  // ollama, then lmstudio, then vllm.
  EXPECT_EQ(corvane::local_runtime::active_engine(config.model_engine), EngineKind::ollama);
  ASSERT_TRUE(config.model_download);
  EXPECT_TRUE(config.model_download->is_valid());
  EXPECT_EQ(config.client->model_size, 7);

  const auto lm_and_vllm = load_config(std::string_view(
      R"({"model_engine": {"vllm": {"version": "1", "port": 8000}, "lmstudio": {"version": "1", "port": 1}}})"));
  EXPECT_EQ(corvane::local_runtime::active_engine(lm_and_vllm.model_engine), EngineKind::lmstudio);
  // An engine section that names no engine makes active_engine throw rather than pick one.
  try {
    corvane::local_runtime::active_engine(load_config(std::string_view(R"({"model_engine": {}})")).model_engine);
    ADD_FAILURE() << "an empty model_engine has an engine";
  } catch (const RuntimeConfigError& error) {
    EXPECT_STREQ(error.what(), "model_engine 未配置任何引擎");
  }
  // A download section missing a field means download is not configured.
  EXPECT_FALSE(load_config(std::string_view(R"({"model_download": {"name": "m", "manifest": "u"}})")).model_download);
}

class RuntimeConfigFileTest : public testsupport::TempHomeTest {};

TEST_F(RuntimeConfigFileTest, MissingFileIsEmptyAndTildeIsTheHome) {
  // A missing file loads as an empty config rather than failing.
  EXPECT_FALSE(corvane::local_runtime::load_config_file(home() / "absent.json").client);
  testsupport::write_text(home() / "rt.json", R"({"client": {"base_url": "u", "model": "m", "model_size": 1}})");
  EXPECT_EQ(corvane::local_runtime::load_config_file(home() / "rt.json").client->model, "m");
  // A leading ~ becomes the test home, and a trailing slash is dropped.
  EXPECT_EQ(corvane::local_runtime::expand_path("~/models/"), home() / "models");
  EXPECT_EQ(corvane::local_runtime::expand_path("~"), home());
}

}  // namespace
