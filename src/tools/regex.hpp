#pragma once
// Perl-style regular expressions (PCRE2) with a match limit, for patterns from the model and the
// fixed command rules. Never std::regex on untrusted text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

// The outcome of one search.
enum class RegexMatch { no_match, match, limit_hit };

// A compiled pattern over UTF-8 text; safe to share between threads.
class Regex {
 public:
  struct Options {
    bool caseless = false;
    std::uint32_t match_limit = 1'000'000;  // backtracking steps before a line counts as no match
  };

  // Compiles `pattern`; on failure `error` holds the compiler's message and the result is null.
  static std::unique_ptr<Regex> compile(std::string_view pattern, const Options& options, std::string& error);
  static std::unique_ptr<Regex> compile(std::string_view pattern, std::string& error) {
    return compile(pattern, Options{}, error);
  }
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Searches anywhere in `subject`, which must be valid UTF-8.
  RegexMatch search(std::string_view subject) const;
  bool matches(std::string_view subject) const { return search(subject) == RegexMatch::match; }
  // The text of capture group `group` of the first match; false when there is none.
  bool capture(std::string_view subject, int group, std::string& out) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
