#pragma once
// The BM25 keyword index itself: vocabulary, slots and postings, scoring and the snapshot file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mnemo/components/tokenizer.hpp"

namespace mnemo {

// Not thread-safe for mutation: the file store serialises changes and lets searches run under a
// shared lock (retrieve only reads). `tokenizer` must outlive the index.
class Bm25Core {
 public:
  explicit Bm25Core(const Tokenizer* tokenizer, double k1 = 1.5, double b = 0.75);

  // Each document replaces any earlier one of the same id; a text without tokens leaves it deleted.
  void add_docs(const std::vector<std::pair<std::string, std::string>>& docs);
  void delete_docs(const std::vector<std::string>& ids);
  // Best first; equal scores rank by slot order.
  std::vector<std::pair<std::string, float>> retrieve(const std::string& query, std::size_t limit = 3) const;
  void clear();
  void optimize_index();

  std::size_t n_docs() const { return n_live_; }
  std::size_t n_slots() const { return doc_ids_.size(); }
  std::size_t vocab_size() const { return tokens_.size(); }
  std::vector<std::string> doc_ids() const;  // live ids, slot order
  bool contains(const std::string& id) const { return id_to_slot_.count(id) > 0; }
  double k1() const { return k1_; }
  double b() const { return b_; }

  // Snapshot I/O. save writes through a unique temporary sibling. load throws std::runtime_error
  // on a damaged file or "Tokenizer fingerprint mismatch: expected {expected}, got {actual}".
  void save(const std::filesystem::path& path) const;
  void load(const std::filesystem::path& path);

 private:
  struct Postings {
    std::vector<std::int32_t> slots;
    std::vector<std::int32_t> tfs;
  };
  void retire(const std::string& id);

  const Tokenizer* tokenizer_;
  double k1_;
  double b_;
  std::unordered_map<std::string, std::int32_t> vocab_;
  std::vector<std::string> tokens_;
  std::vector<std::string> doc_ids_;
  std::vector<std::int32_t> lengths_;
  std::vector<std::uint8_t> deleted_;
  std::vector<std::vector<std::int32_t>> slot_tokens_;
  std::unordered_map<std::string, std::int32_t> id_to_slot_;
  std::vector<Postings> postings_;
  std::vector<std::int32_t> live_df_;  // live documents per token, kept with every change
  std::size_t n_live_ = 0;
  std::int64_t live_length_ = 0;
};

}  // namespace mnemo
