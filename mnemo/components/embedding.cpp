/*
 * Requests embeddings from services that speak the OpenAI-style embeddings API and caches them
 * locally. OpenAICompatibleEmbedding reads its settings once at construction and turns each embed
 * call into one HTTP POST, sorting failures into transient ones, worth retrying, and final ones.
 * LocalEmbeddingStore sits above it: get_embeddings serves hits from an LRU cache of
 * half-precision vectors, sends misses in batches through embed_batch with retries, and stores
 * valid results back. start_impl reads the cache from a compressed JSON-lines file and close_impl
 * writes it back; register_builtin_embeddings makes each backend available by name.
 */
#include "mnemo/components/embedding.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "common/http_client.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "mnemo/core/application.hpp"
#include "mnemo/core/registry.hpp"
#include "mnemo/core/runtime_context.hpp"
#include "mnemo/schema/file_records.hpp"
#include "mnemo/utils/jsonl_zst.hpp"

namespace mnemo {

namespace {

constexpr std::size_t kMaxEmbeddingAnswerBytes = std::size_t{256} << 20;

// Any provider name not listed falls back to the last address.
std::string default_base_url(const std::string& provider) {
  if (provider == "dashscope") return "https://dashscope.aliyuncs.com/compatible-mode/v1";
  if (provider == "gemini") return "https://generativelanguage.googleapis.com/v1beta/openai";
  if (provider == "ollama") return "http://127.0.0.1:11434/v1";
  return "https://api.openai.com/v1";
}

// Gives each provider its own registrable type that differs only in the provider string passed to
// the base.
template <class T>
class ProviderEmbedding : public OpenAICompatibleEmbedding {
 public:
  ProviderEmbedding(const ComponentConfig& config, ApplicationContext* app_context)
      : OpenAICompatibleEmbedding(config, app_context, T::name) {}
};
struct OpenAIName {
  static constexpr const char* name = "openai";
};
struct DashScopeName {
  static constexpr const char* name = "dashscope";
};
struct GeminiName {
  static constexpr const char* name = "gemini";
};
struct OllamaName {
  static constexpr const char* name = "ollama";
};

// The multimodal DashScope API is not OpenAI-compatible; it fails at start and says what works.
class DashScopeMultiModalAsEmbedding : public OpenAICompatibleEmbedding {
 public:
  DashScopeMultiModalAsEmbedding(const ComponentConfig& config, ApplicationContext* app_context)
      : OpenAICompatibleEmbedding(config, app_context, "dashscope_multimodal") {}

