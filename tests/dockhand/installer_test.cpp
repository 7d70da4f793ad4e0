/*
 * Checks the dockhand installer in eight areas: archive-name detection, entry-path sanitizing,
 * extraction of tar.gz and zip fixtures built at run time, single-root flattening, the progress
 * bar, installation checks and their JSON, and the early refusals of InstallProgram. Tests that
 * touch disk derive from InstallerTest, which adds a scratch directory and an Installer to the
 * TempHomeTest base. Archives are written into that directory by build_archive and passed to
 * extractZip or extractTarGz. A returned Status that converts to true means failure and carries a
 * message. The ProgressWriter tests inject a clock and a drawing callback, so the test sets the
 * time and captures every drawn string.
 */
#include "dockhand/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/dockhand/support/archive_builder.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using dockhand::CompressionType;
using docktest::build_archive;
using docktest::FixtureEntry;
using docktest::FixtureKind;
using testsupport::read_text;
using testsupport::write_text;

// Lists every path below root relative to root, directories included as their own entries (for
// example "bin" and "bin/run"), sorted so expected trees compare without depending on iteration
// order.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class InstallerTest : public testsupport::TempHomeTest {
 protected:
  testsupport::TempDir dir;
  dockhand::Installer installer;

  // Each kind uses one fixed file name, so a second call for the same kind overwrites the earlier
  // archive, as the hostile-entry loop does on each pass.
  fs::path archive(FixtureKind kind, const std::vector<FixtureEntry>& entries) {
    fs::path path = dir.path() / (kind == FixtureKind::Zip ? "fixture.zip" : "fixture.tar.gz");
    write_text(path, build_archive(kind, entries));
    return path;
  }
  // The target is created before extraction. Success shows as a Status that converts to false,
  // which the tests check with ASSERT_FALSE.
  dockhand::Status extract(FixtureKind kind, const fs::path& file, const fs::path& target) {
    fs::create_directories(target);
    return kind == FixtureKind::Zip ? dockhand::extractZip(installer, file, target)
                                    : dockhand::extractTarGz(installer, file, target);
  }
};

TEST(ArchiveNames, KindAndTargetFollowTheFileName) {
  struct Case {
    const char* name;
    std::optional<CompressionType> kind;
    const char* target;
  };
  // Detection ignores case, but only lowercase suffixes are stripped: "TOOL.TAR.GZ" is TarGz yet
  // keeps its full name as target. "a.tgz.tar.gz" loses both suffixes and gives "a". A query
  // string, an unknown suffix or an empty name is not recognised.
  const Case cases[] = {
      {"svc.tar.gz", CompressionType::TarGz, "svc"},
      {"svc.tgz", CompressionType::TarGz, "svc"},
      {"a.tgz.tar.gz", CompressionType::TarGz, "a"},
      {"TOOL.TAR.GZ", CompressionType::TarGz, "TOOL.TAR.GZ"},
      {"pkg.zip", CompressionType::Zip, "pkg"},
      {"Pkg.ZIP", CompressionType::Zip, "Pkg.ZIP"},
      {"tool.tar.gz?x=1", std::nullopt, ""},
      {"tool.rar", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dockhand::detectCompressionType(c.name), c.kind) << c.name;
    // A target name is only checked for names that were recognised.
    if (c.kind) {
      EXPECT_EQ(dockhand::TargetDirectoryName(c.name, *c.kind), c.target) << c.name;
    }
  }
}

TEST(ArchiveNames, EntryPathsMustStayBelowTheTarget) {
  // Accepted names come back normalized: "./a" becomes "a", "a/../b" becomes "b", and a trailing
  // slash is kept for directories. Rejected are names that leave the target, absolute paths, names
  // that resolve to the target itself (".", "./", "a/.."), drive prefixes, UNC paths and the empty
  // name.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a", "a"},
      {"a/../b", "b"},
      {"dir/", "dir/"},
      {"../evil", nullptr},
      {"a/../../evil", nullptr},
      {"/abs/x", nullptr},
      {"./", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
      {"C:/x", nullptr},
      {"c:x", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"", nullptr},
  };
  for (const auto& [name, expected] : cases) {
    auto safe = dockhand::SafeEntryPath(name);
    if (expected) {
      ASSERT_TRUE(safe) << name;
      EXPECT_EQ(safe->string(), expected) << name;
    } else {
      EXPECT_FALSE(safe) << name;
    }
  }
}

