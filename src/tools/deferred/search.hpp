#pragma once
// Text normalisation and scoring of the deferred-tool search.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Full case folding, "_" and "-" as blanks, runs of white space as one blank, trimmed.
std::string normalize_search_text(std::string_view text);

// The normalised texts of one definition, computed once at registration.
struct SearchDocument {
  std::string name;
  std::string description;
  std::string keywords;
  std::set<std::string> words;  // of name, description and keywords together
};

SearchDocument make_search_document(std::string_view name, std::string_view description,
                                    const std::vector<std::string>& keywords);

// One normalised, non-blank query with its distinct words.
struct SearchQuery {
  std::string text;
  std::set<std::string> words;
};

// The queries normalised, blank ones dropped.
std::vector<SearchQuery> prepare_search_queries(const std::vector<std::string>& queries);

// The sum over the queries of the per-query score.
int score_search_document(const SearchDocument& document, const std::vector<SearchQuery>& queries);

}  // namespace corvane
