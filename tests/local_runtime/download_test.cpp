// Checksummed downloads against the scripted server: parts, resume, digests, names, unpacking,
// deployment and the cache checks.
#include "src/local_runtime/download.hpp"

#include <gmock/gmock.h>

#include <fstream>

#include "tests/local_runtime/download_support.hpp"
#include "tests/support/net.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace lr = corvane::local_runtime;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test gets a temporary home with a cache and a models directory; model "llm" downloads into
// cache/llm, the directory dir() names.
class DownloadTest : public testsupport::TempHomeTest {
 protected:
  std::string cache() const { return (home() / "cache").string(); }
  std::string models() const { return (home() / "models").string(); }
  fs::path dir() const { return home() / "cache" / "llm"; }
  std::string manifest_url() const { return server.url("/m/manifest.toml"); }

  // Publishes a 3-part zip whose single top folder is named otherwise than the model.
  std::vector<localtest::PublishedPart> publish_zip(const std::string& top = "other") {
    // model_zip's random weights keep each of the three parts a sizeable share of the archive.
    const std::string zip = localtest::model_zip(top);
    auto parts = localtest::split_parts(zip, 3);
    localtest::publish(server, parts, "model.zip", common::sha256_hex(zip));
    return parts;
  }

  lr::OpResult run(lr::ProgressTracker* tracker = nullptr) {
    return lr::download(manifest_url(), cache(), "llm", tracker, settings);
  }

  testsupport::ScriptedServer server;
  lr::DownloadSettings settings{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                                std::chrono::seconds(2), 2, nullptr};
};

// A zip whose single top folder is named otherwise than the model is unpacked with that folder
// stripped, straight into llm; the parts stay on disk and the merged zip is removed.
TEST_F(DownloadTest, ZipWithOtherTopFolderDeploysAndRepeatsFetchNoPart) {
  const auto parts = publish_zip();
  lr::ProgressTracker tracker(0);
  const auto result = run(&tracker);
  ASSERT_TRUE(result.success) << result.msg;
  EXPECT_EQ(result.msg, "下载完成");
  std::int64_t total = 0;
  for (const auto& part : parts) total += static_cast<std::int64_t>(part.data.size());
  // The first value of the tracker's snapshot must reach the sum of the part sizes.
  EXPECT_EQ(tracker.snapshot().first, total);
  EXPECT_TRUE(fs::is_regular_file(dir() / "llm" / "weights.bin"));
  EXPECT_TRUE(fs::is_regular_file(dir() / "llm" / "cfg" / "config.json"));
  EXPECT_FALSE(fs::exists(dir() / "model.zip"));
  for (const auto& part : parts) EXPECT_TRUE(fs::is_regular_file(dir() / part.name));

  // Deploying copies the unpacked model into the models directory, which check_model_deployed then
  // reports.
  EXPECT_EQ(lr::check_model_deployed(models(), "llm").msg, "部署目录不存在");
  EXPECT_EQ(lr::deploy(cache(), models(), "llm", false).msg, "部署完成");
  EXPECT_TRUE(fs::is_regular_file(home() / "models" / "llm" / "weights.bin"));
  EXPECT_EQ(lr::check_model_deployed(models(), "llm").msg, "模型已部署");

  // With every part already present, a second download fetches only the manifest.
  const auto fetched = server.requests().size();
  ASSERT_TRUE(run().success);
  EXPECT_EQ(server.requests().size(), fetched + 1) << "only the manifest again";
  // Without the force flag deploy skips an existing model and the cached copy stays; with it the
  // cached copy is consumed, so a second forced deploy finds its source gone.
  EXPECT_EQ(lr::deploy(cache(), models(), "llm", false).msg, "已存在，跳过部署");
  EXPECT_TRUE(fs::is_directory(dir() / "llm")) << "the unpacked copy stays in the cache";
  EXPECT_EQ(lr::deploy(cache(), models(), "llm", true).msg, "部署完成");
  EXPECT_EQ(lr::deploy(cache(), models(), "llm", true).msg, "模型目录不存在: " + (dir() / "llm").string());
  // Deleting twice reports the second time that there was nothing to delete.
  EXPECT_EQ(lr::delete_deployed_model(models(), "llm").msg, "模型已删除");
  EXPECT_EQ(lr::delete_deployed_model(models(), "llm").msg, "模型不存在，无需删除");
  EXPECT_EQ(lr::check_model_deployed(models(), "llm").msg, "模型未部署");
}