// Each archive holds good.txt followed by one hostile entry. Extraction must fail with a message
// ending in that entry's name, and only the target with good.txt may exist under work.
TEST_F(InstallerTest, HostileEntriesFailAndWriteNothingOutsideTheTarget) {
  const std::pair<FixtureKind, std::string> cases[] = {
      {FixtureKind::TarGz, "../evil"}, {FixtureKind::TarGz, "/abs/x"}, {FixtureKind::TarGz, "ok/../../evil"},
      {FixtureKind::Zip, "../evil"},   {FixtureKind::Zip, "/abs/x"},
  };
  for (const auto& [kind, bad] : cases) {
    fs::path target = dir.path() / "work" / "target";
    auto file = archive(kind, {{"good.txt", "fine"}, {bad, "owned"}});
    auto failed = extract(kind, file, target);
    ASSERT_TRUE(failed) << bad;
    EXPECT_EQ(failed->message(), "非法的文件路径: " + bad);
    // good.txt is still present, so entries extracted before the bad one are not rolled back.
    EXPECT_EQ(tree(dir.path() / "work"), (std::vector<std::string>{"target", "target/good.txt"})) << bad;
    EXPECT_FALSE(fs::exists("/abs/x"));
    // Clears work so the next case starts without the previous target.
    fs::remove_all(dir.path() / "work");
  }
}

TEST_F(InstallerTest, TarKeepsPlainPermissionsAndSkipsLinks) {
  fs::path target = dir.path() / "t";
  // FixtureEntry fields in order: path, content, mode, directory flag, link target.
  auto file = archive(FixtureKind::TarGz, {{"bin/", "", 0755, true},
                                           {"bin/run", "#!/bin/sh\n", 04755},
                                           {"data.txt", "hello", 0600},
                                           {"link", "", 0777, false, "/etc/passwd"}});
  ASSERT_FALSE(extract(FixtureKind::TarGz, file, target));
  EXPECT_EQ(tree(target), (std::vector<std::string>{"bin", "bin/run", "data.txt"}));
  struct stat info {};
  ASSERT_EQ(::stat((target / "bin/run").c_str(), &info), 0);
  // The archive gave bin/run mode 04755; only the plain 0755 bits may survive.
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "no setuid bit from a download";
  EXPECT_EQ(read_text(target / "data.txt"), "hello");
}

// A zip symlink entry must come out as a regular file whose content is the link text, here
// "f.txt".
TEST_F(InstallerTest, ZipWritesLinksAsOrdinaryFiles) {
  fs::path target = dir.path() / "z";
  auto file =
      archive(FixtureKind::Zip, {{"d/", "", 0755, true}, {"d/f.txt", "text"}, {"d/l", "", 0777, false, "f.txt"}});
  ASSERT_FALSE(extract(FixtureKind::Zip, file, target));
  EXPECT_FALSE(fs::is_symlink(target / "d/l"));
  EXPECT_EQ(read_text(target / "d/l"), "f.txt");
  EXPECT_EQ(read_text(target / "d/f.txt"), "text");
}

// Neither input is a valid archive, so each extractor must return a failure; the message text is
// not compared.
TEST_F(InstallerTest, BrokenArchivesFailWithTheReadersMessage) {
  write_text(dir.path() / "bad.tar.gz", "this is not gzip");
  auto tar = extract(FixtureKind::TarGz, dir.path() / "bad.tar.gz", dir.path() / "t");
  ASSERT_TRUE(tar);
  write_text(dir.path() / "bad.zip", "PK but not really");
  auto zip = extract(FixtureKind::Zip, dir.path() / "bad.zip", dir.path() / "z");
  ASSERT_TRUE(zip);
}

