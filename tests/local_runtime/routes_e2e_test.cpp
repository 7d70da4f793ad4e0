// The /local-runtime routes over a real HTTP server: install streams with named events, attaching,
// leaving, cancelling, the plain routes, the probe, and `corvane serve` stopped mid-install.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/http_client.hpp"
#include "src/api/api_app.hpp"
#include "src/api/http_server.hpp"
#include "src/api/local_runtime_routes.hpp"
#include "tests/local_runtime/download_support.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/net.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One parsed server-sent event. name comes from the latest "event: " line, and data is the JSON of
// the "data: " line after it. name is empty when no event line came first.
struct Event {
  std::string name;
  json data;
};

// Reads an event stream; `keep_going` may end it early (the client leaves).
std::vector<Event> read_events(const std::string& url, const std::string& body = "",
                               std::function<bool(const Event&)> keep_going = {}) {
  // The body and its JSON Content-Type header are set only when body is non-empty. The default
  // empty body posts with no headers set here.
  common::HttpRequest request;
  request.method = "POST";
  request.url = url;
  if (!body.empty()) {
    request.body = body;
    request.headers = {{"Content-Type", "application/json"}};
  }
  std::vector<Event> events;
  std::string buffer;
  std::string name;
  common::HttpCallbacks callbacks;
  // Chunks can split lines anywhere. Bytes pile up in buffer, and only complete lines up to '\n'
  // are taken out. For example, the chunk "event: a\nda" handles "event: a" and keeps "da" for the
  // next chunk.
  callbacks.on_data = [&](std::string_view chunk) {
    buffer.append(chunk);
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      // "event: " is 7 characters and "data: " is 6, so substr drops the field label. Blank
      // separator lines and any other line are ignored.
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("data: ")) {
        // json::parse throws on a data line that is not JSON. That exception is not caught below,
        // since only HttpError is.
        events.push_back({name, json::parse(line.substr(6))});
        // The name is cleared after each data line. A later data line with no event line of its
        // own then gets an empty name instead of the previous one.
        name.clear();
        // Returning false from on_data stops the transfer from the client side. This is how a test
        // acts out a client leaving mid-stream. The events seen so far are still returned.
        if (keep_going && !keep_going(events.back())) return false;
      }
    }
    return true;
  };
  // An HttpError is swallowed whether the client left or the transport failed, so callers judge
  // the outcome only from the events collected.
  try {
    common::http_send(request, callbacks);
  } catch (const common::HttpError&) {
    // The client left on purpose.
  }
  return events;
}

// A payload with no "type" field maps to "?". ElementsAre then fails with a readable value instead
// of throwing.
std::vector<std::string> types_of(const std::vector<Event>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event.data.value("type", "?"));
  return types;
}

// Polls done every 10 ms, up to 1000 times (about 10 s). A last check after the loop counts a
// condition that turns true right at the deadline.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Each test gets a temp home and a real HttpServer on an ephemeral loopback port that serves only
// the local-runtime routes. A ScriptedServer plays the host for the manifest and the parts.
class LocalRuntimeRoutesTest : public testsupport::TempHomeTest {
 protected:
  LocalRuntimeRoutesTest() {
    // The intervals are kept short. Progress comes every 50 ms, so even a small download emits
    // progress events. The probe gives up after 1.5 s, so the stalled-reply case ends quickly. The
    // engine health check waits 500 ms.
    settings.config_path = home() / "runtime.json";
    settings.progress_interval = std::chrono::milliseconds(50);
    settings.probe_timeout = std::chrono::milliseconds(1500);
    settings.download.workers = 2;
    settings.engine.health_timeout = std::chrono::milliseconds(500);
    corvane::api::HttpServerOptions options;
    // Port 0 lets the OS choose. bind() returns the real port before listen() starts, so route()
    // works as soon as the constructor returns.
    options.port = 0;
    http = std::make_unique<corvane::api::HttpServer>(corvane::api::local_runtime_routes(jobs, settings), options);
    port = http->bind();
    // listen() blocks on its own thread. The destructor must call stop() before join(), or the
    // join would never return.
    serving = std::thread([this] { http->listen(); });
  }
  // The server is stopped and its thread joined before jobs.shutdown(). The routes were built from
  // jobs, so no request handler is still running when the jobs shut down.
  ~LocalRuntimeRoutesTest() override {
    http->stop();
    serving.join();
    jobs.shutdown();
  }

