/*
 * Implements the file store's components and registers them by type name. Each constructor reads
 * its settings with take_* and binds its dependencies by name; the BM25 index falls back to a
 * regex tokenizer and the file store to a local file graph. LocalFileStore::start_impl builds a
 * FileStoreCore from the keyword index core, the graph core and the embedding hooks, lets a
 * subclass configure it, and then opens and loads it; close_impl dumps and closes it. The catalog
 * keeps a mutex-guarded map of file nodes, saved as compressed JSONL.
 */
#include "mnemo/components/store_components.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "mnemo/components/faiss_index.hpp"
#include "mnemo/core/application.hpp"
#include "mnemo/core/registry.hpp"
#include "common/files.hpp"
#include "mnemo/utils/atomic_file.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/jsonl_zst.hpp"

namespace mnemo {

namespace fs = std::filesystem;

namespace {

// Component names become parts of file names: anything but letters, digits, "_", "." and "-" is "_".
std::string safe_file_part(const std::string& name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (ok) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // Leading and trailing dots and underscores are trimmed, so "../x" becomes ".._x" and then "x".
  // A name made only of those characters, or an empty name, gives "default".
  const auto begin = out.find_first_not_of("._");
  if (begin == std::string::npos) return "default";
  const auto end = out.find_last_not_of("._");
  return out.substr(begin, end - begin + 1);
}

}  // namespace

TokenizerComponent::TokenizerComponent(const ComponentConfig& config, ApplicationContext* app_context, bool segment)
    : BaseComponent(config, app_context, segment ? "SegmentTokenizer" : "RegexTokenizer") {
  TokenizerOptions options;
  // A relative stopwords path is resolved against the workspace. A missing file only logs a
  // warning, and the tokenizer is still built.
  const std::string path = take_string("stopwords_path");
  if (!path.empty()) {
    options.stopwords_path = fs::path(path).is_absolute() ? fs::path(path) : workspace_path() / path;
    if (!fs::exists(*options.stopwords_path)) logger().warning("Stopwords file not found: {}", path);
  }
  options.filter_stopwords = take_bool("filter_stopwords", true);
  if (segment) {
    tokenizer_ = std::make_unique<SegmentTokenizer>(std::move(options));
  } else {
    tokenizer_ = std::make_unique<RegexTokenizer>(std::move(options));
  }
}

BM25Index::BM25Index(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseComponent(config, app_context, "BM25Index") {
  // The lambda builds a regex tokenizer with an empty config and no application context, for bind
  // to use as the fallback.
  tokenizer_ = bind<TokenizerComponent>(
      "tokenizer", take_string("tokenizer", "default"),
      [] { return std::make_shared<RegexTokenizerComponent>(ComponentConfig(), nullptr); }, false);
  k1_ = take_number("k1", 1.5);
  b_ = take_number("b", 0.75);
  index_version_ = take_string("index_version", "v1");
}

void BM25Index::start_impl() {
  if (!tokenizer_ || tokenizer_.get() == nullptr)
    throw std::runtime_error("Tokenizer not initialized. Call start() first.");
  // The core keeps a pointer to the tokenizer, so the tokenizer component must outlive this core.
  core_ = std::make_unique<Bm25Core>(&tokenizer_->tokenizer(), k1_, b_);
}

Bm25Core& BM25Index::core() {
  if (!core_) throw std::runtime_error("Tokenizer not initialized. Call start() first.");
  return *core_;
}

// The file name includes the tokenizer's short name, its fingerprint and the index version, so a
// change to any of them points to a different file instead of reusing an index built another way.
fs::path BM25Index::index_path() const {
  const Tokenizer& tokenizer = tokenizer_->tokenizer();
  return component_metadata_path() / ("bm25_" + safe_file_part(name()) + "_" + tokenizer.short_name() + "_" +
                                      tokenizer.fingerprint() + "_" + index_version_ + ".bin");
}

LocalFileGraph::LocalFileGraph(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name)
    : BaseComponent(config, app_context, std::move(class_name)) {}

fs::path LocalFileGraph::graph_path() const {
  return component_metadata_path() / (name() + ".jsonl.zst");
}

BaseFileChunker::BaseFileChunker(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name)
    : BaseComponent(config, app_context, std::move(class_name)) {
  // Extensions are stored in lowercase without leading dots, so supports() treats "MD", ".md" and
  // "md" the same. Without this list, supports() returns false for every suffix.
  if (const auto* list = take("supported_extensions"); list != nullptr && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_string()) continue;
      std::string suffix = common::to_lower_ascii(item.get<std::string>());
      while (!suffix.empty() && suffix.front() == '.') suffix.erase(0, 1);
      extensions_.push_back(std::move(suffix));
    }
  }
  take_string("encoding");  // text is read as UTF-8, undecodable bytes become U+FFFD
}

