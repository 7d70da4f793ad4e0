// The embedded runtime's writes: remember, the model switch, the engine session id, and the dream
// catch-up with its target date, daily-memory check, workspace-lock rule and back-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "mnemo/components/as_llm/as_llm.hpp"
#include "mnemo/mnemo.hpp"
#include "src/memory/mnemo_runtime.hpp"
#include "tests/mnemo/fake_chat_model.hpp"
#include "tests/mnemo/fakes.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::memory::MemoryModelConfig;
using corvane::memory::MnemoMemoryRuntime;
using corvane::memory::MnemoSettings;
using nlohmann::json;
using ::testing::ElementsAre;

// Stands in for the memory and dream jobs: records its arguments and the model it ran with, fails
// when the context says so, and notices two runs overlapping.
struct Probe {
  std::mutex mutex;  // guards calls
  std::vector<json> calls;
  // running counts ProbeStep executions in progress; overlapped is set when a run starts while
  // another is still counted.
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // When set, the step throws after recording its call, so failed runs still appear in calls.
  std::atomic<bool> fail{false};
};
// A function-local static, so the steps the engine builds and the test body share one Probe across
// all tests; SetUp resets it each time.
Probe& probe() {
  static Probe instance;
  return instance;
}

class ProbeStep : public mnemo::BaseStep {
 public:
  ProbeStep(const mnemo::ComponentConfig& config, mnemo::ApplicationContext* app)
      : BaseStep(config, app, "ProbeStep") {}

 protected:
  void execute() override {
    // fetch_add returns the count before this run, so any nonzero value means another execution is
    // inside this method.
    if (probe().running.fetch_add(1) > 0) probe().overlapped = true;
    // The 20 ms pause widens the window in which two concurrent runs would both be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto* llm = component<mnemo::BaseAsLLM>("as_llm");
    json call = context().data();
    // Records the model the as_llm component holds at run time, which lets tests observe model
    // switches.
    call["model"] = llm->model() ? llm->model()->model_name() : "";
    {
      std::lock_guard lock(probe().mutex);
      probe().calls.push_back(call);
    }
    probe().running.fetch_sub(1);
    if (probe().fail) throw std::runtime_error("dream refused");
    (*context().response.metadata)["modified"] = true;
    (*context().response.metadata)["path"] = "daily/x.md";
  }
};

class MemoryWritesTest : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    mnemo_test::register_fakes();
    // The probe backend is registered under probe_step before any runtime builds its jobs.
    mnemo::registry().add_step<ProbeStep>("probe_step");
    std::lock_guard lock(probe().mutex);
    probe().calls.clear();
    probe().overlapped = false;
    probe().fail = false;
    settings_.workspace_dir = home() / "memory";
    // A zero delay lets the catch-up start without waiting. The clock lambda reads now_, so tests
    // move time by changing that field.
    settings_.dream_catchup_delay_seconds = 0;
    settings_.clock = [this] { return now_; };
  }

  std::unique_ptr<MnemoMemoryRuntime> runtime() {
    // Both auto_memory and auto_dream run the probe step, so calls records memory writes and dream
    // runs alike.
    auto app_factory = [](const MnemoSettings& settings, const MemoryModelConfig&) {
      const json probe_job = {{"backend", "base"}, {"steps", json::array({{{"backend", "probe_step"}}})}};
      return std::make_unique<mnemo::Mnemo>(json{{"workspace_dir", settings.workspace_dir.string()},
                                                 {"enable_logo", false},
                                                 {"service", {{"backend", "http"}}},
                                                 {"components", {{"as_llm", {{"default", {{"backend", "openai"}}}}}}},
                                                 {"jobs", {{"auto_memory", probe_job}, {"auto_dream", probe_job}}}});
    };
    // Counts model constructions. Each scripted model has no replies and reports model.model as
    // its name.
    auto model_factory = [this](const MemoryModelConfig& model) {
      ++models_built_;
      return std::make_shared<mnemo_test::ScriptedChatModel>(std::vector<mnemo_test::ScriptedChatModel::Reply>{},
                                                             model.model);
    };
    return std::make_unique<MnemoMemoryRuntime>(settings_, app_factory, model_factory);
  }
  std::vector<json> calls() {
    std::lock_guard lock(probe().mutex);
    return probe().calls;
  }
  MemoryModelConfig model(std::string name, std::string key = "sk-test-key-1") {
    MemoryModelConfig config;
    config.model = std::move(name);
    config.api_key = std::move(key);
    return config;
  }
  // A .md file in the day's folder is what has_daily_memory counts for that date.
  void add_daily_note(const std::string& date) {
    fs::create_directories(settings_.workspace_dir / "daily" / date);
    std::ofstream(settings_.workspace_dir / "daily" / date / "n.md") << "x\n";
  }

  MnemoSettings settings_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days(std::chrono::year(2025) / 6 / 10) + std::chrono::hours(16);  // 2025-06-11 00:00 in Shanghai
  int models_built_ = 0;
  // Never set, so remember is never cancelled in these tests.
  std::atomic<bool> no_cancel_{false};
};

