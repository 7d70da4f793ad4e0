/*
 * Keeps an in-memory BM25 keyword index and a binary snapshot of it. Documents get slots that are
 * only ever appended. add_docs tokenizes text into per-token postings of (slot, term frequency).
 * retire only flags a slot deleted and updates the live counters (live_df_, n_live_,
 * live_length_), and retrieve skips flagged slots while scoring. optimize_index later drops
 * flagged slots and unused tokens and renumbers both. save writes every field, deleted slots
 * included, through Writer; load parses with Reader into a separate index and swaps it in only
 * after every check passes.
 */
#include "mnemo/components/bm25_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_set>

#include "common/strings.hpp"
#include "mnemo/utils/atomic_file.hpp"

namespace mnemo {

namespace {

// These eight bytes open every snapshot; load compares them byte for byte before reading anything
// else.
constexpr char kMagic[8] = {'M', 'N', 'B', 'M', '2', '5', '\x01', '\n'};
// Upper bound of 4 GiB passed to read_state_file when loading a snapshot.
constexpr std::size_t kMaxSnapshotBytes = std::size_t{4} << 30;

// Appends values to out in native byte order with no padding. Counts and string lengths go as a
// u32 ahead of their bytes, which is the layout Reader expects.
class Writer {
 public:
  void u32(std::uint32_t v) { raw(&v, sizeof v); }
  void i32s(const std::vector<std::int32_t>& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    raw(v.data(), v.size() * sizeof(std::int32_t));
  }
  void f64(double v) { raw(&v, sizeof v); }
  void str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void raw(const void* data, std::size_t size) { out.append(static_cast<const char*>(data), size); }
  std::string out;
};

// Every read is checked against what is left, so a damaged count cannot make it allocate or read past the end.
class Reader {
 public:
  // Holds a reference, so the string must outlive the reader; load keeps file.content alive for
  // the whole parse.
  explicit Reader(const std::string& data) : data_(data) {}
  void raw(void* out, std::size_t size) {
    // pos_ never exceeds data_.size(), so this subtraction cannot wrap.
    if (size > data_.size() - pos_) throw std::runtime_error("snapshot truncated");
    std::memcpy(out, data_.data() + pos_, size);
    pos_ += size;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    raw(&v, sizeof v);
    return v;
  }
  // Reads a count and checks that this many items of at least item_size bytes could still fit,
  // before anything is allocated. Example: with 10 bytes left, a count of 3 for 4-byte items needs
  // 12 and throws.
  std::uint32_t count(std::size_t item_size) {
    const std::uint32_t n = u32();
    // Widened to 64 bits so a huge count times item_size cannot overflow.
    if (static_cast<std::uint64_t>(n) * item_size > data_.size() - pos_) throw std::runtime_error("snapshot truncated");
    return n;
  }
  double f64() {
    double v = 0;
    raw(&v, sizeof v);
    return v;
  }
  std::string str() {
    const std::uint32_t n = count(1);
    std::string s(data_.data() + pos_, n);
    pos_ += n;
    return s;
  }
  std::vector<std::int32_t> i32s() {
    const std::uint32_t n = count(sizeof(std::int32_t));
    std::vector<std::int32_t> v(n);
    raw(v.data(), n * sizeof(std::int32_t));
    return v;
  }
  // load uses this to reject trailing bytes after the last posting.
  bool at_end() const { return pos_ == data_.size(); }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

}  // namespace

Bm25Core::Bm25Core(const Tokenizer* tokenizer, double k1, double b) : tokenizer_(tokenizer), k1_(k1), b_(b) {
  if (tokenizer_ == nullptr) throw std::logic_error("Tokenizer not initialized. Call start() first.");
}

// Only flags the slot and subtracts its counts; its postings stay in place until optimize_index,
// and retrieve skips them. Unknown ids are ignored, so deleting twice is harmless.
void Bm25Core::retire(const std::string& id) {
  const auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return;
  const auto slot = static_cast<std::size_t>(it->second);
  deleted_[slot] = 1;
  // slot_tokens_ lists each distinct token once, so each document frequency drops by exactly one.
  for (auto token : slot_tokens_[slot]) --live_df_[static_cast<std::size_t>(token)];
  --n_live_;
  live_length_ -= lengths_[slot];
  id_to_slot_.erase(it);
}

void Bm25Core::add_docs(const std::vector<std::pair<std::string, std::string>>& docs) {
  for (const auto& [id, text] : docs) {
    // Retiring first means a re-added id gets a new slot at the end; if the new text yields no
    // tokens, the loop continues below and the id stays gone.
    retire(id);
    // Ordered map keyed by token id, so counts arrive in ascending token order and each
    // slot_tokens_ list is sorted.
    std::map<std::int32_t, std::int32_t> counts;
    std::int32_t length = 0;
    for (const auto& token : tokenizer_->tokenize(text)) {
      const auto trimmed = common::trim(token);
      if (trimmed.empty()) continue;
      // A new token gets the next id, and tokens_, postings_ and live_df_ grow together so all
      // three stay indexed by that id.
      auto [it, inserted] = vocab_.emplace(std::string(trimmed), static_cast<std::int32_t>(tokens_.size()));
      if (inserted) {
        tokens_.emplace_back(trimmed);
        postings_.emplace_back();
        live_df_.push_back(0);
      }
      ++counts[it->second];
      // Length counts every non-empty token, repeats included: "a a b" has length 3 with counts
      // {a:2, b:1}.
      ++length;
    }
    if (counts.empty()) continue;
    // Slots only grow, so each posting list holds its slots in ascending order.
    const auto slot = static_cast<std::int32_t>(doc_ids_.size());
    doc_ids_.push_back(id);
    lengths_.push_back(length);
    deleted_.push_back(0);
    std::vector<std::int32_t> distinct;
    distinct.reserve(counts.size());
    for (const auto& [token, tf] : counts) {
      auto& posting = postings_[static_cast<std::size_t>(token)];
      posting.slots.push_back(slot);
      posting.tfs.push_back(tf);
      ++live_df_[static_cast<std::size_t>(token)];
      distinct.push_back(token);
    }
    slot_tokens_.push_back(std::move(distinct));
    id_to_slot_[id] = slot;
    ++n_live_;
    live_length_ += length;
  }
}

void Bm25Core::delete_docs(const std::vector<std::string>& ids) {
  for (const auto& id : ids) retire(id);
}

// Ranks live documents by the sum of BM25 term scores over the distinct query tokens found in the
// vocabulary; unknown query tokens are ignored and repeated ones count once.
std::vector<std::pair<std::string, float>> Bm25Core::retrieve(const std::string& query, std::size_t limit) const {
  std::vector<std::pair<std::string, float>> result;
  if (n_live_ == 0 || limit == 0) return result;
  std::vector<std::int32_t> terms;
  std::unordered_set<std::int32_t> seen;
  for (const auto& token : tokenizer_->tokenize(query)) {
    const auto it = vocab_.find(std::string(common::trim(token)));
    if (it != vocab_.end() && seen.insert(it->second).second) terms.push_back(it->second);
  }
  if (terms.empty()) return result;
  const double n = static_cast<double>(n_live_);
  const double average = static_cast<double>(live_length_) / n;
  std::vector<float> scores(doc_ids_.size(), 0.0f);
  std::vector<std::int32_t> touched;
  for (auto term : terms) {
    const double df = live_df_[static_cast<std::size_t>(term)];
    if (df <= 0) continue;
    // Example: n 10 and df 2 give log(1 + 8.5 / 2.5) = log 4.4 ≈ 1.48.
    const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    const auto& posting = postings_[static_cast<std::size_t>(term)];
    for (std::size_t i = 0; i < posting.slots.size(); ++i) {
      const auto slot = static_cast<std::size_t>(posting.slots[i]);
      if (deleted_[slot]) continue;
      const double tf = posting.tfs[i];
      // Length normalisation k1 * (1 - b + b * length / average). With k1 1.5, b 0.75 and a
      // document of average length it is 1.5, so tf 1 adds exactly idf.
      const double norm = average > 0 ? k1_ * (1 - b_) + k1_ * b_ * lengths_[slot] / average : k1_;
      // touched collects each scored slot once, so only those slots are filtered and sorted below
      // rather than every slot.
      if (scores[slot] == 0.0f) touched.push_back(static_cast<std::int32_t>(slot));
      scores[slot] += static_cast<float>(idf * tf * (k1_ + 1) / (tf + norm));
    }
  }
  std::vector<std::int32_t> positive;
  positive.reserve(touched.size());
  for (auto slot : touched) {
    if (scores[static_cast<std::size_t>(slot)] > 0.0f) positive.push_back(slot);
  }
  // Higher score first, then lower slot, giving the tie order promised in the header.
  const auto better = [&](std::int32_t a, std::int32_t b) {
    const float sa = scores[static_cast<std::size_t>(a)];
    const float sb = scores[static_cast<std::size_t>(b)];
    return sa != sb ? sa > sb : a < b;
  };
  const std::size_t k = std::min(limit, positive.size());
  // Only the top k are ordered; limit 3 over 50 positive slots sorts just three.
  std::partial_sort(positive.begin(), positive.begin() + static_cast<std::ptrdiff_t>(k), positive.end(), better);
  result.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    const auto slot = static_cast<std::size_t>(positive[i]);
    result.emplace_back(doc_ids_[slot], scores[slot]);
  }
  return result;
}

void Bm25Core::clear() {
  vocab_.clear();
  tokens_.clear();
  doc_ids_.clear();
  lengths_.clear();
  deleted_.clear();
  slot_tokens_.clear();
  id_to_slot_.clear();
  postings_.clear();
  live_df_.clear();
  n_live_ = 0;
  live_length_ = 0;
}

// Compacts: drops deleted slots and tokens no live slot uses, keeping the relative order of both,
// then rebuilds vocab_ and id_to_slot_ from the new numbering. With nothing live it simply clears.
void Bm25Core::optimize_index() {
  if (doc_ids_.empty()) return;
  if (n_live_ == 0) {
    clear();
    return;
  }
  // -1 marks unused; the first pass stores 0 as a "used" mark, which the second pass replaces with
  // the new id.
  std::vector<std::int32_t> token_map(tokens_.size(), -1);
  std::vector<std::int32_t> slot_map(doc_ids_.size(), -1);
  std::int32_t next_slot = 0;
  for (std::size_t slot = 0; slot < doc_ids_.size(); ++slot) {
    if (deleted_[slot]) continue;
    // Example: slots 0, 1, 2 with slot 1 deleted map to 0, -1, 1.
    slot_map[slot] = next_slot++;
    for (auto token : slot_tokens_[slot]) token_map[static_cast<std::size_t>(token)] = 0;
  }
  std::vector<std::string> tokens;
  std::int32_t next_token = 0;
  for (std::size_t token = 0; token < tokens_.size(); ++token) {
    if (token_map[token] < 0) continue;
    token_map[token] = next_token++;
    tokens.push_back(tokens_[token]);
  }
  std::vector<Postings> postings(tokens.size());
  std::vector<std::int32_t> df(tokens.size(), 0);
  for (std::size_t token = 0; token < tokens_.size(); ++token) {
    if (token_map[token] < 0) continue;
    const auto& old = postings_[token];
    auto& fresh = postings[static_cast<std::size_t>(token_map[token])];
    for (std::size_t i = 0; i < old.slots.size(); ++i) {
      const auto mapped = slot_map[static_cast<std::size_t>(old.slots[i])];
      if (mapped < 0) continue;
      fresh.slots.push_back(mapped);
      fresh.tfs.push_back(old.tfs[i]);
    }
    // Only live slots survive, so the posting length equals the live document frequency.
    df[static_cast<std::size_t>(token_map[token])] = static_cast<std::int32_t>(fresh.slots.size());
  }
  std::vector<std::string> ids;
  std::vector<std::int32_t> lengths;
  std::vector<std::vector<std::int32_t>> slot_tokens;
  for (std::size_t slot = 0; slot < doc_ids_.size(); ++slot) {
    if (deleted_[slot]) continue;
    ids.push_back(doc_ids_[slot]);
    lengths.push_back(lengths_[slot]);
    auto mapped = slot_tokens_[slot];
    for (auto& token : mapped) token = token_map[static_cast<std::size_t>(token)];
    slot_tokens.push_back(std::move(mapped));
  }
  tokens_ = std::move(tokens);
  vocab_.clear();
  for (std::size_t i = 0; i < tokens_.size(); ++i) vocab_[tokens_[i]] = static_cast<std::int32_t>(i);
  doc_ids_ = std::move(ids);
  lengths_ = std::move(lengths);
  // Every remaining slot is live, so all flags are reset.
  deleted_.assign(doc_ids_.size(), 0);
  slot_tokens_ = std::move(slot_tokens);
  postings_ = std::move(postings);
  live_df_ = std::move(df);
  id_to_slot_.clear();
  for (std::size_t i = 0; i < doc_ids_.size(); ++i) id_to_slot_[doc_ids_[i]] = static_cast<std::int32_t>(i);
}

std::vector<std::string> Bm25Core::doc_ids() const {
  std::vector<std::string> ids;
  ids.reserve(n_live_);
  for (std::size_t slot = 0; slot < doc_ids_.size(); ++slot) {
    if (!deleted_[slot]) ids.push_back(doc_ids_[slot]);
  }
  return ids;
}

// Layout: magic, tokenizer class and fingerprint, k1, b, the token strings, then per slot its id,
// length, deleted flag and token list, then one slot array and one tf array per token with no
// count ahead, since their number equals the vocabulary size. Deleted slots are written too, so
// slot numbers in postings stay valid.
void Bm25Core::save(const std::filesystem::path& path) const {
  Writer w;
  w.raw(kMagic, sizeof kMagic);
  w.str(tokenizer_->class_name());
  w.str(tokenizer_->fingerprint());
  w.f64(k1_);
  w.f64(b_);
  w.u32(static_cast<std::uint32_t>(tokens_.size()));
  for (const auto& token : tokens_) w.str(token);
  w.u32(static_cast<std::uint32_t>(doc_ids_.size()));
  for (std::size_t slot = 0; slot < doc_ids_.size(); ++slot) {
    w.str(doc_ids_[slot]);
    w.u32(static_cast<std::uint32_t>(lengths_[slot]));
    w.u32(deleted_[slot]);
    w.i32s(slot_tokens_[slot]);
  }
  for (const auto& posting : postings_) {
    w.i32s(posting.slots);
    w.i32s(posting.tfs);
  }
  write_state_file(path, w.out);
}

// A missing file leaves the index unchanged. Everything is parsed into a separate Bm25Core and
// moved into *this only after every check passes, so a throw leaves the current index as it was.
void Bm25Core::load(const std::filesystem::path& path) {
  const auto file = read_state_file(path, kMaxSnapshotBytes);
  if (!file.exists) return;
  Reader r(file.content);
  char magic[sizeof kMagic];
  r.raw(magic, sizeof magic);
  if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) throw std::runtime_error("not a BM25 snapshot");
  r.str();  // tokenizer class, carried for people reading the file
  const std::string fingerprint = r.str();
  // A snapshot made under another tokenizer fingerprint is refused, since its tokens need not
  // match what tokenize returns now.
  if (fingerprint != tokenizer_->fingerprint()) {
    throw std::runtime_error("Tokenizer fingerprint mismatch: expected " + tokenizer_->fingerprint() + ", got " +
                             fingerprint);
  }
  const double k1 = r.f64();
  const double b = r.f64();
  Bm25Core loaded(tokenizer_, k1, b);
  // Each token string takes at least its 4-byte length prefix.
  const std::uint32_t vocab_size = r.count(4);
  for (std::uint32_t i = 0; i < vocab_size; ++i) {
    loaded.tokens_.push_back(r.str());
    if (!loaded.vocab_.emplace(loaded.tokens_.back(), static_cast<std::int32_t>(i)).second) {
      throw std::runtime_error("duplicate token in snapshot");
    }
  }
  // 16 bytes is the least a slot can take: id length, document length, deleted flag and token
  // count, 4 bytes each.
  const std::uint32_t slots = r.count(16);
  // Document frequencies, live count and total length are rebuilt from the live slots rather than
  // read from the file.
  loaded.live_df_.assign(vocab_size, 0);
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    loaded.doc_ids_.push_back(r.str());
    loaded.lengths_.push_back(static_cast<std::int32_t>(r.u32()));
    loaded.deleted_.push_back(r.u32() != 0 ? 1 : 0);
    loaded.slot_tokens_.push_back(r.i32s());
    for (auto token : loaded.slot_tokens_.back()) {
      if (token < 0 || static_cast<std::uint32_t>(token) >= vocab_size)
        throw std::runtime_error("token id out of range");
    }
    if (!loaded.deleted_.back()) {
      // Only live slots enter id_to_slot_, so a deleted slot may share its id with a live one.
      if (!loaded.id_to_slot_.emplace(loaded.doc_ids_.back(), static_cast<std::int32_t>(slot)).second) {
        throw std::runtime_error("duplicate live document in snapshot");
      }
      ++loaded.n_live_;
      loaded.live_length_ += loaded.lengths_.back();
      for (auto token : loaded.slot_tokens_.back()) ++loaded.live_df_[static_cast<std::size_t>(token)];
    }
  }
  loaded.postings_.resize(vocab_size);
  for (auto& posting : loaded.postings_) {
    posting.slots = r.i32s();
    posting.tfs = r.i32s();
    if (posting.slots.size() != posting.tfs.size()) throw std::runtime_error("postings are not parallel");
    for (auto slot : posting.slots) {
      if (slot < 0 || static_cast<std::uint32_t>(slot) >= slots) throw std::runtime_error("slot out of range");
    }
  }
  if (!r.at_end()) throw std::runtime_error("trailing bytes in snapshot");
  *this = std::move(loaded);
}

}  // namespace mnemo
