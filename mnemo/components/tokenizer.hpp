#pragma once
// Tokenizers that cut text into the terms of the keyword index.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace mnemo {

struct TokenizerOptions {
  // Empty: the stop-word list built into the engine.
  std::optional<std::filesystem::path> stopwords_path;
  bool filter_stopwords = true;
};

// Base of the tokenizers: the cutting rule is the subclass's, lower-casing and stop words are shared.
// Thread-safe: tokenize may be called from many threads at once.
class Tokenizer {
 public:
  explicit Tokenizer(TokenizerOptions options);
  virtual ~Tokenizer() = default;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  std::vector<std::string> tokenize(std::string_view text, bool lower = true) const;
  std::vector<std::vector<std::string>> tokenize(const std::vector<std::string>& texts) const;

  virtual std::string class_name() const = 0;
  // Class name without "Tokenizer", lower-cased ("regex", "segment").
  std::string short_name() const;
  // First 12 hex digits of the SHA-256 of the sorted-key JSON of class, filter_stopwords and the
  // stop-word list's SHA-256: an index written with another list is rebuilt.
  std::string fingerprint() const;
  const std::unordered_set<std::string>& stopwords() const { return stopwords_; }
  bool filter_stopwords() const { return options_.filter_stopwords; }

 protected:
  virtual void cut(std::string_view text, std::vector<std::string>& out) const = 0;

 private:
  TokenizerOptions options_;
  std::unordered_set<std::string> stopwords_;
  std::optional<std::string> stopwords_sha256_;
  bool stopwords_loaded_ = false;
};

// CJK ideographs one by one, then words of two or more word characters.
class RegexTokenizer : public Tokenizer {
 public:
  explicit RegexTokenizer(TokenizerOptions options = {}) : Tokenizer(std::move(options)) {}
  std::string class_name() const override { return "RegexTokenizer"; }

 protected:
  void cut(std::string_view text, std::vector<std::string>& out) const override;
};

// Dictionary word segmentation (ICU word boundaries: Chinese words, Latin words, punctuation and
// whitespace pieces alike; the stop-word list removes the punctuation).
class SegmentTokenizer : public Tokenizer {
 public:
  explicit SegmentTokenizer(TokenizerOptions options = {});
  std::string class_name() const override { return "SegmentTokenizer"; }

 protected:
  void cut(std::string_view text, std::vector<std::string>& out) const override;
};

// The built-in stop-word list, one word a line.
std::string_view builtin_stopwords();

// Lower-cases with Unicode rules.
std::string unicode_lower(std::string_view text);

}  // namespace mnemo
