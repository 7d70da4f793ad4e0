#pragma once
// The chunk store: every chunk of the indexed files, kept in step with the keyword index and the
// file graph, saved as ".jsonl.zst" state files.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/logger.hpp"
#include "mnemo/components/bm25_core.hpp"
#include "mnemo/components/chunking.hpp"
#include "mnemo/components/file_graph.hpp"

namespace mnemo {

struct FileStorePaths {
  std::filesystem::path chunk_file;  // empty: nothing is persisted
  std::filesystem::path keyword_file;
  std::filesystem::path graph_file;
  // metadata/.lock, taken by open() for a store used on its own. Empty inside an application,
  // which holds that lock itself and says through `state_writable` whether it got it.
  std::filesystem::path lock_file;
  bool state_writable = true;
};

// How the store reaches its embedding store; all empty when it runs without embeddings.
struct EmbeddingHooks {
  std::function<std::vector<std::optional<std::vector<std::uint16_t>>>(const std::vector<std::string>&)> embed;
  std::function<bool()> health_check;
  int dimensions = 0;
};

// An index of chunk vectors kept beside the chunk map (the FAISS store). The store calls every
// method under its own locks: mutations exclusive, search shared.
class VectorIndex {
 public:
  using Live = std::vector<std::pair<std::string, const std::vector<std::uint16_t>*>>;
  virtual ~VectorIndex() = default;
  // Loads the saved index when it matches `live` exactly; otherwise rebuilds from `live`.
  virtual void load_or_rebuild(const Live& live) = 0;
  virtual void save() = 0;
  virtual void remove_saved() = 0;
  // Tombstones `removed`, adds `added` (ids already live are left alone), compacts when needed.
  virtual void update(const std::vector<std::string>& removed, const Live& added, const Live& live) = 0;
  virtual void reset(const Live& live) = 0;
  // Best rows first, as (chunk id, inner product); `accept` filters chunk ids.
  virtual std::vector<std::pair<std::string, double>> search(const std::vector<float>& query, std::size_t limit,
                                                             const std::function<bool(const std::string&)>& accept,
                                                             bool filtered) const = 0;
};

// Thread-safe. Searches share `state_mutex_`; upsert, delete and clear take it exclusively and are
// serialised by `writer_mutex_`, which dumps also hold so a dump never interleaves with a change.
// Dumps read under the shared lock, so searches never wait for the disk.
class FileStoreCore {
 public:
  // `keyword` (may be null: no keyword index) and `graph` are guarded by this store from now on and
  // must outlive it; nothing else may touch them while the store is open.
  FileStoreCore(std::string name, Bm25Core* keyword, LocalFileGraphCore* graph, FileStorePaths paths,
                common::Logger logger);
  ~FileStoreCore();
  FileStoreCore(const FileStoreCore&) = delete;
  FileStoreCore& operator=(const FileStoreCore&) = delete;

  // Before open(): vector search through these hooks. Embedding calls never run under the state lock.
  void set_embeddings(EmbeddingHooks hooks);
  // Before open(): keep vectors in this index too (used only while embeddings are enabled).
  void set_vector_index(std::unique_ptr<VectorIndex> index) { vector_index_ = std::move(index); }
  bool embeddings_enabled() const { return embeddings_enabled_; }

  // Takes the workspace lock; without it the store indexes in memory only and never writes.
  void open();
  void load();
  void dump();
  void close();  // releases the lock; the chunk map is emptied

  void upsert(std::vector<ChunkedFile> files);
  void remove(const std::vector<std::string>& paths);
  // remove(paths) then upsert(files) as one change: a search meanwhile sees the old chunks or the new
  // ones, never neither. As after a remove, no embedding is taken over from the old chunks.
  void replace(const std::vector<std::string>& paths, std::vector<ChunkedFile> files);
  void clear();

  std::vector<FileNode> get_nodes(const std::optional<std::vector<std::string>>& paths = std::nullopt) const;
  std::vector<FileLink> get_outlinks(const std::string& path, LinkScopeEnum scope = LinkScopeEnum::real) const;
  std::vector<FileLink> get_inlinks(const std::string& path, LinkScopeEnum scope = LinkScopeEnum::real) const;
  void rebuild_links();

  // `filter` may be null or a JSON object of the search filter rules.
  std::vector<FileChunk> keyword_search(const std::string& query, std::size_t limit,
                                        const nlohmann::json* filter = nullptr) const;
  // Exact cosine similarity over every chunk vector; empty without embeddings.
  std::vector<FileChunk> vector_search(const std::string& query, std::size_t limit,
                                       const nlohmann::json* filter = nullptr);

  std::size_t chunk_count() const;
  std::optional<FileChunk> get_chunk(const std::string& id) const;
  bool writes_state() const { return writable_; }

 private:
  struct Entry {
    std::uint64_t seq;
    FileChunk chunk;
  };
  void dump_locked_shared();
  // The steps of upsert and remove; the writer lock is held, and for the *_locked ones the state lock
  // exclusively. `reuse` lets an unchanged chunk keep the vector its path had.
  void embed_for_upsert(std::vector<ChunkedFile>& files, bool reuse);
  void upsert_locked(std::vector<ChunkedFile>& files);
  void remove_locked(const std::vector<std::string>& paths);
  void reconcile_after_load();
  void load_locked();
  void disable_embeddings(const std::string& reason);
  void backfill();

  std::string name_;
  FileStorePaths paths_;
  common::Logger logger_;
  mutable std::shared_mutex state_mutex_;  // guards chunks_, keyword_, graph_, next_seq_
  std::mutex writer_mutex_;                // serialises mutations and dumps
  std::unordered_map<std::string, Entry> chunks_;
  std::uint64_t next_seq_ = 0;
  Bm25Core* keyword_;
  LocalFileGraphCore& graph_;
  int lock_fd_ = -1;
  bool writable_ = false;
  EmbeddingHooks hooks_;
  std::unique_ptr<VectorIndex> vector_index_;
  VectorIndex::Live live_vectors_locked() const;
  std::atomic<bool> embeddings_enabled_{false};
  bool memory_only_logged_ = false;
};

// The search filter rules; `filter` is a JSON object (an empty one passes everything).
bool passes_filter(const FileChunk& chunk, const nlohmann::json& filter);

}  // namespace mnemo