// Entries without a common top folder are flattened, so sub/b.txt lands as llm/b.txt, and the
// upper-case .ZIP name is still unpacked.
TEST_F(DownloadTest, LooseFilesLandFlatAndAPartOnDiskIsNotFetched) {
  const std::string zip = common::build_zip({{"a.txt", std::string(5000, 'a')}, {"sub/b.txt", "b"}});
  const auto parts = localtest::split_parts(zip, 3);
  localtest::publish(server, parts, "model.ZIP", common::sha256_hex(zip));
  // A correct p2 already in the cache is used without a request, and its size still counts toward
  // progress, so the total equals the zip size.
  testsupport::write_text(dir() / "p2", parts[1].data);
  lr::ProgressTracker tracker(0);
  ASSERT_TRUE(run(&tracker).success);
  EXPECT_TRUE(server.requests_for("/m/p2").empty());
  EXPECT_EQ(server.requests_for("/m/p1").size(), 1u);
  EXPECT_EQ(tracker.snapshot().first, static_cast<std::int64_t>(zip.size()));
  EXPECT_TRUE(fs::is_regular_file(dir() / "llm" / "a.txt"));
  EXPECT_TRUE(fs::is_regular_file(dir() / "llm" / "b.txt"));
}

TEST_F(DownloadTest, WrongPartDigestLeavesNeitherPartNorTemporary) {
  auto parts = localtest::split_parts(localtest::model_zip("x"), 3);
  // A wrong digest for p2 fails the part before any merge, so the merged digest given below never
  // gets checked.
  parts[1].sha256 = std::string(64, 'a');
  localtest::publish(server, parts, "model.zip", std::string(64, 'b'));
  const auto result = run();
  EXPECT_FALSE(result.success);
  EXPECT_THAT(result.msg, StartsWith("下载分片失败 [p2]: 校验失败 "));
  EXPECT_THAT(result.msg, HasSubstr("期望=" + std::string(64, 'a') + ", 实际=" + common::sha256_hex(parts[1].data)));
  // Neither the bad part nor its .part temporary may remain, while the good p1 is kept.
  EXPECT_FALSE(fs::exists(dir() / "p2"));
  EXPECT_FALSE(fs::exists(dir() / "p2.part"));
  EXPECT_TRUE(fs::exists(dir() / "p1"));
}

TEST_F(DownloadTest, MergedMismatchDeletesOnlyTheBadPartsAndTheNextAttemptFetchesThem) {
  const std::string zip = localtest::model_zip("x");
  const auto parts = localtest::split_parts(zip, 3);
  localtest::publish(server, parts, "model.zip", common::sha256_hex(zip));
  std::string bad = parts[1].data;
  bad[0] = static_cast<char>(bad[0] ^ 1);
  // The failure shows only at the merged digest, which the message reports with both values; only
  // the bad part is then deleted.
  testsupport::write_text(dir() / "p2", bad);  // right size, wrong content: trusted until the merge
  const auto failed = run();
  ASSERT_FALSE(failed.success);
  EXPECT_EQ(failed.msg, "合并文件校验失败: " + (dir() / "model.zip").string() +
                            "\n  期望 SHA256: " + common::sha256_hex(zip) +
                            "\n  实际 SHA256: " + common::sha256_hex(parts[0].data + bad + parts[2].data));
  EXPECT_FALSE(fs::exists(dir() / "p2"));
  EXPECT_TRUE(fs::exists(dir() / "p1"));
  EXPECT_TRUE(fs::exists(dir() / "p3"));
  // The retry fetches p2 once, and p1 stays at the single request of the first run.
  ASSERT_TRUE(run().success);
  EXPECT_EQ(server.requests_for("/m/p1").size(), 1u);
  EXPECT_EQ(server.requests_for("/m/p2").size(), 1u);
}

// The merged file is built while the parts still arrive; a slow first part must not let later ones
// in out of order, and a part that fails while the merge waits leaves no merge file behind.
TEST_F(DownloadTest, PartsFinishingOutOfOrderMergeInManifestOrder) {
  const std::string artefact = localtest::model_zip("x");
  auto parts = localtest::split_parts(artefact, 4);
  localtest::publish(server, parts, "model.bin", common::sha256_hex(artefact));
  // Throttling p1 to 32 KiB/s lets later parts finish first; the merged file must still equal the
  // artefact byte for byte.
  server.set_fault("/m/p1", {.throttle_kib_per_s = 32});
  ASSERT_TRUE(run().success);
  EXPECT_EQ(testsupport::read_text(dir() / "model.bin"), artefact);

  fs::remove_all(dir());
  // A bad digest on the last part fails while the merge waits: no model.bin and no .merge-
  // temporary may remain, but the verified p1 stays.
  parts[3].sha256 = std::string(64, 'a');
  localtest::publish(server, parts, "model.bin", common::sha256_hex(artefact));
  const auto failed = run();
  EXPECT_THAT(failed.msg, StartsWith("下载分片失败 [p4]: 校验失败 "));
  EXPECT_FALSE(fs::exists(dir() / "model.bin"));
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_THAT(entry.path().filename().string(), Not(StartsWith(".merge-")));
  }
  EXPECT_TRUE(fs::exists(dir() / "p1"));
}

