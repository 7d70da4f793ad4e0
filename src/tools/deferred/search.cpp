/*
 * Normalises tool names, descriptions, keywords and queries into one comparable form, and scores
 * how well a list of queries matches one definition. make_search_document and
 * prepare_search_queries both pass their text through normalize_search_text and then split it into
 * distinct words, so document words and query words compare equal byte for byte.
 * score_search_document then adds points per query for a whole-name match, for substring matches
 * in the name, keywords and description, and for each shared word.
 */
#include "src/tools/deferred/search.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/strings.hpp"
#include "common/unicode.hpp"

namespace corvane {

namespace {

// Blank-separated words of an already normalised text.
void add_words(std::string_view text, std::set<std::string>& words) {
  for (const std::string& word : common::split(text, ' ')) {
    // An empty piece is never a word, so the set holds only non-empty strings.
    if (!word.empty()) words.insert(word);
  }
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

std::string normalize_search_text(std::string_view text) {
  const std::string folded = common::case_fold(text);
  std::string out;
  out.reserve(folded.size());
  bool pending_blank = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(folded.data());
  const auto length = static_cast<int32_t>(folded.size());
  // `offset` is advanced by U8_NEXT itself, while `start` keeps where the code point began, so its
  // bytes can be copied as they are.
  for (int32_t offset = 0; offset < length;) {
    const int32_t start = offset;
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    // Full folding already replaced invalid bytes, so `c` is never negative here.
    if (c == '_' || c == '-' || u_isUWhiteSpace(c)) {
      pending_blank = true;
      continue;
    }
    // A blank is written only just before the next kept character and never at the start, so runs
    // collapse and edges are trimmed: "  Foo__bar- " becomes "foo bar".
    if (pending_blank && !out.empty()) out.push_back(' ');
    pending_blank = false;
    // The original folded bytes are copied rather than re-encoding `c`.
    out.append(folded, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
  }
  return out;
}

SearchDocument make_search_document(std::string_view name, std::string_view description,
                                    const std::vector<std::string>& keywords) {
  SearchDocument document;
  document.name = normalize_search_text(name);
  document.description = normalize_search_text(description);
  // Joining with blanks lets each keyword contribute its own words; a keyword "read-only" ends up
  // as "read only".
  document.keywords = normalize_search_text(common::join(keywords, " "));
  add_words(document.name, document.words);
  add_words(document.description, document.words);
  add_words(document.keywords, document.words);
  return document;
}

std::vector<SearchQuery> prepare_search_queries(const std::vector<std::string>& queries) {
  std::vector<SearchQuery> prepared;
  for (const std::string& query : queries) {
    SearchQuery item{normalize_search_text(query), {}};
    if (item.text.empty()) continue;
    add_words(item.text, item.words);
    prepared.push_back(std::move(item));
  }
  return prepared;
}

int score_search_document(const SearchDocument& document, const std::vector<SearchQuery>& queries) {
  int score = 0;
  for (const SearchQuery& query : queries) {
    // The else keeps an exact name match from also earning the substring 50.
    if (query.text == document.name) {
      score += 100;
    } else if (contains(document.name, query.text)) {
      score += 50;
    }
    if (contains(document.keywords, query.text)) score += 30;
    if (contains(document.description, query.text)) score += 20;
    // Example: query "read file" against a definition named "read_file" scores 100 for the name,
    // plus 30 or 20 if keywords or description contain it, plus 5 for each of its two words, so at
    // least 110.
    for (const std::string& word : query.words) {
      if (document.words.count(word) > 0) score += 5;
    }
  }
  return score;
}

}  // namespace corvane
