/*
 * Unit tests for the shared helpers: UTF-8 counting, cutting, checking and repair; JSON dumping
 * and depth-limited parsing; random hex ids, digests and truthy strings; atomic file writes, line
 * appends and per-path locks; and dotenv parsing, lookup and loading. The file tests work inside a
 * TempDir and count its entries afterwards to show that no temporary siblings remain. The dotenv
 * loading test fixes one variable as set and one as unset with ScopedEnv before loading.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/dotenv.hpp"
#include "common/file_lock.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/ids.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

TEST(Utf8, CountsAndCutsOnCodePointBoundaries) {
  const std::string text = "a中b😀c";  // 1 + 3 + 1 + 4 + 1 bytes
  EXPECT_EQ(common::utf8_length(text), 5u);
  // Counts are code points, not bytes: a prefix of 2 is "a" plus the three-byte 中, a suffix of 2
  // is the four-byte emoji plus "c", and substr(1, 3) starts at 中.
  EXPECT_EQ(common::utf8_prefix(text, 2), "a中");
  EXPECT_EQ(common::utf8_suffix(text, 2), "😀c");
  EXPECT_EQ(common::utf8_substr(text, 1, 3), "中b😀");
  // A count beyond the length gives the whole text, and a count of zero gives an empty one.
  EXPECT_EQ(common::utf8_prefix(text, 99), text);
  EXPECT_EQ(common::utf8_suffix(text, 0), "");
}

TEST(Utf8, InvalidBytesCountOnceAndAreReplaced) {
  // 0xC3 opens a two-byte sequence that "y" does not continue, and 0xFF never occurs in UTF-8;
  // each bad byte counts as one character (length 4) and is replaced by U+FFFD, the bytes EF BF
  // BD.
  const std::string bad = std::string("x") + char(0xC3) + "y" + char(0xFF);
  EXPECT_FALSE(common::is_valid_utf8(bad));
  EXPECT_EQ(common::utf8_length(bad), 4u);
  EXPECT_EQ(common::utf8_sanitize(bad), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_TRUE(common::is_valid_utf8("中文"));
  // Overlong and surrogate forms are not UTF-8.
  EXPECT_FALSE(common::is_valid_utf8("\xC0\xAF"));
  // These bytes would encode U+D800, a surrogate.
  EXPECT_FALSE(common::is_valid_utf8("\xED\xA0\x80"));
}

// Long texts are passed over eight ASCII bytes at a time: what is not ASCII is found at any offset.
TEST(Utf8, LongTextsCountAndCheckEveryByteWhereverItSits) {
  // Offsets 0 to 24 put the inserted byte at every position of three eight-byte blocks of the
  // 40-byte ASCII run.
  for (std::size_t at = 0; at <= 24; ++at) {
    const std::string ascii(40, 'a');
    const std::string good = ascii.substr(0, at) + "中" + ascii.substr(at);
    EXPECT_EQ(common::utf8_length(good), 41u) << at;
    EXPECT_TRUE(common::is_valid_utf8(good)) << at;
    const std::string bad = ascii.substr(0, at) + char(0xFF) + ascii.substr(at);
    EXPECT_EQ(common::utf8_length(bad), 41u) << at;
    EXPECT_FALSE(common::is_valid_utf8(bad)) << at;
    // A three-byte sequence cut after two bytes: each leftover byte counts once, so the length is
    // at + 2.
    const std::string cut = ascii.substr(0, at) + "\xE4\xB8";
    EXPECT_EQ(common::utf8_length(cut), at + 2) << at;
    EXPECT_FALSE(common::is_valid_utf8(cut)) << at;
  }
}

TEST(JsonUtil, DumpNeverThrowsOnInvalidUtf8AndKeepsNonAscii) {
  // A plain nlohmann dump with its default error handler throws on 0xFF; dump_json writes U+FFFD
  // instead and leaves 中 unescaped.
  nlohmann::json value = {{"k", std::string("ok\xFF")}, {"z", "中"}};
  std::string out;
  ASSERT_NO_THROW(out = common::dump_json(value));
  EXPECT_EQ(out, "{\"k\":\"ok\xEF\xBF\xBD\",\"z\":\"中\"}");
  EXPECT_EQ(common::dump_json(nlohmann::json("中"), -1, true), "\"\\u4e2d\"");
}

TEST(Ids, RandomHexHasRequestedLengthAndAlphabet) {
  for (std::size_t digits : {1u, 8u, 16u, 32u}) {
    const std::string id = common::random_hex(digits);
    EXPECT_EQ(id.size(), digits);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Two 32-digit ids that differ show the digits are not fixed.
  EXPECT_NE(common::random_hex(32), common::random_hex(32));
}

TEST(Hash, KnownDigests) {
  // The well-known SHA-256 and SHA-1 digests of "abc".
  EXPECT_EQ(common::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(common::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Strings, TruthyValues) {
  // Surrounding spaces and case are ignored, but "2" and "y" are false, so only whole words from
  // the accepted set count.
  for (const char* yes : {"1", "on", " YES ", "True"}) EXPECT_TRUE(common::is_truthy(yes)) << yes;
  for (const char* no : {"", "0", "2", "off", "y"}) EXPECT_FALSE(common::is_truthy(no)) << no;
}

TEST(Files, AtomicWriteReplacesAndKeepsMode) {
  TempDir dir;
  const auto file = dir.path() / "a.json";
  common::write_file_atomic(file, "one");
  EXPECT_EQ(read_text(file), "one");
  ::chmod(file.c_str(), 0640);
  common::write_file_atomic(file, "two");
  EXPECT_EQ(read_text(file), "two");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  common::write_file_atomic(dir.path() / "secret", "k", 0600);
  ASSERT_EQ(::stat((dir.path() / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary siblings are left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Only a.json and secret may remain.
  EXPECT_EQ(entries, 2u);
}

TEST(Files, AtomicWriteLeavesOpenReadersAndHardLinksWithTheOldContent) {
  TempDir dir;
  const auto file = dir.path() / "doc.txt";
  const auto link = dir.path() / "other-name.txt";
  common::write_file_atomic(file, "old");
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  std::ifstream reader(file);
  // The open reader and the hard link still see "old", so the new text goes into a new file that
  // takes the name, not into the old one.
  common::write_file_atomic(file, "new");
  EXPECT_EQ(read_text(file), "new");
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(read_text(link), "old");
}

TEST(Files, AtomicWriteRefusesSpecialFilesAndLeavesThemInPlace) {
  TempDir dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto subdir = dir.path() / "sub";
  std::filesystem::create_directory(subdir);
  // A FIFO and a directory both throw, and both are left as they were.
  for (const auto& target : {fifo, subdir}) {
    EXPECT_THROW(common::write_file_atomic(target, "x"), std::system_error) << target;
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_directory(subdir));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary file may be left";
  // A character device: /dev/null itself must survive even when the test runs as root.
  EXPECT_THROW(common::write_file_atomic("/dev/null", "x"), std::system_error);
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST(JsonUtil, ParseRefusesNestingBeyondTheCapWithoutRecursing) {
  // 100 levels parse; the case labels put the cap between that and 129.
  const std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(common::parse_json(ok).dump().size(), 200u);
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {std::string(129, '[') + std::string(129, ']'), "one level past the cap"},
      {std::string(100000, '['), "unterminated and very deep"},
      {[] {
         std::string s;
         for (int i = 0; i < 70000; ++i) s += "{\"a\":";
         return s + "1" + std::string(70000, '}');
       }(),
       "deep objects"},
  };
  // All three entry points refuse: the two throwing ones with parse_error, and the _or_discarded
  // one by returning a discarded value.
  for (const auto& c : cases) {
    EXPECT_THROW(common::parse_json(c.text), nlohmann::json::parse_error) << c.why;
    EXPECT_THROW(common::parse_ordered_json(c.text), nlohmann::json::parse_error) << c.why;
    EXPECT_TRUE(common::parse_json_or_discarded(c.text).is_discarded()) << c.why;
  }
  // The fourth argument sets a second limit that even the shallow "[1,2]" exceeds at 4.
  EXPECT_THROW(common::parse_json("[1,2]", common::kMaxJsonDepth, 4), nlohmann::json::parse_error);
  EXPECT_THROW(common::parse_json("{\"a\":"), nlohmann::json::parse_error);
  // The ordered parse keeps "b" before "a", where the plain json type would sort them.
  EXPECT_EQ(common::parse_ordered_json("{\"b\":1,\"a\":[2]}").dump(), "{\"b\":1,\"a\":[2]}");
}

TEST(Files, AtomicWriteIntoMissingDirectoryFailsWithPath) {
  TempDir dir;
  try {
    common::write_file_atomic(dir.path() / "missing" / "f", "x");
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    // The error text must name the missing directory.
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
  }
}

TEST(Files, AppendLineEndsATornLastLineFirst) {
  TempDir dir;
  const auto file = dir.path() / "log.jsonl";
  common::append_line(file, "{\"a\":1}");
  // Simulates a record cut mid-write, with no newline after it.
  write_text(file, read_text(file) + "{\"torn\":");
  // append_line first ends the torn line, so the new record starts on its own line and the torn
  // text stays as a line of its own.
  common::append_line(file, "{\"b\":2}");
  EXPECT_EQ(read_text(file), "{\"a\":1}\n{\"torn\":\n{\"b\":2}\n");
}

TEST(Files, ReadMissingFile) {
  TempDir dir;
  // The optional form gives nothing for a missing file; the plain form throws.
  EXPECT_FALSE(common::read_file_if_exists(dir.path() / "nope").has_value());
  EXPECT_THROW(common::read_file(dir.path() / "nope"), std::system_error);
}

TEST(FileLock, SamePathSameLockAcrossSpellings) {
  TempDir dir;
  // The same mutex object comes back for dir/x and dir/./x, so paths are normalised before lookup;
  // another name gets another mutex.
  EXPECT_EQ(&common::path_lock(dir.path() / "x"), &common::path_lock(dir.path() / "." / "x"));
  EXPECT_NE(&common::path_lock(dir.path() / "x"), &common::path_lock(dir.path() / "y"));
  // The lock really serialises concurrent appends of one file.
  const auto file = dir.path() / "count";
  write_text(file, "0");
  std::vector<std::thread> threads;
  // 4 threads each do 50 read-increment-write steps under the lock, so the count must end at 200;
  // an unguarded step could lose increments.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::lock_guard guard(common::path_lock(file));
        const int n = std::stoi(read_text(file));
        common::write_file_atomic(file, std::to_string(n + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_text(file), "200");
}

TEST(Dotenv, ParsesAssignmentsQuotesAndComments) {
  // The expected pairs show the rules: comment lines and lines without "=" are skipped, "export"
  // and spaces around "=" are dropped, " # note" after an unquoted value is cut but "#" with no
  // space before it is kept, double quotes expand \n and may span lines, single quotes keep "#",
  // and an empty value stays.
  const auto vars = common::parse_dotenv(
      "# comment\n"
      "A=1\n"
      "export B = two words # note\n"
      "C=\"line\\nnext\"\n"
      "D='single # kept'\n"
      "not an assignment\n"
      "E=\n"
      "F=\"multi\nline\"\n"
      "G=x#y\n");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "1"}, {"B", "two words"},   {"C", "line\nnext"}, {"D", "single # kept"},
      {"E", ""},  {"F", "multi\nline"}, {"G", "x#y"}};
  // The result keeps file order.
  EXPECT_EQ(vars, expected);
}

TEST(Dotenv, SearchStopsAtHomeWhichIsNotSearched) {
  TempDir root;
  const auto home = root.path() / "home";
  const auto deep = home / "proj" / "sub";
  std::filesystem::create_directories(deep);
  write_text(home / ".env", "X=1\n");
  // The search runs upward from deep and stops below home, so home/.env is not found until proj
  // has its own .env.
  EXPECT_FALSE(common::find_dotenv(deep, home).has_value());
  write_text(home / "proj" / ".env", "X=2\n");
  EXPECT_EQ(common::find_dotenv(deep, home), home / "proj" / ".env");
  // The starting directory itself is always looked at, even when it is the home directory.
  EXPECT_EQ(common::find_dotenv(home, home), home / ".env");
}

TEST(Dotenv, LoadDoesNotOverrideSetVariables) {
  TempDir dir;
  write_text(dir.path() / ".env", "CORVANE_T_SET=fromfile\nCORVANE_T_NEW=fromfile\n");
  testsupport::ScopedEnv set("CORVANE_T_SET", std::string("kept"));
  testsupport::ScopedEnv unset("CORVANE_T_NEW", std::nullopt);
  // Loading sets only variables not already set.
  common::load_dotenv(dir.path() / ".env");
  EXPECT_STREQ(std::getenv("CORVANE_T_SET"), "kept");
  EXPECT_STREQ(std::getenv("CORVANE_T_NEW"), "fromfile");
}

}  // namespace
