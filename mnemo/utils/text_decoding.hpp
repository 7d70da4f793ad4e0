#pragma once
// The decoding ladder of the file steps: byte-order marks, then UTF-8 for text suffixes, GBK for
// Windows script and data files, else UTF-8 with replacement characters. Files are written back in
// the encoding they were read in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mnemo {

struct DecodedText {
  std::string text;      // UTF-8
  std::string encoding;  // "utf-8", "utf-8-sig", "utf-16le", "utf-16be" or "gbk"
};

// `suffix` is the file's suffix with its dot (any case), e.g. ".md".
DecodedText decode_text(std::string_view bytes, std::string_view suffix);

// The encoding of a file judged from its first 8192 bytes; "utf-8" when it cannot be opened.
std::string detect_file_encoding(const std::filesystem::path& path);

// UTF-8 text in `encoding` (a byte-order mark leads for the BOM encodings); nullopt when the
// encoding cannot represent the text.
std::optional<std::string> encode_text(std::string_view text, std::string_view encoding);

}  // namespace mnemo
