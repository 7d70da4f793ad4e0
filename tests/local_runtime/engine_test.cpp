// The engines against fakes: a scripted vendor bridge, the scripted server as the engines' HTTP
// side, and `lms` and `llmster` shell scripts written by each test.
#include "src/local_runtime/engine.hpp"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/process.hpp"
#include "src/local_runtime/lmstudio_engine.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace lr = corvane::local_runtime;
using ::testing::HasSubstr;
using ::testing::Not;

// The vendor library's answers, scripted.
class ScriptedBridge final : public lr::OllamaVendorBridge {
 public:
  // startup2 returns the fixed answer, or throws naming the model when fail is set; cleanup2 does
  // nothing.
  explicit ScriptedBridge(std::string answer, bool fail = false) : answer_(std::move(answer)), fail_(fail) {}
  std::string startup2(const std::string& model) override {
    if (fail_) throw std::runtime_error("bridge broke for " + model);
    return answer_;
  }
  void cleanup2() override {}

 private:
  std::string answer_;
  bool fail_;
};

// Both engine sections share one port, so the tests can see which engine create_engine picks.
lr::ModelEngineConfig ollama_and_lmstudio(std::int64_t port) {
  lr::ModelEngineConfig engines;
  engines.ollama = lr::OllamaConfig{"1.0", port, "larkspur:latest"};
  engines.lmstudio = lr::LMStudioConfig{"0.3.1", port, "http://x", "", 131072, ""};
  return engines;
}

// Code 0 is success and carries runningModel; a nonzero code reports the code and msg; a missing
// code shows as -1 with a fixed text; an empty answer and a thrown exception each fail with their
// own message.
TEST(OllamaEngineTest, VendorAnswersAndThePlatformLoadError) {
  struct Case {
    std::string answer;
    bool fail;
    bool success;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {R"({"code": 0, "msg": "ok", "runningModel": "larkspur:7b"})", false, true, "Tessera 已启动"},
      {R"({"code": 3, "msg": "显存不足"})", false, false, "Tessera 启动失败 (code=3): 显存不足"},
      {R"({})", false, false, "Tessera 启动失败 (code=-1): 未知错误"},
      {"", false, false, "Tessera Startup2 返回为空。"},
      {"", true, false, "bridge broke for larkspur:latest"},
  };
  for (const auto& c : cases) {
    // The injected bridge takes the place of the platform library for start.
    auto engine = lr::create_engine(ollama_and_lmstudio(1), {}, std::make_unique<ScriptedBridge>(c.answer, c.fail));
    EXPECT_EQ(engine->name(), "Ollama") << "ollama wins over lmstudio";
    const auto result = engine->start();
    EXPECT_EQ(result.success, c.success) << c.answer;
    EXPECT_EQ(result.msg, c.msg);
    if (c.success) {
      EXPECT_EQ(result.running_model, "larkspur:7b");
    }
  }
  // Without a bridge, start and stop both fail with the library-load error, while install and
  // remove are refused outright.
  auto platform = lr::create_engine(ollama_and_lmstudio(1));
  const std::string load_error = "无法加载 Tessera 库: C:\\Program Files\\Quillmark\\Tessera\\Ollama.dll";
  EXPECT_EQ(platform->start().msg, load_error);
  EXPECT_EQ(platform->stop().msg, load_error);
  EXPECT_EQ(platform->install({}).msg, "Tessera 引擎由系统预装，无需安装");
  EXPECT_EQ(platform->remove().msg, "Tessera 引擎由系统预装，不支持卸载");
}

TEST(EngineStatusTest, HealthPathsDecideRunning) {
  testsupport::ScriptedServer server;
  server.set_reply("GET", "/api/tags", {200, "{}"});
  server.set_reply("GET", "/health", {500, ""});
  // The ollama status is running because /api/tags answers 200, and its version comes from the
  // config.
  const auto ollama = lr::create_engine(ollama_and_lmstudio(server.port()))->status();
  EXPECT_EQ(ollama.msg, "Tessera 运行中");
  ASSERT_TRUE(ollama.status);
  EXPECT_TRUE(ollama.status->running);
  EXPECT_EQ(ollama.status->version, "1.0");

  lr::ModelEngineConfig vllm;
  vllm.vllm = lr::VLLMConfig{"0.6", server.port()};
  auto engine = lr::create_engine(vllm);
  // vllm's start reports success even while its health check fails.
  EXPECT_EQ(engine->start().msg, "vLLM 已启动");
  // With /health answering 500, vllm counts as installed but not running and the result is
  // unsuccessful.
  const auto down = engine->status();
  EXPECT_FALSE(down.success);
  EXPECT_EQ(down.msg, "vLLM 未运行");
  EXPECT_TRUE(down.status->installed);
  EXPECT_FALSE(down.status->running);
  server.set_reply("GET", "/health", {200, ""});
  EXPECT_EQ(engine->status().msg, "vLLM 运行中");
  // A config with no engine makes create_engine throw.
  EXPECT_THROW(lr::create_engine(lr::ModelEngineConfig{}), lr::RuntimeConfigError);
}