  std::string route(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/local-runtime" + path;
  }
  // The method can be changed, for example to "GET". Status and parsed body come back as one JSON
  // value. The response body must be JSON, or parse throws.
  json post(const std::string& path, const std::string& method = "POST") const {
    common::HttpRequest request;
    request.method = method;
    request.url = route(path);
    const auto response = common::http_send(request);
    return json{{"status", response.status}, {"body", json::parse(response.body)}};
  }
  // Rewrites the runtime.json that settings.config_path points at. Tests change it between
  // requests without restarting the server and expect the next request to see the new config.
  void configure(const json& document) const { testsupport::write_text(home() / "runtime.json", document.dump()); }
  // The usual model_download config: model "llm", manifest on the scripted server, and cache and
  // models directories under the temp home. Tests copy and change it to get bad configs.
  json download_section() const {
    return {{"name", "llm"},
            {"manifest", server.url("/m/manifest.toml")},
            {"cache_dir", (home() / "cache").string()},
            {"models_dir", (home() / "models").string()}};
  }
  // A 3-part zip with one top folder named otherwise than the model.
  void publish_model() {
    // The zip's single top folder is named differently from the model. The install test still
    // expects the weights under models/llm.
    const std::string zip = localtest::model_zip("weights-v1");
    // Publishes the zip as three parts together with the SHA-256 of the whole zip. The parts are
    // fetched from /m/p1 to /m/p3, the paths throttle_parts slows.
    localtest::publish(server, localtest::split_parts(zip, 3), "model.zip", common::sha256_hex(zip));
    configure({{"model_download", download_section()}});
  }
  void throttle_parts() {
    // 64 KiB/s keeps an install running long enough for a test to attach to it, cancel it or kill
    // the server during it.
    for (const char* part : {"/m/p1", "/m/p2", "/m/p3"}) server.set_fault(part, {.throttle_kib_per_s = 64});
  }

  testsupport::ScriptedServer server;
  // The install-job registry given to the routes. The cancel test finds the running job under
  // "model:" plus the cache path.
  corvane::local_runtime::InstallJobs jobs;
  corvane::api::LocalRuntimeRouteSettings settings;
  std::unique_ptr<corvane::api::HttpServer> http;
  int port = 0;
  std::thread serving;
};

TEST_F(LocalRuntimeRoutesTest, ModelInstallStreamsNamedEventsDeploysAndSkipsTheSecondTime) {
  publish_model();
  const auto events = read_events(route("/model/install"));
  // At least a start event, one progress event, a final progress event and a done event.
  ASSERT_GE(events.size(), 4u);
  // Every SSE event name must equal the "type" field in its payload.
  for (const auto& event : events) EXPECT_EQ(event.name, event.data["type"]);
  const json& start = events.front().data;
  EXPECT_EQ(start["type"], "model_install_start");
  EXPECT_EQ(start["model_name"], "llm");
  const std::int64_t total = start["total_bytes"];
  EXPECT_GT(total, 0);
  EXPECT_EQ(events[1].data["type"], "model_install_progress");
  // The event before done is the last progress event, where downloaded_bytes has reached
  // total_bytes.
  const json& last_progress = events[events.size() - 2].data;
  EXPECT_EQ(last_progress,
            (json{{"type", "model_install_progress"}, {"downloaded_bytes", total}, {"total_bytes", total}}));
  EXPECT_EQ(events.back().data, (json{{"type", "model_install_done"}, {"msg", "部署完成"}, {"data", nullptr}}));
  EXPECT_TRUE(fs::is_regular_file(home() / "models" / "llm" / "weights.bin"));
  EXPECT_EQ(post("/model/detect")["body"], (json{{"success", true}, {"msg", "模型已部署"}, {"data", nullptr}}));

  // Part requests are counted before the second install to show that the skip path fetches
  // nothing.
  const auto part_requests = server.requests_for("/m/p1").size() + server.requests_for("/m/p2").size();
  const auto again = read_events(route("/model/install"));
  EXPECT_EQ(again.back().data["msg"], "已存在，跳过部署");
  EXPECT_EQ(server.requests_for("/m/p1").size() + server.requests_for("/m/p2").size(), part_requests);
  // remove runs before clean-cache, so each of these routes acts on its own state in turn.
  EXPECT_EQ(post("/model/has-cache")["body"]["msg"], "缓存存在");
  EXPECT_EQ(post("/model/remove")["body"]["msg"], "模型已删除");
  EXPECT_EQ(post("/model/clean-cache")["body"]["msg"], "缓存已清理");
}

