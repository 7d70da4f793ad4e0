/*
 * Converts file bytes to UTF-8 text along with what is needed to write them back, and converts
 * edited text back to the original bytes. decode_text tries, in order, a byte-order mark, plain
 * UTF-8, a binary check that throws, the ICU detector's guess, the locale encoding, GB 18030, the
 * low-confidence guess, and finally lossy sanitising. Each strict attempt records whether
 * re-encoding reproduces the exact bytes. make_decoded keeps a single newline style and normalises
 * it to LF; encode_text reverses the newlines and encoding, prepends the mark, and refuses lossy
 * decodes. split_lines yields the line views that grep searches.
 */
#include "src/tools/text_codec.hpp"

#include <langinfo.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace corvane {
namespace {

// looks_binary examines only this many leading bytes.
constexpr std::size_t BINARY_PROBE_BYTES = 8192;
// Share of disallowed control bytes in the probe above which content counts as binary.
constexpr double BINARY_CONTROL_SHARE = 0.10;
// The detector sees at most this much: lines with high bytes first, as ASCII says nothing.
constexpr std::size_t DETECTOR_SAMPLE_BYTES = 256 * 1024;

// These deleters let unique_ptr close ICU handles on every return path.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

struct DetectorCloser {
  void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};

// STOP callbacks make any illegal or unmappable sequence a failure instead of a substitute
// character. Both strict functions and the lossless test depend on this.
Converter open_strict_converter(const std::string& encoding) {
  UErrorCode status = U_ZERO_ERROR;
  Converter cnv(ucnv_open(encoding.c_str(), &status));
  if (U_FAILURE(status) || !cnv) return nullptr;
  ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return nullptr;
  return cnv;
}

// Two-pass ICU preflight: the first call with no buffer reports the length with an overflow
// status, which is expected, so the status is reset before the real call.
bool utf16_to_utf8(const std::u16string& in, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, in.data(), static_cast<int32_t>(in.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out.resize(static_cast<std::size_t>(length));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, in.data(), static_cast<int32_t>(in.size()), &status);
  return U_SUCCESS(status);
}

bool utf8_to_utf16(std::string_view in, std::u16string& out) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, in.data(), static_cast<int32_t>(in.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out.resize(static_cast<std::size_t>(length));
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), length, &length, in.data(), static_cast<int32_t>(in.size()), &status);
  return U_SUCCESS(status);
}

// "UTF_8", "Utf-8" and "utf8" all count; UTF-8 bypasses ICU in both strict functions.
bool is_utf8_name(const std::string& encoding) {
  const std::string name = common::replace_all(common::to_lower_ascii(encoding), "_", "-");
  return name == "utf-8" || name == "utf8";
}

// gbk, cp936 and ms936 are read as their superset GB 18030.
std::string normalise_encoding_name(const std::string& name) {
  // Other names are only lower-cased, with underscores kept: "CP936" gives "gb18030", "Shift_JIS"
  // gives "shift_jis".
  const std::string key = common::replace_all(common::to_lower_ascii(name), "_", "-");
  if (key == "gbk" || key == "cp936" || key == "ms936") return "gb18030";
  return common::to_lower_ascii(name);
}

struct Guess {
  std::string encoding;
  double confidence = 0;
};

// For input over 256 KiB, whole lines with a byte at or above 0x80 or an escape byte are
// collected, and the last one is cut at the limit. With no such line, the first 256 KiB is used
// instead.
std::string detector_sample(std::string_view bytes) {
  if (bytes.size() <= DETECTOR_SAMPLE_BYTES) return std::string(bytes);
  std::string sample;
  std::size_t start = 0;
  while (start < bytes.size() && sample.size() < DETECTOR_SAMPLE_BYTES) {
    std::size_t end = bytes.find('\n', start);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    const std::string_view line = bytes.substr(start, end - start);
    if (std::any_of(line.begin(), line.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == 0x1B; })) {
      sample.append(line.substr(0, DETECTOR_SAMPLE_BYTES - sample.size()));
    }
    start = end;
  }
  return sample.empty() ? std::string(bytes.substr(0, DETECTOR_SAMPLE_BYTES)) : sample;
}

std::optional<Guess> detect_encoding(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&status));
  if (U_FAILURE(status)) return std::nullopt;
  const std::string sample = detector_sample(bytes);
  ucsdet_setText(detector.get(), sample.data(), static_cast<int32_t>(sample.size()), &status);
  const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
  if (U_FAILURE(status) || !match) return std::nullopt;
  const char* name = ucsdet_getName(match, &status);
  const int32_t confidence = ucsdet_getConfidence(match, &status);
  if (U_FAILURE(status) || !name) return std::nullopt;
  // ICU reports confidence from 0 to 100; it is scaled here, so 35 becomes 0.35.
  return Guess{normalise_encoding_name(name), confidence / 100.0};
}

