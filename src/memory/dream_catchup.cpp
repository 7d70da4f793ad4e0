// The dream catch-up of the embedded runtime: which day is due, whether it has notes, and the
// background task with its back-off after failures.
#include <fmt/format.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "mnemo/core/application.hpp"
#include "src/memory/mnemo_runtime.hpp"
#include "src/memory/mnemo_runtime_internal.hpp"

namespace corvane::memory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The dream counts days in this zone whatever the machine's zone is.
constexpr const char* DREAM_TIME_ZONE = "Asia/Shanghai";

// Returns the dream zone's total UTC offset at `when`, standard plus daylight part. The ICU zone
// is built once on first use, and `false` tells ICU that `when` is a UTC instant, not local wall
// time.
std::chrono::milliseconds zone_offset(std::chrono::system_clock::time_point when) {
  static const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(DREAM_TIME_ZONE));
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  int32_t raw = 0;
  int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone->getOffset(static_cast<UDate>(millis), false, raw, dst, status);
  // Asia/Shanghai has kept UTC+8 since 1991; ICU without its data still answers that.
  if (U_FAILURE(status)) return std::chrono::hours(8);
  return std::chrono::milliseconds(static_cast<long long>(raw) + dst);
}

// Formats a day as zero-padded YYYY-MM-DD, the form daily note names and the engine job use.
std::string iso_date(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Accepts only the exact YYYY-MM-DD shape, so stoi below only ever sees digits and cannot throw.
std::optional<std::chrono::sys_days> parse_iso_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(std::stoi(text.substr(0, 4))),
                                        std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                                        std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
  // Rejects well-shaped but impossible dates, such as month 13 or a 30th of February.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

}  // namespace

// Shifting `now` by the zone offset and flooring to whole days yields the local midnight as a
// sys_days. For example, with dream_hour 23, a local time of 22:30 gives hour 22, so the previous
// day is the target; at 23:10 the current local day is the target.
std::string dream_target_date(std::chrono::system_clock::time_point now, int dream_hour) {
  const auto local = now + zone_offset(now);
  auto day = std::chrono::floor<std::chrono::days>(local);
  const auto hour = std::chrono::duration_cast<std::chrono::hours>(local - day).count();
  if (hour < dream_hour) day -= std::chrono::days(1);
  return iso_date(day);
}

// Walks backwards from `date`, one day at a time. A scan_days of 0 or less still checks `date`
// itself. Filesystem errors go to `ec` and count as "not found" rather than throwing.
bool has_daily_memory(const fs::path& workspace, const std::string& date, int scan_days) {
  const auto target = parse_iso_date(date);
  if (!target) return false;
  std::error_code ec;
  for (int back = 0; back < std::max(1, scan_days); ++back) {
    const std::string day = iso_date(*target - std::chrono::days(back));
    if (fs::is_regular_file(workspace / "daily" / (day + ".md"), ec)) return true;
    const fs::path dir = workspace / "daily" / day;
    if (!fs::is_directory(dir, ec)) continue;
    // The loop stops on the first iteration error, so an unreadable directory simply yields no
    // match.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".md" && it->is_regular_file(ec)) return true;
    }
  }
  return false;
}