bool BaseFileChunker::supports(const std::string& suffix) const {
  std::string wanted = common::to_lower_ascii(suffix);
  while (!wanted.empty() && wanted.front() == '.') wanted.erase(0, 1);
  for (const auto& ext : extensions_) {
    if (ext == wanted) return true;
  }
  return false;
}

ChunkedFile BaseFileChunker::chunk(const fs::path& path) const {
  const fs::path absolute = path.is_absolute() ? path : workspace_path() / path;
  const auto read = [&]() -> std::pair<std::string, double> {
    // The errno of a failed open picks the message: EFBIG and EINVAL get fixed texts, and any
    // other value gets the system text.
    const int fd = common::open_regular_file(absolute, kMaxIndexedFileBytes);
    if (fd < 0) {
      if (errno == EFBIG) throw std::runtime_error("file too large to index");
      if (errno == EINVAL) throw std::runtime_error("not a file");
      throw std::runtime_error(std::generic_category().message(errno));
    }
    struct stat st {};
    ::fstat(fd, &st);
    std::string bytes;
    // The buffer is sized from fstat and filled by a loop that retries on EINTR and stops at end
    // of file or on an error. The resize after the loop keeps only the bytes read, so a file that
    // shrank while being read gives a shorter text, not zero padding.
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    // The mtime is in seconds with a fractional part: 100 s plus 500000000 ns gives 100.5.
    return {std::move(bytes), static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9};
  };
  auto [bytes, mtime] = read();
  // The chunker receives a workspace-relative path and text decoded as lossy UTF-8.
  return chunk_text(to_workspace_relative(absolute), mtime, decode_utf8_lossy(bytes));
}

