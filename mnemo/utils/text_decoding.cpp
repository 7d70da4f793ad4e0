/*
 * Decodes file bytes to UTF-8 and encodes UTF-8 back, using ICU converters for UTF-16 and GBK.
 * decode_impl walks a fixed ladder (UTF-8 BOM, UTF-16 BOM, UTF-8 for text suffixes, UTF-8 then GBK
 * for Windows script and data suffixes, else sanitized UTF-8) and names the encoding it settled
 * on. decode_text runs the ladder on whole contents and detect_file_encoding on a leading sample,
 * where a character cut at the end of the sample is tolerated. encode_text takes the encoding
 * names decode_impl returns and converts strictly, failing rather than substituting.
 */
#include "mnemo/utils/text_decoding.hpp"

#include <fcntl.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "common/files.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace mnemo {

namespace {

// Byte-order marks; a match picks the encoding and the mark is stripped from the text.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// Lets unique_ptr close an ICU converter.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// A converter that stops at the first byte or character it cannot convert.
Converter strict_converter(const char* name) {
  // A failure in opening or in setting either callback yields null, which callers treat as a
  // failed conversion.
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  // The STOP callbacks make a conversion fail with an error status instead of inserting
  // substitution characters.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  return U_FAILURE(status) ? nullptr : std::move(converter);
}

std::optional<std::string> strict_to_utf8(std::string_view bytes, const char* encoding) {
  Converter converter = strict_converter(encoding);
  if (!converter) return std::nullopt;
  // Room for twice as many UTF-16 units as input bytes, plus two, which is more than UTF-16 or GBK
  // input can produce.
  std::u16string wide(bytes.size() * 2 + 2, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Each UTF-16 unit yields at most three UTF-8 bytes, and a surrogate pair (two units) yields
  // four.
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> strict_from_utf8(std::string_view text, const char* encoding) {
  // Invalid UTF-8 is refused before ICU sees it.
  if (!common::is_valid_utf8(text)) return std::nullopt;
  // UTF-8 never yields more UTF-16 units than it has bytes; the extra unit is slack.
  std::u16string wide(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &length, text.data(), static_cast<int32_t>(text.size()),
                &status);
  if (U_FAILURE(status)) return std::nullopt;
  Converter converter = strict_converter(encoding);
  if (!converter) return std::nullopt;
  std::string out(static_cast<std::size_t>(length) * 4 + 4, '\0');
  status = U_ZERO_ERROR;
  const int32_t written =
      ucnv_fromUChars(converter.get(), out.data(), static_cast<int32_t>(out.size()), wide.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Exact match after ASCII lower-casing, so ".MD" matches ".md".
bool suffix_in(std::string_view suffix, std::initializer_list<std::string_view> list) {
  const std::string lower = common::to_lower_ascii(suffix);
  for (const auto item : list) {
    if (lower == item) return true;
  }
  return false;
}

DecodedText decode_impl(std::string_view bytes, std::string_view suffix, bool sample) {
  // A sample may end inside a character; that must not count against UTF-8.
  auto valid_utf8 = [&](std::string_view text) {
    if (common::is_valid_utf8(text)) return true;
    if (!sample) return false;
    // Drops up to three trailing bytes, the most a cut character can leave, but never the whole
    // text. Example: a sample that ends with the first two bytes of a three-byte character passes
    // at cut 2.
    for (std::size_t cut = 1; cut <= 3 && cut < text.size(); ++cut) {
      if (common::is_valid_utf8(text.substr(0, text.size() - cut))) return true;
    }
    return false;
  };
  if (bytes.substr(0, 3) == kUtf8Bom) {
    // After a UTF-8 BOM the text is always accepted, with damaged sequences replaced.
    return {common::utf8_sanitize(bytes.substr(3)), "utf-8-sig"};
  }
  const bool le = bytes.substr(0, 2) == kUtf16LeBom;
  if (le || bytes.substr(0, 2) == kUtf16BeBom) {
    std::string_view body = bytes.substr(2);
    // A sample may also split a UTF-16 unit, so its odd last byte is dropped.
    if (sample && body.size() % 2 == 1) body.remove_suffix(1);
    // If the strict UTF-16 conversion fails, control falls through to the suffix steps with the
    // mark still in bytes.
    if (auto text = strict_to_utf8(body, le ? "UTF-16LE" : "UTF-16BE")) {
      return {std::move(*text), le ? "utf-16le" : "utf-16be"};
    }
  }
  // Invalid UTF-8 with one of these suffixes is not tried as GBK; it goes to the last step.
  if (suffix_in(suffix, {".js", ".md", ".py", ".sh", ".ts", ".css", ".ini", ".log", ".txt", ".xml", ".yml", ".conf",
                         ".html", ".json", ".yaml"}) &&
      valid_utf8(bytes)) {
    return {std::string(bytes), "utf-8"};
  }
  if (suffix_in(suffix, {".bat", ".cmd", ".csv", ".reg"})) {
    if (valid_utf8(bytes)) return {std::string(bytes), "utf-8"};
    if (auto text = strict_to_utf8(bytes, "GBK")) return {std::move(*text), "gbk"};
  }
  // The last step cannot fail, and it reports utf-8 even when bytes were replaced.
  return {common::utf8_sanitize(bytes), "utf-8"};
}

}  // namespace

DecodedText decode_text(std::string_view bytes, std::string_view suffix) {
  return decode_impl(bytes, suffix, false);
}

std::string detect_file_encoding(const std::filesystem::path& path) {
  // The size cap is half the range of size_t, so file size does not stop the open here.
  const int fd = common::open_regular_file(path, static_cast<std::size_t>(-1) >> 1);
  if (fd < 0) return "utf-8";
  std::array<char, 8192> buffer{};
  std::size_t filled = 0;
  // Reads until the buffer is full or read returns end of file or an error; EINTR retries.
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return decode_impl(std::string_view(buffer.data(), filled), path.extension().string(), true).encoding;
}

std::optional<std::string> encode_text(std::string_view text, std::string_view encoding) {
  // An encoding name other than the five handled below gives nullopt.
  if (encoding == "utf-8") return common::is_valid_utf8(text) ? std::optional<std::string>(text) : std::nullopt;
  if (encoding == "utf-8-sig") {
    if (!common::is_valid_utf8(text)) return std::nullopt;
    return std::string(kUtf8Bom) + std::string(text);
  }
  if (encoding == "utf-16le" || encoding == "utf-16be") {
    const bool le = encoding == "utf-16le";
    auto body = strict_from_utf8(text, le ? "UTF-16LE" : "UTF-16BE");
    if (!body) return std::nullopt;
    return std::string(le ? kUtf16LeBom : kUtf16BeBom) + *body;
  }
  if (encoding == "gbk") return strict_from_utf8(text, "GBK");
  return std::nullopt;
}

}  // namespace mnemo