TEST_F(LocalRuntimeRoutesTest, UnconfiguredUnreachableAndBadBodies) {
  // With no runtime.json written, install emits a single done event, not an error.
  EXPECT_THAT(types_of(read_events(route("/model/install"))), ElementsAre("model_install_done"));
  EXPECT_EQ(read_events(route("/model/install")).front().data["msg"], "模型下载未配置，跳过安装");
  EXPECT_EQ(post("/model/detect")["body"]["msg"], "模型下载未配置，无需检测");
  EXPECT_EQ(post("/model/status")["body"],
            (json{{"success", true}, {"msg", "客户端未配置，跳过模型状态检测"}, {"data", nullptr}}));

  json section = download_section();
  // A free loopback port has no listener, so the manifest request fails fast and install ends with
  // one error event.
  section["manifest"] = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/m.toml";
  configure({{"model_download", section}});
  const auto unreachable = read_events(route("/model/install"));
  ASSERT_THAT(types_of(unreachable), ElementsAre("model_install_error"));
  EXPECT_THAT(unreachable.front().data["message"].get<std::string>(), StartsWith("清单请求失败: "));

  // The name ".." is refused by install and by clean-cache. The next check shows clean-cache did
  // not delete the cache's parent, the temp home that holds runtime.json.
  section["name"] = "..";
  configure({{"model_download", section}});
  EXPECT_EQ(read_events(route("/model/install")).front().data["message"], "模型名称无效: ..");
  EXPECT_EQ(post("/model/clean-cache")["body"]["msg"], "模型名称无效: ..");
  EXPECT_TRUE(fs::exists(home() / "runtime.json")) << "the cache's parent is untouched";

  // Body checks: a non-JSON Content-Type gives 415, and JSON where force has the wrong type gives
  // 422.
  common::HttpRequest plain;
  plain.method = "POST";
  plain.url = route("/model/install");
  plain.body = "force=1";
  plain.headers = {{"Content-Type", "text/plain"}};
  EXPECT_EQ(common::http_send(plain).status, 415);
  plain.headers = {{"Content-Type", "application/json"}};
  plain.body = R"({"force": "yes"})";
  EXPECT_EQ(common::http_send(plain).status, 422);

  // An empty model_engine object and a client section with only a model both make their status
  // routes answer 500.
  configure({{"model_engine", json::object()}});
  const json broken = post("/engine/status", "GET");
  EXPECT_EQ(broken["status"], 500);
  EXPECT_EQ(broken["body"]["detail"], "model_engine 未配置任何引擎");
  configure({{"client", {{"model", "m"}}}});
  EXPECT_EQ(post("/model/status")["status"], 500);
}

TEST_F(LocalRuntimeRoutesTest, ASecondRequestAttachesAndAClientThatLeavesDoesNotStopTheJob) {
  publish_model();
  throttle_parts();
  std::vector<Event> first;
  // The first client reads until the start event and then leaves. The thread is joined at once, so
  // this step runs in order before the checks below.
  std::thread leaving([&] {
    first = read_events(route("/model/install"), "",
                        [](const Event& e) { return e.data["type"] != "model_install_start"; });
  });
  leaving.join();
  ASSERT_THAT(types_of(first), ElementsAre("model_install_start"));
  // While the job runs, clean-cache and remove both refuse with an "in progress" message.
  EXPECT_EQ(post("/model/clean-cache")["body"]["msg"], "模型正在安装中");
  EXPECT_EQ(post("/model/remove")["body"]["msg"], "模型正在安装中");
  // Even with force true, this request attaches to the running job instead of starting a new one.
  // The check below that each part was requested once shows this.
  const auto attached = read_events(route("/model/install"), R"({"force": true})");
  // The attached stream begins with the start event.
  EXPECT_EQ(types_of(attached).front(), "model_install_start");
  EXPECT_EQ(attached.back().data["msg"], "部署完成");
  for (const char* part : {"/m/p1", "/m/p2", "/m/p3"}) EXPECT_EQ(server.requests_for(part).size(), 1u) << part;
  EXPECT_TRUE(fs::is_regular_file(home() / "models" / "llm" / "weights.bin"));
}

