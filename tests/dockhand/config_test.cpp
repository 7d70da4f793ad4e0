/*
 * Exercises dockhand's config code. It parses YAML into program entries and loads files from disk
 * under a size and file-type limit. It also picks the per-platform view and the
 * architecture-specific download, accepts only loopback overrides of the config URL, and fetches
 * or refreshes config.yaml. ConfigTest gives each test a temporary directory, and ConfigFetchTest
 * adds a loopback HTTP fixture with 2000 ms fetch options. Loader and fetch errors are mostly
 * checked by message prefix, since their tails depend on paths or system errors.
 */
#include "dockhand/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "tests/dockhand/support/fixtures.hpp"
#include "tests/support/net.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using dockhand::ParseConfig;
using dockhand::PlatformView;
using testsupport::read_text;
using testsupport::write_text;

class ConfigTest : public testsupport::TempHomeTest {
 protected:
  testsupport::TempDir dir;
};

// Unknown keys are ignored both at the top level and inside a program. The number 8080 comes back
// as the string "8080", and skip: yes reads as true.
TEST_F(ConfigTest, ParsesProgramsInFileOrderAndIgnoresUnknownKeys) {
  auto parsed = ParseConfig(R"(
extra: 1
programs:
  - name: api
    description: "服务"
    track_method: port
    track_value: 8080
    silent: true
    unknown: x
    linux:
      workdir: api
      command: ./run
      args: ["--port", "8080"]
      dist_path: https://h/api.tar.gz
      dist_arch_paths: {amd64: https://h/api-amd64.tgz}
      log_file: api.log
  - name: tool
    skip: yes
    workdir: tool
)");
  ASSERT_TRUE(parsed.ok()) << parsed.error->message();
  ASSERT_EQ(parsed.value.programs.size(), 2u);
  const auto& api = parsed.value.programs[0];
  EXPECT_EQ(api.name, "api");
  EXPECT_EQ(api.description, "服务");
  EXPECT_EQ(api.track_value, "8080");
  EXPECT_TRUE(api.silent);
  ASSERT_TRUE(api.linux);
  EXPECT_EQ(api.linux->args, (std::vector<std::string>{"--port", "8080"}));
  EXPECT_EQ(api.linux->dist_arch_paths.at("amd64"), "https://h/api-amd64.tgz");
  EXPECT_EQ(api.linux->log_file, "api.log");
  EXPECT_TRUE(parsed.value.programs[1].skip);
  EXPECT_EQ(parsed.value.programs[1].workdir, "tool");
}

// An empty document, a bare programs key and a document without programs all give an empty list.
// Failures come from a scalar programs value, a top-level sequence, scalar args and a non-boolean
// silent.
TEST_F(ConfigTest, EmptyDocumentsGiveNoProgramsAndMalformedOnesFail) {
  for (std::string text : {"", "programs:", "other: 1\n"}) {
    auto parsed = ParseConfig(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_TRUE(parsed.value.programs.empty()) << text;
  }
  for (std::string text : {"programs: [unclosed", "programs: 5", "- a\n- b\n", "programs:\n  - name: a\n    args: x\n",
                           "programs:\n  - silent: maybe\n"}) {
    EXPECT_FALSE(ParseConfig(text).ok()) << text;
  }
}

TEST_F(ConfigTest, LoadConfigWrapsReadAndParseFailures) {
  auto missing = dockhand::LoadConfig(dir.path() / "none.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->message().rfind("读取配置文件失败: ", 0), 0u) << missing.error->message();
  write_text(dir.path() / "bad.yaml", "programs: [");
  auto bad = dockhand::LoadConfig(dir.path() / "bad.yaml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error->message().rfind("解析配置文件失败: ", 0), 0u) << bad.error->message();
}

// The head plus padding is exactly 1 << 20 = 1048576 bytes and still loads. One byte more is
// refused before parsing. /dev/null and a directory are refused as not regular files.
TEST_F(ConfigTest, LoadConfigRefusesLargeAndSpecialFilesBeforeParsing) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string head = "programs: []\n#";
  write_text(dir.path() / "full.yaml", head + std::string(kMiB - head.size(), 'x'));
  EXPECT_TRUE(dockhand::LoadConfig(dir.path() / "full.yaml").ok()) << "exactly 1 MiB is still read";
  write_text(dir.path() / "huge.yaml", head + std::string(kMiB - head.size() + 1, 'x'));
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  const Case cases[] = {
      {dir.path() / "huge.yaml", "读取配置文件失败: 配置文件超过 1 MiB: " + (dir.path() / "huge.yaml").string()},
      {"/dev/null", "读取配置文件失败: 配置文件不是普通文件: /dev/null"},
      {dir.path(), "读取配置文件失败: 配置文件不是普通文件: " + dir.path().string()},
  };
  for (const auto& c : cases) {
    auto loaded = dockhand::LoadConfig(c.path);
    ASSERT_FALSE(loaded.ok()) << c.path;
    EXPECT_EQ(loaded.error->message(), c.message);
  }
}

// A linux block wins whenever present, even when its workdir is empty, with no fallback to the top
// level. Without one, top-level fields form the view. A windows-only block or all-empty top-level
// fields give no view.
TEST_F(ConfigTest, PlatformViewFollowsTheSelectionRule) {
  struct Case {
    const char* program;
    bool has_view;
    const char* workdir;
  };
  const Case cases[] = {
      {"{name: a, workdir: top, linux: {workdir: own}}", true, "own"},
      {"{name: a, workdir: top, linux: {command: x}}", true, ""},
      {"{name: a, workdir: top}", true, "top"},
      {"{name: a, args: [x]}", true, ""},
      {"{name: a, windows: {workdir: w}}", false, ""},
      {"{name: a, args: [], workdir: '', command: '', dist_path: ''}", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseConfig(std::string("programs:\n  - ") + c.program + "\n");
    ASSERT_TRUE(parsed.ok()) << c.program;
    auto view = PlatformView(parsed.value.programs.at(0));
    EXPECT_EQ(view.has_value(), c.has_view) << c.program;
    if (view) {
      EXPECT_EQ(view->workdir, c.workdir) << c.program;
    }
  }
}

// An entry for the current architecture replaces dist_path even when it is the empty string.
// Entries for other architectures are ignored.
TEST_F(ConfigTest, ArchitectureEntryWinsOverDistPathEvenWhenEmpty) {
  std::string arch(dockhand::CurrentArch());
  dockhand::PlatformConfig view;
  view.dist_path = "https://h/generic.zip";
  EXPECT_EQ(view.GetDistPath(), "https://h/generic.zip");
  view.dist_arch_paths["other-arch"] = "https://h/other.zip";
  EXPECT_EQ(view.GetDistPath(), "https://h/generic.zip");
  view.dist_arch_paths[arch] = "https://h/mine.zip";
  EXPECT_EQ(view.GetDistPath(), "https://h/mine.zip");
  view.dist_arch_paths[arch] = "";
  EXPECT_EQ(view.GetDistPath(), "");
}

TEST(ConfigUrl, OnlyLoopbackUrlsMayReplaceTheServer) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/config.yaml", true},
      {"https://127.0.0.1/x", true},
      {"http://[::1]:9/x", true},
      {"HTTP://127.0.0.1", true},
      {"http://127.0.0.1.evil.com/x", false},
      {"http://127.0.0.10/x", false},
      {"http://example.com/x", false},
      {"file:///etc/passwd", false},
      {"http://localhost/x", false},
      {"ftp://127.0.0.1/x", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(dockhand::IsLoopbackUrl(url), ok) << url;
}

// Without the variable the URL is the built-in https one. A non-loopback override is ignored, and
// a loopback one is used as given with a 10000 ms timeout.
TEST_F(ConfigTest, OnlyALoopbackOverrideReplacesTheBuiltInServer) {
  std::string built_in;
  {
    testsupport::ScopedEnv unset("DOCKHAND_CONFIG_URL", std::nullopt);
    built_in = dockhand::DefaultFetchOptions().url;
  }
  EXPECT_EQ(built_in.rfind("https://", 0), 0u);
  EXPECT_TRUE(built_in.ends_with("config/component-installer/config.yaml"));
  {
    testsupport::ScopedEnv remote("DOCKHAND_CONFIG_URL", "http://example.com/config.yaml");
    EXPECT_EQ(dockhand::DefaultFetchOptions().url, built_in);
  }
  testsupport::ScopedEnv local("DOCKHAND_CONFIG_URL", "http://127.0.0.1:9/config.yaml");
  EXPECT_EQ(dockhand::DefaultFetchOptions().url, "http://127.0.0.1:9/config.yaml");
  EXPECT_EQ(dockhand::DefaultFetchOptions().timeout_ms, 10000);
}

class ConfigFetchTest : public ConfigTest {
 protected:
  docktest::HttpFixture server;
  dockhand::FetchOptions options(const std::string& path) { return {server.url(path), 2000}; }
};

// EnsureConfigExists returns no error on success. It writes the file with mode 0644, and once the
// file exists it does not fetch again, so the server sees one hit.
TEST_F(ConfigFetchTest, MissingFileIsFetchedAndSavedReadableByAll) {
  server.serve("/config.yaml", "programs: []\n");
  auto path = dir.path() / "config.yaml";
  EXPECT_FALSE(dockhand::EnsureConfigExists(path, options("/config.yaml")));
  EXPECT_EQ(read_text(path), "programs: []\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Present now: no second fetch.
  EXPECT_FALSE(dockhand::EnsureConfigExists(path, options("/config.yaml")));
  EXPECT_EQ(server.hits("/config.yaml"), 1);
}

// Covers an empty body, a 503 status, a body over 1 MiB, and a refused connection on a free port.
// Each case returns an error and leaves no file behind.
TEST_F(ConfigFetchTest, FailedFetchesLeaveNoFileAndSayWhy) {
  server.serve("/empty.yaml", "");
  server.serve("/gone.yaml", "nope", 503);
  server.serve("/huge.yaml", "programs: []\n#" + std::string(1 << 20, 'x'));
  struct Case {
    dockhand::FetchOptions options;
    std::string message_start;
  };
  const Case cases[] = {
      {options("/empty.yaml"), "从配置服务器获取配置失败: 配置内容为空"},
      {options("/gone.yaml"), "从配置服务器获取配置失败: OSS 返回非 200 状态码: 503"},
      {options("/huge.yaml"), "从配置服务器获取配置失败: 读取 OSS 响应失败: 配置内容超过 1 MiB"},
      {{"http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/c.yaml", 2000},
       "从配置服务器获取配置失败: 请求 OSS 配置失败: "},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / "config.yaml";
    auto failed = dockhand::EnsureConfigExists(path, c.options);
    ASSERT_TRUE(failed) << c.message_start;
    EXPECT_EQ(failed->message().rfind(c.message_start, 0), 0u) << failed->message();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// Only a single y or Y accepts. Every other answer keeps the file, and the server is never
// contacted, so the prompt comes before the fetch.
TEST_F(ConfigFetchTest, ForcedRefreshOverwritesOnlyAfterYes) {
  server.serve("/config.yaml", "programs: [{name: new}]\n");
  auto path = dir.path() / "config.yaml";
  for (std::string answer : {"yes\n", "\n", "n\n", "Yy\n"}) {
    write_text(path, "old");
    std::istringstream in(answer);
    EXPECT_FALSE(dockhand::ForceUpdateConfig(path, options("/config.yaml"), in));
    EXPECT_EQ(read_text(path), "old") << answer;
  }
  EXPECT_EQ(server.hits("/config.yaml"), 0);
  for (std::string answer : {"y\n", "Y\n"}) {
    write_text(path, "old");
    std::istringstream in(answer);
    EXPECT_FALSE(dockhand::ForceUpdateConfig(path, options("/config.yaml"), in));
    EXPECT_EQ(read_text(path), "programs: [{name: new}]\n");
  }
}

}  // namespace