 protected:
  void start_impl() override {
    throw std::runtime_error(
        "as_embedding backend 'dashscope_multimodal' is not supported in this build; use one of: openai, dashscope, "
        "gemini, ollama");
  }
};

}  // namespace

OpenAICompatibleEmbedding::OpenAICompatibleEmbedding(const ComponentConfig& config, ApplicationContext* app_context,
                                                     std::string provider)
    : BaseComponent(config, app_context, "OpenAIAsEmbedding"), provider_(std::move(provider)) {
  // "model" wins; "model_name" only serves as its default.
  model_ = take_string("model", take_string("model_name"));
  dimensions_ = static_cast<int>(take_int("dimensions", 0));
  timeout_seconds_ = take_number("timeout_seconds", 30);
  base_url_ = take_string("base_url");
  api_key_ = take_string("api_key");
  // A credential object overrides the top-level settings; an empty base_url there is ignored, but
  // any string api_key, even empty, replaces the key.
  if (const auto* credential = take("credential"); credential != nullptr && credential->is_object()) {
    if (const auto it = credential->find("base_url");
        it != credential->end() && it->is_string() && !it->get<std::string>().empty()) {
      base_url_ = it->get<std::string>();
    }
    if (const auto it = credential->find("api_key"); it != credential->end() && it->is_string()) {
      api_key_ = it->get<std::string>();
    }
  }
  if (base_url_.empty()) base_url_ = default_base_url(provider_);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  const auto* parameters = take("parameters");
  parameters_ = parameters && parameters->is_object() ? JsonValue(*parameters) : JsonValue::object();
}

void OpenAICompatibleEmbedding::start_impl() {
  if (dimensions_ <= 0) throw std::runtime_error("as_embedding '" + name() + "' needs a positive 'dimensions'");
}

std::vector<std::optional<std::vector<float>>> OpenAICompatibleEmbedding::embed(
    const std::vector<std::string>& inputs, std::chrono::milliseconds timeout) const {
  // Starts from the configured parameters; model, input and encoding_format always overwrite keys
  // of the same name.
  nlohmann::json body = *parameters_;
  body["model"] = model_;
  body["input"] = inputs;
  body["encoding_format"] = "float";
  // `dimensions` is the length checked, not a request field: not every provider accepts it, so it is
  // sent only when `parameters` asks for it.
  common::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/embeddings";
  request.headers = {{"Content-Type", "application/json"}};
  if (!api_key_.empty()) request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  request.body = common::dump_json(body);
  // A positive timeout argument wins over timeout_seconds_; health_check passes 5000 ms whatever
  // is configured.
  request.total_timeout =
      timeout.count() > 0 ? timeout : std::chrono::milliseconds(static_cast<long long>(timeout_seconds_ * 1000));
  // The connect timeout never exceeds the total budget.
  request.connect_timeout = std::min(request.connect_timeout, request.total_timeout);
  common::HttpResponse response;
  try {
    response = common::http_send(request);
  } catch (const common::HttpError& error) {
    // Transport failures, and below 408, 429 and 5xx, count as transient so embed_batch retries
    // them; any other non-200 status is final.
    throw TransientEmbeddingError(error.what());
  }
  if (response.status == 408 || response.status == 429 || response.status >= 500) {
    throw TransientEmbeddingError("embedding service answered HTTP " + std::to_string(response.status));
  }
  if (response.status != 200) {
    throw std::runtime_error("embedding service answered HTTP " + std::to_string(response.status));
  }
  // Answers larger than 256 MiB are refused by the parser.
  const nlohmann::json answer = common::parse_json(response.body, common::kMaxJsonDepth, kMaxEmbeddingAnswerBytes);
  std::vector<std::optional<std::vector<float>>> out(inputs.size());
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) throw std::runtime_error("embedding answer has no data");
  for (std::size_t position = 0; position < data->size(); ++position) {
    const auto& row = (*data)[position];
    if (!row.is_object()) continue;
    // Rows are placed by their "index" when it is an unsigned number, else by position, so
    // out-of-order answers land correctly. Rows without an embedding array or with an index past
    // the inputs leave that entry empty; non-numeric values become 0. Vector length is not checked
    // here.
    const std::size_t index =
        row.contains("index") && row["index"].is_number_unsigned() ? row["index"].get<std::size_t>() : position;
    const auto vector = row.find("embedding");
    if (index >= inputs.size() || vector == row.end() || !vector->is_array()) continue;
    std::vector<float> values;
    values.reserve(vector->size());
    for (const auto& number : *vector) values.push_back(number.is_number() ? number.get<float>() : 0.0f);
    out[index] = std::move(values);
  }
  return out;
}

