// Decoding file bytes, writing them back, line splitting and the unified diff.
#include "src/tools/text_codec.hpp"

#include <gtest/gtest.h>

#include <random>

#include "src/tools/unified_diff.hpp"

namespace corvane {
namespace {

using namespace std::string_literals;

// A paragraph of ordinary Chinese prose, long enough for the charset detector to judge.
const std::string CHINESE =
    "今天天气很好，我们一起去公园散步。公园里有很多人，有的在跑步，有的在打太极拳。"
    "孩子们在草地上玩耍，老人们坐在长椅上聊天。春天来了，花儿都开了，到处都是一片生机勃勃的景象。\n"
    "我们在湖边坐了一会儿，看着湖面上的小船慢慢地划过，心里感到非常平静。\n";

// Encodes strictly into GBK and fails the test if any character has no GBK form; it supplies real
// legacy-encoded input for the decoder.
std::string gbk_bytes(const std::string& utf8) {
  std::string bytes;
  EXPECT_TRUE(encode_strict(utf8, "gbk", bytes));
  return bytes;
}

TEST(DecodeText, ChoosesEncodingMarkAndNewlineByTheChain) {
  const struct {
    std::string bytes;
    std::string text, encoding, bom, source, newline;
  } cases[] = {
      {"", "", "utf-8", "", "empty", "\n"},
      {"h\xc3\xa9llo\nworld\n", "h\xc3\xa9llo\nworld\n", "utf-8", "", "utf-8", "\n"},
      {"\xEF\xBB\xBFh\xc3\xa9\r\nx\r\n", "h\xc3\xa9\nx\n", "utf-8", "\xEF\xBB\xBF", "bom", "\r\n"},
      {"\xFF\xFE"
       "a\0\r\0\n\0b\0"s,
       "a\nb", "utf-16-le", "\xFF\xFE", "bom", "\r\n"},
      {"\xFE\xFF"
       "\0a\0\r\0b"s,
       "a\nb", "utf-16-be", "\xFE\xFF", "bom", "\r"},
      {"\xFF\xFE\0\0"
       "a\0\0\0"s,
       "a", "utf-32-le", "\xFF\xFE\0\0"s, "bom", "\n"},
      {"a\r\nb\nc", "a\r\nb\nc", "utf-8", "", "utf-8", ""},  // mixed kinds stay as they are
  };
  // Every case expects full confidence and no loss. A leading mark picks the encoding and is
  // stripped from text. A single newline kind is turned into \n and remembered; mixed kinds leave
  // the text unchanged and record an empty newline. Empty input reports utf-8 with \n.
  for (const auto& c : cases) {
    const DecodedText decoded = decode_text(c.bytes);
    EXPECT_EQ(decoded.text, c.text) << c.source;
    EXPECT_EQ(decoded.encoding, c.encoding) << c.source;
    EXPECT_EQ(decoded.bom, c.bom) << c.source;
    EXPECT_EQ(decoded.source, c.source);
    EXPECT_EQ(decoded.newline, c.newline) << c.source;
    EXPECT_TRUE(decoded.lossless);
    EXPECT_DOUBLE_EQ(decoded.confidence, 1.0);
  }
}

TEST(DecodeText, GbkTextIsReadAsGb18030WithoutLoss) {
  // GBK bytes are reported as gb18030, which contains GBK, and the text comes back exactly. Only a
  // nonzero confidence is required because the charset is guessed.
  const DecodedText decoded = decode_text(gbk_bytes(CHINESE));
  EXPECT_EQ(decoded.text, CHINESE);
  EXPECT_EQ(decoded.encoding, "gb18030");
  EXPECT_TRUE(decoded.lossless);
  EXPECT_GT(decoded.confidence, 0.0);
}

TEST(DecodeText, RandomBytesAreRefusedAsBinary) {
  // The fixed seed keeps the bytes the same on every run. 4096 random bytes almost surely contain
  // NULs, which alone mark the data as binary.
  std::mt19937 random(42);
  std::string bytes(4096, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
  EXPECT_THROW(decode_text(bytes), BinaryFileError);

  // Without a single NUL, the share of control bytes still gives random data away.
  for (char& b : bytes) {
    if (b == '\0') b = '\x01';
  }
  EXPECT_TRUE(looks_binary(bytes));
  // Ordinary text with escape sequences, tabs, form feeds and CRLF must not be judged binary.
  EXPECT_FALSE(looks_binary("colour \x1b[31mred\x1b[0m text\tand\ftabs\r\n"));
  // A short header holding NULs and high bytes must throw; the catch also pins the exact message.
  try {
    decode_text("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s);
    FAIL() << "binary content decoded";
  } catch (const BinaryFileError& e) {
    EXPECT_STREQ(e.what(), "file appears to be binary");
  }
}

TEST(EncodeText, WritesBackEncodingMarkAndNewlines) {
  const std::string original =
      "\xFF\xFE"
      "a\0\r\0\n\0b\0\r\0\n\0"s;
  const DecodedText decoded = decode_text(original);
  // Re-encoding unchanged text restores the mark, the UTF-16 byte order and the CRLF endings byte
  // for byte. In the second call both \r\n and a bare \n come out as \r\n, so every line break is
  // written with the remembered kind.
  EXPECT_EQ(encode_text(decoded, decoded.text), original);
  EXPECT_EQ(encode_text(decoded, "a\r\nc\n"),
            "\xFF\xFE"
            "a\0\r\0\n\0c\0\r\0\n\0"s);

  const DecodedText mixed = decode_text("a\r\nb\n");
  EXPECT_EQ(encode_text(mixed, "x\r\ny\n"), "x\r\ny\n");  // mixed files take the text as it is

  const DecodedText gbk = decode_text(gbk_bytes(CHINESE));
  // The GBK round trip gives back the same bytes, even though the file was reported as gb18030.
  EXPECT_EQ(encode_text(gbk, CHINESE), gbk_bytes(CHINESE));
}

TEST(EncodeText, RefusesLossyTextAndUnrepresentableCharacters) {
  DecodedText lossy = decode_text("abc");
  // Setting lossless to false marks the text as decoded with replacement characters, and writing
  // it back is refused whatever the new text is.
  lossy.lossless = false;
  try {
    encode_text(lossy, "abc");
    FAIL();
  } catch (const TextEncodeError& e) {
    EXPECT_STREQ(e.what(), "cannot safely write text decoded with replacement characters");
  }
  DecodedText latin = decode_text("abc");
  // With the encoding switched to Latin-1, é is written as one byte, while a character outside
  // that charset raises UnrepresentableTextError instead of being replaced.
  latin.encoding = "iso-8859-1";
  EXPECT_EQ(encode_text(latin, "caf\xc3\xa9"), "caf\xe9");
  EXPECT_THROW(encode_text(latin, "\xe4\xb8\xad"), UnrepresentableTextError);
}

TEST(SplitLines, BreaksAtEveryLineBoundary) {
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n\n", {"", ""}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\x0b"
       "b\x0c"
       "c\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d",
       {"a", "b", "c", "d"}},
      {"tab\there", {"tab\there"}},
  };
  // A trailing line break adds no empty line, but two bare breaks give two empty lines. CR, CRLF,
  // vertical tab, form feed, the 0x1c to 0x1e separators, NEL and the Unicode line and paragraph
  // separators all split; a tab does not.
  for (const auto& c : cases) {
    const auto lines = split_lines(c.text);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines) << c.text;
  }
}

TEST(UnifiedDiff, ShowsHunksWithThreeLinesOfContext) {
  const std::string old_text = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n";
  const std::string new_text = "1\n2\nthree\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n15\n16\n";
  EXPECT_EQ(unified_diff(old_text, new_text, "a/f", "b/f"),
            "--- a/f\n+++ b/f\n"
            "@@ -1,6 +1,6 @@\n 1\n 2\n-3\n+three\n 4\n 5\n 6\n"
            "@@ -11,5 +11,5 @@\n 11\n 12\n 13\n-14\n 15\n+16\n");
  // Equal texts give an empty string. A count of 1 is left out of the hunk header, and a last line
  // without a newline is flagged after each side.
  EXPECT_EQ(unified_diff("same\n", "same\n", "a", "b"), "");
  EXPECT_EQ(unified_diff("", "x\n", "a", "b"), "--- a\n+++ b\n@@ -0,0 +1 @@\n+x\n");
  EXPECT_EQ(unified_diff("a\nb", "a\nc", "a", "b"),
            "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n");
}

}  // namespace
}  // namespace corvane