std::optional<std::string> locale_encoding() {
  const char* codeset = nl_langinfo(CODESET);
  // An unset codeset is treated as UTF-8, and "ANSI_X3.4-1968" is another name for ASCII.
  std::string name = codeset && *codeset ? codeset : "utf-8";
  if (common::to_lower_ascii(name) == "ansi_x3.4-1968") name = "ascii";
  name = normalise_encoding_name(name);
  const std::string key = common::replace_all(name, "_", "-");
  // ASCII and UTF-8 give nullopt because decode_text has already tried strict UTF-8, which covers
  // both.
  if (key == "us-ascii" || key == "ascii" || key == "utf8" || key == "utf-8") return std::nullopt;
  return name;
}

// Every CR LF and every lone CR becomes LF.
std::string to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
    } else {
      out.push_back('\n');
      // Consumes the LF of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// Returns the one break style found and rewrites it to LF. Mixed styles give "" and leave the text
// untouched, and text with no breaks reports "\n". For example, "a\r\nb\r\n" gives "\r\n" with
// text "a\nb\n", while "a\r\nb\n" gives "".
std::string normalise_newlines(std::string& text) {
  std::size_t crlf = 0, lf = 0, cr = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++crlf;
        ++i;
      } else {
        ++cr;
      }
    } else if (text[i] == '\n') {
      ++lf;
    }
  }
  const int kinds = (crlf > 0) + (lf > 0) + (cr > 0);
  if (kinds > 1) return "";
  if (crlf == 0 && cr == 0) return "\n";
  text = to_lf(text);
  return crlf > 0 ? "\r\n" : "\r";
}

DecodedText make_decoded(std::string text, std::string encoding, std::string bom, double confidence, std::string source,
                         bool lossless) {
  DecodedText decoded;
  // The newline style is taken before the text is moved in.
  decoded.newline = normalise_newlines(text);
  decoded.text = std::move(text);
  decoded.encoding = std::move(encoding);
  decoded.bom = std::move(bom);
  decoded.confidence = confidence;
  decoded.source = std::move(source);
  decoded.lossless = lossless;
  return decoded;
}

struct Mark {
  std::string_view bytes;
  const char* encoding;
};

// Marks are tried in this order and the first match wins. A longer mark that begins with the same
// bytes as a shorter one therefore comes first.
constexpr Mark BYTE_ORDER_MARKS[] = {
    {std::string_view("\xFF\xFE\x00\x00", 4), "utf-32-le"}, {std::string_view("\x00\x00\xFE\xFF", 4), "utf-32-be"},
    {std::string_view("\xEF\xBB\xBF", 3), "utf-8"},         {std::string_view("\xFF\xFE", 2), "utf-16-le"},
    {std::string_view("\xFE\xFF", 2), "utf-16-be"},
};

// Decodes strictly and records whether encoding the result again gives the bytes back.
std::optional<DecodedText> try_strict(std::string_view bytes, const std::string& encoding, std::string bom,
                                      double confidence, const char* source) {
  std::string text;
  if (!decode_strict(bytes, encoding, text)) return std::nullopt;
  std::string again;
  // Compared against the raw bytes before newline normalisation. A false result makes encode_text
  // refuse to write the text back.
  const bool lossless = encode_strict(text, encoding, again) && again == bytes;
  return make_decoded(std::move(text), encoding, std::move(bom), confidence, source, lossless);
}

}  // namespace

bool decode_strict(std::string_view bytes, const std::string& encoding, std::string& utf8_out) {
  if (is_utf8_name(encoding)) {
    if (!common::is_valid_utf8(bytes)) return false;
    utf8_out.assign(bytes);
    return true;
  }
  Converter cnv = open_strict_converter(encoding);
  if (!cnv) return false;
  // The initial buffer is a guess; the overflow branch below retries with the exact length ICU
  // reports.
  std::u16string units(bytes.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                 static_cast<int32_t>(bytes.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    units.assign(static_cast<std::size_t>(length) + 1, u'\0');
    status = U_ZERO_ERROR;
    // The converter is reset so the retry does not carry state from the failed pass.
    ucnv_resetToUnicode(cnv.get());
    length = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                           static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status)) return false;
  units.resize(static_cast<std::size_t>(length));
  return utf16_to_utf8(units, utf8_out);
}

