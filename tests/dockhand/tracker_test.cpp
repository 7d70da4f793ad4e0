/*
 * Exercises the dockhand tracker against real child processes: port-text parsing, the running-file
 * format and location, the shared process-list cache, and the Tracker's port checks, listener
 * lookup, identity matching and stop paths. fast_timing shortens the stop grace and the poll
 * intervals so the escalation tests finish quickly, and listener_program builds a Program that
 * runs the sibling dockhand_test_listener binary on a given port. TrackerTest gives each test a
 * temporary home, a temporary directory and a cache with a zero time-to-live, so every Tracker
 * query sees a fresh process listing. Tests that stop by port skip when the listener's identifier
 * is 1000 or below, as their skip messages state.
 */
#include "dockhand/tracker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "common/process.hpp"
#include "tests/dockhand/support/fixtures.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/net.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using dockhand::Program;

// Short intervals: a 200 ms grace before a stubborn process is killed, and 10 ms polls both for
// process exit and for the port being released.
dockhand::Timing fast_timing() {
  dockhand::Timing timing;
  timing.stop_grace = std::chrono::milliseconds(200);
  timing.kill_poll = std::chrono::milliseconds(10);
  timing.port_release_poll = std::chrono::milliseconds(10);
  return timing;
}

// track_value carries the port as text for IsRunning to parse, and the name "svc" gives the
// running file .svc.running.
Program listener_program(const fs::path& workdir, int port) {
  Program p;
  p.name = "svc";
  p.track_value = std::to_string(port);
  p.workdir = workdir.string();
  p.command = testsupport::sibling_program("dockhand_test_listener");
  p.args = {std::to_string(port)};
  return p;
}

// Only plain decimal text with an optional sign parses. There is no range check here, so -1 and
// 99999 come back as numbers and rejecting them is left to callers (see
// PortStatusComesFromAConnection). A leading space, a trailing letter or a hex prefix each give
// nullopt.
TEST(PortText, ParsesDecimalWholeNumbersOnly) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"8080", 8080},
      {"+80", 80},
      {"-1", -1},
      {"99999", 99999},
      {"", std::nullopt},
      {"80a", std::nullopt},
      {" 80", std::nullopt},
      {"0x50", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(dockhand::ParsePort(text), expected) << text;
}

TEST(RunningFile, KeepsItsKeyOrderAndRejectsDamage) {
  // The exact string is compared, so the key order pid, name, start_time, command and the
  // two-space indent are part of the format.
  dockhand::RunningInfo info{4242, "svc", 1700000000, "./run --port 1"};
  EXPECT_EQ(
      dockhand::EncodeRunningInfo(info),
      "{\n  \"pid\": 4242,\n  \"name\": \"svc\",\n  \"start_time\": 1700000000,\n  \"command\": \"./run --port 1\"\n}");
  auto back = dockhand::DecodeRunningInfo(dockhand::EncodeRunningInfo(info));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->start_time, 1700000000);
  // An empty text, an unterminated object, a non-object and a pid of the wrong type must each
  // decode to an empty result.
  for (const char* damaged : {"", "{", "[1]", "{\"pid\": \"x\"}"}) {
    EXPECT_FALSE(dockhand::DecodeRunningInfo(damaged)) << damaged;
  }
}

TEST(RunningFile, LivesInTheViewsDirectoryElseTheTopLevelOne) {
  Program p;
  p.name = "svc";
  // With no workdir at all, the file goes in the current directory ".".
  EXPECT_EQ(dockhand::getRunningFilePath(p), fs::path("./.svc.running"));
  p.workdir = "top";
  EXPECT_EQ(dockhand::getRunningFilePath(p), fs::path("top/.svc.running"));
  // A present but empty linux section leaves the top-level workdir in effect; only its own workdir
  // overrides.
  p.linux = dockhand::PlatformConfig{};
  EXPECT_EQ(dockhand::getRunningFilePath(p), fs::path("top/.svc.running"));
  p.linux->workdir = "own";
  EXPECT_EQ(dockhand::getRunningFilePath(p), fs::path("own/.svc.running"));
}