// The shared app lock is held throughout, so close cannot drop the engine while a task is being
// set up. A blank API key means no model can run the job, so nothing is scheduled.
bool MnemoMemoryRuntime::schedule_dream_catchup(const MemoryModelConfig& model) {
  std::shared_lock app_lock(app_mutex_);
  if (!app_ || common::trim(model.api_key).empty()) return false;
  std::lock_guard lock(dream_mutex_);
  if (!app_->context().state_writable) {
    // Another server process owns the workspace and its dream.
    if (!lock_skip_logged_) {
      // Logged only on the first refusal, so repeated calls on a locked workspace do not flood the
      // log.
      runtime_log().info("Mnemo Dream catch-up skipped — reason=workspace_locked_by_another_process");
    }
    lock_skip_logged_ = true;
    return false;
  }
  // dream_started_ stays true after a success or a skip, which limits each process to one
  // catch-up. Only record_dream_failure and close clear it.
  if (dream_started_ || dream_running_) return false;
  const auto at = now();
  // The back-off applies only after a failure; a success resets dream_failures_ to zero.
  if (dream_failures_ > 0 && at < dream_not_before_) return false;
  const std::string date = dream_target_date(at, settings_.dream_hour);
  dream_started_ = true;
  dream_running_ = true;
  if (dream_thread_.joinable()) dream_thread_.join();  // a finished task's thread
  // The model and date are captured by value because the thread outlives this call.
  dream_thread_ = std::jthread([this, model, date](std::stop_token stop) { run_catchup(stop, model, date); });
  runtime_log().debug("Mnemo Dream catch-up scheduled — task=mnemo-dream-catchup-{}", date);
  return true;
}

// Every exit path goes through `finish`. This clears dream_running_ and wakes wait_for_dream; a
// missed call would block that waiter and any later scheduling forever.
void MnemoMemoryRuntime::run_catchup(std::stop_token stop, MemoryModelConfig model, std::string date) {
  const auto finish = [this] {
    std::lock_guard lock(dream_mutex_);
    dream_running_ = false;
    dream_done_.notify_all();
  };
  {
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    std::unique_lock wait_lock(wait_mutex);
    const auto delay = std::chrono::duration<double>(std::max(0.0, settings_.dream_catchup_delay_seconds));
    // The predicate is always false, so the wait ends only when the delay elapses or close
    // requests a stop. The stop token makes shutdown interrupt the delay instead of sleeping it
    // out.
    wake.wait_for(wait_lock, stop, delay, [] { return false; });
  }
  if (stop.stop_requested()) return finish();
  // A day with no notes is skipped without counting as a failure. dream_started_ stays set, so it
  // is not retried in this process.
  if (!has_daily_memory(settings_.workspace_dir, date, settings_.dream_scan_days)) {
    runtime_log().info("Mnemo Dream catch-up skipped — date={} reason=no_daily_memory", date);
    return finish();
  }
  try {
    std::shared_lock app_lock(app_mutex_);
    if (!app_) return finish();
    const mnemo::Response response =
        run_with_model(model, "auto_dream", json{{"date", date}, {"scan_days", settings_.dream_scan_days}});
    // Released before the result is recorded, so logging and the back-off bookkeeping do not delay
    // a waiting close.
    app_lock.unlock();
    if (response.success) {
      {
        std::lock_guard lock(dream_mutex_);
        dream_failures_ = 0;
      }
      runtime_log().info("Mnemo Dream catch-up complete — date={} scan_days={}", date, settings_.dream_scan_days);
    } else {
      record_dream_failure();
      runtime_log().warning("Mnemo Dream catch-up rejected — date={} answer={}", date, response.answer_text());
    }
  } catch (const std::exception& error) {
    record_dream_failure();
    runtime_log().warning("Mnemo Dream catch-up unavailable — date={} error={}", date, error.what());
  }
  finish();
}

// Clearing dream_started_ is what allows a later schedule_dream_catchup once dream_not_before_ has
// passed.
void MnemoMemoryRuntime::record_dream_failure() {
  std::lock_guard lock(dream_mutex_);
  dream_started_ = false;
  ++dream_failures_;
  auto wait = settings_.dream_backoff_initial;
  // Doubles once per consecutive failure past the first, stopping at the cap. With 15 minutes and
  // a 6-hour cap: 1 failure waits 15 minutes, 3 wait 60, and 6 reach 480, clipped to 360 below.
  for (int i = 1; i < dream_failures_ && wait < settings_.dream_backoff_max; ++i) wait *= 2;
  dream_not_before_ = now() + std::min(wait, settings_.dream_backoff_max);
}

void MnemoMemoryRuntime::wait_for_dream() {
  std::unique_lock lock(dream_mutex_);
  dream_done_.wait(lock, [this] { return !dream_running_; });
}

}  // namespace corvane::memory