// Three layouts: one root "pkg" is lifted into single and no "single_temp" sibling remains.
// a/b/c.txt loses only the "a" level. Two top-level entries stay untouched.
TEST_F(InstallerTest, FlattenLiftsExactlyOneLevelOfASingleRoot) {
  fs::path single = dir.path() / "single";
  write_text(single / "pkg/inner/deep.txt", "x");
  write_text(single / "pkg/top.txt", "y");
  ASSERT_FALSE(dockhand::flattenSingleRootDirectory(installer, single));
  EXPECT_EQ(tree(single), (std::vector<std::string>{"inner", "inner/deep.txt", "top.txt"}));
  EXPECT_FALSE(fs::exists(dir.path() / "single_temp"));

  fs::path nested = dir.path() / "nested";
  write_text(nested / "a/b/c.txt", "x");
  ASSERT_FALSE(dockhand::flattenSingleRootDirectory(installer, nested));
  EXPECT_EQ(tree(nested), (std::vector<std::string>{"b", "b/c.txt"}));

  fs::path two = dir.path() / "two";
  write_text(two / "a/x", "1");
  write_text(two / "b", "2");
  ASSERT_FALSE(dockhand::flattenSingleRootDirectory(installer, two));
  EXPECT_EQ(tree(two), (std::vector<std::string>{"a", "a/x", "b"}));
}

TEST(ProgressWriterTest, DrawsAtMostEvery100msAndAlwaysAtTheEnd) {
  using Clock = dockhand::ProgressWriter::Clock;
  Clock::time_point now{};
  std::vector<std::string> drawn;
  dockhand::ProgressWriter writer(
      1000, "f.tgz", [&] { return now; }, [&](std::string_view text) { drawn.emplace_back(text); });
  // Total is 1000 bytes, clock starting at 0. At 50 and 100 ms nothing is drawn (not more than 100
  // ms). At 101 ms, 300 bytes, the first draw. At 150 ms, only 49 ms later, none. At 260 ms, 500
  // bytes, the second draw at 50%. At 261 ms the total reaches 1000 and the final line is drawn.
  const std::pair<int, int> steps[] = {{50, 100}, {100, 100}, {101, 100}, {150, 100}, {260, 100}, {261, 500}};
  for (const auto& [at_ms, bytes] : steps) {
    now = Clock::time_point{} + std::chrono::milliseconds(at_ms);
    writer.Write(std::string(static_cast<std::size_t>(bytes), 'x'));
  }
  ASSERT_EQ(drawn.size(), 3u);  // at 101 ms, at 260 ms, and the final one
  EXPECT_EQ(drawn.back().back(), '\n');
  EXPECT_NE(drawn.back().find("] 100.0% 0.00MB/0.00MB f.tgz"), std::string::npos) << drawn.back();
  std::string half = "\r[";
  // The bar has 40 cells, so 50% fills 20.
  for (int i = 0; i < 20; ++i) half += "█";
  for (int i = 0; i < 20; ++i) half += "░";
  EXPECT_EQ(drawn[1].rfind(half + "] 50.0% ", 0), 0u) << drawn[1];
}

// 25 bytes against an announced 10: the bar stops at 40 full cells while the percentage reads
// 250.0%.
TEST(ProgressWriterTest, MoreBytesThanAnnouncedKeepTheBarWhole) {
  std::vector<std::string> drawn;
  dockhand::ProgressWriter writer(10, "f.zip", {}, [&](std::string_view text) { drawn.emplace_back(text); });
  writer.Write(std::string(25, 'x'));
  std::string full = "\r[";
  for (int i = 0; i < 40; ++i) full += "█";
  EXPECT_EQ(writer.displayProgress().rfind(full + "] 250.0%", 0), 0u);
}