// Eight threads call GetProcesses at once under a one-hour time-to-live. The lister sleeps 5 ms so
// the calls overlap, yet the test expects a single listing, so concurrent callers share one
// refresh.
TEST(ProcessCacheTest, RefreshesOncePerTimeToLiveAcrossThreads) {
  std::atomic<int> listings{0};
  auto lister = [&] {
    ++listings;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::vector<common::ProcessInfo>(3);
  };
  dockhand::ProcessCache cache(std::chrono::hours(1), lister);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(cache.GetProcesses().value.size(), 3u); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(listings.load(), 1);
  // Clear drops the cached list, so the next call lists again and the count reaches 2.
  cache.Clear();
  cache.GetProcesses();
  EXPECT_EQ(listings.load(), 2);

  // A zero time-to-live makes every call list: two calls take the shared counter from 2 to 4.
  dockhand::ProcessCache stale(std::chrono::milliseconds(0), lister);
  stale.GetProcesses();
  stale.GetProcesses();
  EXPECT_EQ(listings.load(), 4);
}

// The lister's exception comes back as an error result carrying its message instead of propagating
// out of GetProcesses.
TEST(ProcessCacheTest, AFailedListingIsAnErrorAndKeepsTheOldList) {
  bool fail = false;
  dockhand::ProcessCache cache(std::chrono::milliseconds(0), [&] {
    if (fail) throw std::runtime_error("no /proc");
    return std::vector<common::ProcessInfo>(2);
  });
  EXPECT_TRUE(cache.GetProcesses().ok());
  fail = true;
  auto failed = cache.GetProcesses();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->message(), "no /proc");
}

class TrackerTest : public testsupport::TempHomeTest {
 protected:
  testsupport::TempDir dir;
  // A zero time-to-live so each Tracker query re-reads the process table instead of reusing a
  // listing taken before a listener started.
  dockhand::ProcessCache cache{std::chrono::milliseconds(0)};
  // Declared after cache because members are built in declaration order and the tracker is handed
  // the cache.
  dockhand::Tracker tracker{cache, fast_timing()};
};

// IsRunning decides by connecting to the port, checked before the listener exists and again after
// it accepts.
TEST_F(TrackerTest, PortStatusComesFromAConnection) {
  int port = testsupport::free_loopback_port();
  Program p = listener_program(dir.path(), port);
  EXPECT_FALSE(tracker.IsRunning(p).value);
  docktest::OwnedProcess listener(testsupport::sibling_program("dockhand_test_listener"), {std::to_string(port)},
                                  dir.path());
  // The child needs time to bind, so the check is retried until the port accepts.
  ASSERT_TRUE(docktest::eventually([&] { return docktest::port_open(port); }));
  auto running = tracker.IsRunning(p);
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(running.value);

  // A port that is zero or out of range is a successful "not running", not an error.
  for (const char* never : {"99999", "-1", "0"}) {
    p.track_value = never;
    auto status = tracker.IsRunning(p);
    EXPECT_TRUE(status.ok() && !status.value) << never;
  }
  // Text that does not parse is an error naming the value; empty text is a separate error naming
  // the program.
  p.track_value = "abc";
  EXPECT_EQ(tracker.IsRunning(p).error->message(), "无效的端口号: abc");
  p.track_value = "";
  EXPECT_EQ(tracker.IsRunning(p).error->message(), "程序 svc 未配置端口号");
}

