// The embedded runtime: clipping, recall over a small engine, start failures and the engine configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/logger.hpp"
#include "common/utf8.hpp"
#include "src/logging.hpp"
#include "src/memory/mnemo_runtime.hpp"
#include "tests/mnemo/fakes.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using corvane::memory::clip_text;
using corvane::memory::MemoryModelConfig;
using corvane::memory::MnemoMemoryRuntime;
using corvane::memory::MnemoSettings;
using nlohmann::json;
using ::testing::HasSubstr;

TEST(ClipTextTest, KeepsHeadAndTailAroundTheMarker) {
  const std::string marker = "\n...[truncated for Mnemo]...\n";
  ASSERT_EQ(marker.size(), 29u);
  std::string reply;
  for (int i = 0; i < 30000; ++i) reply += static_cast<char>('a' + i % 26);
  // The marker is 29 characters, so at a limit of 24000 the result is 17979 head characters, the
  // marker, then the last 5992 characters, and 17979 + 29 + 5992 = 24000.
  const std::string clipped = clip_text(reply, 24000);
  ASSERT_EQ(clipped.size(), 24000u);
  EXPECT_EQ(clipped.substr(0, 17979), reply.substr(0, 17979));
  EXPECT_EQ(clipped.substr(17979, 29), marker);
  EXPECT_EQ(clipped.substr(17979 + 29), reply.substr(30000 - 5992));

  struct Case {
    const char* name;
    std::string text;
    long long limit;
    std::string expected;
  };
  // At limits 20 and 31 (the marker's 29 plus two) the result is a plain prefix with no marker. A
  // zero or negative limit returns the text unchanged. The limit counts UTF-8 characters, so eight
  // CJK characters at limit 5 keep five of them.
  const std::vector<Case> cases = {
      {"short limit keeps the start", reply.substr(0, 100), 20, reply.substr(0, 20)},
      {"limit of marker plus two", reply.substr(0, 100), 31, reply.substr(0, 31)},
      {"zero limit", "abc", 0, "abc"},
      {"negative limit", "abc", -5, "abc"},
      {"within the limit", "abc", 3, "abc"},
      {"characters, not bytes", "你好世界你好世界", 5, "你好世界你"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.text, c.limit), c.expected) << c.name;
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "记";
  // The 100 multi-byte characters are clipped to 40 characters, so the result is measured with
  // utf8_length rather than size().
  EXPECT_EQ(common::utf8_length(clip_text(wide, 40)), 40u);
}

// Collects the memory logger's lines.
class LogCapture {
 public:
  LogCapture() {
    // The lock keeps sink appends and text() from touching lines_ at the same time.
    corvane::kestrel_log_tree().set_sink([this](const common::LogRecord& record) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(record.message));
    });
  }
  // Resetting to an empty sink on destruction stops records from reaching this object once the
  // capture goes out of scope.
  ~LogCapture() { corvane::kestrel_log_tree().set_sink({}); }
  // Joins every captured message with newlines, so tests can search the whole log with HasSubstr.
  std::string text() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class MemoryRuntimeTest : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Fake backends must be registered before any engine is built from the factory's
    // configuration.
    mnemo_test::register_fakes();
  }

  // An engine over fake notes; `fail_start` makes a component fail to start.
  corvane::memory::MnemoAppFactory factory(std::vector<std::string> notes, bool fail_start = false,
                                           std::string search_step = "fake_search_step") {
    // Captures notes, fail_start and search_step by value, so every engine built gets the same
    // configuration. built_ counts constructions, which lets tests tell a real start from a no-op
    // one, and last_model_ keeps the model name passed in.
    return [=, this](const MnemoSettings& settings, const MemoryModelConfig& model) {
      ++built_;
      last_model_ = model.model;
      // The notes live in the file_store component named default, which the search step looks up
      // by that name; fail_start is handed to the file_graph component.
      json components = {
          {"file_store", {{"default", {{"backend", "fake"}, {"graph_optional", true}, {"notes", notes}}}}},
          {"file_graph", {{"g", {{"backend", "fake"}, {"fail_start", fail_start}}}}}};
      return std::make_unique<mnemo::Mnemo>(
          json{{"workspace_dir", settings.workspace_dir.string()},
               {"enable_logo", false},
               {"service", {{"backend", "http"}}},
               {"components", components},
               {"jobs", {{"search", {{"backend", "base"}, {"steps", json::array({{{"backend", search_step}}})}}}}}});
    };
  }

  int built_ = 0;
  std::string last_model_;
};