TEST_F(DownloadTest, UnsafeNamesFailBeforeTouchingFiles) {
  // Names that climb, are empty or ".", contain a slash or backslash, or contain a newline are
  // each rejected with the same message.
  for (const std::string& name : std::vector<std::string>{"..", "../x", "", ".", "a/b", "a\\b", "a\nb"}) {
    const auto result = lr::download(manifest_url(), cache(), name, nullptr, settings);
    EXPECT_EQ(result.msg, "模型名称无效: " + name);
    // Checked every round: the rejected download created no directory.
    EXPECT_EQ(lr::clean_download_cache(home() / "cache" / "sub").msg, "缓存目录不存在，无需清理");
  }
  const std::string digest(64, 'c');
  struct Case {
    std::string original;
    std::vector<std::string> names;
    std::string reason;
  };
  // Manifest checks: a climbing original_file, a climbing part name, duplicate names, and a part
  // name that collides with the merged file, the model folder or a .part temporary each fail as an
  // invalid manifest naming the reason.
  const std::vector<Case> cases = {
      {"..", {"p1"}, "original_file"}, {"m.zip", {"../x"}, "分片名称"}, {"m.zip", {"p1", "p1"}, "重复"},
      {"m.zip", {"m.zip"}, "冲突"},    {"m.zip", {"llm"}, "冲突"},      {"m.zip", {"p1", "p1.part"}, "冲突"},
      {"m.zip", {"llm.part"}, "冲突"},
  };
  for (const auto& c : cases) {
    std::vector<localtest::PublishedPart> parts;
    for (const auto& name : c.names) parts.push_back({name, "data", digest});
    server.add_file("/m/manifest.toml", localtest::manifest_toml(parts, c.original, digest));
    const auto result = run();
    EXPECT_THAT(result.msg, StartsWith("清单无效: ")) << c.reason;
    EXPECT_THAT(result.msg, HasSubstr(c.reason));
  }
  // None of the invalid manifests may create the cache directory.
  EXPECT_FALSE(fs::exists(home() / "cache")) << "nothing was created";
  // The climbing part name is never requested from the server.
  EXPECT_TRUE(server.requests_for("/m/..").empty());
}

TEST_F(DownloadTest, ZipEntryClimbingOutWritesNothingOutsideTheDownloadDirectory) {
  // An entry with ../ fails the unpack with its name in the message; nothing lands above or inside
  // the download directory, no model folder appears and no .unpack- staging is left.
  const std::string zip = common::build_zip({{"top/ok.txt", "ok"}, {"../escaped.txt", "bad"}});
  localtest::publish(server, localtest::split_parts(zip, 2), "model.zip", common::sha256_hex(zip));
  const auto result = run();
  EXPECT_FALSE(result.success);
  EXPECT_THAT(result.msg, HasSubstr("../escaped.txt"));
  EXPECT_FALSE(fs::exists(home() / "cache" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir() / "llm"));
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_THAT(entry.path().filename().string(), Not(StartsWith(".unpack-")));
  }
}

TEST_F(DownloadTest, StallFailsByInactivityAndADroppedPartResumesWithRange) {
  const std::string zip = localtest::model_zip("x");
  const auto parts = localtest::split_parts(zip, 3);
  localtest::publish(server, parts, "model.zip", common::sha256_hex(zip));
  // After 1000 bytes the server goes silent; the inactivity limit ends the part and the 1000 bytes
  // stay in p1.part for resuming.
  server.set_fault("/m/p1", {.stall_after = 1000});
  const auto stalled = run();
  EXPECT_EQ(stalled.msg, "下载分片失败 [p1]: 下载失败: " + server.url("/m/p1"));
  EXPECT_EQ(fs::file_size(dir() / "p1.part"), 1000u);

  // The next run asks for bytes=1000-, and the connection drops 3000 bytes later, leaving 4000
  // bytes.
  server.set_fault("/m/p1", {.drop_after = 3000});
  EXPECT_EQ(run().msg, "下载分片失败 [p1]: 下载失败: " + server.url("/m/p1"));
  EXPECT_EQ(fs::file_size(dir() / "p1.part"), 4000u);
  EXPECT_EQ(server.requests_for("/m/p1").back().headers.at("range"), "bytes=1000-");

  // Without faults the run resumes from 4000; p2 is fetched once across all three runs, progress
  // still totals the zip size, and the temporary becomes p1.
  server.set_fault("/m/p1", {});
  lr::ProgressTracker tracker(0);
  ASSERT_TRUE(run(&tracker).success);
  EXPECT_EQ(server.requests_for("/m/p1").back().headers.at("range"), "bytes=4000-");
  EXPECT_EQ(server.requests_for("/m/p2").size(), 1u);
  EXPECT_EQ(tracker.snapshot().first, static_cast<std::int64_t>(zip.size()));
  EXPECT_FALSE(fs::exists(dir() / "p1.part"));
}