bool encode_strict(std::string_view utf8, const std::string& encoding, std::string& bytes_out) {
  if (is_utf8_name(encoding)) {
    if (!common::is_valid_utf8(utf8)) return false;
    bytes_out.assign(utf8);
    return true;
  }
  Converter cnv = open_strict_converter(encoding);
  std::u16string units;
  if (!cnv || !utf8_to_utf16(utf8, units)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      ucnv_fromUChars(cnv.get(), nullptr, 0, units.data(), static_cast<int32_t>(units.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  bytes_out.assign(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(cnv.get());
  ucnv_fromUChars(cnv.get(), bytes_out.data(), length, units.data(), static_cast<int32_t>(units.size()), &status);
  // The buffer is exactly `length` bytes with no room for a terminator, so ICU's not-terminated
  // warning still counts as success.
  return U_SUCCESS(status) || status == U_STRING_NOT_TERMINATED_WARNING;
}

bool looks_binary(std::string_view bytes) {
  const std::string_view probe = bytes.substr(0, BINARY_PROBE_BYTES);
  if (probe.empty()) return false;
  std::size_t controls = 0;
  for (const char ch : probe) {
    const auto c = static_cast<unsigned char>(ch);
    // Any NUL byte in the probe makes the input binary outright.
    if (c == 0) return true;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) ++controls;
  }
  // Tab, LF, CR and FF are allowed. With an 8192-byte probe, 820 other controls give 0.1001
  // (binary) and 819 give 0.09998 (text).
  return static_cast<double>(controls) / static_cast<double>(probe.size()) > BINARY_CONTROL_SHARE;
}

DecodedText decode_text(std::string_view bytes) {
  if (bytes.empty()) return make_decoded("", "utf-8", "", 1.0, "empty", true);
  for (const Mark& mark : BYTE_ORDER_MARKS) {
    if (bytes.substr(0, mark.bytes.size()) != mark.bytes) continue;
    std::string text;
    if (decode_strict(bytes.substr(mark.bytes.size()), mark.encoding, text)) {
      return make_decoded(std::move(text), mark.encoding, std::string(mark.bytes), 1.0, "bom", true);
    }
    // Once a mark matches but its body fails strict decoding, no shorter mark is tried. The bytes
    // then go on, mark included, to the steps below.
    break;
  }
  if (common::is_valid_utf8(bytes)) return make_decoded(std::string(bytes), "utf-8", "", 1.0, "utf-8", true);
  // Valid UTF-8 returns above even when it holds NUL bytes, so this check sees only input that is
  // not UTF-8.
  if (looks_binary(bytes)) throw BinaryFileError();

  const std::optional<Guess> guess = detect_encoding(bytes);
  // A guess with confidence 0.05 skips this step; after the locale and GB 18030 attempts it is
  // tried once more below.
  if (guess && guess->confidence >= 0.1) {
    if (auto decoded = try_strict(bytes, guess->encoding, "", guess->confidence, "detector"))
      return std::move(*decoded);
  }
  if (const auto locale = locale_encoding()) {
    // Locale and GB 18030 decodes carry fixed confidences of 0.6 and 0.4.
    if (auto decoded = try_strict(bytes, *locale, "", 0.6, "locale")) return std::move(*decoded);
  }
  if (auto decoded = try_strict(bytes, "gb18030", "", 0.4, "gb18030-fallback")) return std::move(*decoded);
  if (guess) {
    if (auto decoded = try_strict(bytes, guess->encoding, "", guess->confidence, "detector-low-confidence")) {
      return std::move(*decoded);
    }
  }
  // Invalid sequences are replaced, so the result is marked not lossless and encode_text will
  // refuse it.
  return make_decoded(common::utf8_sanitize(bytes), "utf-8", "", 0.0, "lossy-fallback", false);
}

std::string encode_text(const DecodedText& original, std::string_view text) {
  if (!original.lossless) throw TextEncodeError("cannot safely write text decoded with replacement characters");
  std::string body(text);
  // An empty style means the file had mixed breaks, and the text is written exactly as given.
  // Otherwise, with original "\r\n", "x\ny\r\n" becomes "x\r\ny\r\n".
  if (!original.newline.empty()) {
    body = to_lf(body);
    if (original.newline != "\n") body = common::replace_all(body, "\n", original.newline);
  }
  std::string bytes;
  if (!encode_strict(body, original.encoding, bytes)) {
    throw UnrepresentableTextError("text cannot be represented in " + original.encoding);
  }
  // The original mark goes back in front of the encoded body.
  return original.bom + bytes;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  split_lines(text, lines);
  return lines;
}

void split_lines(std::string_view text, std::vector<std::string_view>& lines) {
  // Clears the caller's vector, so it can be reused across files without reallocation.
  lines.clear();
  std::size_t start = 0;
  std::size_t i = 0;
  // Every line break begins with a control byte or a byte of 0x80 and above: eight printable ASCII
  // bytes in a row hold none and are passed over at once.
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // A byte is flagged when its high bit is set, or when subtracting 0x20 borrows into it. For
      // example, LF 0x0A gives 0xEA, and masking with ~0x0A leaves 0xE0, so it is flagged; 'A'
      // 0x41 gives 0x21 and is not flagged.
      const std::uint64_t candidates = (word | ((word - 0x20 * ONES) & ~word)) & HIGH;
      if (candidates == 0) {
        i += 8;
        continue;
      }
      // The lowest flag is exact (borrows only mark bytes above a true one): go straight to it.
      if constexpr (std::endian::native == std::endian::little) i += std::countr_zero(candidates) / 8;
    }
    // On big-endian hosts there is no jump, and the scan goes on byte by byte from `i`.
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t break_len = 0;
    if (c == '\r') {
      break_len = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) {
      break_len = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      break_len = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      break_len = 3;
    }
    if (break_len == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += break_len;
    start = i;
  }
  // A trailing break adds no empty last line: "a\n" gives ["a"], while "a\n\nb" gives ["a", "",
  // "b"].
  if (start < text.size()) lines.push_back(text.substr(start));
}

}  // namespace corvane
