// read_file, write_file and edit_file against real files in a temporary workspace.
#include "src/tools/file_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "src/tools/changed_files.hpp"
#include "src/tools/text_codec.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using nlohmann::json;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

// Refuses every path with a fixed text.
class RefuseAll final : public PathGuard {
 public:
  // Every path is refused, and the returned text names the path. GuardsRefuseBeforeAnythingHappens
  // expects the workspace-absolute path here, so the tools give the guard the resolved path, not
  // the argument as written.
  std::optional<std::string> refusal(const fs::path& path) const override { return "Error: refused " + path.string(); }
};

// For the scope, the process has the rights of an ordinary user: as root, those of nobody (the
// saved id keeps the way back); otherwise its own.
class OrdinaryUser {
 public:
  // This is both the uid and the gid a root process drops to. Nobody owns the workspace files, so
  // only "other" permission bits apply to it.
  static constexpr uid_t kNobody = 65534;
  // The group is changed first. Once the uid is no longer root, setresgid could no longer switch
  // groups. The saved ids stay 0 so the destructor can climb back.
  OrdinaryUser() : was_root_(::geteuid() == 0) {
    if (!was_root_) return;
    EXPECT_EQ(::setresgid(kNobody, kNobody, 0), 0);
    EXPECT_EQ(::setresuid(kNobody, kNobody, 0), 0);
  }
  // The steps run in the reverse order of the constructor. The uid must be restored first, because
  // setting the group ids back to 0 needs root again.
  ~OrdinaryUser() {
    if (!was_root_) return;
    EXPECT_EQ(::setresuid(0, 0, 0), 0);
    EXPECT_EQ(::setresgid(0, 0, 0), 0);
  }
  // Copies are forbidden so the ids are restored exactly once, by the one object that changed
  // them.
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;

 private:
  // This is recorded at construction. When false, both constructor and destructor do nothing and
  // the process keeps its own ids.
  bool was_root_;
};

// Each test gets a fresh temporary workspace. Every helper builds a new tool with options()
// pointing at it, so a relative file_path resolves inside the workspace and tests cannot see each
// other's files.
class FileTools : public testsupport::TempHomeTest {
 protected:
  FileToolOptions options() const { return {work_.path()}; }
  // The call context is empty. Only the content text is kept, so failures are checked by their
  // "Error: ..." wording rather than by an exception.
  std::string read(const json& args) { return ReadFileTool(options()).execute(args, {}).content; }
  std::string write(const json& args) { return WriteFileTool(options()).execute(args, {}).content; }
  std::string edit(const std::string& file, const std::string& old_string, const std::string& new_string) {
    return EditFileTool(options())
        .execute({{"file_path", file}, {"old_string", old_string}, {"new_string", new_string}}, {})
        .content;
  }
  // This is the absolute path used both to set up files and to compare against the absolute paths
  // the tools put in diffs, guard messages and changed_files().
  fs::path at(const std::string& name) const { return work_.path() / name; }
  void put(const std::string& name, const std::string& bytes) { write_text(at(name), bytes); }
  // Masking with 07777 drops the file-type bits, keeping permission, setuid, setgid and sticky
  // bits, so results compare directly with chmod arguments.
  mode_t mode_of(const std::string& name) const { return stat_of(name).st_mode & 07777; }
  // A failed stat records a non-fatal failure naming the file and returns a zeroed struct, so the
  // callers' comparisons then fail too.
  struct stat stat_of(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(at(name).c_str(), &st), 0) << name;
    return st;
  }
  // Anyone may create files in the workspace, so only a file's own permission can stop a write.
  void open_workspace_to_all() const { ::chmod(work_.path().c_str(), 0777); }

 private:
  TempDir work_;
};

TEST_F(FileTools, ReadShowsNumberedLinesAndTheRangeLine) {
  put("five.txt", "a\nb\nc\nd\ne\n");
  put("empty.txt", "");
  fs::create_directory(at("sub"));
  const struct {
    json args;
    std::string expected;
  } cases[] = {
      {{{"file_path", "five.txt"}}, "1\ta\n2\tb\n3\tc\n4\td\n5\te"},
      {{{"file_path", "five.txt"}, {"offset", 3}, {"limit", 2}}, "3\tc\n4\td\n... (5 lines total, showing 3-4)"},
      {{{"file_path", "five.txt"}, {"offset", 0}, {"limit", 1}}, "1\ta\n... (5 lines total, showing 1-1)"},
      {{{"file_path", "five.txt"}, {"offset", 9}}, "(empty file)"},
      {{{"file_path", "empty.txt"}}, "(empty file)"},
      {{{"file_path", "nope.txt"}}, "Error: nope.txt not found"},
      {{{"file_path", "sub"}}, "Error: sub is a directory, not a file"},
  };
  // The dumped arguments name the failing row.
  for (const auto& c : cases) EXPECT_EQ(read(c.args), c.expected) << c.args.dump();
}

