// Background jobs: supervised restarts with back-off, and closing a body that ignores the stop event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "tests/mnemo/fakes.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using nlohmann::json;

// A clock whose waits return at once and record the delay; `advance_per_body` is how long each body
// "ran" as the supervisor sees it.
class RecordingClock final : public mnemo::SupervisorClock {
 public:
  // Returns the fake time, which moves only when `advance` is called; the supervisor reads it to
  // tell how long an attempt lasted.
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex);
    return current;
  }
  // Records the requested back-off delay and returns at once instead of sleeping, so restarts
  // follow each other immediately; the result only reports whether a stop was already requested.
  bool wait(std::chrono::duration<double> delay, std::stop_token stop) override {
    std::lock_guard lock(mutex);
    delays.push_back(delay.count());
    return stop.stop_requested();
  }
  // Converts fractional seconds to the steady clock's tick, truncating anything below one tick.
  void advance(std::chrono::duration<double> by) {
    std::lock_guard lock(mutex);
    current += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
  }
  // Hands back a copy taken under the lock, so the test can compare it while the job's thread may
  // still be writing.
  std::vector<double> recorded() {
    std::lock_guard lock(mutex);
    return delays;
  }

  // Guards both fields below, which the job writes while the test thread reads them.
  std::mutex mutex;
  std::chrono::steady_clock::time_point current{};
  std::vector<double> delays;
};

// A body that crashes `crashes` times (each attempt "lasting" `attempt_seconds`), then waits for the
// stop event, or ignores it and waits only for the cancellation when `stubborn`.
class ScriptedJob final : public mnemo::BackgroundJob {
 public:
  ScriptedJob(const mnemo::ComponentConfig& config, mnemo::ApplicationContext* context)
      : BackgroundJob(config, context) {}

  // Each job has its own clock; `make_job` installs it with `set_clock` before `start`.
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  int crashes = 0;
  std::vector<double> attempt_seconds;
  bool stubborn = false;
  // These are atomic because the test polls them while the body runs.
  std::atomic<int> attempts{0};
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> finished{false};

 protected:
  void run_body(mnemo::RuntimeContext& context) override {
    // Post-increment, so the first call sees 0; with `crashes` = 4, calls 0 to 3 throw and the
    // fifth call reaches the wait, which is why the tests wait for `attempts` == 5.
    const int attempt = attempts++;
    if (attempt < crashes) {
      // `attempt_seconds` may be shorter than `crashes`; an attempt without an entry leaves the
      // clock still, so it "lasted" zero seconds.
      if (static_cast<std::size_t>(attempt) < attempt_seconds.size()) {
        clock->advance(std::chrono::duration<double>(attempt_seconds[attempt]));
      }
      throw std::runtime_error("crash " + std::to_string(attempt));
    }
    if (stubborn) {
      // Ignores the stop event: only the cancellation after close_timeout ends the wait.
      mnemo::interruptible_wait(std::chrono::hours(1), context.cancel_token);
      // True only if the cancellation ended the wait, since this wait never sees the stop event.
      saw_cancel = context.cancelled();
    } else {
      context.wait_for(std::chrono::hours(1));
    }
    // Set however the wait ended, so a true value after `close()` shows that close returned only
    // once the body had finished.
    finished = true;
  }
};

class BackgroundJobTest : public ::testing::Test {
 protected:
  void SetUp() override { mnemo_test::register_fakes(); }

  // The workspace path is set before the job is built, and the recording clock replaces the
  // supervisor's own clock.
  std::shared_ptr<ScriptedJob> make_job(json settings) {
    context_.workspace_path = dir_.path();
    auto job = std::make_shared<ScriptedJob>(mnemo::ComponentConfig(std::move(settings)), &context_);
    job->set_clock(job->clock);
    return job;
  }
  // Polls every 5 ms up to 2000 times, about 10 s, then re-checks once, so a condition that turns
  // true during the last sleep still counts.
  static bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }

  testsupport::TempDir dir_;
  mnemo::ApplicationContext context_;
};