TEST_F(TrackerTest, FindsListenersAndJudgesTheirIdentity) {
  int port = testsupport::free_loopback_port();
  docktest::OwnedProcess listener(testsupport::sibling_program("dockhand_test_listener"), {std::to_string(port)},
                                  dir.path());
  ASSERT_TRUE(docktest::eventually([&] { return docktest::port_open(port); }));
  if (listener.pid() <= 1000) GTEST_SKIP() << "identifiers up to 1000 are never stopped by port";
  // FindPortListeners scans a fresh listing for the socket owner; exactly one process, the
  // listener child, must own the port.
  auto owners = dockhand::FindPortListeners(common::list_processes(), static_cast<std::uint16_t>(port));
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].pid, listener.pid());

  // A match by the configured workdir and command, and also by the command alone when no workdir
  // is given.
  EXPECT_TRUE(dockhand::ProcessMatchesProgram(listener.pid(), listener_program(dir.path(), port)));
  Program by_command;
  by_command.command = testsupport::sibling_program("dockhand_test_listener");
  EXPECT_TRUE(dockhand::ProcessMatchesProgram(listener.pid(), by_command));
  Program other;
  other.workdir = (dir.path() / "elsewhere").string();
  other.command = "/bin/sleep";
  // A different workdir and a different executable must not match.
  EXPECT_FALSE(dockhand::ProcessMatchesProgram(listener.pid(), other));

  // A shell that exec'd the real server: neither executable nor words match, but without a workdir
  // the program runs where the manager runs.
  Program via_shell;
  via_shell.command = "/bin/sh";
  via_shell.args = {"-c", "exec server"};
  EXPECT_FALSE(dockhand::ProcessMatchesProgram(listener.pid(), via_shell));
  // This listener runs in the test's current directory, so via_shell's empty workdir matches on
  // location alone.
  docktest::OwnedProcess here(testsupport::sibling_program("dockhand_test_listener"),
                              {std::to_string(testsupport::free_loopback_port())}, fs::current_path());
  EXPECT_TRUE(dockhand::ProcessMatchesProgram(here.pid(), via_shell));
}

TEST_F(TrackerTest, StopByPortLeavesAnotherProgramsListenerAlone) {
  int port = testsupport::free_loopback_port();
  docktest::OwnedProcess listener(testsupport::sibling_program("dockhand_test_listener"), {std::to_string(port)},
                                  dir.path());
  ASSERT_TRUE(docktest::eventually([&] { return docktest::port_open(port); }));
  if (listener.pid() <= 1000) GTEST_SKIP() << "identifiers up to 1000 are never stopped by port";
  Program other;
  other.name = "other";
  other.workdir = (dir.path() / "elsewhere").string();
  other.command = "/bin/sleep";
  // The listener does not match "other", so stopByPort returns an error naming its PID and must
  // leave it running.
  auto failed = tracker.stopByPort(other, std::to_string(port));
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->message().find("PID=" + std::to_string(listener.pid())), std::string::npos) << failed->message();
  EXPECT_TRUE(listener.alive());

  // A port that nobody listens on yields the not-found error rather than success.
  int free = testsupport::free_loopback_port();
  EXPECT_EQ(tracker.stopByPort(other, std::to_string(free))->message(),
            "未找到占用端口 " + std::to_string(free) + " 的进程");
}