DefaultFileChunker::DefaultFileChunker(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseFileChunker(config, app_context, "DefaultFileChunker") {
  // Both sizes have floors: a chunk_byte_size of 50 becomes 100, and an overlap_byte_size of 1
  // becomes 4.
  options_.chunk_byte_size = static_cast<std::size_t>(std::max<long long>(100, take_int("chunk_byte_size", 10000)));
  options_.overlap_byte_size = static_cast<std::size_t>(std::max<long long>(4, take_int("overlap_byte_size", 100)));
}

ChunkedFile DefaultFileChunker::chunk_text(const std::string& rel_path, double mtime, std::string_view text) const {
  return chunk_default(rel_path, mtime, text, options_);
}

MarkdownFileChunker::MarkdownFileChunker(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseFileChunker(config, app_context, "MarkdownFileChunker") {
  // chunk_chars has a floor of 100 characters.
  options_.chunk_chars = static_cast<std::size_t>(std::max<long long>(100, take_int("chunk_chars", 10000)));
  options_.embed_toc = take_bool("embed_toc", true);
}

ChunkedFile MarkdownFileChunker::chunk_text(const std::string& rel_path, double mtime, std::string_view text) const {
  return chunk_markdown(rel_path, mtime, text, options_);
}

LocalFileStore::LocalFileStore(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseComponent(config, app_context, "LocalFileStore") {
  const std::string keyword = take_string("keyword_index", "default");
  const std::string graph = take_string("file_graph", "default");
  const std::string embedding = take_string("embedding_store", "default");
  // An empty name turns that dependency off; start_impl checks keyword_index_ and embedding_store_
  // before using them. The file graph cannot be turned off.
  if (keyword.empty() && embedding.empty())
    throw std::runtime_error("At least one of embedding_store or keyword_index must be set.");
  if (graph.empty()) throw std::runtime_error("file_graph is required for LocalFileStore.");
  keyword_index_ = bind<BM25Index>("keyword_index", keyword, {}, true);
  embedding_store_ = bind<LocalEmbeddingStore>("embedding_store", embedding, {}, true);
  file_graph_ = bind<LocalFileGraph>(
      "file_graph", graph, [] { return std::make_shared<LocalFileGraph>(ComponentConfig(), nullptr); }, false);
  store_version_ = take_string("store_version", "v1");
}

fs::path LocalFileStore::chunk_path() const {
  return component_metadata_path() / ("file_chunks_" + name() + "_" + store_version_ + ".jsonl.zst");
}

void LocalFileStore::start_impl() {
  FileStorePaths paths;
  // All the file paths are gathered before the core is built, because the core takes them at
  // construction.
  paths.chunk_file = chunk_path();
  paths.graph_file = file_graph_->graph_path();
  Bm25Core* keyword = nullptr;
  if (keyword_index_) {
    keyword = &keyword_index_->core();
    paths.keyword_file = keyword_index_->index_path();
  }
  // With an application context, whether the store may write follows the context. Without one, a
  // lock file in the workspace metadata folder is set instead.
  if (app_context() != nullptr) {
    paths.state_writable = app_context()->state_writable;
  } else {
    paths.lock_file = workspace_metadata_path() / ".lock";
  }
  core_ = std::make_unique<FileStoreCore>(name(), keyword, &file_graph_->core(), paths, logger());
  if (embedding_store_) {
    LocalEmbeddingStore* embeddings = embedding_store_.get();
    EmbeddingHooks hooks;
    hooks.dimensions = embeddings->dimensions();
    // The hooks hold a raw pointer, which stays valid while embedding_store_ holds the embedding
    // store.
    hooks.embed = [embeddings](const std::vector<std::string>& texts) { return embeddings->get_embeddings(texts); };
    hooks.health_check = [embeddings] { return embeddings->health_check(); };
    core_->set_embeddings(std::move(hooks));
    // configure_core runs only when an embedding store is bound, after the hooks are set and
    // before open, so a vector index it attaches is in place when the core opens and loads.
    configure_core(*core_, embeddings->dimensions());
  }
  // The core is opened before its saved state is loaded.
  core_->open();
  load();
}

void LocalFileStore::close_impl() {
  if (!core_) return;
  // State is dumped while the core is still open. Resetting the pointer afterwards makes store()
  // throw until the next start.
  core_->dump();
  core_->close();
  core_.reset();
}

FileStoreCore& LocalFileStore::store() {
  if (!core_) throw std::runtime_error("file store '" + name() + "' is not started");
  return *core_;
}

void LocalFileStore::dump() {
  if (core_) core_->dump();
}

void LocalFileStore::load() {
  if (core_) core_->load();
}

FaissLocalFileStore::FaissLocalFileStore(const ComponentConfig& config, ApplicationContext* app_context)
    : LocalFileStore(config, app_context) {
  normalize_ = take_bool("normalize", true);
  // max_tombstones has a floor of 1.
  max_tombstones_ = static_cast<std::size_t>(std::max<long long>(1, take_int("max_tombstones", 1024)));
  // A build without FAISS fails at construction, after the settings are read.
  if (!faiss_available()) {
    throw std::runtime_error("The faiss file store needs FAISS, which this build does not include");
  }
}

void FaissLocalFileStore::configure_core(FileStoreCore& core, int dimensions) {
  // This does nothing when embeddings are off or the dimensions are not positive, so the store
  // then runs without a vector index.
  if (!core.embeddings_enabled() || dimensions <= 0) return;
  FaissIndexOptions options;
  options.dimensions = dimensions;
  options.normalize = normalize_;
  options.max_tombstones = max_tombstones_;
  options.index_file = component_metadata_path() / ("faiss_index_" + name() + "_" + store_version() + ".bin");
  options.idmap_file = component_metadata_path() / ("faiss_idmap_" + name() + "_" + store_version() + ".json");
  // The index can write unless the application context marks the state as read-only.
  options.writable = app_context() == nullptr || app_context()->state_writable;
  core.set_vector_index(make_faiss_index(std::move(options), logger()));
}

LocalFileCatalog::LocalFileCatalog(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseComponent(config, app_context, "LocalFileCatalog") {
  take_string("encoding");
}

fs::path LocalFileCatalog::catalog_path() const {
  return component_metadata_path() / (name() + ".jsonl.zst");
}

void LocalFileCatalog::upsert(const std::vector<FileNode>& nodes) {
  std::lock_guard lock(mutex_);
  // Nodes are keyed by path, so a later node with the same path replaces an earlier one, even
  // within one call.
  for (const auto& node : nodes) nodes_[node.path] = node;
}

void LocalFileCatalog::remove(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  // Paths that are not in the catalog are ignored.
  for (const auto& path : paths) nodes_.erase(path);
}

std::vector<FileNode> LocalFileCatalog::get_nodes(const std::optional<std::vector<std::string>>& paths) const {
  std::lock_guard lock(mutex_);
  std::vector<FileNode> out;
  // Without paths, all nodes come back in sorted path order. With a list, they come back in list
  // order, unknown paths are skipped and repeated paths give repeated nodes.
  if (!paths) {
    for (const auto& [path, node] : nodes_) out.push_back(node);
    return out;
  }
  for (const auto& path : *paths) {
    if (const auto it = nodes_.find(path); it != nodes_.end()) out.push_back(it->second);
  }
  return out;
}

void LocalFileCatalog::load() {
  std::lock_guard lock(mutex_);
  try {
    // Loaded lines are merged into the current map. An exception ends loading and is logged as a
    // warning; nodes inserted before it stay.
    read_jsonl_zst(catalog_path(), [&](std::string_view line) {
      FileNode node = node_from_json(common::parse_ordered_json(line));
      std::string key = node.path;
      nodes_[key] = std::move(node);
    });
    logger().debug("Loaded {} nodes from {}", nodes_.size(), catalog_path().string());
  } catch (const std::exception& error) {
    logger().warning("Failed to load {}: {}", catalog_path().string(), error.what());
  }
}

void LocalFileCatalog::dump() {
  // A read-only application context skips writing. Without a context, the catalog always writes.
  if (app_context() != nullptr && !app_context()->state_writable) return;
  std::lock_guard lock(mutex_);
  try {
    JsonlZstWriter writer(catalog_path());
    for (const auto& [path, node] : nodes_) writer.write_json(to_json(node));
    // commit is not reached when a write throws. The error is logged and not rethrown.
    writer.commit();
    logger().info("Saved {} nodes to {}", nodes_.size(), catalog_path().string());
  } catch (const std::exception& error) {
    logger().error("Failed to write {}: {}", catalog_path().string(), error.what());
  }
}

}  // namespace mnemo

namespace mnemo {

void register_builtin_store(ComponentRegistry& registry) {
  // Names are per component type: "local" is used by the graph, the store and the catalog, and
  // "default" names a chunker.
  registry.add<RegexTokenizerComponent>("regex");
  registry.add<SegmentTokenizerComponent>("segment");
  registry.add<BM25Index>("bm25");
  registry.add<LocalFileGraph>("local");
  registry.add<DefaultFileChunker>("default");
  registry.add<MarkdownFileChunker>("markdown");
  registry.add<LocalFileStore>("local");
  registry.add<FaissLocalFileStore>("faiss");
  registry.add<LocalFileCatalog>("local");
}

}  // namespace mnemo