TEST_F(DownloadTest, ServersThatIgnoreRangeOrSendTooMuch) {
  const std::string zip = localtest::model_zip("x");
  auto parts = localtest::split_parts(zip, 2);
  localtest::publish(server, parts, "model.zip", common::sha256_hex(zip));
  // A 100-byte partial p1 that the server answers with the full body, not a range.
  testsupport::write_text(dir() / "p1.part", parts[0].data.substr(0, 100));
  server.set_fault("/m/p1", {.ignore_range = true});
  // p2 arrives five bytes too long, which fails the part and removes its temporary.
  server.add_file("/m/p2", parts[1].data + "extra");
  const auto result = run();
  EXPECT_THAT(result.msg, StartsWith("下载分片失败 [p2]: 下载失败: "));
  EXPECT_FALSE(fs::exists(dir() / "p2.part"));
  EXPECT_TRUE(fs::exists(dir() / "p1")) << "a 200 answer to a Range restarts the part";
  // With the exact body the next run succeeds.
  server.add_file("/m/p2", parts[1].data);
  EXPECT_TRUE(run().success);
}

TEST_F(DownloadTest, ManifestFailures) {
  // A 404 reports the status and the URL; bad TOML, a refused connection and a file: URL each fail
  // with their own prefix.
  EXPECT_EQ(run().msg, "清单请求失败(404): " + manifest_url());
  server.add_file("/m/manifest.toml", "[meta\nnot toml");
  EXPECT_THAT(run().msg, StartsWith("解析清单 TOML 失败: "));
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/m.toml";
  EXPECT_THAT(lr::download(refused, cache(), "llm", nullptr, settings).msg, StartsWith("清单请求失败: "));
  EXPECT_THAT(lr::download("file:///etc/passwd", cache(), "llm", nullptr, settings).msg, StartsWith("清单请求失败: "));
  // A part URL replaces the manifest's last path segment, with space, # and ? percent-encoded.
  EXPECT_EQ(lr::build_part_url("http://h/a/b/manifest.toml", "part 1#?"), "http://h/a/b/part%201%23%3F");
}

TEST_F(DownloadTest, CacheChecksAndTheInstallLock) {
  EXPECT_EQ(lr::check_download_exists(dir()).msg, "下载目录不存在");
  fs::create_directories(dir());
  testsupport::write_text(dir() / ".hidden", "");
  // A hidden file does not make the cache count as nonempty.
  EXPECT_EQ(lr::check_download_exists(dir()).msg, "缓存为空");
  testsupport::write_text(dir() / "p1", "x");
  EXPECT_EQ(lr::check_download_exists(dir()).msg, "缓存存在");
  {
    // While the lock is held, a second acquire fails, cleaning refuses and a download reports
    // another process.
    auto lock = lr::InstallLock::try_acquire(dir());
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lr::InstallLock::try_acquire(dir()));
    EXPECT_EQ(lr::clean_download_cache(dir()).msg, "模型正在安装中");
    publish_zip();
    EXPECT_EQ(run().msg, "模型正在其他进程中下载");
  }
  // The lock was released at the end of the scope, so cleaning now succeeds and removes the
  // directory.
  EXPECT_EQ(lr::clean_download_cache(dir()).msg, "缓存已清理");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(DownloadTest, DeployAcrossFileSystemsCopiesThenRenames) {
  // A cache on /dev/shm sits on another file system than the models, so deploy has to copy.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  testsupport::TempDir other;  // make sure the cache lives on another device than the models
  const fs::path shm_cache = fs::path("/dev/shm") / other.path().filename();
  fs::create_directories(shm_cache / "llm" / "llm");
  testsupport::write_text(shm_cache / "llm" / "llm" / "w.bin", "weights");
  testsupport::write_text(home() / "models" / "llm" / "old.bin", "old");
  // The forced deploy replaces the old model directory, removes the cached source and leaves only
  // llm in the models directory.
  const auto result = lr::deploy(shm_cache.string(), models(), "llm", true);
  EXPECT_EQ(result.msg, "部署完成");
  EXPECT_EQ(testsupport::read_text(home() / "models" / "llm" / "w.bin"), "weights");
  EXPECT_FALSE(fs::exists(home() / "models" / "llm" / "old.bin"));
  EXPECT_FALSE(fs::exists(shm_cache / "llm" / "llm"));
  for (const auto& entry : fs::directory_iterator(home() / "models")) {
    EXPECT_EQ(entry.path().filename(), "llm") << "no staging or replaced directory is left";
  }
  fs::remove_all(shm_cache);
}

}  // namespace