TEST_F(LocalRuntimeRoutesTest, CancelEndsTheStreamAndKeepsPartialParts) {
  publish_model();
  // Cancel with nothing running answers with a message rather than failing.
  EXPECT_EQ(post("/model/install/cancel")["body"]["msg"], "没有正在进行的模型安装");
  throttle_parts();
  std::vector<Event> events;
  std::thread stream([&] { events = read_events(route("/model/install")); });
  // The test waits until the job is registered and p1.part exists, so the cancel hits a transfer
  // that is in flight.
  ASSERT_TRUE(eventually([&] { return jobs.running("model:" + (home() / "cache" / "llm").string()) != nullptr; }));
  ASSERT_TRUE(eventually([&] { return fs::exists(home() / "cache" / "llm" / "p1.part"); }));
  EXPECT_EQ(post("/model/install/cancel")["body"], (json{{"success", true}, {"msg", "已取消"}, {"data", nullptr}}));
  stream.join();
  // The cancelled stream ends with an error event. The partial part stays for a later resume, and
  // no models directory is created.
  EXPECT_EQ(events.back().data, (json{{"type", "model_install_error"}, {"message", "下载已取消"}}));
  EXPECT_TRUE(fs::exists(home() / "cache" / "llm" / "p1.part"));
  EXPECT_FALSE(fs::exists(home() / "models" / "llm"));
}

TEST_F(LocalRuntimeRoutesTest, EngineRoutes) {
  // vllm on a port with no listener: status reports it installed but not running, with success
  // false.
  configure({{"model_engine", {{"vllm", {{"version", "0.6"}, {"port", testsupport::free_loopback_port()}}}}}});
  EXPECT_EQ(post("/engine/status", "GET")["body"],
            (json{{"success", false},
                  {"msg", "vLLM 未运行"},
                  {"data", {{"installed", true}, {"running", false}, {"version", "0.6"}, {"error", ""}}}}));
  // The vllm install reports only a start event with 0 bytes and then a done event.
  const auto install = read_events(route("/engine/install"));
  EXPECT_THAT(types_of(install), ElementsAre("engine_install_start", "engine_install_done"));
  EXPECT_EQ(install.front().data,
            (json{{"type", "engine_install_start"}, {"total_bytes", 0}, {"engine_name", "VLLM"}}));
  EXPECT_EQ(install.back().data["msg"], "vLLM 引擎由系统预装，无需安装");

  // With both ollama and lmstudio configured, start, detect and install all report on the Ollama
  // entry.
  configure(
      {{"model_engine", {{"ollama", {{"version", "1"}, {"port", 1}}}, {"lmstudio", {{"version", "1"}, {"port", 1}}}}}});
  EXPECT_EQ(post("/engine/start")["body"]["msg"],
            "无法加载 Tessera 库: C:\\Program Files\\Quillmark\\Tessera\\Ollama.dll");
  EXPECT_EQ(post("/engine/detect")["body"]["msg"], "Tessera 引擎已安装");
  EXPECT_EQ(read_events(route("/engine/install")).front().data["engine_name"], "Ollama");
}