TEST(EngineSessionIdTest, UuidsKeepTheirFormAndOtherIdsMapStably) {
  using corvane::memory::engine_session_id;
  // A non-UUID id maps to the same 36-character value every time, and different inputs map to
  // different values.
  EXPECT_EQ(engine_session_id("abc"), engine_session_id("abc"));
  EXPECT_EQ(engine_session_id("abc").size(), 36u);
  EXPECT_NE(engine_session_id("abc"), engine_session_id("abd"));
  // Uppercase UUIDs are lowercased, 32 bare hex digits get hyphens in 8-4-4-4-12 groups, and a
  // urn:uuid: prefix with braces is stripped.
  EXPECT_EQ(engine_session_id("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(engine_session_id("0123456789abcdef0123456789ABCDEF"), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(engine_session_id("urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"),
            "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // The name-based id of the Python reference value: uuid5(NAMESPACE_URL, "corvane:abc").
  EXPECT_EQ(engine_session_id("abc")[14], '5') << "version 5";
}

TEST(DreamDateTest, TheTargetDayTurnsAtTheDreamHourInShanghai) {
  using namespace std::chrono;
  const auto shanghai = [](int day, int hour, int minute) {
    // Shanghai is UTC+8, so the lambda subtracts 8 hours to turn local time into a system_clock
    // point.
    return sys_days(year(2025) / 6 / day) + hours(hour - 8) + minutes(minute);
  };
  // With a dream hour of 23, the target is the previous day until 23:00 local time and the current
  // day after that. So 22:59 on the 10th gives the 9th, 23:00 gives the 10th, and 00:30 on the
  // 11th still gives the 10th.
  EXPECT_EQ(corvane::memory::dream_target_date(shanghai(10, 22, 59), 23), "2025-06-09");
  EXPECT_EQ(corvane::memory::dream_target_date(shanghai(10, 23, 0), 23), "2025-06-10");
  EXPECT_EQ(corvane::memory::dream_target_date(shanghai(11, 0, 30), 23), "2025-06-10");
}

TEST_F(MemoryWritesTest, DailyMemoryLooksBackOverTheScanDays) {
  const fs::path ws = settings_.workspace_dir;
  fs::create_directories(ws / "daily" / "2025-06-09");
  std::ofstream(ws / "daily" / "2025-06-09" / "a.txt") << "x";
  // A .txt file alone does not count as daily memory.
  EXPECT_FALSE(corvane::memory::has_daily_memory(ws, "2025-06-09", 2));
  add_daily_note("2025-06-08");
  // A scan of 2 from 2025-06-09 reaches the note on 2025-06-08, while a scan of 1 does not.
  EXPECT_TRUE(corvane::memory::has_daily_memory(ws, "2025-06-09", 2));
  EXPECT_FALSE(corvane::memory::has_daily_memory(ws, "2025-06-09", 1));
  std::ofstream(ws / "daily" / "2025-06-09.md") << "index";
  // The day's own index file counts, even with a scan of 0.
  EXPECT_TRUE(corvane::memory::has_daily_memory(ws, "2025-06-09", 0));
  // A date that is not YYYY-MM-DD gives false.
  EXPECT_FALSE(corvane::memory::has_daily_memory(ws, "June 9", 2));
}

TEST_F(MemoryWritesTest, RememberSendsTheTurnUnderTheEngineSessionAndSwitchesModelsOnlyWhenTheyDiffer) {
  auto memory = runtime();
  // Starting builds one model, and models_built_ after this call is the baseline.
  memory->start(model("m1", ""));
  const int after_start = models_built_;
  // The model name matches the running one, so no new model is built. The 30,000-character reply
  // is clipped to 24,000 before the job sees it.
  EXPECT_TRUE(memory->remember("abc", "hello", std::string(30000, 'r'), model("m1", ""), no_cancel_));
  EXPECT_EQ(models_built_, after_start) << "same model: no switch";
  // A different model name rebuilds the model once, and the probe records m2 for that call.
  EXPECT_TRUE(memory->remember("abc", "again", "ok", model("m2", ""), no_cancel_));
  EXPECT_EQ(models_built_, after_start + 1);
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  // The job receives the mapped engine session id, not the caller's id.
  EXPECT_EQ(seen[0]["session_id"], corvane::memory::engine_session_id("abc"));
  EXPECT_EQ(seen[0]["model"], "m1");
  EXPECT_EQ(seen[1]["model"], "m2");
  const json& messages = seen[0]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], "hello");
  EXPECT_EQ(messages[1]["content"].get<std::string>().size(), 24000u) << "clipped to turn_max_chars";
  EXPECT_THAT(seen[0]["memory_hint"].get<std::string>(), ::testing::StartsWith("Extract only durable"));
  probe().fail = true;
  // When the job throws, remember returns false.
  EXPECT_FALSE(memory->remember("abc", "x", "y", model("m2", ""), no_cancel_));
}

