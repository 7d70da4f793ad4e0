// Runs the real dockhand executable in a temporary directory against a loopback HTTP server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "common/process.hpp"
#include "dockhand/tracker.hpp"
#include "tests/dockhand/support/archive_builder.hpp"
#include "tests/dockhand/support/fixtures.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/net.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using docktest::build_archive;
using docktest::FixtureKind;
using docktest::RunResult;
using testsupport::read_text;
using testsupport::write_text;

// Plain substring check behind most assertions. An empty part always matches, so table cases that
// give "" for an output fragment accept any output on that stream.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Fixture for the end-to-end tests. Each test gets a fresh working directory where dockhand runs
// and keeps config.yaml and the installed programs. A separate directory serves as TMPDIR, so
// tests can check that downloads are cleaned up. A loopback HTTP fixture serves the config and the
// archives.
class DockhandE2E : public testsupport::TempHomeTest {
 protected:
  testsupport::TempDir work;
  testsupport::TempDir downloads;  // the runs' TMPDIR
  docktest::HttpFixture server;
  std::vector<pid_t> started;  // processes dockhand started, killed at the end if a test failed early

  // Runs even when an ASSERT ends a test early, so listeners that dockhand started do not outlive
  // the test and keep holding their ports. Every recorded pid is handed over, including -1 when
  // running_pid read nothing.
  ~DockhandE2E() override {
    for (pid_t pid : started) docktest::kill_leftover(pid);
  }

  // Every run points DOCKHAND_CONFIG_URL at the fixture, so a run that needs config.yaml and finds
  // none fetches it from the server. The stop grace is cut to 1000 ms so stubborn stops stay
  // short. The ready timeout defaults to 5000 ms, and callers pass less to force a timeout. input
  // is fed to stdin for the confirmation prompts.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                const std::string& ready_timeout_ms = "5000") {
    return docktest::run_program(testsupport::dockhand_exe(), args, work.path(),
                                 {{"DOCKHAND_CONFIG_URL", server.url("/config/component-installer/config.yaml")},
                                  {"DOCKHAND_READY_TIMEOUT_MS", ready_timeout_ms},
                                  {"DOCKHAND_STOP_GRACE_MS", "1000"},
                                  {"TMPDIR", downloads.path().string()}},
                                 input);
  }

  // The listener binary packed under one root folder, as a release archive usually is.
  std::string service_archive(FixtureKind kind) {
    // Uses the helper listener built beside the tests, so installed programs are real executables
    // that bind the port given as their first argument.
    std::string binary = read_text(testsupport::sibling_program("dockhand_test_listener"));
    // Every entry sits under the single folder svc-1.0/, which lets the install test check that
    // this lone root is lifted into the workdir.
    return build_archive(
        kind, {{"svc-1.0/", "", 0755, true}, {"svc-1.0/bin/listener", binary, 0755}, {"svc-1.0/README", "read me"}});
  }

  // Builds one YAML list item with its launch settings under linux. The listener gets its port and
  // --marker term.txt, which stop tests read back to see which signal arrived. extra_args is
  // spliced inside the args flow list, so it must begin with a comma. For example, port 5000 with
  // ", \"--ignore-term\"" gives args ["5000", "--marker", "term.txt", "--ignore-term"].
  std::string program_yaml(const std::string& name, int port, const std::string& archive_path,
                           const std::string& extra_args = "") {
    return "  - name: " + name + "\n    description: " + name + " service\n    track_method: port\n" +
           "    track_value: \"" + std::to_string(port) + "\"\n    silent: true\n    linux:\n" +
           "      workdir: " + name + "\n      command: ./bin/listener\n      args: [\"" + std::to_string(port) +
           "\", \"--marker\", \"term.txt\"" + extra_args + "]\n      dist_path: " + server.url(archive_path) +
           "\n      log_file: " + name + ".log\n";
  }

  // Writing config.yaml into the working directory means runs use it instead of fetching. programs
  // must already be indented list items as program_yaml produces.
  void write_config(const std::string& programs) { write_text(work.path() / "config.yaml", "programs:\n" + programs); }

  // Reads the record dockhand keeps in the program's workdir as .<name>.running, for example
  // svc/.svc.running. Returns -1 when DecodeRunningInfo yields nothing, so callers assert pid > 1
  // before relying on it.
  pid_t running_pid(const std::string& name) {
    auto info = dockhand::DecodeRunningInfo(read_text(work.path() / name / ("." + name + ".running")));
    return info ? info->pid : -1;
  }
};

