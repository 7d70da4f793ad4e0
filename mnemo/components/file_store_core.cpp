/*
 * Holds a file store's chunks together with the file graph, an optional BM25 keyword index and an
 * optional vector index, and keeps all four in step. A writer mutex serialises every change. A
 * shared state mutex lets searches run alongside work that only reads, such as calls to the
 * embedding service. Upsert, replace and backfill therefore embed text outside the exclusive lock
 * and apply the results under it. State files are written only while an exclusive flock on the
 * lock file is held; otherwise the store runs in memory. Loading reconciles chunks with graph
 * nodes, rebuilds a mismatched keyword index and fills in missing embeddings before the vector
 * index is loaded.
 */
#include "mnemo/components/file_store_core.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "common/files.hpp"
#include "common/json_util.hpp"
#include "mnemo/utils/jsonl_zst.hpp"

namespace mnemo {

namespace fs = std::filesystem;

FileStoreCore::FileStoreCore(std::string name, Bm25Core* keyword, LocalFileGraphCore* graph, FileStorePaths paths,
                             common::Logger logger)
    : name_(std::move(name)), paths_(std::move(paths)), logger_(std::move(logger)), keyword_(keyword), graph_(*graph) {}

FileStoreCore::~FileStoreCore() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Embeddings count as enabled only with both an embed hook and a positive dimension. A failing
// health check turns them off at once.
void FileStoreCore::set_embeddings(EmbeddingHooks hooks) {
  hooks_ = std::move(hooks);
  embeddings_enabled_ = hooks_.embed != nullptr && hooks_.dimensions > 0;
  if (embeddings_enabled_ && hooks_.health_check && !hooks_.health_check()) {
    logger_.warning("{}: embedding unhealthy, vector disabled", name_);
    embeddings_enabled_ = false;
  }
}

void FileStoreCore::disable_embeddings(const std::string& reason) {
  // The exchange makes sure only the first caller to turn embeddings off logs the warning.
  if (embeddings_enabled_.exchange(false)) logger_.warning("{}: embedding disabled, {}", name_, reason);
}

// Without a lock file, writability comes straight from the paths' `state_writable`. With one, the
// store becomes writable only after a non-blocking exclusive flock succeeds. If another process
// holds the lock, the store stays read-only in memory and warns only once. A second call while the
// lock is held does nothing.
void FileStoreCore::open() {
  if (paths_.lock_file.empty()) {
    writable_ = paths_.state_writable;
    return;
  }
  if (lock_fd_ >= 0) return;
  try {
    common::ensure_directory(paths_.lock_file.parent_path());
  } catch (const std::exception& error) {
    logger_.warning("{}: cannot create {}: {}", name_, paths_.lock_file.parent_path().string(), error.what());
    return;
  }
  const int fd = ::open(paths_.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lock_fd_ = fd;
    writable_ = true;
    return;
  }
  if (fd >= 0) ::close(fd);
  if (!memory_only_logged_) {
    memory_only_logged_ = true;
    logger_.warning("{}: another process holds {}; indexing in memory only, state files are not written", name_,
                    paths_.lock_file.string());
  }
}

// Both locks are taken so that no search or write can see the half-cleared state. Closing the
// descriptor releases the flock, so another process can then take over the state files.
void FileStoreCore::close() {
  std::lock_guard writer(writer_mutex_);
  {
    std::unique_lock state(state_mutex_);
    chunks_.clear();
    graph_.clear();
    if (keyword_) keyword_->clear();
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  writable_ = false;
}

// The steps run in order. State is loaded under both locks. Backfill then runs, taking its own
// locks, because it calls the embedding service. The vector index is loaded last, so that its live
// set already includes the backfilled vectors.
void FileStoreCore::load() {
  {
    std::lock_guard writer(writer_mutex_);
    std::unique_lock state(state_mutex_);
    load_locked();
  }
  backfill();
  if (vector_index_ && embeddings_enabled_) {
    std::lock_guard writer(writer_mutex_);
    std::unique_lock state(state_mutex_);
    vector_index_->load_or_rebuild(live_vectors_locked());
  }
}

// Only vectors of the configured dimension are included, sorted by insertion sequence. The
// returned pointers refer into the chunk entries, so callers use them while still holding the
// state lock.
VectorIndex::Live FileStoreCore::live_vectors_locked() const {
  std::vector<const Entry*> ordered;
  for (const auto& [id, entry] : chunks_) {
    const auto& embedding = entry.chunk.embedding;
    if (embedding && static_cast<int>(embedding->size()) == hooks_.dimensions) ordered.push_back(&entry);
  }
  std::sort(ordered.begin(), ordered.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  VectorIndex::Live live;
  live.reserve(ordered.size());
  for (const auto* entry : ordered) live.emplace_back(entry->chunk.id, &*entry->chunk.embedding);
  return live;
}

// The writer lock is held for the whole run. Chunks that need vectors are collected under a shared
// lock, embedded with no state lock held, and written back under the exclusive lock. A chunk
// removed in the meantime is skipped. A failed health check or embed call turns embeddings off.
// The state is saved only if at least one vector was filled.
void FileStoreCore::backfill() {
  if (!embeddings_enabled_) return;
  std::lock_guard writer(writer_mutex_);
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  {
    std::shared_lock state(state_mutex_);
    for (const auto& [id, entry] : chunks_) {
      if (!entry.chunk.text.empty() && !entry.chunk.embedding) {
        ids.push_back(id);
        texts.push_back(entry.chunk.text);
      }
    }
  }
  if (ids.empty()) return;
  logger_.info("{}: backfilling embeddings for {} chunks", name_, ids.size());
  if (hooks_.health_check && !hooks_.health_check()) {
    disable_embeddings("backfill health check failed");
    return;
  }
  std::vector<std::optional<std::vector<std::uint16_t>>> vectors;
  try {
    vectors = hooks_.embed(texts);
  } catch (const std::exception& error) {
    disable_embeddings(std::string("backfill: ") + error.what());
    return;
  }
  std::size_t filled = 0;
  {
    std::unique_lock state(state_mutex_);
    for (std::size_t i = 0; i < ids.size() && i < vectors.size(); ++i) {
      if (!vectors[i] || static_cast<int>(vectors[i]->size()) != hooks_.dimensions) continue;
      const auto it = chunks_.find(ids[i]);
      if (it == chunks_.end()) continue;
      it->second.chunk.embedding = std::move(*vectors[i]);
      ++filled;
    }
  }
  if (filled == 0) return;
  logger_.info("{}: backfilled embeddings for {}/{} chunks", name_, filled, ids.size());
  dump_locked_shared();
}

// Graph and chunk load failures are logged and whatever was read is kept. Vectors whose length no
// longer matches the configured dimension are dropped, so backfill embeds those chunks again.
void FileStoreCore::load_locked() {
  if (!paths_.graph_file.empty()) {
    try {
      graph_.load(paths_.graph_file);
    } catch (const std::exception& error) {
      logger_.warning("Failed to load {}: {}", paths_.graph_file.string(), error.what());
    }
  }
  if (!paths_.chunk_file.empty()) {
    std::size_t count = 0;
    try {
      const bool exists = read_jsonl_zst(paths_.chunk_file, [&](std::string_view line) {
        FileChunk chunk = chunk_from_json(common::parse_ordered_json(line));
        std::string id = chunk.id;
        chunks_[id] = Entry{next_seq_++, std::move(chunk)};
        ++count;
      });
      if (exists) logger_.info("Loaded {} chunks from {}", count, paths_.chunk_file.string());
    } catch (const std::exception& error) {
      logger_.warning("Failed to load {}: {}", paths_.chunk_file.string(), error.what());
    }
  }
  reconcile_after_load();
  if (embeddings_enabled_) {
    for (auto& [id, entry] : chunks_) {
      auto& embedding = entry.chunk.embedding;
      if (embedding && static_cast<int>(embedding->size()) != hooks_.dimensions) {
        logger_.warning("{}: stale embedding for chunk {} during load: {} != {}; re-embedding", name_, id,
                        embedding->size(), hooks_.dimensions);
        embedding.reset();
      }
    }
  }
  if (!keyword_) return;
  if (!paths_.keyword_file.empty()) {
    try {
      keyword_->load(paths_.keyword_file);
    } catch (const std::exception& error) {
      logger_.warning("Failed to load index: {}", error.what());
      std::error_code ignored;
      fs::remove(paths_.keyword_file, ignored);
      keyword_->clear();
    }
  }
  // The keyword index should contain exactly the chunks that have text. If the sets differ, it is
  // rebuilt in insertion order and saved at once, or its file is removed when the index is empty.
  std::unordered_set<std::string> expected;
  for (const auto& [id, entry] : chunks_) {
    if (!entry.chunk.text.empty()) expected.insert(id);
  }
  const auto indexed = keyword_->doc_ids();
  bool same = indexed.size() == expected.size();
  for (std::size_t i = 0; same && i < indexed.size(); ++i) same = expected.count(indexed[i]) > 0;
  if (same) return;
  logger_.warning("{}: keyword index mismatch with chunks; rebuilding {} docs", name_, expected.size());
  std::vector<const Entry*> ordered;
  for (const auto& [id, entry] : chunks_) {
    if (!entry.chunk.text.empty()) ordered.push_back(&entry);
  }
  std::sort(ordered.begin(), ordered.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  std::vector<std::pair<std::string, std::string>> docs;
  docs.reserve(ordered.size());
  for (const auto* entry : ordered) docs.emplace_back(entry->chunk.id, entry->chunk.text);
  keyword_->clear();
  keyword_->add_docs(docs);
  if (writes_state() && !paths_.keyword_file.empty()) {
    try {
      if (keyword_->n_docs() == 0 && keyword_->vocab_size() == 0) {
        std::error_code ignored;
        fs::remove(paths_.keyword_file, ignored);
      } else {
        keyword_->save(paths_.keyword_file);
      }
    } catch (const std::exception& error) {
      logger_.error("Failed to write {}: {}", paths_.keyword_file.string(), error.what());
    }
  }
}

// A crash between the chunk file and the graph file leaves them disagreeing. Nodes whose chunks are
// missing are dropped, so the start-up scan sees their files as new and indexes them again; chunks
// that no node lists are dropped too.
void FileStoreCore::reconcile_after_load() {
  // A node counts as complete only if every one of its chunk ids was loaded. Only complete nodes
  // add their ids to `listed`, so the chunks of a dropped node are removed as orphans in the next
  // step.
  std::vector<std::string> broken;
  std::unordered_set<std::string> listed;
  for (const auto& node : graph_.get_nodes()) {
    bool complete = true;
    for (const auto& id : node.chunk_ids) complete = complete && chunks_.count(id) > 0;
    if (!complete) {
      broken.push_back(node.path);
      continue;
    }
    listed.insert(node.chunk_ids.begin(), node.chunk_ids.end());
  }
  if (!broken.empty()) {
    logger_.warning("{}: {} file(s) lost chunks; they will be indexed again", name_, broken.size());
    graph_.delete_nodes(broken);
  }
  std::size_t orphans = 0;
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    if (listed.count(it->first) == 0) {
      it = chunks_.erase(it);
      ++orphans;
    } else {
      ++it;
    }
  }
  if (orphans > 0) logger_.warning("{}: dropped {} chunk(s) that no file lists", name_, orphans);
}

void FileStoreCore::dump() {
  std::lock_guard writer(writer_mutex_);
  dump_locked_shared();
}

// The caller must hold the writer mutex. This takes only the shared state lock, so searches go on
// while the files are written. Each file is written separately and its failure is only logged.
// Chunks are written in insertion order, so seq order survives a reload. An empty keyword index
// deletes its file instead of saving it.
void FileStoreCore::dump_locked_shared() {
  if (!writes_state()) return;
  std::shared_lock state(state_mutex_);
  if (!paths_.chunk_file.empty()) {
    try {
      std::vector<const Entry*> ordered;
      ordered.reserve(chunks_.size());
      for (const auto& [id, entry] : chunks_) ordered.push_back(&entry);
      std::sort(ordered.begin(), ordered.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
      JsonlZstWriter out(paths_.chunk_file);
      for (const auto* entry : ordered) out.write_json(to_json(entry->chunk));
      out.commit();
      logger_.info("Saved {} chunks to {}", ordered.size(), paths_.chunk_file.string());
    } catch (const std::exception& error) {
      logger_.error("Failed to write {}: {}", paths_.chunk_file.string(), error.what());
    }
  }
  if (keyword_ && !paths_.keyword_file.empty()) {
    try {
      if (keyword_->n_docs() == 0 && keyword_->vocab_size() == 0) {
        std::error_code ignored;
        fs::remove(paths_.keyword_file, ignored);
      } else {
        keyword_->save(paths_.keyword_file);
        logger_.info("Saved {} docs to {}", keyword_->n_docs(), paths_.keyword_file.string());
      }
    } catch (const std::exception& error) {
      logger_.error("Failed to write {}: {}", paths_.keyword_file.string(), error.what());
    }
  }
  if (vector_index_ && embeddings_enabled_) {
    try {
      vector_index_->save();
    } catch (const std::exception& error) {
      logger_.error("Failed to write FAISS index: {}", error.what());
    }
  }
  if (!paths_.graph_file.empty()) {
    try {
      graph_.save(paths_.graph_file);
      logger_.info("Saved {} nodes to {}", graph_.size(), paths_.graph_file.string());
    } catch (const std::exception& error) {
      logger_.error("Failed to write {}: {}", paths_.graph_file.string(), error.what());
    }
  }
}

// Embedding runs while holding only the writer lock, and the state is locked exclusively only to
// apply the result.
void FileStoreCore::upsert(std::vector<ChunkedFile> files) {
  if (files.empty()) return;
  std::lock_guard writer(writer_mutex_);
  embed_for_upsert(files, true);
  std::unique_lock state(state_mutex_);
  upsert_locked(files);
}

void FileStoreCore::remove(const std::vector<std::string>& paths) {
  std::lock_guard writer(writer_mutex_);
  std::unique_lock state(state_mutex_);
  remove_locked(paths);
}

// Removing and upserting happen under one exclusive lock, so readers never see the removed paths
// gone before the new files appear. With reuse off, every chunk lacking a vector is embedded.
void FileStoreCore::replace(const std::vector<std::string>& paths, std::vector<ChunkedFile> files) {
  std::lock_guard writer(writer_mutex_);
  embed_for_upsert(files, false);
  std::unique_lock state(state_mutex_);
  remove_locked(paths);
  upsert_locked(files);
}

// Decides embeddings under the shared lock only: unchanged chunks keep their vectors (with `reuse`),
// the rest are embedded with no state lock held, so searches never wait for the embedding service.
void FileStoreCore::embed_for_upsert(std::vector<ChunkedFile>& files, bool reuse) {
  if (!embeddings_enabled_) return;
  std::vector<FileChunk*> queued;
  {
    std::shared_lock state(state_mutex_);
    for (auto& file : files) {
      // Vectors can be reused only from a path that is already indexed. A chunk takes the stored
      // vector when its id and text match and that vector has the right dimension.
      const FileNode* old = reuse ? graph_.find(file.node.path) : nullptr;
      for (auto& chunk : file.chunks) {
        if (chunk.embedding && static_cast<int>(chunk.embedding->size()) != hooks_.dimensions) {
          logger_.warning("{}: stale embedding for chunk {} during upsert: {} != {}; re-embedding", name_, chunk.id,
                          chunk.embedding->size(), hooks_.dimensions);
          chunk.embedding.reset();
        }
        if (chunk.embedding) continue;
        if (old != nullptr) {
          const auto it = chunks_.find(chunk.id);
          if (it != chunks_.end() && it->second.chunk.text == chunk.text && it->second.chunk.embedding &&
              static_cast<int>(it->second.chunk.embedding->size()) == hooks_.dimensions) {
            chunk.embedding = it->second.chunk.embedding;
            continue;
          }
        }
        // Chunks with empty text are never sent for embedding and stay without a vector.
        if (!chunk.text.empty()) queued.push_back(&chunk);
      }
    }
  }
  if (queued.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(queued.size());
  // The pointers aim into `files`, which is not resized from here on, so they stay valid until the
  // results are stored. If the embed call throws, embeddings are turned off and the upsert goes on
  // without vectors.
  for (const auto* chunk : queued) texts.push_back(chunk->text);
  try {
    auto vectors = hooks_.embed(texts);
    for (std::size_t i = 0; i < queued.size() && i < vectors.size(); ++i) {
      if (vectors[i] && static_cast<int>(vectors[i]->size()) == hooks_.dimensions)
        queued[i]->embedding = std::move(vectors[i]);
    }
  } catch (const std::exception& error) {
    disable_embeddings(std::string("upsert: ") + error.what());
  }
}

// The old chunks of every path being upserted are erased first. The new chunks then get fresh
// sequence numbers, so a re-upserted file moves to the end of the insertion order. Any chunk ids a
// node already carried are replaced by the chunks' own ids.
void FileStoreCore::upsert_locked(std::vector<ChunkedFile>& files) {
  std::vector<std::string> old_ids;
  std::vector<std::pair<std::string, std::string>> docs;
  std::vector<FileNode> nodes;
  for (auto& file : files) {
    if (const FileNode* old = graph_.find(file.node.path)) {
      for (const auto& id : old->chunk_ids) {
        chunks_.erase(id);
        old_ids.push_back(id);
      }
    }
    file.node.chunk_ids.clear();
    for (auto& chunk : file.chunks) {
      file.node.chunk_ids.push_back(chunk.id);
      if (!chunk.text.empty()) docs.emplace_back(chunk.id, chunk.text);
      std::string id = chunk.id;
      chunks_[id] = Entry{next_seq_++, std::move(chunk)};
    }
    nodes.push_back(std::move(file.node));
  }
  graph_.upsert_nodes(nodes);
  if (keyword_) {
    keyword_->delete_docs(old_ids);
    keyword_->add_docs(docs);
  }
  // Only old ids that did not come back count as removed. Ids that came back stay live in the
  // vector index, and `update` skips adding them again. The lookup with at() cannot fail, because
  // every id was inserted just above.
  if (vector_index_ && embeddings_enabled_) {
    std::vector<std::string> removed;
    for (const auto& id : old_ids) {
      if (chunks_.count(id) == 0) removed.push_back(id);
    }
    VectorIndex::Live added;
    for (const auto& node : nodes) {
      for (const auto& id : node.chunk_ids) {
        const auto& embedding = chunks_.at(id).chunk.embedding;
        if (embedding && static_cast<int>(embedding->size()) == hooks_.dimensions) added.emplace_back(id, &*embedding);
      }
    }
    vector_index_->update(removed, added, live_vectors_locked());
  }
}

// Unknown paths are ignored. If none of the paths is known, the indexes are left untouched.
void FileStoreCore::remove_locked(const std::vector<std::string>& paths) {
  std::vector<std::string> ids;
  std::vector<std::string> known;
  for (const auto& path : paths) {
    const FileNode* node = graph_.find(path);
    if (node == nullptr) continue;
    known.push_back(path);
    for (const auto& id : node->chunk_ids) {
      chunks_.erase(id);
      ids.push_back(id);
    }
  }
  if (known.empty()) return;
  graph_.delete_nodes(known);
  if (keyword_) keyword_->delete_docs(ids);
  if (vector_index_ && embeddings_enabled_) vector_index_->update(ids, {}, live_vectors_locked());
}

// The files on disk are deleted only when this process writes state. The vector index's saved
// files are deleted through the index itself.
void FileStoreCore::clear() {
  std::lock_guard writer(writer_mutex_);
  std::unique_lock state(state_mutex_);
  chunks_.clear();
  graph_.clear();
  if (keyword_) keyword_->clear();
  if (vector_index_) {
    vector_index_->reset({});
    if (writes_state()) vector_index_->remove_saved();
  }
  if (!writes_state()) return;
  std::error_code ignored;
  for (const auto* path : {&paths_.chunk_file, &paths_.keyword_file, &paths_.graph_file}) {
    if (!path->empty()) fs::remove(*path, ignored);
  }
}

std::vector<FileNode> FileStoreCore::get_nodes(const std::optional<std::vector<std::string>>& paths) const {
  std::shared_lock state(state_mutex_);
  return graph_.get_nodes(paths);
}

std::vector<FileLink> FileStoreCore::get_outlinks(const std::string& path, LinkScopeEnum scope) const {
  std::shared_lock state(state_mutex_);
  return graph_.get_outlinks(path, scope);
}

std::vector<FileLink> FileStoreCore::get_inlinks(const std::string& path, LinkScopeEnum scope) const {
  std::shared_lock state(state_mutex_);
  return graph_.get_inlinks(path, scope);
}

void FileStoreCore::rebuild_links() {
  std::lock_guard writer(writer_mutex_);
  std::unique_lock state(state_mutex_);
  graph_.rebuild_links();
}

std::size_t FileStoreCore::chunk_count() const {
  std::shared_lock state(state_mutex_);
  return chunks_.size();
}

std::optional<FileChunk> FileStoreCore::get_chunk(const std::string& id) const {
  std::shared_lock state(state_mutex_);
  const auto it = chunks_.find(id);
  if (it == chunks_.end()) return std::nullopt;
  return it->second.chunk;
}

// A query of only whitespace returns nothing. With a filter, up to all documents are requested,
// because the filter runs after retrieval: with limit 5 and 1000 docs, 1000 are asked for and the
// first 5 that pass are kept. Each result carries only the `keyword` and `score` scores.
std::vector<FileChunk> FileStoreCore::keyword_search(const std::string& query, std::size_t limit,
                                                     const nlohmann::json* filter) const {
  std::vector<FileChunk> out;
  if (!keyword_ || limit == 0) return out;
  if (query.find_first_not_of(" \t\r\n") == std::string::npos) return out;
  const bool filtered = filter != nullptr && filter->is_object() && !filter->empty();
  std::shared_lock state(state_mutex_);
  const std::size_t ask = filtered ? std::max(limit, keyword_->n_docs()) : limit;
  for (const auto& [id, score] : keyword_->retrieve(query, ask)) {
    const auto it = chunks_.find(id);
    if (it == chunks_.end()) continue;
    if (filtered && !passes_filter(it->second.chunk, *filter)) continue;
    FileChunk copy = it->second.chunk;
    copy.scores.clear();
    copy.set_score("keyword", score);
    copy.set_score("score", score);
    out.push_back(std::move(copy));
    if (out.size() >= limit) break;
  }
  return out;
}

}  // namespace mnemo

namespace mnemo {

// The query is embedded before any state lock is taken. An embed error, or a vector of the wrong
// dimension, turns embeddings off for the whole store. Without a vector index, every chunk is
// scored by cosine similarity.
std::vector<FileChunk> FileStoreCore::vector_search(const std::string& query, std::size_t limit,
                                                    const nlohmann::json* filter) {
  std::vector<FileChunk> out;
  if (!embeddings_enabled_ || limit == 0 || query.find_first_not_of(" \t\r\n") == std::string::npos) return out;
  std::optional<std::vector<std::uint16_t>> embedded;
  try {
    auto vectors = hooks_.embed({query});
    if (!vectors.empty()) embedded = std::move(vectors[0]);
  } catch (const std::exception& error) {
    disable_embeddings(std::string("search: ") + error.what());
    return out;
  }
  if (!embedded) return out;
  if (static_cast<int>(embedded->size()) != hooks_.dimensions) {
    disable_embeddings("search: query embedding dimension " + std::to_string(embedded->size()) +
                       " != " + std::to_string(hooks_.dimensions));
    return out;
  }
  const std::vector<float> q = to_float(*embedded);
  double q_norm = 0;
  for (float v : q) q_norm += static_cast<double>(v) * v;
  q_norm = std::sqrt(q_norm);
  const bool filtered = filter != nullptr && filter->is_object() && !filter->empty();
  if (vector_index_) {
    // The query is normalised because the index holds unit vectors, so the inner product it
    // returns is the cosine similarity.
    std::vector<float> normalised = q;
    if (q_norm > 0) {
      for (float& v : normalised) v = static_cast<float>(v / q_norm);
    }
    std::shared_lock state(state_mutex_);
    // The callback also rejects ids the index still holds but the store no longer has, which keeps
    // the at() call below from failing.
    const auto accept = [&](const std::string& id) {
      const auto it = chunks_.find(id);
      return it != chunks_.end() && (!filtered || passes_filter(it->second.chunk, *filter));
    };
    for (const auto& [id, score] : vector_index_->search(normalised, limit, accept, filtered)) {
      FileChunk copy = chunks_.at(id).chunk;
      copy.scores.clear();
      copy.set_score("vector", score);
      copy.set_score("score", score);
      out.push_back(std::move(copy));
    }
    return out;
  }
  struct Scored {
    double score;
    std::uint64_t seq;
    const FileChunk* chunk;
  };
  std::shared_lock state(state_mutex_);
  std::vector<Scored> scored;
  for (const auto& [id, entry] : chunks_) {
    const auto& embedding = entry.chunk.embedding;
    if (!embedding || embedding->size() != q.size()) continue;
    if (filtered && !passes_filter(entry.chunk, *filter)) continue;
    double dot = 0;
    double norm = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
      const double v = half_to_float((*embedding)[i]);
      dot += v * q[i];
      norm += v * v;
    }
    // A zero norm gives a dot product of 0, so the tiny denominator scores such a chunk 0 without
    // dividing by zero.
    double denominator = std::sqrt(norm) * q_norm;
    if (denominator == 0) denominator = 1e-10;
    scored.push_back({dot / denominator, entry.seq, &entry.chunk});
  }
  const std::size_t k = std::min(limit, scored.size());
  // Only the top k entries are sorted: by score descending, with equal scores going to the earlier
  // chunk by seq. With limit 3 and 10 scored chunks, just the best 3 are placed in order.
  std::partial_sort(
      scored.begin(), scored.begin() + static_cast<long>(k), scored.end(),
      [](const Scored& a, const Scored& b) { return a.score != b.score ? a.score > b.score : a.seq < b.seq; });
  for (std::size_t i = 0; i < k; ++i) {
    FileChunk copy = *scored[i].chunk;
    copy.scores.clear();
    copy.set_score("vector", scored[i].score);
    copy.set_score("score", scored[i].score);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace mnemo
