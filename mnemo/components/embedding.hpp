#pragma once
// Embedding models behind one OpenAI-compatible adapter, and the caching, retrying embedding store.
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "mnemo/core/base_component.hpp"

namespace mnemo {

class ComponentRegistry;

// A failure worth retrying after a wait (time-out, refused connection, I/O error).
class TransientEmbeddingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using HalfVector = std::vector<std::uint16_t>;

// `POST {base_url}/embeddings` with an `input` list and `encoding_format` "float"; rows are matched
// by `index`. Backends `openai`, `dashscope`, `gemini` and `ollama` differ only in the default base
// URL. Settings: `model`, `dimensions` (required), `credential` {api_key, base_url} (or those keys at
// top level), `parameters` (passed through into the request body), `timeout_seconds` (30).
class OpenAICompatibleEmbedding : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::as_embedding;
  OpenAICompatibleEmbedding(const ComponentConfig& config, ApplicationContext* app_context, std::string provider);
  ComponentEnum type() const override { return component_type; }

  int dimensions() const { return dimensions_; }
  // One entry per input, nullopt where the answer had no row. Throws TransientEmbeddingError or
  // std::runtime_error. `timeout` of zero uses the configured one.
  std::vector<std::optional<std::vector<float>>> embed(const std::vector<std::string>& inputs,
                                                       std::chrono::milliseconds timeout = {}) const;

 protected:
  void start_impl() override;

 private:
  std::string provider_;
  std::string model_;
  std::string base_url_;
  std::string api_key_;  // never logged
  JsonValue parameters_;
  int dimensions_ = 0;
  double timeout_seconds_ = 30;
};

// The caching embedding store (`local`): batches, retries, an LRU cache of half-float vectors saved
// under metadata/embedding_store/. Thread-safe.
class LocalEmbeddingStore : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::embedding_store;
  LocalEmbeddingStore(const ComponentConfig& config, ApplicationContext* app_context);
  ComponentEnum type() const override { return component_type; }

  int dimensions() const;
  bool health_check();  // embeds "ping" within 5 s
  bool is_healthy() const { return healthy_; }
  // Aligned with `texts`; nullopt where no vector of the right length was obtained.
  std::vector<std::optional<HalfVector>> get_embeddings(const std::vector<std::string>& texts);
  std::optional<HalfVector> get_embedding(const std::string& text);

 protected:
  void start_impl() override;
  void close_impl() override;

 private:
  std::vector<std::optional<HalfVector>> embed_batch(const std::vector<std::string>& batch);
  std::string cache_key(const std::string& text) const;
  void cache_put(const std::string& key, const HalfVector& vector);
  std::filesystem::path cache_path() const;

  Dep<OpenAICompatibleEmbedding> embedding_;
  std::size_t max_batch_size_;
  std::size_t max_input_length_;
  int max_retries_;
  std::size_t max_cache_size_;
  bool enable_cache_;
  std::string cache_version_;
  double retry_wait_scale_ = 1.0;  // `retry_base_seconds`: waits are 1x, then 2x this
  std::atomic<bool> healthy_{false};
  std::stop_source stop_;  // close ends retry waits at once

  mutable std::mutex cache_mutex_;                     // guards lru_ and index_
  std::list<std::pair<std::string, HalfVector>> lru_;  // oldest first
  std::unordered_map<std::string, std::list<std::pair<std::string, HalfVector>>::iterator> index_;
};

void register_builtin_embeddings(ComponentRegistry& registry);

}  // namespace mnemo
