// Running child processes: groups, standard input, environment, output caps, time-outs.
#include "common/subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

#include "common/strings.hpp"
#include "tests/support/temp_home.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

// Runs command through /bin/sh -c, so shell syntax such as pipes, & and redirections works in the
// tests.
SubprocessOptions shell(const std::string& command) {
  SubprocessOptions options;
  options.argv = {"/bin/sh", "-c", command};
  return options;
}

TEST(Subprocess, RunsInItsOwnGroupInsideOurSessionWithNullInput) {
  // read gets end of file at once because standard input is null, so the first line is []. Fields
  // 1, 5 and 6 of /proc/$$/stat are the shell's pid, process group and session.
  const SubprocessResult result = run_subprocess(shell("read line; echo \"[$line]\"; cut -d' ' -f1,5,6 /proc/$$/stat"));
  const auto lines = split(std::string(trim(result.out.text)), '\n');
  ASSERT_EQ(lines.size(), 2u) << result.out.text;
  EXPECT_EQ(lines[0], "[]");
  const auto fields = split(lines[1], ' ');
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1], fields[0]);                    // leads its own process group
  EXPECT_EQ(fields[2], std::to_string(::getsid(0)));  // but stays in our session
  EXPECT_EQ(result.exit_code, 0);
}

TEST(Subprocess, ReportsExitCodeStderrAndEnvironmentOverlay) {
  SubprocessOptions options = shell("echo \"$CORVANE_TEST_VALUE\"; echo oops >&2; exit 3");
  // environment_with puts the given variable on top of the inherited environment.
  options.env = environment_with({{"CORVANE_TEST_VALUE", "from overlay"}});
  const SubprocessResult result = run_subprocess(options);
  EXPECT_EQ(result.out.text, "from overlay\n");
  EXPECT_EQ(result.err.text, "oops\n");
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.timed_out);
}

TEST(Subprocess, CapsEachStreamButKeepsDrainingAndKeepsTheTail) {
  // Output is 100000 x characters plus END and a newline, 100004 bytes. With 1000 bytes kept from
  // the start and 10 from the end, 100004 - 1000 - 10 = 98994 bytes are reported as dropped, and
  // the kept tail still ends in END.
  SubprocessOptions options = shell("head -c 100000 /dev/zero | tr '\\0' x; echo END");
  options.output_cap = 1000;
  options.tail_cap = 10;
  const SubprocessResult result = run_subprocess(options);
  EXPECT_TRUE(result.out.truncated);
  EXPECT_EQ(result.out.total_bytes, 100004u);
  EXPECT_EQ(result.out.text.substr(0, 1000), std::string(1000, 'x'));
  EXPECT_NE(result.out.text.find("98994 bytes of output not kept"), std::string::npos) << result.out.text.substr(1000);
  EXPECT_EQ(result.out.text.substr(result.out.text.size() - 4), "END\n");
  EXPECT_EQ(result.exit_code, 0);
}

TEST(Subprocess, FailureToStartIsRaised) {
  SubprocessOptions options;
  options.argv = {"/nonexistent/program"};
  // A missing program and a missing working directory both surface as std::system_error from
  // run_subprocess, not as an exit code.
  EXPECT_THROW(run_subprocess(options), std::system_error);
  options = shell("true");
  options.cwd = "/nonexistent/dir";
  EXPECT_THROW(run_subprocess(options), std::system_error);
}

TEST(Subprocess, ABackgroundChildHoldingThePipesDoesNotHoldTheCaller) {
  testsupport::TempDir dir;
  SubprocessOptions options = shell("sleep 30 & echo $! > " + (dir.path() / "pid").string() + "; echo done");
  // The background sleep keeps copies of the output pipes open after the shell exits. The short
  // drain grace bounds how long the caller keeps reading before it returns with what it has.
  options.drain_grace = 10ms;
  const SubprocessResult result = run_subprocess(options);
  EXPECT_EQ(result.out.text, "done\n");
  EXPECT_EQ(result.exit_code, 0);
  ::kill(std::stoi(testsupport::read_text(dir.path() / "pid")), SIGKILL);  // the sleeper is not ours to keep
}

}  // namespace
}  // namespace common
