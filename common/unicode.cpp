/*
 * Wraps ICU for two text transforms. The UTF-8 input is decoded to a UnicodeString, folded or
 * normalised there, and encoded back to UTF-8.
 */
#include "common/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace common {

namespace {

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string case_fold(std::string_view text) {
  icu::UnicodeString folded = from_utf8(text);
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(folded);
}

std::string to_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // getNFCInstance hands back a shared instance that ICU owns, so it is used without being
  // deleted. A failed lookup or normalisation throws std::runtime_error carrying ICU's error name.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU NFC unavailable: ") + u_errorName(status));
  const icu::UnicodeString normalized = nfc->normalize(from_utf8(text), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("NFC normalisation failed: ") + u_errorName(status));
  return to_utf8(normalized);
}

}  // namespace common