// A fake `lms`: logs its arguments, keeps the daemon state and the loaded models in files beside
// it, answers JSON and exits as the state files say.
constexpr const char* kFakeLms = R"(#!/bin/sh
state="$(dirname "$0")/../state"
mkdir -p "$state"
echo "$*" >> "$state/argv.log"
case "$1 $2" in
  "daemon status") if [ -f "$state/running" ]; then echo '{"status":"running"}'; else echo '{"status":"not-running"}'; fi ;;
  "daemon up") touch "$state/running"; echo '{"status":"running"}' ;;
  "ps --json") cat "$state/ps" 2>/dev/null || echo '[]' ;;
  "server start") sleep 0.2 ;;
  "server stop") ;;
  load*) if [ -f "$state/load_fails" ]; then echo "cannot load $2" >&2; exit 2; fi ;;
  unload*) ;;
esac
exit 0
)";

void write_script(const fs::path& path, const std::string& text) {
  testsupport::write_text(path, text);
  // owner_all includes execute permission, so the scripts can run.
  fs::permissions(path, fs::perms::owner_all);
}

class LMStudioTest : public testsupport::TempHomeTest {
 protected:
  // Shortens the pause after server start and the wait for the daemon's ready line, so the tests
  // stay fast.
  LMStudioTest() {
    settings.server_start_pause = std::chrono::milliseconds(50);
    settings.llmster_ready_timeout = std::chrono::milliseconds(1500);
  }
  ~LMStudioTest() override { kill_llmster(); }

  // The daemon is left running by design; a test must not leave it behind.
  void kill_llmster() {
    const fs::path pid_file = lm_home() / "state" / "llmster.pid";
    // The packaged llmster writes its pid to state/llmster.pid, which is read back to kill it.
    if (fs::exists(pid_file)) ::kill(std::stoi(testsupport::read_text(pid_file)), SIGKILL);
  }

  fs::path lm_home() const { return home() / ".lmstudio"; }
  std::string argv_log() const {
    const fs::path log = lm_home() / "state" / "argv.log";
    return fs::exists(log) ? testsupport::read_text(log) : "";
  }
  // Builds an engine from an lmstudio-only config; the tests expect an empty install_dir to mean
  // lm_home().
  std::unique_ptr<lr::EngineManager> engine(const std::string& model = "", const std::string& install_dir = "",
                                            const std::string& base_url = "http://unused") {
    lr::ModelEngineConfig engines;
    engines.lmstudio = lr::LMStudioConfig{"0.3.1", 1, base_url, model, 131072, install_dir};
    return lr::create_engine(engines, settings);
  }

  // Packs `llmster` (with `llmster_body`) and the fake `lms` as the release tarball on the server.
  void publish_package(const std::string& llmster_body) {
    const fs::path staging = home() / "pkg";
    write_script(staging / "bin" / "lms", kFakeLms);
    write_script(
        staging / "llmster",
        "#!/bin/sh\nmkdir -p \"$(dirname \"$0\")/state\"\necho $$ > \"$(dirname \"$0\")/state/llmster.pid\"\n" +
            llmster_body);
    const fs::path tarball = home() / "package.tar.gz";
    // Paths are single-quoted for the shell; an ASSERT failure here returns only from this helper.
    const std::string command = "tar czf '" + tarball.string() + "' -C '" + staging.string() + "' bin llmster";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The tarball is served at the path built from the version and platform that install requests.
    server.add_file("/lm/0.3.1-linux-x64.full.tar.gz", testsupport::read_text(tarball));
  }

  testsupport::ScriptedServer server;
  lr::EngineSettings settings;
};

