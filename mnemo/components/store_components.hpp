#pragma once
// The registered components of the file store: tokenizers, the BM25 keyword index, the file graph,
// the chunkers, the file store and the file catalog.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mnemo/components/bm25_core.hpp"
#include "mnemo/components/chunking.hpp"
#include "mnemo/components/embedding.hpp"
#include "mnemo/components/file_graph.hpp"
#include "mnemo/components/file_store_core.hpp"
#include "mnemo/components/tokenizer.hpp"
#include "mnemo/core/base_component.hpp"

namespace mnemo {

class ComponentRegistry;

// Files above this size are not indexed ("file too large to index").
inline constexpr std::size_t kMaxIndexedFileBytes = std::size_t{32} << 20;

// A tokenizer component (`regex` or `segment`); settings `stopwords_path`, `filter_stopwords`.
class TokenizerComponent : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::tokenizer;
  TokenizerComponent(const ComponentConfig& config, ApplicationContext* app_context, bool segment);
  ComponentEnum type() const override { return component_type; }
  const Tokenizer& tokenizer() const { return *tokenizer_; }

 private:
  std::unique_ptr<Tokenizer> tokenizer_;
};

class RegexTokenizerComponent : public TokenizerComponent {
 public:
  RegexTokenizerComponent(const ComponentConfig& config, ApplicationContext* app_context)
      : TokenizerComponent(config, app_context, false) {}
};

class SegmentTokenizerComponent : public TokenizerComponent {
 public:
  SegmentTokenizerComponent(const ComponentConfig& config, ApplicationContext* app_context)
      : TokenizerComponent(config, app_context, true) {}
};

// The BM25 keyword index (`bm25`): `tokenizer` ("default"), `k1`, `b`, `index_version`. Its file is
// read and written by the file store that uses it, under the store's locks.
class BM25Index : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::keyword_index;
  BM25Index(const ComponentConfig& config, ApplicationContext* app_context);
  ComponentEnum type() const override { return component_type; }

  Bm25Core& core();  // after start
  // metadata/keyword_index/bm25_<name>_<tokenizer>_<fingerprint>_<version>.bin
  std::filesystem::path index_path() const;

 protected:
  void start_impl() override;

 private:
  Dep<TokenizerComponent> tokenizer_;
  double k1_;
  double b_;
  std::string index_version_;
  std::unique_ptr<Bm25Core> core_;
};

// The in-memory file graph (`local`), saved as metadata/file_graph/<name>.jsonl.zst by its store.
class LocalFileGraph : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::file_graph;
  LocalFileGraph(const ComponentConfig& config, ApplicationContext* app_context,
                 std::string class_name = "LocalFileGraph");
  ComponentEnum type() const override { return component_type; }
  LocalFileGraphCore& core() { return core_; }
  virtual std::filesystem::path graph_path() const;

 private:
  LocalFileGraphCore core_;
};

// Base of the chunkers: `supported_extensions` picks the chunker for a file (index maintenance).
class BaseFileChunker : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::file_chunker;
  BaseFileChunker(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name);
  ComponentEnum type() const override { return component_type; }

  bool supports(const std::string& suffix) const;  // case-insensitive, dots ignored
  // Reads and chunks one file (absolute or workspace-relative). Throws std::runtime_error for a file
  // that is not a regular file, or "file too large to index".
  ChunkedFile chunk(const std::filesystem::path& path) const;

 protected:
  virtual ChunkedFile chunk_text(const std::string& rel_path, double mtime, std::string_view text) const = 0;

 private:
  std::vector<std::string> extensions_;
};

class DefaultFileChunker : public BaseFileChunker {
 public:
  DefaultFileChunker(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  ChunkedFile chunk_text(const std::string& rel_path, double mtime, std::string_view text) const override;

 private:
  DefaultChunkOptions options_;
};

class MarkdownFileChunker : public BaseFileChunker {
 public:
  MarkdownFileChunker(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  ChunkedFile chunk_text(const std::string& rel_path, double mtime, std::string_view text) const override;

 private:
  MarkdownChunkOptions options_;
};

// The file store (`local`): settings `keyword_index`, `file_graph`, `embedding_store`, `store_version`.
class LocalFileStore : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::file_store;
  LocalFileStore(const ComponentConfig& config, ApplicationContext* app_context);
  ComponentEnum type() const override { return component_type; }

  FileStoreCore& store();  // after start; throws before
  void dump() override;
  void load() override;
  std::filesystem::path chunk_path() const;

 protected:
  void start_impl() override;
  void close_impl() override;
  // Called on a new core before it opens and loads.
  virtual void configure_core(FileStoreCore& core, int dimensions) { (void)core, (void)dimensions; }
  const std::string& store_version() const { return store_version_; }

 private:
  Dep<BM25Index> keyword_index_;
  Dep<LocalFileGraph> file_graph_;
  Dep<LocalEmbeddingStore> embedding_store_;
  std::string store_version_;
  std::unique_ptr<FileStoreCore> core_;
};

// The file store backed by a FAISS inner-product index (`faiss`): `normalize` (true), `max_tombstones`
// (1024). Its sidecars are faiss_index_<name>_<version>.bin and faiss_idmap_<name>_<version>.json.
class FaissLocalFileStore : public LocalFileStore {
 public:
  FaissLocalFileStore(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void configure_core(FileStoreCore& core, int dimensions) override;

 private:
  bool normalize_;
  std::size_t max_tombstones_;
};

// The file catalog (`local`): which files exist, saved as metadata/file_catalog/<name>.jsonl.zst.
class LocalFileCatalog : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::file_catalog;
  LocalFileCatalog(const ComponentConfig& config, ApplicationContext* app_context);
  ComponentEnum type() const override { return component_type; }

  void upsert(const std::vector<FileNode>& nodes);
  void remove(const std::vector<std::string>& paths);
  std::vector<FileNode> get_nodes(const std::optional<std::vector<std::string>>& paths = std::nullopt) const;
  void load() override;
  void dump() override;

 protected:
  void start_impl() override { load(); }
  void close_impl() override { dump(); }

 private:
  std::filesystem::path catalog_path() const;
  mutable std::mutex mutex_;  // guards nodes_
  std::map<std::string, FileNode> nodes_;
};

void register_builtin_store(ComponentRegistry& registry);

}  // namespace mnemo