// The fixed seed 7 gives the same 2048 bytes every run, so a failure can be reproduced.
TEST_F(FileTools, BinaryFilesAreRefusedByReadAndEdit) {
  std::mt19937 random(7);
  std::string bytes(2048, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
  put("blob.dat", bytes);
  EXPECT_EQ(read({{"file_path", "blob.dat"}}), "Error: blob.dat appears to be a binary file");
  EXPECT_EQ(edit("blob.dat", "a", "b"), "Error: blob.dat appears to be a binary file");
  // A refused edit must leave every byte as it was.
  EXPECT_EQ(read_text(at("blob.dat")), bytes);
}

// The file is UTF-16 little-endian with a byte-order mark and only CRLF line ends. The listing
// shows plain "\n", and old_string "two\n" matches a CRLF line. The rewrite must keep the mark,
// the encoding and CRLF on the inserted lines too.
TEST_F(FileTools, Utf16FileKeepsEncodingMarkAndCrLfThroughAnEdit) {
  put("w.txt",
      "\xFF\xFE"
      "o\0n\0e\0\r\0\n\0t\0w\0o\0\r\0\n\0"s);
  EXPECT_EQ(read({{"file_path", "w.txt"}}), "1\tone\n2\ttwo");
  const std::string result = edit("w.txt", "two\n", "2\n3\n");
  // Only the first line is compared; the rest is the diff.
  EXPECT_EQ(result.substr(0, result.find('\n')), "Edited w.txt");
  EXPECT_EQ(read_text(at("w.txt")),
            "\xFF\xFE"
            "o\0n\0e\0\r\0\n\0"
            "2\0\r\0\n\0"
            "3\0\r\0\n\0"s);
}

// The file mixes CRLF and LF, so the tool does not normalise it. An old_string with bare "\n" is
// not found, and the error quotes the raw start of the file. Only the form with "\r\n" matches,
// and the untouched "b\n" keeps its bare LF.
TEST_F(FileTools, MixedNewlinesSurviveAnEditAndMustBeMatchedWithTheirCr) {
  put("mixed.txt", "a\r\nb\nc\r\n");
  EXPECT_EQ(edit("mixed.txt", "a\nb", "x"),
            "Error: old_string not found in mixed.txt.\nFile starts with:\na\r\nb\nc\r\n");
  // The 16 characters are exactly "Edited mixed.txt" ("Edited " is 7, "mixed.txt" is 9).
  EXPECT_EQ(edit("mixed.txt", "a\r\nb", "x\r\ny").substr(0, 16), "Edited mixed.txt");
  EXPECT_EQ(read_text(at("mixed.txt")), "x\r\ny\nc\r\n");
}

// The text is stored in GBK. It must be listed without a leading warning, and after the edit the
// file must equal, byte for byte, the gb18030 encoding of the edited text.
TEST_F(FileTools, GbkFileIsReadWithoutWarningAndEditedInItsEncoding) {
  std::string bytes;
  ASSERT_TRUE(encode_strict("第一行：你好，世界。今天我们测试中文编码的读取和修改。\n第二行：编码必须保持不变。\n",
                            "gbk", bytes));
  put("zh.txt", bytes);
  const std::string listing = read({{"file_path", "zh.txt"}});
  // rfind with position 0 only tests whether the listing starts with "Warning".
  EXPECT_EQ(listing.rfind("Warning", 0), std::string::npos);
  EXPECT_NE(listing.find("2\t第二行：编码必须保持不变。"), std::string::npos);
  edit("zh.txt", "第二行", "第2行");
  std::string expected;
  ASSERT_TRUE(encode_strict("第一行：你好，世界。今天我们测试中文编码的读取和修改。\n第2行：编码必须保持不变。\n",
                            "gb18030", expected));
  EXPECT_EQ(read_text(at("zh.txt")), expected);
}

// The error texts in the cases are distinct: a missing file; several matches, with the count; no
// match, quoting only the first 500 of long.txt's 600 characters followed by "..."; and new text
// that cannot be stored in the encoding detected for latin.txt.
TEST_F(FileTools, EditReportsMissingAmbiguousAndUnrepresentableText) {
  put("two.txt", "x\nx\n");
  put("abc.txt", "abc");
  put("long.txt", std::string(600, 'q'));
  put("latin.txt",
      "Caf\xe9 cr\xe8me br\xfbl\xe9"
      "e, na\xefve fa\xe7"
      "ade, r\xe9sum\xe9 \xe0 la carte.\n");
  // The detected encoding name is taken from decode_text, so the expected message follows the
  // detector instead of a fixed name.
  const std::string latin_encoding = decode_text(read_text(at("latin.txt"))).encoding;
  const struct {
    std::string file, old_string, new_string, expected;
  } cases[] = {
      {"none.txt", "a", "b", "Error: none.txt not found"},
      {"two.txt", "x", "y",
       "Error: old_string appears 2 times in two.txt. Include more surrounding lines to make it unique."},
      {"abc.txt", "", "y",
       "Error: old_string appears 4 times in abc.txt. Include more surrounding lines to make it unique."},
      {"long.txt", "z", "y",
       "Error: old_string not found in long.txt.\nFile starts with:\n" + std::string(500, 'q') + "..."},
      {"latin.txt", "Caf", "\xe4\xb8\xad",
       "Error: new content cannot be represented using the file's original encoding (" + latin_encoding +
           "). Refusing to edit it."},
  };
  for (const auto& c : cases) EXPECT_EQ(edit(c.file, c.old_string, c.new_string), c.expected) << c.file;
  // The ambiguous edit changed nothing.
  EXPECT_EQ(read_text(at("two.txt")), "x\nx\n");
  // A failed edit of a missing file must not create it.
  EXPECT_FALSE(fs::exists(at("none.txt")));
}

// The answer is "Edited <name>" followed by a unified diff. It labels both sides with the absolute
// path under "a/" and "b/" and shows one line of context on each side of the change. The mode 0751
// must survive, and the path must appear in changed_files().
TEST_F(FileTools, EditAnswersWithAUnifiedDiffAndKeepsTheModeBits) {
  put("f.txt", "a\nb\nc\n");
  ::chmod(at("f.txt").c_str(), 0751);
  const std::string abs = at("f.txt").string();
  EXPECT_EQ(edit("f.txt", "b", "B"),
            "Edited f.txt\n--- a/" + abs + "\n+++ b/" + abs + "\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  EXPECT_EQ(read_text(at("f.txt")), "a\nB\nc\n");
  EXPECT_EQ(mode_of("f.txt"), 0751u);
  const auto changed = changed_files();
  EXPECT_NE(std::find(changed.begin(), changed.end(), at("f.txt")), changed.end());
}

// The whole 400-line file is replaced, so the diff runs far past the limit.
TEST_F(FileTools, LongDiffsAreCut) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + "\n";
  put("big.txt", text);
  const std::string result = edit("big.txt", text, "replaced\n");
  const std::string tail = "\n... (diff truncated)\n";
  ASSERT_GT(result.size(), tail.size());
  EXPECT_EQ(result.substr(result.size() - tail.size()), tail);
  // The diff is cut to 2500 characters. With the 15-character header and the 22-character tail,
  // the answer is 15 + 2500 + 22 = 2537 characters.
  EXPECT_EQ(result.size(), std::string("Edited big.txt\n").size() + 2500 + tail.size());
}

// The line count is the same with or without a trailing newline, and empty content counts 0 lines.
// The first write must create the missing "out" directory, and each later write replaces the same
// file exactly.
TEST_F(FileTools, WriteCountsLinesCreatesParentsAndKeepsTheMode) {
  const struct {
    std::string content, expected;
  } cases[] = {
      {"a\nb", "Wrote 2 lines to out/new.txt"},
      {"a\nb\n", "Wrote 2 lines to out/new.txt"},
      {"", "Wrote 0 lines to out/new.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write({{"file_path", "out/new.txt"}, {"content", c.content}}), c.expected);
    EXPECT_EQ(read_text(at("out/new.txt")), c.content);
  }
  ::chmod(at("out/new.txt").c_str(), 0700);
  write({{"file_path", "out/new.txt"}, {"content", "z"}});
  EXPECT_EQ(mode_of("out/new.txt"), 0700u);
  const auto changed = changed_files();
  EXPECT_NE(std::find(changed.begin(), changed.end(), at("out/new.txt")), changed.end());
  // The parent "out/new.txt" is a regular file, so the write has to fail with an error text rather
  // than throw.
  EXPECT_EQ(write({{"file_path", "out/new.txt/child"}, {"content", "z"}}).rfind("Error: ", 0), 0u);
}

// open_workspace_to_all lets even nobody create files in the workspace, so a refusal can only come
// from the file's own mode or owner.
TEST_F(FileTools, FilesTheCallerMayNotWriteAreRefusedAndLeftAlone) {
  open_workspace_to_all();
  put("ro.txt", "keep\n");
  ::chmod(at("ro.txt").c_str(), 0444);
  put("theirs.txt", "keep\n");  // as root: a file of root's, which nobody may read but not write
  ::chmod(at("theirs.txt").c_str(), 0644);
  // The inode is noted so the test can show that no replacement file took this name.
  const ino_t ro_inode = stat_of("ro.txt").st_ino;
  {
    OrdinaryUser user;
    for (const char* name : {"ro.txt", "theirs.txt"}) {
      // Without root, theirs.txt belongs to the running user and is writable, so only ro.txt is
      // tried.
      if (::geteuid() != 0 && std::string(name) == "theirs.txt") continue;  // our own file: writable
      EXPECT_EQ(write({{"file_path", name}, {"content", "new\n"}}), "Error: permission denied: "s + name);
      EXPECT_EQ(edit(name, "keep", "new"), "Error: permission denied: "s + name);
    }
  }
  EXPECT_EQ(read_text(at("ro.txt")), "keep\n");
  EXPECT_EQ(read_text(at("theirs.txt")), "keep\n");
  // The same inode and mode show that the refused write did not replace the file through the
  // writable directory.
  EXPECT_EQ(stat_of("ro.txt").st_ino, ro_inode);
  EXPECT_EQ(mode_of("ro.txt"), 0444u);
}

// The file is given arbitrary owner and group ids, then written and edited by root. Both
// replacements must carry over uid, gid and mode 0640. A one-line file gets the short hunk header
// "@@ -1 +1 @@".
TEST_F(FileTools, ReplacedFilesKeepTheirOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  open_workspace_to_all();
  put("owned.txt", "a\n");
  ASSERT_EQ(::chown(at("owned.txt").c_str(), 12345, 23456), 0);
  ::chmod(at("owned.txt").c_str(), 0640);
  EXPECT_EQ(write({{"file_path", "owned.txt"}, {"content", "b\n"}}), "Wrote 1 lines to owned.txt");
  EXPECT_EQ(edit("owned.txt", "b", "c"), "Edited owned.txt\n--- a/" + at("owned.txt").string() + "\n+++ b/" +
                                             at("owned.txt").string() + "\n@@ -1 +1 @@\n-b\n+c\n");
  EXPECT_EQ(read_text(at("owned.txt")), "c\n");
  EXPECT_EQ(stat_of("owned.txt").st_uid, 12345u);
  EXPECT_EQ(stat_of("owned.txt").st_gid, 23456u);
  EXPECT_EQ(mode_of("owned.txt"), 0640u);

  // A file of someone else that the caller may write: a replacement could not keep root as its
  // owner, so the file is written where it is.
  put("shared.txt", "a\n");
  ::chmod(at("shared.txt").c_str(), 0666);
  {
    // Nobody may write the world-writable file but could not give a new file root's ownership. The
    // check that uid stays 0 shows the content was written into the existing file.
    OrdinaryUser user;
    EXPECT_EQ(write({{"file_path", "shared.txt"}, {"content", "b\n"}}), "Wrote 1 lines to shared.txt");
  }
  EXPECT_EQ(read_text(at("shared.txt")), "b\n");
  EXPECT_EQ(stat_of("shared.txt").st_uid, 0u);
  EXPECT_EQ(mode_of("shared.txt"), 0666u);
}

// The deliberate exception to replacing by rename: a file with several names is one file to the
// user, so every name and every reader that holds it open sees the new content.
TEST_F(FileTools, HardLinkedFilesAreWrittenInPlace) {
  // Both tools run through the same scenario, one per pass.
  for (const std::string tool : {"write_file", "edit_file"}) {
    put("a.txt", "old\n");
    // The link from the previous pass is removed first, because create_hard_link fails when the
    // name already exists.
    fs::remove(at("b.txt"));
    fs::create_hard_link(at("a.txt"), at("b.txt"));
    // This descriptor is opened before the write. It can see the new bytes only if the same inode
    // was rewritten rather than a new file renamed over the name.
    const int reader = ::open(at("a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string answer =
        tool == "write_file" ? write({{"file_path", "a.txt"}, {"content", "new\n"}}) : edit("a.txt", "old", "new");
    EXPECT_EQ(answer.rfind("Error", 0), std::string::npos) << tool << ": " << answer;
    EXPECT_EQ(read_text(at("b.txt")), "new\n") << tool;
    EXPECT_EQ(stat_of("a.txt").st_ino, stat_of("b.txt").st_ino) << tool;
    // A link count of 2 shows neither name was detached by the write.
    EXPECT_EQ(stat_of("a.txt").st_nlink, 2u) << tool;
    char held[16] = {};
    // The buffer starts zeroed, so after reading the 4 bytes of "new\n" it still ends in a
    // terminator for the std::string comparison.
    EXPECT_EQ(::pread(reader, held, sizeof held, 0), 4) << tool;
    EXPECT_EQ(std::string(held), "new\n") << tool;
    ::close(reader);
  }
  // A shorter content leaves no tail of the old one.
  EXPECT_EQ(write({{"file_path", "b.txt"}, {"content", "x"}}), "Wrote 1 lines to b.txt");
  // Writing 1 byte over 4 must truncate. Otherwise a.txt would read "xew\n".
  EXPECT_EQ(read_text(at("a.txt")), "x");
}

// Both guards refuse everything. Each tool must return the guard's text unchanged, without
// creating g.txt or changing f.txt.
TEST_F(FileTools, GuardsRefuseBeforeAnythingHappens) {
  FileToolOptions guarded = options();
  guarded.read_guard = std::make_shared<RefuseAll>();
  guarded.write_guard = std::make_shared<RefuseAll>();
  put("f.txt", "a\n");
  EXPECT_EQ(ReadFileTool(guarded).execute({{"file_path", "f.txt"}}, {}).content,
            "Error: refused " + at("f.txt").string());
  EXPECT_EQ(WriteFileTool(guarded).execute({{"file_path", "g.txt"}, {"content", "x"}}, {}).content,
            "Error: refused " + at("g.txt").string());
  EXPECT_EQ(
      EditFileTool(guarded).execute({{"file_path", "f.txt"}, {"old_string", "a"}, {"new_string", "b"}}, {}).content,
      "Error: refused " + at("f.txt").string());
  EXPECT_FALSE(fs::exists(at("g.txt")));
  EXPECT_EQ(read_text(at("f.txt")), "a\n");
}

TEST_F(FileTools, UndecodableBytesAreShownWithAWarningAndNeverEdited) {
  // C1 bytes that no single-byte guess, no locale and no GB 18030 reading accepts.
  const std::string bytes = "abc \x81\x8d\x8f\x90\x9d\xff\n";
  put("lossy.txt", bytes);
  std::string shown = "abc ";
  for (int i = 0; i < 6; ++i) shown += "\xef\xbf\xbd";  // each undecodable byte becomes U+FFFD
  // The listing carries a warning line first, then the numbered line with each bad byte shown as
  // U+FFFD.
  EXPECT_EQ(read({{"file_path", "lossy.txt"}}),
            "Warning: file encoding could not be identified reliably; undecodable bytes were replaced.\n1\t" + shown);
  // The same bytes that only earn a warning from read make edit refuse outright, since writing the
  // decoded text back would lose data.
  EXPECT_EQ(edit("lossy.txt", "abc", "xyz"),
            "Error: lossy.txt could not be decoded without data loss. Refusing to edit it.");
  EXPECT_EQ(read_text(at("lossy.txt")), bytes);
}

// There are 8 threads with 20 writes each, so 160 distinct files are written, all sharing the new
// directory "p". Every path must land in changed_files() despite the concurrent recording.
TEST_F(FileTools, ParallelWritesAreAllRecordedAsChanged) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      for (int j = 0; j < 20; ++j)
        write({{"file_path", "p/" + std::to_string(i) + "_" + std::to_string(j)}, {"content", "x"}});
    });
  }
  for (auto& w : writers) w.join();
  const auto changed = changed_files();
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 20; ++j) {
      const fs::path path = at("p/" + std::to_string(i) + "_" + std::to_string(j));
      // binary_search is only valid because changed_files() is expected to come back sorted.
      EXPECT_TRUE(std::binary_search(changed.begin(), changed.end(), path)) << path;
    }
  }
}

// With the Windows platform option, "\n" in the content is written as "\r\n", while the reported
// line count stays 2.
TEST_F(FileTools, WindowsWritesCrLf) {
  FileToolOptions windows = options();
  windows.platform = Platform::windows;
  EXPECT_EQ(WriteFileTool(windows).execute({{"file_path", "w.txt"}, {"content", "a\nb\n"}}, {}).content,
            "Wrote 2 lines to w.txt");
  EXPECT_EQ(read_text(at("w.txt")), "a\r\nb\r\n");
}

}  // namespace
}  // namespace corvane
