#pragma once
// Text decoding for the file tools: finds a file's encoding, byte-order mark and newline kind,
// refuses binary content, and writes edited text back the way the file was.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The result of decoding a file's bytes. `text` is UTF-8.
struct DecodedText {
  std::string text;      // newlines turned into LF unless the file mixes kinds
  std::string encoding;  // e.g. "utf-8", "utf-16-le", "gb18030"
  std::string bom;       // the byte-order mark found at the start, or empty
  double confidence = 1.0;
  std::string source;    // the step that chose the encoding: "empty", "bom", "utf-8", "detector", ...
  bool lossless = true;  // encoding `text` again gives the original bytes
  std::string newline;   // "\r\n", "\n" or "\r"; empty when the file mixes kinds
};

// Content judged binary; the message is "file appears to be binary".
class BinaryFileError : public std::runtime_error {
 public:
  BinaryFileError() : std::runtime_error("file appears to be binary") {}
};

// Text that cannot be written back: lossy decoding, or a character the encoding cannot represent.
class TextEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A character that the target encoding cannot represent.
class UnrepresentableTextError : public TextEncodeError {
 public:
  using TextEncodeError::TextEncodeError;
};

// Decodes file bytes (empty, byte-order mark, UTF-8, detector, locale, GB 18030, lossy UTF-8).
// Throws BinaryFileError.
DecodedText decode_text(std::string_view bytes);

// Encodes `text` as the file was: its newline kind, encoding and mark. Throws TextEncodeError
// (UnrepresentableTextError when a character does not fit the encoding).
std::string encode_text(const DecodedText& original, std::string_view text);

// Our binary test: NUL bytes, or a high share of control bytes other than tab, LF, CR and form
// feed, in the first block.
bool looks_binary(std::string_view bytes);

// Splits at every line boundary (LF, CR LF, CR, VT, FF, 1C-1E, NEL, U+2028, U+2029); a final line
// break does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// The same into `lines`, which is cleared first; reusing one vector saves an allocation per text.
void split_lines(std::string_view text, std::vector<std::string_view>& lines);

// Strict conversion between `encoding` (an ICU converter name or alias) and UTF-8; false when the
// encoding is unknown or the bytes (text) do not convert without loss.
bool decode_strict(std::string_view bytes, const std::string& encoding, std::string& utf8_out);
bool encode_strict(std::string_view utf8, const std::string& encoding, std::string& bytes_out);

}  // namespace corvane