TEST_F(LocalRuntimeRoutesTest, ProbeAnswers) {
  // Each case pairs a scripted reply with the message expected. Only a 200 with a JSON body counts
  // as available; 204, an empty 200, an HTML body and 500 each get their own message.
  const std::vector<std::pair<testsupport::ScriptedReply, std::string>> cases = {
      {{200, R"({"choices": []})"}, "模型可用"}, {{204, ""}, "模型不可用: HTTP 204"},
      {{200, ""}, "模型未返回响应数据"},         {{200, "<html>", "text/html"}, "模型返回非法响应格式"},
      {{500, "oops"}, "模型不可用: HTTP 500"},
  };
  configure({{"client",
              {{"base_url", server.url("/v1")},
               {"model", "local-7b"},
               {"model_size", 7},
               {"header", {{"X-Gateway-Key", "gateway-secret"}}}}}});
  for (const auto& [reply, msg] : cases) {
    server.set_reply("POST", "/v1/chat/completions", reply);
    const json body = post("/model/status")["body"];
    EXPECT_EQ(body["msg"], msg);
    // success is true exactly in the available case.
    EXPECT_EQ(body["success"], msg == "模型可用");
  }
  // The last probe request shows the configured header was forwarded (the scripted server gives
  // header names in lower case). Its body is a minimal one-token chat request that does not
  // stream.
  const auto sent = server.requests_for("/v1/chat/completions").back();
  EXPECT_EQ(sent.headers.at("x-gateway-key"), "gateway-secret");
  EXPECT_EQ(json::parse(sent.body), (json{{"model", "local-7b"},
                                          {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                                          {"stream", false},
                                          {"max_tokens", 1},
                                          {"temperature", 0}}));
  // A stalled reply runs into the 1.5 s probe timeout. The failure message must not contain the
  // forwarded header value.
  testsupport::ScriptedReply stall;
  stall.stall = true;
  server.set_reply("POST", "/v1/chat/completions", stall);
  const std::string stalled = post("/model/status")["body"]["msg"];
  EXPECT_THAT(stalled, StartsWith("模型不可用: "));
  EXPECT_THAT(stalled, Not(HasSubstr("gateway-secret")));
  // A client base_url with no listener also gives an unavailable message.
  configure({{"client",
              {{"base_url", "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port())},
               {"model", "m"},
               {"model_size", 1}}}});
  EXPECT_THAT(post("/model/status")["body"]["msg"].get<std::string>(), StartsWith("模型不可用: "));
}

// The OpenAPI document is built from the routes without starting a server. Its 13 paths carry
// their summary and the "Local Runtime" tag.
TEST(LocalRuntimeOpenApiTest, RoutesAreListedUnderTheirTag) {
  corvane::local_runtime::InstallJobs jobs;
  const auto doc = corvane::api::openapi_document(corvane::api::local_runtime_routes(jobs), "1");
  EXPECT_EQ(doc["paths"].size(), 13u);
  EXPECT_EQ(doc["paths"]["/local-runtime/model/install"]["post"]["summary"], "下载并部署模型（SSE 流式进度）");
  EXPECT_EQ(doc["paths"]["/local-runtime/engine/status"]["get"]["tags"], json::array({"Local Runtime"}));
}

// A non-loopback address of this machine, if it has one.
std::optional<std::string> outside_address() {
  // Returns the first IPv4 address that does not start with 127. On success the list is freed
  // after the scan; if getifaddrs fails, nullopt comes back and there is nothing to free.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string(text).starts_with("127.")) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(LocalRuntimeGuardTest, OnlyLoopbackClientsReachTheRoutes) {
  const auto address = outside_address();
  if (!address) GTEST_SKIP() << "no address besides loopback";
  corvane::local_runtime::InstallJobs jobs;
  corvane::api::HttpServerOptions options;
  options.host = "0.0.0.0";
  options.port = 0;
  corvane::api::HttpServer server(corvane::api::local_runtime_routes(jobs), options);
  const int port = server.bind();
  std::thread serving([&] { server.listen(); });
  common::HttpRequest request;
  request.method = "POST";
  request.url = "http://" + *address + ":" + std::to_string(port) + "/local-runtime/model/clean-cache";
  const auto response = common::http_send(request);
  // The server is stopped and joined before the checks, so the listening thread is finished
  // whatever the response was.
  server.stop();
  serving.join();
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(json::parse(response.body)["detail"], "Local runtime routes are available only from localhost.");
}

// `corvane serve` stopped by SIGTERM mid-install ends promptly, and the next install resumes.
class ServeShutdownTest : public testsupport::TempHomeTest {};

TEST_F(ServeShutdownTest, SigtermMidInstallExitsPromptlyAndTheNextInstallResumes) {
  testsupport::ScriptedServer server;
  const std::string zip = localtest::model_zip("top");
  localtest::publish(server, localtest::split_parts(zip, 3), "model.zip", common::sha256_hex(zip));
  for (const char* part : {"/m/p1", "/m/p2", "/m/p3"}) server.set_fault(part, {.throttle_kib_per_s = 64});
  const json section = {{"name", "llm"},
                        {"manifest", server.url("/m/manifest.toml")},
                        {"cache_dir", (home() / "cache").string()},
                        {"models_dir", (home() / "models").string()}};
  testsupport::write_text(home() / "runtime.json", json{{"model_download", section}}.dump());
  // A pipe captures the child's standard output; the first line that serve prints carries its
  // port.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  // In the child, standard output goes to the pipe. setsid makes the child a process-group leader,
  // so kill(-pid) below reaches the whole group.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setsid();
    // The child's whole environment is these four entries. HOME and the config path point into the
    // temp home.
    const std::string home_env = "HOME=" + home().string();
    const std::string config_env = "CORVANE_LOCAL_RUNTIME_CONFIG=" + (home() / "runtime.json").string();
    char* envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>(config_env.c_str()),
                    const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("OPENAI_BASE_URL=http://127.0.0.1:9/v1"),
                    nullptr};
    char* argv[] = {const_cast<char*>(testsupport::corvane_exe()), const_cast<char*>("serve"),
                    const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
    ::execve(testsupport::corvane_exe(), argv, envp);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string first;
  // Reads one byte at a time up to the first newline and leaves anything after it unread.
  for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) first += c;
  ::close(out[0]);
  std::smatch match;
  // The port is the first ":digits" in that line, such as 8123 from "...:8123".
  ASSERT_TRUE(std::regex_search(first, match, std::regex(R"(:(\d+))"))) << first;
  const std::string url = "http://127.0.0.1:" + std::string(match[1]) + "/local-runtime/model/install";
  std::vector<Event> events;
  std::thread stream([&] { events = read_events(url); });
  // The test waits for the first part file, so SIGTERM lands during the download.
  ASSERT_TRUE(eventually([&] { return fs::exists(home() / "cache" / "llm" / "p1.part"); }));
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  bool exited = false;
  // Polls waitpid without blocking for up to 20 s. took measures how long the exit after the
  // signal took.
  while (!exited && std::chrono::steady_clock::now() - signalled < std::chrono::seconds(20)) {
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took = std::chrono::steady_clock::now() - signalled;
  // If the server has not exited, SIGKILL goes to its process group and the child is reaped, so no
  // server outlives the test.
  if (!exited) ::kill(-pid, SIGKILL), ::waitpid(pid, &status, 0);
  // The stream is joined only after the server is gone, because its connection ends then.
  stream.join();
  ASSERT_TRUE(exited);
  // WIFEXITED means the server exited normally on SIGTERM rather than being killed by a signal.
  EXPECT_TRUE(WIFEXITED(status));
  std::cout << "exit after SIGTERM: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  const fs::path kept_part = home() / "cache" / "llm" / "p1.part";
  ASSERT_TRUE(fs::exists(kept_part)) << "a cancelled transfer keeps its part";
  const auto kept = fs::file_size(kept_part);
  ASSERT_GT(kept, 0u);

  // With the throttles removed, an in-process download resumes from the kept bytes. The Range
  // header "bytes=<kept>-" on the last p1 request proves this.
  for (const char* part : {"/m/p1", "/m/p2", "/m/p3"}) server.set_fault(part, {});
  const auto result = corvane::local_runtime::download(section["manifest"], section["cache_dir"], "llm");
  EXPECT_TRUE(result.success) << result.msg;
  EXPECT_EQ(server.requests_for("/m/p1").back().headers.at("range"), "bytes=" + std::to_string(kept) + "-");
}

}  // namespace