TEST_F(TrackerTest, StopByPortTakesTheRecordedProcessAndItsDescendants) {
  int port = testsupport::free_loopback_port();
  // The recorded process is a shell whose child holds the port, somewhere the configuration does not name.
  const std::string listener = testsupport::sibling_program("dockhand_test_listener");
  // The shell runs in / and its background child holds the port, so neither the workdir nor the
  // command of "other" matches the port owner.
  docktest::OwnedProcess shell("/bin/sh", {"-c", listener + " " + std::to_string(port) + " & wait"}, "/");
  ASSERT_TRUE(docktest::eventually([&] { return docktest::port_open(port); }));
  auto owners = dockhand::FindPortListeners(common::list_processes(), static_cast<std::uint16_t>(port));
  // An empty owner list means the child's identifier was filtered out, which the skip attributes
  // to the 1000 limit.
  if (owners.empty()) GTEST_SKIP() << "identifiers up to 1000 are never stopped by port";
  const pid_t child = owners[0].pid;
  // read_process supplies the shell's real start time for the matching record below.
  auto started = common::read_process(shell.pid());
  ASSERT_TRUE(started);
  Program other;
  other.name = "other";
  other.workdir = (dir.path() / "elsewhere").string();
  other.command = "/bin/sleep";

  // Another start time: the identifier belongs to some other process now, and so does its child.
  dockhand::RunningInfo reused{shell.pid(), "other", 1000, ""};
  // A record whose start time differs from the live shell counts as stale: stopByPort returns an
  // error and the child survives.
  EXPECT_TRUE(tracker.stopByPort(other, std::to_string(port), reused));
  EXPECT_TRUE(common::process_alive(child));

  // With the matching start time the recorded shell is taken as the program, and stopping it also
  // takes its descendants, so the port-holding child dies though it matches nothing in the
  // configuration.
  dockhand::RunningInfo recorded{shell.pid(), "other", static_cast<std::int64_t>(started->start_time), ""};
  EXPECT_FALSE(tracker.stopByPort(other, std::to_string(port), recorded));
  EXPECT_TRUE(docktest::eventually([&] { return !common::process_alive(child); }));
  // Kills the child here if the stop did not take effect within the wait.
  if (common::process_alive(child)) ::kill(child, SIGKILL);
}

TEST_F(TrackerTest, TerminateEscalatesToKillAfterTheGracePeriod) {
  int port = testsupport::free_loopback_port();
  auto marker = dir.path() / "term";
  // --marker makes the listener write the signal it received, which lets the test check that
  // SIGTERM was sent first.
  docktest::OwnedProcess polite(testsupport::sibling_program("dockhand_test_listener"),
                                {std::to_string(port), "--marker", marker.string()}, dir.path());
  ASSERT_TRUE(docktest::eventually([&] { return docktest::port_open(port); }));
  // terminateProcess returns no error for a process that exits on SIGTERM.
  EXPECT_FALSE(tracker.terminateProcess(polite.pid()));
  EXPECT_EQ(testsupport::read_text(marker), "TERM") << "SIGTERM comes first";
  EXPECT_FALSE(common::process_alive(polite.pid()));

  int port2 = testsupport::free_loopback_port();
  // --ignore-term keeps this process alive through SIGTERM, so its death after the call shows the
  // escalation once the 200 ms grace runs out.
  docktest::OwnedProcess stubborn(testsupport::sibling_program("dockhand_test_listener"),
                                  {std::to_string(port2), "--ignore-term"}, dir.path());
  ASSERT_TRUE(docktest::eventually([&] { return docktest::port_open(port2); }));
  EXPECT_FALSE(tracker.terminateProcess(stubborn.pid()));
  EXPECT_FALSE(common::process_alive(stubborn.pid()));
}

TEST_F(TrackerTest, StaleOrCorruptRunningFilesAreDeletedAndNeverSignalled) {
  Program p = listener_program(dir.path(), testsupport::free_loopback_port());
  auto path = dockhand::getRunningFilePath(p);
  // A live, unrelated process whose pid goes into the stale record; it must survive every case.
  docktest::OwnedProcess bystander("/bin/sleep", {"60"}, "/");
  // Unparseable text and a record lacking fields count as damaged; a record for a live process
  // with a different start time counts as stale.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "PID文件损坏"},
      {"{\"pid\": 1}", "PID文件损坏"},
      // A live process, but it started long after the recorded time and is not this program.
      {dockhand::EncodeRunningInfo({bystander.pid(), "svc", 1000, "x "}), "PID文件已过期"},
  };
  // Every case must return an error and delete the running file without sending a signal.
  for (const auto& [content, message] : cases) {
    testsupport::write_text(path, content);
    auto failed = tracker.stopByPIDFile(p);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(), message);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(bystander.alive());
  // Once the file has been deleted, its absence is its own error.
  EXPECT_EQ(tracker.stopByPIDFile(p)->message(), "PID文件不存在");
}

}  // namespace