TEST_F(LMStudioTest, StartLoadsOnlyAMissingModelThenStartsTheServerAndReapsIt) {
  write_script(lm_home() / "bin" / "lms", kFakeLms);
  // The fake ps lists qwen-7b-instruct, so qwen-7b counts as already loaded and no load runs
  // before server start.
  testsupport::write_text(lm_home() / "state" / "ps", R"([{"modelKey": "qwen-7b-instruct", "path": "p"}])");
  EXPECT_EQ(engine("qwen-7b")->start().msg, "LM Studio 已启动");
  EXPECT_THAT(argv_log(), Not(HasSubstr("load")));
  EXPECT_THAT(argv_log(), HasSubstr("server start"));

  // llama-3 is absent, so it is loaded with the configured context length before the server
  // starts.
  EXPECT_EQ(engine("llama-3")->start().msg, "LM Studio 已启动");
  EXPECT_THAT(argv_log(), HasSubstr("load llama-3 --context-length 131072\nserver start"));
  // load_fails makes the fake lms exit 2 with a stderr line, which the failure message carries.
  testsupport::write_text(lm_home() / "state" / "load_fails", "");
  EXPECT_EQ(engine("llama-3")->start().msg, "lms load 失败 (exit=2): cannot load llama-3\n");

  // `lms server start` was spawned detached; it must not stay a zombie of ours.
  bool zombie = true;
  // Polls up to 300 times at 10 ms for any zombie child of this process.
  for (int i = 0; i < 300 && zombie; ++i) {
    zombie = false;
    for (const auto& info : common::list_processes()) zombie = zombie || (info.ppid == ::getpid() && info.state == 'Z');
    if (zombie) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(zombie);
  // Stopping unloads the model before stopping the server.
  EXPECT_EQ(engine("llama-3")->stop().msg, "LM Studio 已停止");
  EXPECT_THAT(argv_log(), HasSubstr("unload llama-3\nserver stop"));
}

TEST_F(LMStudioTest, InstallUnpacksWaitsForTheDaemonAndAddsOnePathLine) {
  // This llmster prints its ready line after 0.3 s and then stays alive.
  publish_package("echo booting\nsleep 0.3\necho 'llmster started successfully!'\nexec sleep 30\n");
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const auto result =
      engine("", "", server.url("/lm/"))->install([&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); });
  ASSERT_EQ(result.msg, "LM Studio 安装完成");
  ASSERT_FALSE(progress.empty());
  // The last progress report has the downloaded amount equal to the total.
  EXPECT_EQ(progress.back().first, progress.back().second);
  EXPECT_THAT(argv_log(), HasSubstr("daemon up --json"));
  EXPECT_TRUE(fs::exists(lm_home() / lr::kLmStudioMarker));
  EXPECT_THAT(testsupport::read_text(home() / ".corvane" / "logs" / "llmster.log"), HasSubstr("booting"));
  const std::string line = "export PATH=\"" + (lm_home() / "bin").string() + ":$PATH\"  # lmstudio-bin";
  // The profile gains exactly one PATH line, tagged lmstudio-bin.
  EXPECT_EQ(testsupport::read_text(home() / ".profile"), "\n" + line + "\n");

  const auto fetched = server.requests().size();
  EXPECT_EQ(engine("", "", server.url("/lm/"))->install({}).msg, "LM Studio 安装完成");
  // With the daemon already running, a second install downloads nothing.
  EXPECT_EQ(server.requests().size(), fetched) << "a running daemon means nothing to download";
  // add_to_path still reports success but adds no second line, and it refuses a path containing $(
  // .
  EXPECT_TRUE(lr::add_to_path(lm_home() / "bin"));
  EXPECT_EQ(testsupport::read_text(home() / ".profile"), "\n" + line + "\n");
  EXPECT_FALSE(lr::add_to_path(home() / "$(evil)"));
  EXPECT_EQ(engine()->detect().msg, "LM Studio 已安装");
}

TEST_F(LMStudioTest, DaemonThatExitsEarlyOrStaysSilent) {
  // A daemon that exits before its ready line is reported with its exit code.
  publish_package("echo dying\nexit 3\n");
  EXPECT_EQ(engine("", "", server.url("/lm"))->install({}).msg, "LM Studio daemon 异常退出 (exit=3)");
  fs::remove_all(lm_home());
  publish_package("exec sleep 30\n");
  // A daemon that never prints the ready line times out after llmster_ready_timeout.
  EXPECT_EQ(engine("", "", server.url("/lm"))->install({}).msg, "等待 LM Studio daemon 启动超时");
  kill_llmster();
  // An empty base URL counts as an incomplete configuration.
  EXPECT_EQ(engine("", "", "")->install({}).msg, "LM Studio 配置不完整");
  server.set_fault("/lm/0.3.1-linux-x64.full.tar.gz", {.status = 404});
  fs::remove_all(lm_home());
  const std::string url = server.url("/lm/0.3.1-linux-x64.full.tar.gz");
  // A 404 on the tarball names the status and the URL.
  EXPECT_EQ(engine("", "", server.url("/lm"))->install({}).msg, "Failed to download LM Studio (404): " + url);
}

TEST_F(LMStudioTest, RemoveRefusesDirectoriesThatAreNotLMStudio) {
  const std::string refused = "拒绝删除: " + home().string() + " 不是 LM Studio 目录";
  // The home, an ordinary data folder and / are each refused, and their contents are left in
  // place.
  EXPECT_EQ(engine("", home().string())->remove().msg, refused);
  EXPECT_TRUE(fs::exists(home()));
  fs::create_directories(home() / "data");
  testsupport::write_text(home() / "data" / "keep.txt", "mine");
  EXPECT_EQ(engine("", (home() / "data").string())->remove().msg,
            "拒绝删除: " + (home() / "data").string() + " 不是 LM Studio 目录");
  EXPECT_EQ(engine("", "/")->remove().msg, "拒绝删除: / 不是 LM Studio 目录");
  EXPECT_TRUE(fs::exists(home() / "data" / "keep.txt"));

  write_script(lm_home() / "bin" / "lms", kFakeLms);
  // A directory holding bin/lms is removed, after which the engine reports not installed and start
  // refuses.
  EXPECT_EQ(engine()->remove().msg, "LM Studio 已卸载");
  EXPECT_FALSE(fs::exists(lm_home()));
  EXPECT_EQ(engine()->detect().msg, "LM Studio 未安装");
  EXPECT_EQ(engine()->start().msg, "LM Studio 未安装，无法启动");
}

}  // namespace