TEST_F(MemoryRuntimeTest, RecallAnswersTheSearchTextClippedAndNothingForBlankQueries) {
  LogCapture logs;
  MnemoSettings settings;
  // 60 characters is below the 100-character second note, so the "zzz" query exercises clipping.
  settings.recall_max_chars = 60;
  MnemoMemoryRuntime runtime(settings, factory({"the user prefers tea over coffee", std::string(100, 'z')}));
  EXPECT_FALSE(runtime.ready());
  EXPECT_EQ(runtime.recall("tea"), "") << "nothing before start";
  MemoryModelConfig model;
  model.model = "m1";
  // Starting twice with the same model must build the engine only once.
  runtime.start(model);
  runtime.start(model);
  EXPECT_EQ(built_, 1) << "a second start does nothing";
  EXPECT_TRUE(runtime.ready());
  // With no workspace_dir set, the runtime places the workspace under the temporary home at
  // .corvane/memory and creates its metadata directory on start.
  EXPECT_EQ(runtime.settings().workspace_dir, home() / ".corvane" / "memory");
  EXPECT_TRUE(std::filesystem::is_directory(home() / ".corvane" / "memory" / "metadata"));

  EXPECT_EQ(runtime.recall("tea"), "the user prefers tea over coffee");
  EXPECT_EQ(runtime.recall("unrelated"), "");
  // The 100-character note comes back clipped to 60 characters with the marker, while the log line
  // reports chars=100, the length before clipping.
  const std::string long_hit = runtime.recall("zzz");
  EXPECT_EQ(common::utf8_length(long_hit), 60u);
  EXPECT_THAT(long_hit, HasSubstr("[truncated for Mnemo]"));
  // Empty and whitespace-only queries return an empty string.
  for (const char* blank : {"", "   ", "\n\t"}) EXPECT_EQ(runtime.recall(blank), "") << "blank query";
  EXPECT_THAT(logs.text(), HasSubstr("Mnemo recall complete — chars=100"));
  EXPECT_THAT(logs.text(), HasSubstr("embedded Mnemo started — workspace="));

  // close makes ready false and recall empty; a later start builds a fresh engine, so built_
  // becomes 2.
  runtime.close();
  EXPECT_FALSE(runtime.ready());
  EXPECT_EQ(runtime.recall("tea"), "");
  EXPECT_THAT(logs.text(), HasSubstr("embedded Mnemo stopped"));
  runtime.start(model);
  EXPECT_EQ(built_, 2) << "the runtime can be started again after close";
  EXPECT_EQ(runtime.recall("tea"), "the user prefers tea over coffee");
}

TEST_F(MemoryRuntimeTest, AFailedSearchGivesNothingAndIsLogged) {
  LogCapture logs;
  // The search job's store reference names no component: the job answers unsuccessfully.
  MnemoSettings other;
  other.workspace_dir = home() / "other";
  // Because this engine has no components section, recall turns the job's unsuccessful answer into
  // an empty string and logs the answer text.
  MnemoMemoryRuntime failing(other, [](const MnemoSettings& settings, const MemoryModelConfig&) {
    return std::make_unique<mnemo::Mnemo>(json{
        {"workspace_dir", settings.workspace_dir.string()},
        {"enable_logo", false},
        {"service", {{"backend", "http"}}},
        {"jobs", {{"search", {{"backend", "base"}, {"steps", json::array({{{"backend", "fake_search_step"}}})}}}}}});
  });
  failing.start({});
  EXPECT_EQ(failing.recall("anything"), "");
  EXPECT_THAT(logs.text(),
              HasSubstr("Mnemo search rejected request — answer=Component 'default' not found in file_store"));
}

TEST_F(MemoryRuntimeTest, AStartFailureIsRaisedAndLeavesNothingRunning) {
  MnemoMemoryRuntime runtime(MnemoSettings{}, factory({"a"}, /*fail_start=*/true));
  // The failing component makes start throw std::runtime_error, and the runtime then stays not
  // ready, with recall returning empty.
  EXPECT_THROW(runtime.start({}), std::runtime_error);
  EXPECT_FALSE(runtime.ready());
  EXPECT_EQ(runtime.recall("a"), "");
  // An unregistered step backend fails at start, with the registry's message naming the backend
  // and its type.
  MnemoMemoryRuntime unknown(MnemoSettings{}, factory({"a"}, false, "not_a_step"));
  try {
    unknown.start({});
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Unregistered backend 'not_a_step' of type 'step'");
  }
}

TEST_F(MemoryRuntimeTest, RequestHeadersReplaceAnyPurposeHeader) {
  MemoryModelConfig model;
  model.extra_headers = {{"X-Request-Purpose", "chat"}, {"x-team", "a"}};
  // The caller's X-Request-Purpose is dropped despite its capital letters. Other headers keep
  // their order, and a lowercase purpose header set to cross-session-memory is appended last.
  EXPECT_EQ(corvane::memory::request_headers(model),
            (std::vector<std::pair<std::string, std::string>>{{"x-team", "a"},
                                                              {"x-request-purpose", "cross-session-memory"}}));
}

}  // namespace
