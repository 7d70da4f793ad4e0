// UTF-8 checking with its decoding messages, Unicode blank trimming and output path resolution.
#include "src/builtin_skill_runtime/text_io.hpp"

#include <gtest/gtest.h>

#include "src/builtin_skill_runtime/skill.hpp"
#include "tests/support/temp_home.hpp"

namespace {

// Returns the decoding message, or "" when the bytes are valid UTF-8.
std::string decode_error(std::string_view bytes) {
  try {
    tinker::require_utf8(bytes);
  } catch (const tinker::SkillError& ex) {
    return ex.what();
  }
  return "";
}

TEST(RequireUtf8, NamesTheFirstBadByte) {
  // The position is the index of the sequence's lead byte. The cases cover a stray continuation
  // byte, an overlong two-byte lead, an overlong three-byte form and a surrogate. They also cover
  // a code point above U+10FFFF and a truncated sequence after the 3-byte "中".
  const std::pair<std::string, std::string> cases[] = {
      {"plain 中文 ✓ 𝄞", ""},
      {"ab\x80", "'utf-8' codec can't decode byte 0x80 in position 2: invalid start byte"},
      {"\xC0\xAF", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},  // overlong
      {"x\xE0\x80\x80", "'utf-8' codec can't decode byte 0xe0 in position 1: invalid continuation byte"},
      {"\xED\xA0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},  // surrogate
      {"\xF4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"中\xE6\x96", "'utf-8' codec can't decode byte 0xe6 in position 3: unexpected end of data"},
  };
  for (const auto& [bytes, message] : cases) EXPECT_EQ(decode_error(bytes), message);
}

TEST(StripBlanks, AsciiAndUnicodeWhiteSpace) {
  // Ideographic, no-break, em and other Unicode spaces are stripped like ASCII blanks. The
  // byte-order mark is kept, and all-blank text becomes "".
  EXPECT_EQ(tinker::strip_blanks(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(tinker::strip_blanks("\u3000\u3000正文\u3000"), "正文");
  EXPECT_EQ(tinker::strip_blanks("\u00A0\u2003a\u202F\u205F"), "a");
  EXPECT_EQ(tinker::strip_blanks("\uFEFFa"), "\uFEFFa");  // a byte-order mark is not white space
  EXPECT_EQ(tinker::strip_blanks_left("  a  "), "a  ");
  EXPECT_EQ(tinker::strip_blanks_right("  a  "), "  a");
  EXPECT_EQ(tinker::strip_blanks("\u3000"), "");
}

class OutputPath : public testsupport::TempHomeTest {};

TEST_F(OutputPath, TildeAndRelativePaths) {
  // "~" and "~/" expand to the fixture's home directory. Relative paths resolve against the
  // current directory with ".." collapsed. "~user" is kept as a literal name.
  EXPECT_EQ(tinker::resolve_output_path("~/docs/a.docx"), home() / "docs" / "a.docx");
  EXPECT_EQ(tinker::resolve_output_path("~"), home());
  EXPECT_EQ(tinker::resolve_output_path("x/../b.docx"), std::filesystem::current_path() / "b.docx");
  EXPECT_EQ(tinker::resolve_output_path("~user/a"), std::filesystem::current_path() / "~user" / "a");
}

}  // namespace