TEST_F(DockhandE2E, InstallStartReportAndStopASilentProgram) {
  int port = testsupport::free_loopback_port();
  server.serve("/dist/svc.tar.gz", service_archive(FixtureKind::TarGz));
  write_config(program_yaml("svc", port, "/dist/svc.tar.gz"));

  auto install = run({"install", "svc"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  // A progress bar appears here because this download announces its length. Compare the plain.tgz
  // case in the install-all test, which gets no bar.
  EXPECT_TRUE(contains(install.out, "正在下载 svc.tar.gz (")) << install.out;
  EXPECT_TRUE(contains(install.out, "] 100.0% ")) << install.out;
  EXPECT_TRUE(contains(install.out, "✅ svc 安装成功\n")) << install.out;
  EXPECT_TRUE(fs::exists(work.path() / "svc/bin/listener")) << "the single root folder is lifted";
  EXPECT_FALSE(fs::exists(work.path() / "svc/svc-1.0"));

  // Installing over an existing directory without force exits 1 and points to install-force.
  auto again = run({"install", "svc"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.out, "目标目录已存在: svc，使用 'install-force <程序名>' 强制覆盖")) << again.out;

  // check prints a JSON report on stdout: an overall code plus a status for each program under
  // data.
  auto check = run({"check"});
  ASSERT_EQ(check.status, 0);
  auto report = nlohmann::json::parse(check.out);
  EXPECT_EQ(report["code"], 0);
  EXPECT_EQ(report["data"]["svc"]["status"], 0);

  auto start = run({"start", "svc"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_TRUE(contains(start.out, "✓ 程序 'svc' 启动成功")) << start.out;
  // The pid is pushed to started before any further ASSERT, so the destructor still cleans up if
  // one fails.
  pid_t pid = running_pid("svc");
  ASSERT_GT(pid, 1);
  started.push_back(pid);
  EXPECT_TRUE(docktest::port_open(port));
  auto info = common::read_process(pid);
  ASSERT_TRUE(info);
  // A silent program is started in a new session, so its session id equals its own pid. The
  // foreground case in a later test checks the opposite.
  EXPECT_EQ(info->sid, pid) << "a silent program leads its own session";
  // A silent program's stdin is /dev/null. Reading it yields zero bytes, and the fd link names
  // /dev/null.
  EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/fd/0").size(), 0u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");

  auto status = run({"status", "svc"});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(contains(status.out, "状态: 运行中\n")) << status.out;
  // status prints the command followed by its args joined by spaces inside brackets.
  EXPECT_TRUE(contains(status.out, "命令: ./bin/listener [" + std::to_string(port) + " --marker term.txt]\n"));
  auto list = run({"list"});
  EXPECT_TRUE(contains(list.out, "名称: svc\n描述: svc service\n状态: 运行中\n端口: " + std::to_string(port)));
  // Starting a program that is already running succeeds without launching a second copy.
  auto second = run({"start", "svc"});
  EXPECT_TRUE(contains(second.out, "→ 程序 'svc' 已在运行，无需启动")) << second.out;

  auto stop = run({"stop", "svc"});
  ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_TRUE(contains(stop.out, "✓ 程序 'svc' 停止成功")) << stop.out;
  // The listener writes TERM to term.txt in its workdir on SIGTERM, which shows that stop tried
  // SIGTERM first.
  EXPECT_EQ(read_text(work.path() / "svc/term.txt"), "TERM") << "SIGTERM comes before any SIGKILL";
  EXPECT_FALSE(docktest::port_open(port));
  // stop removes the running file, which is why the second stop reports that the program is not
  // running.
  EXPECT_FALSE(fs::exists(work.path() / "svc/.svc.running"));
  auto stopped = run({"stop", "svc"});
  EXPECT_TRUE(contains(stopped.out, "→ 程序 'svc' 未在运行，无需停止")) << stopped.out;
}

// Each case gives an argument list, the expected exit status, fragments expected on stdout and
// stderr, and whether the config must be fetched. Flag errors exit 2, command errors exit 1, and
// help exits 0.
TEST_F(DockhandE2E, CommandLineEdgeCases) {
  // Program a has a port but no command, workdir or dist_path, so "start a" finds no usable
  // platform config.
  server.serve("/config/component-installer/config.yaml", "programs:\n  - name: a\n    track_value: \"1\"\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err_has;
    bool fetches;
  };
  const Case cases[] = {
      {{}, 0, "Version: dev (Build: dev)\n\nDockhand - 程序管理器\n", "", false},
      {{"-help", "list"}, 0, "Dockhand - 程序管理器\n", "", false},
      {{"-h"}, 0, "  -help                    显示此帮助信息\n\n", "", false},
      {{"-x"}, 2, "Dockhand - 程序管理器\n", "flag provided but not defined: -x", false},
      {{"-config"}, 2, "用法:", "flag needs an argument: -config", false},
      {{"frobnicate"}, 1, "", "错误: 未知命令 'frobnicate'\n使用 'dockhand -help' 查看可用命令\n", true},
      {{"start"}, 1, "", "错误: start 命令需要指定程序名或 all\n", false},
      {{"stop"}, 1, "", "错误: stop 命令需要指定程序名或 all\n", false},
      {{"status"}, 1, "", "错误: status 命令需要指定程序名\n", false},
      {{"install"},
       1,
       "",
       "用法: install <程序名>|all\n      install-force <程序名>|all  (强制覆盖已存在的目录)\n",
       false},
      {{"install-force"},
       1,
       "",
       "错误: install-force 命令需要指定程序名或 all\n用法: install-force <程序名>|all\n",
       false},
      {{"status", "nope"}, 1, "", "错误: 找不到程序 'nope'\n", false},
      {{"start", "a", "ignored"}, 1, "", "✗ 程序 'a' 启动失败: 启动失败: 程序 a 当前平台无可用配置", false},
  };
  for (const auto& c : cases) {
    // config.yaml is removed before every case, so any case that loads config must fetch it. That
    // makes the server's hit count a count of config loads.
    fs::remove(work.path() / "config.yaml");
    int before = server.hits("/config/component-installer/config.yaml");
    auto result = run(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(result.status, c.status) << label << "\n" << result.out << result.err;
    EXPECT_TRUE(contains(result.out, c.out_has)) << label << "\n" << result.out;
    EXPECT_TRUE(contains(result.err, c.err_has)) << label << "\n" << result.err;
    // Debug lines never appear without -debug before the command.
    EXPECT_FALSE(contains(result.out + result.err, "[DEBUG ")) << label;
    if (c.fetches) {
      EXPECT_EQ(server.hits("/config/component-installer/config.yaml"), before + 1) << label;
    }
    // Cases with at most one argument that do not exit 1 must neither fetch nor leave config.yaml.
    // For example, {"-x"} with status 2 is checked, while {"frobnicate"} with status 1 is skipped
    // because it fetched.
    if (c.args.size() <= 1 && c.status != 1) {
      EXPECT_EQ(server.hits("/config/component-installer/config.yaml"), before) << label;
      EXPECT_FALSE(fs::exists(work.path() / "config.yaml")) << label;
    }
  }
  // With -help present, the debug banner is never printed.
  auto help_only = run({"-help", "-debug"});
  EXPECT_FALSE(contains(help_only.out, "DEBUG模式已启用"));
  // -debug after the command word is not taken as a flag, so list stays quiet.
  auto quiet = run({"list", "-debug"});
  EXPECT_FALSE(contains(quiet.out, "[DEBUG ")) << quiet.out;
  auto loud = run({"-debug", "list"});
  EXPECT_TRUE(contains(loud.out, "======================================\nDEBUG模式已启用\n")) << loud.out;
  // Debug lines carry an HH:MM:SS.mmm timestamp. Here list logs the port check for program a,
  // whose track_value is 1.
  EXPECT_TRUE(std::regex_search(loud.out, std::regex(R"(\n\[DEBUG \d\d:\d\d:\d\d\.\d\d\d\] 检查端口 1 是否被占用\n)")))
      << loud.out;
}

// -force-config asks before overwriting. The answer "yes" counts as a refusal, and the old file is
// kept.
TEST_F(DockhandE2E, ConfigurationRefreshAsksFirst) {
  server.serve("/config/component-installer/config.yaml", "programs: []\n");
  write_text(work.path() / "config.yaml", "old");
  auto cancelled = run({"-force-config", "start", "all"}, "yes\n");
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_TRUE(contains(cancelled.out, "本地配置文件已存在，是否要覆盖? (y/N): 操作已取消\n")) << cancelled.out;
  EXPECT_EQ(read_text(work.path() / "config.yaml"), "old");
  // With no command after -force-config, the run only refreshes the file and starts nothing.
  auto refreshed = run({"-force-config"}, "y\n");
  EXPECT_EQ(refreshed.status, 0);
  EXPECT_EQ(read_text(work.path() / "config.yaml"), "programs: []\n");
  EXPECT_FALSE(contains(refreshed.out, "正在启动所有程序"));

  // An empty body fails the refresh with exit 1 and this exact stderr.
  server.serve("/config/component-installer/config.yaml", "");
  auto empty = run({"-force-config"}, "y\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "错误: 从配置服务器更新配置失败: 配置内容为空\n");
  // Malformed YAML is still saved exactly as fetched. Parsing then fails with exit 1.
  server.serve("/config/component-installer/config.yaml", "programs: [");
  fs::remove(work.path() / "config.yaml");
  auto broken = run({"list"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(read_text(work.path() / "config.yaml"), "programs: [") << "fetched text is saved as it is";
  EXPECT_TRUE(contains(broken.err, "错误: 解析配置文件失败: ")) << broken.err;
}

// Each archive holds a harmless ok.txt plus one entry that escapes the target, either through a
// parent path or an absolute path. Install must fail, name the entry, and leave only ok.txt.
TEST_F(DockhandE2E, HostileArchivesFailAndWriteNothingOutsideTheTarget) {
  struct Case {
    FixtureKind kind;
    std::string file;
    std::string entry;
    std::string message;
  };
  const Case cases[] = {
      {FixtureKind::TarGz, "one.tar.gz", "../evil", "解压tar.gz失败: 非法的文件路径: ../evil"},
      {FixtureKind::TarGz, "two.tar.gz", "/abs/x", "解压tar.gz失败: 非法的文件路径: /abs/x"},
      {FixtureKind::Zip, "three.zip", "../evil", "解压zip失败: 非法的文件路径: ../evil"},
  };
  for (const auto& c : cases) {
    server.serve("/" + c.file, build_archive(c.kind, {{"ok.txt", "fine"}, {c.entry, "owned"}}));
    write_config("  - name: bad\n    workdir: bad\n    dist_path: " + server.url("/" + c.file) + "\n");
    auto result = run({"install", "bad"});
    EXPECT_EQ(result.status, 1) << c.file;
    EXPECT_TRUE(contains(result.out, "❌ bad 安装失败: " + c.message)) << result.out;
    EXPECT_FALSE(fs::exists(work.path() / "evil"));
    // The target is the archive name up to its first dot: one.tar.gz gives work/one, and three.zip
    // gives work/three.
    fs::path target = work.path() / c.file.substr(0, c.file.find('.'));
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1) << "only ok.txt";
    EXPECT_FALSE(fs::exists(target / "abs"));
    // Also checks that nothing landed beside the working directory or at the absolute path itself.
    EXPECT_FALSE(fs::exists(fs::path(work.path()).parent_path() / "evil"));
    EXPECT_FALSE(fs::exists("/abs/x"));
  }
}

// The batch keeps going after one program fails (a 404) and then exits 1 with a summary.
TEST_F(DockhandE2E, InstallAllGoesOnAfterAFailureAndReportsIt) {
  server.serve("/good.zip", build_archive(FixtureKind::Zip, {{"pkg/", "", 0755, true}, {"pkg/a.txt", "a"}}));
  // Served without an announced length, which the progress-bar check below relies on.
  server.serve("/plain.tgz", build_archive(FixtureKind::TarGz, {{"x.txt", "x"}}), 200, true);
  write_config("  - name: good\n    dist_path: " + server.url("/good.zip") +
               "\n  - name: missing\n    dist_path: " + server.url("/missing.zip") +
               "\n  - name: skipped\n    skip: true\n    dist_path: " + server.url("/good.zip") +
               "\n  - name: plain\n    dist_path: " + server.url("/plain.tgz") + "\n");
  auto result = run({"install", "all"});
  EXPECT_EQ(result.status, 1);
  // The count is 3 (good, missing, plain) because skipped programs are left out before counting.
  EXPECT_TRUE(contains(result.out, "开始批量安装，共 3 个程序\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "批量安装完成！成功: 2, 失败: 1\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "  • missing: 下载失败: 下载失败，HTTP状态码: 404\n")) << result.out;
  EXPECT_EQ(read_text(work.path() / "good/a.txt"), "a");
  EXPECT_EQ(read_text(work.path() / "plain/x.txt"), "x");
  EXPECT_FALSE(contains(result.out, "正在下载 plain.tgz")) << "no announced length, no bar";
  // TMPDIR ends empty, so each download is deleted after use, the failed one included.
  EXPECT_TRUE(fs::is_empty(downloads.path())) << "downloads, failed ones included, are removed";

  // install-force deletes the existing good directory and extracts it again, exiting 0.
  auto forced = run({"install-force", "good"});
  EXPECT_EQ(forced.status, 0) << forced.out;
  EXPECT_TRUE(contains(forced.out, "🗑️ 强制删除已存在目录: good\n")) << forced.out;
  EXPECT_TRUE(contains(forced.out, "✅ 解压完成: good\n")) << forced.out;

  // When every program is skipped, install all exits 0 with a nothing-to-install message.
  write_config("  - name: s\n    skip: true\n");
  auto none = run({"install", "all"});
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(contains(none.out, "没有需要安装的程序\n"));
}

// A listener that dockhand did not start binds the tracked port from another directory. start
// treats the busy port as already running. stop refuses with exit 1 and leaves that process alive.
TEST_F(DockhandE2E, AProcessThatMerelyHoldsThePortIsNotKilled) {
  // Pushes new pids above the system range, so helpers started afterwards normally get pids over
  // 1000.
  docktest::move_pid_counter_past_system_range();
  int port = testsupport::free_loopback_port();
  fs::create_directories(work.path() / "elsewhere");
  docktest::OwnedProcess squatter(testsupport::sibling_program("dockhand_test_listener"), {std::to_string(port)},
                                  work.path() / "elsewhere");
  ASSERT_TRUE(docktest::eventually([&] { return docktest::port_open(port); }));
  write_config("  - name: svc\n    track_value: \"" + std::to_string(port) +
               "\"\n    workdir: svc\n    command: ./run-svc\n");
  auto start = run({"start", "svc"});
  EXPECT_EQ(start.status, 0);
  EXPECT_TRUE(contains(start.out, "已在运行，无需启动"));
  auto stop = run({"stop", "svc"});
  EXPECT_EQ(stop.status, 1);
  // The PID is checked in the error only when the squatter's pid is above 1000.
  if (squatter.pid() > 1000) {
    EXPECT_TRUE(contains(stop.err, "(PID=" + std::to_string(squatter.pid()) + ")")) << stop.err;
  }
  EXPECT_TRUE(squatter.alive());
  EXPECT_TRUE(docktest::port_open(port));
}

// The running file is rewritten to name an unrelated sleep process. stop must notice the file is
// stale, find the real listener through its port, and SIGKILL it after the ignored SIGTERM. The
// sleep process must be left untouched.
TEST_F(DockhandE2E, StaleRunningFileFallsBackToThePortAndStubbornProgramsAreKilled) {
  docktest::move_pid_counter_past_system_range();
  int port = testsupport::free_loopback_port();
  server.serve("/svc.tar.gz", service_archive(FixtureKind::TarGz));
  write_config(program_yaml("svc", port, "/svc.tar.gz", ", \"--ignore-term\""));
  ASSERT_EQ(run({"install", "svc"}).status, 0);
  ASSERT_EQ(run({"start", "svc"}).status, 0);
  pid_t pid = running_pid("svc");
  started.push_back(pid);
  // Per the skip message, stop by port does not touch pids at or below 1000, so the test cannot
  // run in that case.
  if (pid <= 1000) GTEST_SKIP() << "the program got a system-range identifier, which stops by port never touch";
  docktest::OwnedProcess bystander("/bin/sleep", {"60"}, "/");
  write_text(work.path() / "svc/.svc.running", dockhand::EncodeRunningInfo({bystander.pid(), "svc", 1000, "x"}));

  auto stop = run({"-debug", "stop", "svc"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_TRUE(contains(stop.out, "PID文件已过期")) << stop.out;
  EXPECT_TRUE(bystander.alive());
  EXPECT_FALSE(common::process_alive(pid)) << "SIGKILL follows an ignored SIGTERM";
  EXPECT_FALSE(docktest::port_open(port));
  EXPECT_FALSE(fs::exists(work.path() / "svc/.svc.running"));
}

// sh changes to / and execs the listener, so the running process no longer sits in the workdir.
// Stop must still find and end it, both with and without silent. The running file lives in app/
// because the workdir is ./app.
TEST_F(DockhandE2E, AProgramThatChangesDirectoryAndExecsIsStillStopped) {
  docktest::move_pid_counter_past_system_range();
  const std::string listener = testsupport::sibling_program("dockhand_test_listener");
  fs::create_directories(work.path() / "app");
  for (const char* silent : {"true", "false"}) {
    const int port = testsupport::free_loopback_port();
    write_config("  - name: svc\n    track_value: \"" + std::to_string(port) + "\"\n    silent: " + silent +
                 "\n    linux:\n      workdir: ./app\n      command: sh\n      args: [\"-c\", \"cd / && exec " +
                 listener + " " + std::to_string(port) + "\"]\n");
    auto start = run({"start", "svc"});
    ASSERT_EQ(start.status, 0) << silent << "\n" << start.out << start.err;
    auto info = dockhand::DecodeRunningInfo(read_text(work.path() / "app/.svc.running"));
    const pid_t pid = info ? info->pid : -1;
    started.push_back(pid);
    ASSERT_GT(pid, 1) << silent;
    EXPECT_TRUE(contains(run({"status", "svc"}).out, "状态: 运行中\n")) << silent;

    auto stop = run({"-debug", "stop", "svc"});
    EXPECT_EQ(stop.status, 0) << silent << "\n" << stop.out << stop.err;
    EXPECT_TRUE(contains(stop.out, "✓ 程序 'svc' 停止成功")) << stop.out;
    EXPECT_FALSE(contains(stop.out, "PID文件已过期")) << stop.out;
    EXPECT_FALSE(docktest::port_open(port)) << silent;
    // The process may take a moment to exit after the port closes, so the check polls.
    EXPECT_TRUE(docktest::eventually([&] { return !common::process_alive(pid); })) << silent;
    EXPECT_FALSE(fs::exists(work.path() / "app/.svc.running")) << silent;
  }
}

// Calls run_program directly with only an empty DOCKHAND_STOP_GRACE_MS, so the built-in grace
// applies. config.yaml already exists, so the config URL is not needed.
TEST_F(DockhandE2E, StopSignalsPolitelyAndKillsOnlyAfterTheGrace) {
  docktest::move_pid_counter_past_system_range();
  const int polite_port = testsupport::free_loopback_port();
  const int stubborn_port = testsupport::free_loopback_port();
  server.serve("/polite.tar.gz", service_archive(FixtureKind::TarGz));
  server.serve("/stubborn.tar.gz", service_archive(FixtureKind::TarGz));
  write_config(program_yaml("polite", polite_port, "/polite.tar.gz") +
               program_yaml("stubborn", stubborn_port, "/stubborn.tar.gz", ", \"--ignore-term\""));
  ASSERT_EQ(run({"install", "all"}).status, 0);
  ASSERT_EQ(run({"start", "all"}).status, 0);
  const pid_t polite = running_pid("polite");
  const pid_t stubborn = running_pid("stubborn");
  started.push_back(polite);
  started.push_back(stubborn);
  ASSERT_GT(polite, 1);
  ASSERT_GT(stubborn, 1);

  // An empty override leaves the built-in grace in force.
  auto stop = docktest::run_program(testsupport::dockhand_exe(), {"-debug", "stop", "all"}, work.path(),
                                    {{"DOCKHAND_STOP_GRACE_MS", ""}});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_TRUE(contains(stop.out, "✓ polite - 停止成功")) << stop.out;
  EXPECT_TRUE(contains(stop.out, "✓ stubborn - 停止成功")) << stop.out;
  const std::string polite_id = "PID=" + std::to_string(polite);
  const std::string stubborn_id = "PID=" + std::to_string(stubborn);
  EXPECT_TRUE(contains(stop.out, "] 已向进程 " + polite_id + " 发送终止信号 (SIGTERM)\n")) << stop.out;
  EXPECT_TRUE(contains(stop.out, "] 进程 " + polite_id + " 已在终止信号后退出\n")) << stop.out;
  EXPECT_FALSE(contains(stop.out, "强制终止主进程 " + polite_id)) << stop.out;
  EXPECT_FALSE(contains(stop.out, "进程 " + polite_id + " 已被强制终止")) << stop.out;
  EXPECT_EQ(read_text(work.path() / "polite/term.txt"), "TERM");

  EXPECT_TRUE(contains(stop.out, "] 已向进程 " + stubborn_id + " 发送终止信号 (SIGTERM)\n")) << stop.out;
  // The built-in grace shows up in the log as 3 seconds before the forced kill.
  EXPECT_TRUE(contains(stop.out, "] 进程 " + stubborn_id + " 在 3 秒内未退出\n")) << stop.out;
  EXPECT_TRUE(contains(stop.out, "] 强制终止主进程 " + stubborn_id + "\n")) << stop.out;
  EXPECT_TRUE(contains(stop.out, "] 进程 " + stubborn_id + " 已被强制终止\n")) << stop.out;
  EXPECT_FALSE(docktest::port_open(polite_port) || docktest::port_open(stubborn_port));
  EXPECT_FALSE(common::process_alive(stubborn));
}

// One program installs from tar.gz and one from zip. Batch start and stop report each program with
// its elapsed time.
TEST_F(DockhandE2E, StartAllAndStopAllWorkInParallel) {
  int port_a = testsupport::free_loopback_port();
  int port_b = testsupport::free_loopback_port();
  server.serve("/a.tar.gz", service_archive(FixtureKind::TarGz));
  server.serve("/b.zip", service_archive(FixtureKind::Zip));
  write_config(program_yaml("a", port_a, "/a.tar.gz") + program_yaml("b", port_b, "/b.zip"));
  ASSERT_EQ(run({"install", "all"}).status, 0);

  auto start = run({"start", "all"});
  EXPECT_EQ(start.status, 0);
  EXPECT_TRUE(contains(start.out, "✓ a - 启动成功 (耗时: ")) << start.out;
  EXPECT_TRUE(contains(start.out, "✓ b - 启动成功 (耗时: ")) << start.out;
  started.push_back(running_pid("a"));
  started.push_back(running_pid("b"));
  EXPECT_TRUE(docktest::port_open(port_a) && docktest::port_open(port_b));
  auto again = run({"start", "all"});
  EXPECT_TRUE(contains(again.out, "→ a - 已在运行 (耗时: ")) << again.out;

  // b is stopped first, so stop all reports b as not running and still exits 0.
  ASSERT_EQ(run({"stop", "b"}).status, 0);
  auto stop = run({"stop", "all"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_TRUE(contains(stop.out, "✓ a - 停止成功 (耗时: ")) << stop.out;
  EXPECT_TRUE(contains(stop.out, "→ b - 未在运行 (耗时: ")) << stop.out;
  EXPECT_TRUE(contains(stop.out, "所有程序停止操作已完成\n"));
  EXPECT_FALSE(docktest::port_open(port_a));
}

// s is silent and its linux section sets log_file, so its stdout goes to s/out.log. f runs in the
// foreground, so its output reaches dockhand's stdout and it stays in dockhand's session.
TEST_F(DockhandE2E, SilentOutputGoesToTheLogAndForegroundOutputToTheConsole) {
  int silent_port = testsupport::free_loopback_port();
  int shared_port = testsupport::free_loopback_port();
  fs::create_directories(work.path() / "s");
  fs::create_directories(work.path() / "f");
  write_config("  - name: s\n    silent: true\n    track_value: \"" + std::to_string(silent_port) +
               "\"\n    workdir: s\n    command: " + testsupport::sibling_program("dockhand_test_listener") +
               "\n    args: [\"" + std::to_string(silent_port) +
               "\", \"--say\", \"hello from s\"]\n    linux:\n      workdir: s\n      command: " +
               testsupport::sibling_program("dockhand_test_listener") + "\n      args: [\"" +
               std::to_string(silent_port) + "\", \"--say\", \"hello from s\"]\n      log_file: out.log\n" +
               "  - name: f\n    track_value: \"" + std::to_string(shared_port) +
               "\"\n    workdir: f\n    command: " + testsupport::sibling_program("dockhand_test_listener") +
               "\n    args: [\"" + std::to_string(shared_port) + "\", \"--say\", \"hello from f\"]\n");
  auto silent = run({"start", "s"});
  ASSERT_EQ(silent.status, 0) << silent.out << silent.err;
  started.push_back(running_pid("s"));
  EXPECT_EQ(read_text(work.path() / "s/out.log"), "hello from s\n");
  EXPECT_FALSE(contains(silent.out, "hello from s"));

  auto shared = run({"start", "f"});
  ASSERT_EQ(shared.status, 0) << shared.out << shared.err;
  pid_t pid = running_pid("f");
  started.push_back(pid);
  EXPECT_TRUE(contains(shared.out, "hello from f\n")) << shared.out;
  auto info = common::read_process(pid);
  ASSERT_TRUE(info);
  EXPECT_NE(info->sid, pid) << "a foreground program stays in the manager's session";

  auto stop = run({"stop", "all"});
  EXPECT_TRUE(contains(stop.out, "✓ s - 停止成功")) << stop.out;
  EXPECT_TRUE(contains(stop.out, "✓ f - 停止成功")) << stop.out;
  EXPECT_FALSE(docktest::port_open(silent_port) || docktest::port_open(shared_port));
}

// Three failures are checked: no track_value gives an exact error, a missing executable gives a
// launch error, and a port that never opens gives a timeout. A ready timeout of 1400 ms is
// reported in whole seconds, as 1 second.
TEST_F(DockhandE2E, StartFailuresAreReported) {
  int port = testsupport::free_loopback_port();
  write_config("  - name: noport\n    command: /bin/true\n  - name: broken\n    track_value: \"" +
               std::to_string(port) + "\"\n    command: ./does-not-exist\n  - name: quiet\n    track_value: \"" +
               std::to_string(testsupport::free_loopback_port()) + "\"\n    silent: true\n    command: /bin/true\n");
  auto noport = run({"start", "noport"});
  EXPECT_EQ(noport.status, 1);
  EXPECT_EQ(noport.err, "错误: 程序 noport 未配置端口号\n");
  auto broken = run({"start", "broken"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(contains(broken.err, "✗ 程序 'broken' 启动失败: 启动失败: 启动程序失败: ")) << broken.err;
  auto quiet = run({"start", "quiet"}, "", "1400");
  EXPECT_EQ(quiet.status, 1);
  EXPECT_TRUE(contains(quiet.err, "启动超时（1秒），端口未被占用")) << quiet.err;
}

}  // namespace