TEST_F(BackgroundJobTest, ACrashingBodyRestartsAfterDoublingDelaysWithinTheJitterAndCap) {
  struct Case {
    const char* name;
    double jitter;
    double cap;
    std::vector<double> expected;
  };
  // The first delay equals the jitter factor and each later one doubles, capped: "capped" gives
  // 1.5, 3, then 6 and 12 both cut to 5.
  const std::vector<Case> cases = {
      {"no jitter", 1.0, 60.0, {1, 2, 4, 8}},
      {"low jitter", 0.5, 60.0, {0.5, 1, 2, 4}},
      {"high jitter", 1.5, 60.0, {1.5, 3, 6, 12}},
      {"capped", 1.5, 5.0, {1.5, 3, 5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = make_job({{"name", "body"}, {"backoff_cap", c.cap}});
    job->crashes = 4;
    job->set_jitter([jitter = c.jitter] { return jitter; });
    job->start();
    ASSERT_TRUE(wait_until([&] { return job->attempts.load() == 5; }));
    job->close();
    // Four crashes give exactly four delays; stopping the fifth, waiting attempt records none.
    EXPECT_EQ(job->clock->recorded(), c.expected);
    EXPECT_TRUE(job->finished);
  }
}

TEST_F(BackgroundJobTest, AnAttemptThatRanLongEnoughResetsTheBackOff) {
  auto job = make_job({{"name", "body"}});
  job->crashes = 4;
  job->attempt_seconds = {0, 0, 61, 0};  // the third attempt ran past attempt_reset_after
  job->set_jitter([] { return 1.0; });
  job->start();
  ASSERT_TRUE(wait_until([&] { return job->attempts.load() == 5; }));
  job->close();
  // Traced: crashes 1 and 2 wait 1 and 2; the third attempt advances the clock 61 s, so the delay
  // starts over at 1, then doubles to 2.
  EXPECT_EQ(job->clock->recorded(), (std::vector<double>{1, 2, 1, 2}));
}

TEST_F(BackgroundJobTest, ABodyIgnoringTheStopEventIsCancelledAfterTheCloseTimeout) {
  // A 0.2 s close timeout: close waits that long for the stubborn body, then cancels it.
  auto stubborn = make_job({{"name", "stubborn"}, {"close_timeout", 0.2}});
  stubborn->stubborn = true;
  stubborn->start();
  ASSERT_TRUE(wait_until([&] { return stubborn->attempts.load() == 1; }));
  stubborn->close();
  EXPECT_TRUE(stubborn->finished);
  EXPECT_TRUE(stubborn->saw_cancel) << "the body ended through the cancellation, not the stop event";
  EXPECT_FALSE(stubborn->running());

  auto polite = make_job({{"name", "polite"}, {"close_timeout", 30.0}});
  polite->start();
  ASSERT_TRUE(wait_until([&] { return polite->attempts.load() == 1; }));
  polite->close();  // returns on the stop event; a wait for the 30 s timeout would hang the test
  EXPECT_TRUE(polite->finished);
  EXPECT_FALSE(polite->saw_cancel);
}

// Although the config asks for serving, a background job reports `enable_serve` as false, and
// running it on request fails.
TEST_F(BackgroundJobTest, BackgroundJobsAreNeverServedAndRunFromStartToClose) {
  testsupport::TempDir workspace;
  mnemo::Application app(json{{"workspace_dir", workspace.path().string()},
                              {"enable_logo", false},
                              {"service", {{"backend", "http"}}},
                              {"jobs", {{"bg", {{"backend", "background"}, {"enable_serve", true}}}}}});
  auto* job = dynamic_cast<mnemo::BackgroundJob*>(app.context().jobs.at("bg").get());
  ASSERT_NE(job, nullptr);
  EXPECT_FALSE(job->enable_serve());
  EXPECT_FALSE(app.run_job("bg", json::object()).success);
  app.start();
  app.close();
  EXPECT_FALSE(job->running());
  // `run_app` returns 1 here because the configured HTTP service backend is absent.
  EXPECT_EQ(app.run_app(), 1) << "the HTTP service is not in this build and says so";
}

}  // namespace