LocalEmbeddingStore::LocalEmbeddingStore(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseComponent(config, app_context, "LocalEmbeddingStore") {
  embedding_ = bind<OpenAICompatibleEmbedding>("as_embedding", take_string("as_embedding", "default"), {}, false);
  // Counts are clamped to at least 1; the cache size may be 0, which makes cache_put store
  // nothing.
  max_batch_size_ = static_cast<std::size_t>(std::max<long long>(1, take_int("max_batch_size", 10)));
  max_input_length_ = static_cast<std::size_t>(std::max<long long>(1, take_int("max_input_length", 8192)));
  max_retries_ = static_cast<int>(std::max<long long>(1, take_int("max_retries", 3)));
  max_cache_size_ = static_cast<std::size_t>(std::max<long long>(0, take_int("max_cache_size", 10000)));
  enable_cache_ = take_bool("enable_cache", true);
  cache_version_ = take_string("cache_version", "v1");
  retry_wait_scale_ = take_number("retry_base_seconds", 1.0);
}

int LocalEmbeddingStore::dimensions() const {
  return embedding_ ? embedding_.get()->dimensions() : 0;
}

std::filesystem::path LocalEmbeddingStore::cache_path() const {
  return component_metadata_path() / (name() + "_" + cache_version_ + ".jsonl.zst");
}

// Putting dimensions in the key keeps vectors cached under another configured length from being
// served.
std::string LocalEmbeddingStore::cache_key(const std::string& text) const {
  return common::sha256_hex(text) + "|" + std::to_string(dimensions());
}

// LRU with the oldest entry at the front of lru_ and index_ pointing into it. Putting an existing
// key moves it to the back; eviction runs before the insert, so the size never exceeds
// max_cache_size_. Vectors of the wrong length are not cached.
void LocalEmbeddingStore::cache_put(const std::string& key, const HalfVector& vector) {
  if (!enable_cache_ || max_cache_size_ == 0 || static_cast<int>(vector.size()) != dimensions()) return;
  std::lock_guard lock(cache_mutex_);
  if (const auto it = index_.find(key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  while (lru_.size() >= max_cache_size_) {
    index_.erase(lru_.front().first);
    lru_.pop_front();
  }
  lru_.emplace_back(key, vector);
  index_[key] = std::prev(lru_.end());
}

void LocalEmbeddingStore::start_impl() {
  // A fresh stop source lets a restarted store wait again after an earlier close requested a stop.
  stop_ = std::stop_source();
  if (!enable_cache_) return;
  std::size_t loaded = 0;
  try {
    const bool exists = read_jsonl_zst(cache_path(), [&](std::string_view line) {
      // Loading stops at max_cache_size_ entries, and records of the wrong length are skipped.
      if (loaded >= max_cache_size_) return;
      const auto record = common::parse_json(line);
      const auto& values = record.at("v");
      if (!values.is_array() || static_cast<int>(values.size()) != dimensions()) return;
      HalfVector vector;
      for (const auto& value : values) vector.push_back(value.get<std::uint16_t>());
      cache_put(record.at("k").get<std::string>(), vector);
      ++loaded;
    });
    if (exists) logger().info("Loaded {} embeddings from {}", loaded, cache_path().string());
  } catch (const std::exception& error) {
    // Any read or parse error discards the whole file and cache, so a damaged cache only costs
    // recomputation.
    logger().warning("Failed to load embedding cache, removing: {}", error.what());
    std::error_code ignored;
    std::filesystem::remove(cache_path(), ignored);
    std::lock_guard lock(cache_mutex_);
    lru_.clear();
    index_.clear();
  }
}

void LocalEmbeddingStore::close_impl() {
  // Wakes any retry wait in embed_batch before saving.
  stop_.request_stop();
  // Nothing is saved when the application marks state as not writable.
  if (!enable_cache_ || (app_context() != nullptr && !app_context()->state_writable)) return;
  std::lock_guard lock(cache_mutex_);
  if (lru_.empty()) return;
  try {
    JsonlZstWriter writer(cache_path());
    // Raw half-float bits: exact, and half the size of decimal floats.
    for (const auto& [key, vector] : lru_) writer.write_json(nlohmann::ordered_json{{"k", key}, {"v", vector}});
    writer.commit();
    logger().info("Saved {} embeddings to {}", lru_.size(), cache_path().string());
  } catch (const std::exception& error) {
    logger().error("Failed to save embedding cache: {}", error.what());
  }
}

bool LocalEmbeddingStore::health_check() {
  const std::string tag = "[EMBEDDING HEALTH CHECK] name=" + name() + " workspace_dir=" + workspace_path().string();
  try {
    const auto result = embedding_->embed({"ping"}, std::chrono::milliseconds(5000));
    // Healthy only when the first vector has the configured length.
    const bool ok = !result.empty() && result[0] && static_cast<int>(result[0]->size()) == dimensions();
    logger().info("{}{}", tag, ok ? " -> OK" : " -> FAIL ValueError: empty or wrong-sized vector");
    healthy_ = ok;
  } catch (const TransientEmbeddingError& error) {
    logger().warning("{} -> FAIL timeout(5s) {}", tag, error.what());
    healthy_ = false;
  } catch (const std::exception& error) {
    logger().warning("{} -> FAIL {}: {}", tag, "Error", error.what());
    healthy_ = false;
  }
  return healthy_;
}

// Returns one optional per input; an entry stays empty when every attempt fails, the answer is
// unusable, or its vector has the wrong length.
std::vector<std::optional<HalfVector>> LocalEmbeddingStore::embed_batch(const std::vector<std::string>& batch) {
  std::vector<std::optional<HalfVector>> out(batch.size());
  for (int attempt = 0; attempt < max_retries_; ++attempt) {
    std::vector<std::optional<std::vector<float>>> result;
    try {
      result = embedding_->embed(batch);
    } catch (const TransientEmbeddingError& error) {
      logger().warning("Embedding request failed (attempt {}/{}): {}", attempt + 1, max_retries_, error.what());
      // Waits 2^attempt times retry_wait_scale_ seconds between attempts: with scale 1 and 3
      // retries that is 1 s then 2 s, and no wait after the last. When interruptible_wait returns
      // true the batch is abandoned with every entry empty.
      if (attempt + 1 < max_retries_ &&
          interruptible_wait(std::chrono::duration<double>((1 << attempt) * retry_wait_scale_), stop_.get_token())) {
        return out;
      }
      continue;
    } catch (const std::exception& error) {
      logger().error("Embedding request failed: {}", error.what());
      return out;
    }
    std::size_t present = 0;
    for (const auto& row : result) present += row.has_value() ? 1 : 0;
    if (result.size() != batch.size() || present == 0) continue;  // empty or wrong count: retry at once
    std::map<std::size_t, std::size_t> rejected;                  // length -> count
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!result[i]) continue;
      if (static_cast<int>(result[i]->size()) != dimensions()) {
        ++rejected[result[i]->size()];
        continue;
      }
      out[i] = to_half(*result[i]);
      cache_put(cache_key(batch[i]), *out[i]);
    }
    if (!rejected.empty()) {
      std::vector<std::string> parts;
      // Rejections are grouped by length, as in "2 with dim 512".
      for (const auto& [length, count] : rejected) parts.push_back(fmt::format("{} with dim {}", count, length));
      logger().error("Embedding dimension mismatch in batch: expected {}; rejected {}", dimensions(),
                     common::join(parts, ", "));
    }
    return out;
  }
  return out;
}

// Each text is cut with utf8_prefix to max_input_length_ before lookup and sending, so texts
// sharing that prefix share one cache entry. A hit is moved to the back of lru_ as most recently
// used.
std::vector<std::optional<HalfVector>> LocalEmbeddingStore::get_embeddings(const std::vector<std::string>& texts) {
  std::vector<std::optional<HalfVector>> out(texts.size());
  std::vector<std::string> misses;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string text(common::utf8_prefix(texts[i], max_input_length_));
    if (enable_cache_) {
      std::lock_guard lock(cache_mutex_);
      if (const auto it = index_.find(cache_key(text)); it != index_.end()) {
        lru_.splice(lru_.end(), lru_, it->second);
        out[i] = it->second->second;
        continue;
      }
    }
    misses.push_back(text);
    positions.push_back(i);
  }
  // Misses go out in runs of max_batch_size_: 25 misses with size 10 make calls of 10, 10 and 5,
  // and positions maps each answer back to its input.
  for (std::size_t start = 0; start < misses.size(); start += max_batch_size_) {
    const std::size_t end = std::min(misses.size(), start + max_batch_size_);
    const auto result =
        embed_batch({misses.begin() + static_cast<long>(start), misses.begin() + static_cast<long>(end)});
    for (std::size_t i = 0; i < result.size(); ++i) out[positions[start + i]] = result[i];
  }
  return out;
}

std::optional<HalfVector> LocalEmbeddingStore::get_embedding(const std::string& text) {
  return get_embeddings({text}).at(0);
}

void register_builtin_embeddings(ComponentRegistry& registry) {
  registry.add<ProviderEmbedding<OpenAIName>>("openai");
  registry.add<ProviderEmbedding<DashScopeName>>("dashscope");
  registry.add<ProviderEmbedding<GeminiName>>("gemini");
  registry.add<ProviderEmbedding<OllamaName>>("ollama");
  registry.add<DashScopeMultiModalAsEmbedding>("dashscope_multimodal");
  registry.add<LocalEmbeddingStore>("local");
}

}  // namespace mnemo
