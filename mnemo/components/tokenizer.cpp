/*
 * Splits text into index terms. Each Tokenizer subclass supplies cut, which yields raw pieces, and
 * the shared tokenize lower-cases them with Unicode rules and drops any found in the stop-word set
 * that the constructor loads once. RegexTokenizer walks the UTF-8 bytes itself. SegmentTokenizer
 * hands the text to an ICU word break iterator kept per thread, then splits possessives at the
 * apostrophe. The stop-word list's SHA-256 feeds fingerprint, so another list or another class
 * gives another fingerprint.
 */
#include "mnemo/components/tokenizer.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/hash.hpp"
#include "common/json_util.hpp"
#include "common/logger.hpp"
#include "common/strings.hpp"
#include "mnemo/utils/atomic_file.hpp"

namespace mnemo {

namespace {

// 16 << 20 bytes is 16 MiB, the largest stop-word file read_state_file is asked to read.
constexpr std::size_t kMaxStopwordsBytes = 16u << 20;

bool is_word_char(UChar32 c) {
  // Underscore, letters, digits and any code point with the Alphabetic property make up a word;
  // everything else separates words.
  return c == '_' || u_isalnum(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}
bool is_cjk_ideograph(UChar32 c) {
  // Only the block U+4E00 to U+9FFF counts, so RegexTokenizer treats ideographs outside it as
  // ordinary alphabetic word characters.
  return c >= 0x4E00 && c <= 0x9FFF;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  // Any byte of 0x80 or above marks multi-byte UTF-8 and sends the text to ICU; pure ASCII takes
  // the cheaper byte-wise path.
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return common::to_lower_ascii(text);
  std::string out;
  // The root locale means no language-specific casing rules apply.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

Tokenizer::Tokenizer(TokenizerOptions options) : options_(std::move(options)) {
  std::string content;
  // A given non-empty path replaces the built-in list. If the file is absent or reading it throws,
  // stopwords_loaded_ stays false, so tokenize filters nothing, and the hash stays empty, so
  // fingerprint records null.
  if (options_.stopwords_path && !options_.stopwords_path->empty()) {
    try {
      const auto read = read_state_file(*options_.stopwords_path, kMaxStopwordsBytes);
      if (read.exists) {
        content = read.content;
        stopwords_sha256_ = common::sha256_hex(content);
        stopwords_loaded_ = true;
      }
    } catch (const std::exception&) {
    }
  } else {
    content = std::string(builtin_stopwords());
    stopwords_sha256_ = common::sha256_hex(content);
    stopwords_loaded_ = true;
  }
  // Each trimmed non-empty line is one stop word, stored lower-cased so it matches pieces lowered
  // by tokenize; duplicates collapse in the set.
  for (const auto& line : common::split(content, '\n')) {
    const auto word = common::trim(line);
    if (!word.empty()) stopwords_.insert(unicode_lower(word));
  }
}

std::vector<std::string> Tokenizer::tokenize(std::string_view text, bool lower) const {
  std::vector<std::string> pieces;
  cut(text, pieces);
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (auto& piece : pieces) {
    if (lower) piece = unicode_lower(piece);
    // The lookup uses the trimmed piece, but the untrimmed piece is what gets kept. With lower
    // false, capitalised pieces miss the lower-cased set.
    if (options_.filter_stopwords && stopwords_loaded_) {
      const auto trimmed = common::trim(piece);
      if (stopwords_.count(std::string(trimmed)) > 0) continue;
    }
    out.push_back(std::move(piece));
  }
  return out;
}

std::vector<std::vector<std::string>> Tokenizer::tokenize(const std::vector<std::string>& texts) const {
  std::vector<std::vector<std::string>> out;
  out.reserve(texts.size());
  // Each text is tokenized with lower-casing on.
  for (const auto& text : texts) out.push_back(tokenize(text));
  return out;
}

std::string Tokenizer::short_name() const {
  std::string name = class_name();
  // Erasing from the last "Tokenizer" to the end turns "SegmentTokenizer" into "Segment", then
  // "segment".
  const auto pos = name.rfind("Tokenizer");
  if (pos != std::string::npos) name.erase(pos);
  return common::to_lower_ascii(name);
}

std::string Tokenizer::fingerprint() const {
  nlohmann::json object = nlohmann::json::object();  // keys sorted
  object["class"] = class_name();
  object["filter_stopwords"] = options_.filter_stopwords;
  // Null when a configured list could not be read, which differs from the hash of an empty list.
  object["stopwords_sha256"] = stopwords_sha256_ ? nlohmann::json(*stopwords_sha256_) : nlohmann::json(nullptr);
  return common::sha256_hex(common::dump_json(object)).substr(0, 12);
}

void RegexTokenizer::cut(std::string_view text, std::vector<std::string>& out) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // Ideographs first, in text order.
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (is_cjk_ideograph(c)) out.emplace_back(text.substr(start, i - start));
  }
  // Then runs of word characters (ideographs count as separators here).
  std::string word;
  int count = 0;
  // A run is emitted only with at least two code points. "a 中文 ok" gives "中", "文", "ok" and drops
  // "a"; "ab中cd" gives "中", "ab", "cd".
  auto flush = [&] {
    if (count >= 2) out.push_back(word);
    word.clear();
    count = 0;
  };
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && !is_cjk_ideograph(c) && is_word_char(c)) {
      word.append(text.substr(start, i - start));
      ++count;
    } else {
      flush();
    }
  }
  // Emits a run that reaches the end of the text.
  flush();
}

SegmentTokenizer::SegmentTokenizer(TokenizerOptions options) : Tokenizer(std::move(options)) {
  UErrorCode status = U_ZERO_ERROR;
  // Creating and discarding one iterator makes missing ICU break data fail at construction, not at
  // the first tokenize.
  std::unique_ptr<icu::BreakIterator> probe(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("ICU word segmentation unavailable: ") + u_errorName(status));
}

void SegmentTokenizer::cut(std::string_view text, std::vector<std::string>& out) const {
  // Break iterators are not thread-safe; each thread keeps its own.
  thread_local std::unique_ptr<icu::BreakIterator> iterator;
  if (!iterator) {
    UErrorCode status = U_ZERO_ERROR;
    iterator.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error("Tokenizer not initialized. Call start() first.");
  }
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  iterator->setText(unicode);
  // Boundaries are UTF-16 offsets into unicode, and each span between consecutive boundaries is
  // converted back to UTF-8. Whitespace and punctuation come out as pieces too.
  int32_t start = iterator->first();
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
    std::string piece;
    unicode.tempSubStringBetween(start, end).toUTF8String(piece);
    // Word boundaries keep "Caroline's" whole; the name alone is what a question asks for.
    std::size_t apostrophe = piece.find('\'');
    // width is the byte length of the apostrophe found: 1 for ASCII, 3 for U+2019, which is
    // searched only when no ASCII one exists.
    std::size_t width = 1;
    if (apostrophe == std::string::npos) {
      apostrophe = piece.find("\xE2\x80\x99");  // U+2019, the typographic apostrophe
      width = 3;
    }
    // A leading apostrophe keeps the piece whole. Otherwise "Caroline's" gives "Caroline" and "s",
    // while a trailing one, as in "dogs'", gives only "dogs".
    if (apostrophe != std::string::npos && apostrophe > 0 && piece.size() > 1) {
      out.push_back(piece.substr(0, apostrophe));
      if (apostrophe + width < piece.size()) out.push_back(piece.substr(apostrophe + width));
      continue;
    }
    out.push_back(std::move(piece));
  }
}

}  // namespace mnemo