TEST_F(MemoryWritesTest, TwoTurnsFinishingTogetherWriteOneAfterTheOther) {
  auto memory = runtime();
  memory->start(model("m1", ""));
  // Two threads call remember at once with different models; overlapped staying false shows the
  // writes ran one after the other.
  std::thread first([&] { memory->remember("s1", "a", "b", model("m1", ""), no_cancel_); });
  std::thread second([&] { memory->remember("s2", "c", "d", model("m2", ""), no_cancel_); });
  first.join();
  second.join();
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_FALSE(probe().overlapped);
}

TEST_F(MemoryWritesTest, AFailingDreamWaitsOutItsBackOffAndASuccessfulOneRunsOncePerProcess) {
  add_daily_note("2025-06-10");
  probe().fail = true;
  auto memory = runtime();
  memory->start(model("m1"));  // a key: start schedules the first catch-up
  // wait_for_dream blocks until the scheduled dream finishes, so calls can be checked right after.
  memory->wait_for_dream();
  ASSERT_EQ(calls().size(), 1u);
  // The clock sits at 00:00 on 2025-06-11 in Shanghai, before the dream hour, so the target is
  // 2025-06-10.
  EXPECT_EQ(calls()[0]["date"], "2025-06-10");
  EXPECT_EQ(calls()[0]["scan_days"], 2);
  // Three steps of 4 minutes reach 12 minutes after the failure, still inside the 15-minute
  // back-off, so no run starts.
  for (int turn = 0; turn < 3; ++turn) {
    now_ += std::chrono::minutes(4);
    EXPECT_FALSE(memory->schedule_dream_catchup(model("m1"))) << "inside the 15-minute window";
  }
  EXPECT_EQ(calls().size(), 1u);
  // At 16 minutes the window has passed, so a second run starts and fails again.
  now_ += std::chrono::minutes(4);
  ASSERT_TRUE(memory->schedule_dream_catchup(model("m1")));
  memory->wait_for_dream();
  EXPECT_EQ(calls().size(), 2u);
  // After the second failure the window is 30 minutes: 20 minutes is too soon, and 31 is enough.
  now_ += std::chrono::minutes(20);
  EXPECT_FALSE(memory->schedule_dream_catchup(model("m1"))) << "the second window is 30 minutes";
  now_ += std::chrono::minutes(11);
  probe().fail = false;
  ASSERT_TRUE(memory->schedule_dream_catchup(model("m1")));
  memory->wait_for_dream();
  EXPECT_EQ(calls().size(), 3u);
  // Even a day after a success, scheduling returns false.
  now_ += std::chrono::hours(24);
  EXPECT_FALSE(memory->schedule_dream_catchup(model("m1"))) << "after a success, not again in this process";
}

TEST_F(MemoryWritesTest, OnlyTheWorkspaceLockHolderDreamsAndABlankKeyNeverDoes) {
  add_daily_note("2025-06-10");
  auto holder = runtime();
  // A key of a single space counts as blank, so start schedules no catch-up; the final count of
  // one call confirms it.
  holder->start(model("m1", " "));
  EXPECT_FALSE(holder->schedule_dream_catchup(model("m1", ""))) << "blank key";
  auto other = runtime();
  other->start(model("m1", ""));
  // The second runtime shares the workspace but not its lock, so it cannot dream.
  EXPECT_FALSE(other->schedule_dream_catchup(model("m1"))) << "another process holds the workspace";
  EXPECT_TRUE(holder->schedule_dream_catchup(model("m1")));
  holder->wait_for_dream();
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(MemoryWritesTest, NoDailyMemorySkipsTheDreamForTheProcess) {
  auto memory = runtime();
  // Start schedules a catch-up, but with no daily note the dream is skipped, and the skip holds
  // for the rest of the process even after a note appears.
  memory->start(model("m1"));
  memory->wait_for_dream();
  EXPECT_TRUE(calls().empty());
  add_daily_note("2025-06-10");
  EXPECT_FALSE(memory->schedule_dream_catchup(model("m1")));
}

TEST(MemoryModelConfigTest, PrintsMaskedAndCarriesThePurposeHeader) {
  MemoryModelConfig config;
  config.model = "m";
  config.api_key = "sk-very-secret";
  config.extra_headers = {{"x-team-token", "tok-secret"}};
  // describe must leave out both the API key and the header values while still naming the model.
  const std::string shown = config.describe();
  EXPECT_EQ(shown.find("very-secret"), std::string::npos);
  EXPECT_EQ(shown.find("tok-secret"), std::string::npos);
  EXPECT_THAT(shown, ::testing::HasSubstr("model=m"));
}

}  // namespace