TEST_F(InstallerTest, CheckReportsEachProgramsDirectory) {
  write_text(dir.path() / "full/file", "x");
  fs::create_directories(dir.path() / "empty");
  write_text(dir.path() / "plain", "x");
  auto program = [](const std::string& name, const std::string& workdir) {
    dockhand::Program p;
    p.name = name;
    p.command = "x";
    p.workdir = workdir;
    return p;
  };
  // Expected status 0 only for the non-empty directory. Status 1 for the empty one, the missing
  // one, a regular file, an empty workdir and a default Program. Status 2 for a path under a
  // regular file. The response code equals the largest status here.
  std::vector<dockhand::Program> programs = {program("full", (dir.path() / "full").string()),
                                             program("empty", (dir.path() / "empty").string()),
                                             program("missing", (dir.path() / "missing").string()),
                                             program("file", (dir.path() / "plain").string()),
                                             program("noworkdir", ""),
                                             program("under-file", (dir.path() / "plain/sub").string())};
  // A default Program with only a name set, so no workdir at all.
  programs.push_back(dockhand::Program{});
  programs.back().name = "noview";
  auto response = dockhand::CheckInstallations(programs);
  EXPECT_EQ(response.data.at("full").status, 0);
  EXPECT_EQ(response.data.at("empty").status, 1);
  EXPECT_EQ(response.data.at("missing").status, 1);
  EXPECT_EQ(response.data.at("file").status, 1);
  EXPECT_EQ(response.data.at("noworkdir").status, 1);
  EXPECT_EQ(response.data.at("noview").status, 1);
  EXPECT_EQ(response.data.at("under-file").status, 2);
  EXPECT_EQ(response.code, 2);
}

TEST(CheckJson, IsIndentedByFourWithSortedNames) {
  dockhand::CheckResponse response;
  response.data["b"] = {1};
  response.data["a"] = {0};
  response.code = 1;
  // Four-space indentation and names in sorted order: "a" comes first though inserted second.
  // Empty data prints as "{}" on the data line.
  EXPECT_EQ(dockhand::CheckResponseJson(response),
            "{\n    \"code\": 1,\n    \"data\": {\n        \"a\": {\n            \"status\": 0\n        },\n"
            "        \"b\": {\n            \"status\": 1\n        }\n    }\n}");
  EXPECT_EQ(dockhand::CheckResponseJson({}), "{\n    \"code\": 0,\n    \"data\": {}\n}");
}

TEST_F(InstallerTest, InstallRefusesBadNamesBeforeTouchingAnything) {
  // Target names come from the URL's last segment. The query string makes the format unsupported,
  // and ".tar.gz", "..zip" and "...zip" leave "", "." and "..", all refused. An empty dist_path is
  // refused with its own message.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:1/tool.tar.gz?x=1", "不支持的压缩格式: tool.tar.gz?x=1"},
      {"http://127.0.0.1:1/.tar.gz", "无效的目标目录名: ''"},
      {"http://127.0.0.1:1/..zip", "无效的目标目录名: '.'"},
      {"http://127.0.0.1:1/...zip", "无效的目标目录名: '..'"},
      {"", "程序 'p' 未配置当前平台和架构的 dist_path"},
  };
  for (const auto& [url, message] : cases) {
    dockhand::Program p;
    p.name = "p";
    p.workdir = "w";
    p.dist_path = url;
    auto failed = dockhand::InstallProgram(installer, p, true);
    ASSERT_TRUE(failed) << url;
    EXPECT_EQ(failed->message(), message);
  }
  // Without dist_path, the call with false fails with a different message; setting skip makes the
  // same call succeed.
  dockhand::Program bare;
  bare.name = "bare";
  EXPECT_EQ(dockhand::InstallProgram(installer, bare, false)->message(), "程序 'bare' 未配置当前平台的配置");
  bare.skip = true;
  EXPECT_FALSE(dockhand::InstallProgram(installer, bare, false));
}

}  // namespace
