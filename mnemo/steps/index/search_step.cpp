/*
 * Answers chunk searches and digest-node searches over the local file store. Both steps run the
 * keyword search on the calling thread. When embeddings are enabled, a vector search runs at the
 * same time on a second thread. The two ranked lists are then merged by reciprocal-rank fusion,
 * weighted by vector_weight. SearchStep also normalizes date filters, hides chunks already
 * returned to the same tool context within a time-to-live, and appends link neighbours per path.
 * NodeSearchStep fuses paths under the digest directory instead of chunks.
 */
#include "mnemo/steps/index/search_step.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "mnemo/components/store_components.hpp"
#include "mnemo/core/application.hpp"
#include "mnemo/core/registry.hpp"
#include "mnemo/steps/index/link_expansion.hpp"

namespace mnemo {

namespace {

// Chunks returned per tool context, kept for the life of the process and never written.
struct ToolContexts {
  std::mutex mutex;                                                               // guards seen
  // The time stored is when a chunk was first returned to that context; entries leave only by age
  // or when their context is pruned.
  std::unordered_map<std::string, std::unordered_map<std::string, double>> seen;  // context -> chunk -> time
};

// Wall-clock seconds since the epoch, the same unit ttl_seconds_ is compared in.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Scores in answer text use four decimals, so 0.016314 prints as 0.0163.
std::string four(double value) {
  return fmt::format("{:.4f}", value);
}

// February allows 29 days here; the leap-year rule is then applied only to the 29th, so a century
// year not divisible by 400 rejects it.
bool valid_date(int y, int m, int d) {
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > days[m - 1]) return false;
  if (m == 2 && d == 29) return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return true;
}

}  // namespace

// Tries the first ten characters when they have dashes at positions 4 and 7, so a date followed by
// a time still passes. Otherwise it tries the whole trimmed value. Each part must be 1 to 4 digits
// and the result is zero-padded, so a one-digit month or day becomes two digits.
std::optional<std::string> normalize_filter_date(const std::string& value) {
  auto parse = [](std::string_view text) -> std::optional<std::string> {
    const auto parts = common::split(text, '-');
    if (parts.size() != 3) return std::nullopt;
    int numbers[3];
    for (int i = 0; i < 3; ++i) {
      if (parts[static_cast<std::size_t>(i)].empty() || parts[static_cast<std::size_t>(i)].size() > 4)
        return std::nullopt;
      for (char c : parts[static_cast<std::size_t>(i)]) {
        if (c < '0' || c > '9') return std::nullopt;
      }
      numbers[i] = std::stoi(parts[static_cast<std::size_t>(i)]);
    }
    // The year must have exactly four digits, even though each part may have up to four.
    if (parts[0].size() != 4 || !valid_date(numbers[0], numbers[1], numbers[2])) return std::nullopt;
    return fmt::format("{:04d}-{:02d}-{:02d}", numbers[0], numbers[1], numbers[2]);
  };
  const std::string head = value.substr(0, std::min<std::size_t>(10, value.size()));
  if (head.size() == 10 && head[4] == '-' && head[7] == '-') {
    if (auto date = parse(head)) return date;
  }
  return parse(common::trim(value));
}

// Each hit adds weight/(60 + rank) to its chunk's "score", with rank counted from 1. With weight
// 0.7, a chunk first by vector and second by keyword gets 0.7/61 + 0.3/62 ≈ 0.01148 + 0.00484 =
// 0.01631. If either list is empty, the other is returned unchanged with its own scores.
std::vector<FileChunk> fuse_results(const std::vector<FileChunk>& vector_hits,
                                    const std::vector<FileChunk>& keyword_hits, double vector_weight) {
  if (vector_hits.empty()) return keyword_hits;
  if (keyword_hits.empty()) return vector_hits;
  std::vector<FileChunk> fused;
  std::unordered_map<std::string, std::size_t> index;
  auto add = [&](const std::vector<FileChunk>& list, const char* stage, double weight) {
    for (std::size_t rank = 0; rank < list.size(); ++rank) {
      const FileChunk& chunk = list[rank];
      const double contribution = weight / (60.0 + static_cast<double>(rank + 1));
      auto [it, inserted] = index.emplace(chunk.id, fused.size());
      if (inserted) {
        FileChunk copy = chunk;
        // The first copy of a chunk loses its old scores, so only the fused total and the
        // per-stage scores remain.
        copy.scores.clear();
        fused.push_back(std::move(copy));
      }
      FileChunk& target = fused[it->second];
      // The stage keeps the chunk's own score for that stage, or its overall score when it has
      // none; the answer shows these when both lists hit.
      target.set_score(stage, chunk.stage_score(stage).value_or(chunk.score()));
      target.set_score("score", target.stage_score("score").value_or(0.0) + contribution);
    }
  };
  add(vector_hits, "vector", vector_weight);
  add(keyword_hits, "keyword", 1.0 - vector_weight);
  // A stable sort keeps insertion order on ties, so vector hits come first among equal scores.
  std::stable_sort(fused.begin(), fused.end(),
                   [](const FileChunk& a, const FileChunk& b) { return a.score() > b.score(); });
  return fused;
}

SearchStep::SearchStep(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseStep(config, app_context, "SearchStep") {
  vector_weight_ = take_number("vector_weight", 0.7);
  candidate_multiplier_ = take_number("candidate_multiplier", 5.0);
  expand_links_ = take_bool("expand_links", true);
  max_links_per_direction_ = take_int("max_links_per_direction", 10);
  strict_date_filter_ = take_bool("strict_date_filter", false);
  tool_contexts_key_ = take_string("tool_contexts_key", "tool_contexts");
  search_seen_key_ = take_string("search_seen_key", "search_seen_chunk_ids");
  // The TTL defaults to 24 hours; a numeric tool_context_chunk_ttl_seconds replaces the hour-based
  // value.
  ttl_seconds_ = take_number("tool_context_chunk_ttl_hours", 24) * 3600.0;
  if (const auto* seconds = take("tool_context_chunk_ttl_seconds"); seconds != nullptr && seconds->is_number()) {
    ttl_seconds_ = seconds->get<double>();
  }
}

void SearchStep::execute() {
  RuntimeContext& ctx = context();
  Response& response = ctx.response;
  const std::string query(common::trim(ctx.get_string("query")));
  if (query.empty()) {
    response.fail("Error: query cannot be empty");
    return;
  }
  long long limit = 5;
  // A non-numeric limit keeps 5, and numbers below 1 become 1.
  if (const auto value = ctx.get("limit", 5); value.is_number()) limit = std::max<long long>(1, value.get<long long>());
  const double min_score = ctx.get("min_score", 0.0).is_number() ? ctx.get("min_score", 0.0).get<double>() : 0.0;
  // Candidates are limit × candidate_multiplier, floored and held between 1 and 200. Limit 5 with
  // multiplier 5 gives 25, while limit 50 hits the cap of 200.
  const auto candidates = static_cast<std::size_t>(
      std::min(200.0, std::max(1.0, std::floor(static_cast<double>(limit) * candidate_multiplier_))));

  nlohmann::json filter = ctx.get("search_filter", nlohmann::json::object());
  if (!filter.is_object()) filter = nlohmann::json::object();
  for (const char* key : {"start_date", "end_date"}) {
    // A run-level date fills the filter only when the filter lacks that key and the run value is
    // not null.
    if (!filter.contains(key) && ctx.contains(key) && !ctx.get(key, nullptr).is_null())
      filter[key] = ctx.get(key, nullptr);
    if (!filter.contains(key)) continue;
    const auto& raw = filter[key];
    // A non-string value is checked as its JSON text, so a bare number has no dashes and is
    // dropped.
    const std::string text = raw.is_string() ? raw.get<std::string>() : raw.dump();
    if (auto date = normalize_filter_date(text)) {
      filter[key] = *date;
    } else {
      logger().warning("Ignoring invalid {}='{}'; expected a valid YYYY-MM-DD date.", key, text);
      filter.erase(key);
    }
  }
  const auto strict = ctx.get("strict_date_filter", nullptr);
  // A boolean run value overrides the step setting; the key is only ever added, and only as true.
  if (strict.is_boolean() ? strict.get<bool>() : strict_date_filter_) filter["strict_date_filter"] = true;

  auto* store = component<LocalFileStore>("file_store");
  FileStoreCore& core = store->store();
  const nlohmann::json* filter_ptr = filter.empty() ? nullptr : &filter;
  // The two searches run side by side; the vector one waits on the embedding service.
  std::vector<FileChunk> vector_hits;
  std::thread vector_thread;
  if (core.embeddings_enabled()) {
    // The lambda captures by reference, so it must be joined before query, filter or vector_hits
    // go out of scope. A std::exception becomes a warning and leaves vector_hits empty.
    vector_thread = std::thread([&] {
      try {
        vector_hits = core.vector_search(query, candidates, filter_ptr);
      } catch (const std::exception& error) {
        logger().warning("[{}] vector search failed: {}", name(), error.what());
      }
    });
  }
  std::vector<FileChunk> keyword_hits;
  try {
    keyword_hits = core.keyword_search(query, candidates, filter_ptr);
  } catch (...) {
    // Joining before rethrow is required, since destroying a joinable std::thread calls
    // std::terminate.
    if (vector_thread.joinable()) vector_thread.join();
    throw;
  }
  if (vector_thread.joinable()) vector_thread.join();
  logger().info("[{}] query={} candidates={} vector_hits={} keyword_hits={}", name(), query, candidates,
                vector_hits.size(), keyword_hits.size());
  // Hybrid is true only when both lists had hits; it decides whether per-stage scores appear in
  // the answer.
  const bool hybrid = !vector_hits.empty() && !keyword_hits.empty();
  std::vector<FileChunk> ranked = fuse_results(vector_hits, keyword_hits, vector_weight_);
  // When hybrid, min_score compares against fused reciprocal-rank totals, which are small.
  // Otherwise it compares against the single list's own scores.
  if (min_score > 0) {
    std::erase_if(ranked, [&](const FileChunk& chunk) { return chunk.score() < min_score; });
  }

  std::vector<FileChunk> returned;
  const std::string tool_context_id = ctx.get_string("tool_context_id");
  // With no tool context id, or no application context to hold shared state, the top limit chunks
  // are returned without deduplication.
  if (tool_context_id.empty() || app_context() == nullptr) {
    for (auto& chunk : ranked) {
      if (returned.size() >= static_cast<std::size_t>(limit)) break;
      returned.push_back(std::move(chunk));
    }
  } else {
    // The object is created on first use under a key built from both setting names, so every step
    // using the same names shares one map.
    auto contexts = app_context()->shared_object<ToolContexts>(tool_contexts_key_ + "/" + search_seen_key_,
                                                               [] { return std::make_shared<ToolContexts>(); });
    std::lock_guard lock(contexts->mutex);
    const double now = now_seconds();
    std::size_t expired = 0;
    // Every search prunes every context, so contexts that are never searched again do not pile up.
    for (auto it = contexts->seen.begin(); it != contexts->seen.end();) {
      std::erase_if(it->second, [&](const auto& entry) {
        const bool old = now - entry.second > ttl_seconds_;
        // Expired counts only the current context's removed entries and is reported in the dedup
        // metadata.
        if (old && it->first == tool_context_id) ++expired;
        return old;
      });
      // Emptied contexts are dropped, except the current one, which is looked up just below.
      it = it->second.empty() && it->first != tool_context_id ? contexts->seen.erase(it) : std::next(it);
    }
    auto& seen = contexts->seen[tool_context_id];
    const std::size_t seen_before = seen.size();
    std::size_t skipped = 0;
    for (auto& chunk : ranked) {
      if (returned.size() >= static_cast<std::size_t>(limit)) break;
      // Chunks this context already received within the TTL are skipped and do not count toward
      // limit, so repeating a query moves on to lower-ranked chunks.
      if (seen.count(chunk.id) > 0) {
        ++skipped;
        continue;
      }
      // Only new chunks are stamped, so a skipped chunk's age keeps running from its first return.
      seen[chunk.id] = now;
      returned.push_back(std::move(chunk));
    }
    (*response.metadata)["dedup"] = {
        {"tool_context_id", tool_context_id}, {"seen_before", seen_before}, {"skipped_seen", skipped},
        {"seen_after", seen.size()},          {"expired", expired},         {"ttl_seconds", ttl_seconds_}};
    // If nothing was recorded, the entry that operator[] created is removed again.
    if (seen.empty()) contexts->seen.erase(tool_context_id);
  }

  // Link expansion, once per path.
  nlohmann::json expansion = nlohmann::json::object();
  std::map<std::string, std::string> expansion_text;
  if (expand_links_) {
    for (const auto& chunk : returned) {
      // Chunks of the same file share one expansion, computed for the first of them.
      if (expansion.contains(chunk.path)) continue;
      LinkExpansion links = expand_links(core, chunk.path, max_links_per_direction_);
      expansion[chunk.path] = std::move(links.entry);
      expansion_text[chunk.path] = std::move(links.text);
    }
  }

  std::string answer;
  nlohmann::json results = nlohmann::json::array();
  for (const auto& chunk : returned) {
    std::string scores = "score=" + four(chunk.score());
    if (hybrid) {
      const auto v = chunk.stage_score("vector");
      const auto k = chunk.stage_score("keyword");
      scores += " vector=" + (v ? four(*v) : std::string("-")) + " keyword=" + (k ? four(*k) : std::string("-"));
    }
    if (!answer.empty()) answer += "\n";
    answer += fmt::format("========== {}:{}-{} [{}] ==========\n{}", chunk.path, chunk.start_line, chunk.end_line,
                          scores, chunk.text);
    // The path's expansion text follows every chunk of that path, not just the first.
    if (const auto it = expansion_text.find(chunk.path); it != expansion_text.end()) answer += it->second;
    // The chunk is round-tripped through JSON text so its embedding can be erased from the copy
    // sent in metadata.
    auto record = common::parse_json(common::dump_json(to_json(chunk)));
    record.erase("embedding");
    results.push_back(std::move(record));
  }
  response.set_answer(answer);
  (*response.metadata)["results"] = results;
  (*response.metadata)["link_expansion"] = expansion;
  (*response.metadata)["counts"] = {{"vector", vector_hits.size()},
                                    {"keyword", keyword_hits.size()},
                                    {"returned", returned.size()},
                                    {"hybrid", hybrid}};
}

NodeSearchStep::NodeSearchStep(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseStep(config, app_context, "NodeSearchStep") {
  vector_weight_ = take_number("vector_weight", 0.7);
  candidate_multiplier_ = take_number("candidate_multiplier", 5.0);
}

// Works like SearchStep but without filters or deduplication. Only chunks under digest_dir
// (default "digest") count, each path at its best rank per list, and fusion runs over those path
// ranks.
void NodeSearchStep::execute() {
  RuntimeContext& ctx = context();
  const std::string query(common::trim(ctx.get_string("query")));
  if (query.empty()) {
    ctx.response.fail("Error: query cannot be empty");
    return;
  }
  long long limit = 20;
  if (const auto value = ctx.get("limit", 20); value.is_number())
    limit = std::max<long long>(1, value.get<long long>());
  const auto candidates = static_cast<std::size_t>(
      std::min(200.0, std::max(1.0, std::floor(static_cast<double>(limit) * candidate_multiplier_))));
  FileStoreCore& core = component<LocalFileStore>("file_store")->store();
  std::vector<FileChunk> vector_hits;
  std::thread vector_thread;
  if (core.embeddings_enabled()) {
    vector_thread = std::thread([&] {
      try {
        vector_hits = core.vector_search(query, candidates);
      } catch (const std::exception& error) {
        logger().warning("[{}] vector search failed: {}", name(), error.what());
      }
    });
  }
  std::vector<FileChunk> keyword_hits;
  try {
    keyword_hits = core.keyword_search(query, candidates);
  } catch (...) {
    if (vector_thread.joinable()) vector_thread.join();
    throw;
  }
  if (vector_thread.joinable()) vector_thread.join();
  const auto digest = config_value("digest_dir");
  // The trailing slash stops a directory that merely starts with the same name from matching.
  const std::string prefix = (digest.is_string() ? digest.get<std::string>() : std::string("digest")) + "/";
  auto paths_of = [&](const std::vector<FileChunk>& hits) {
    std::vector<std::string> paths;
    for (const auto& chunk : hits) {
      // An rfind at position 0 is a prefix test. The linear find keeps each path's first,
      // best-ranked occurrence.
      if (chunk.path.rfind(prefix, 0) == 0 && std::find(paths.begin(), paths.end(), chunk.path) == paths.end()) {
        paths.push_back(chunk.path);
      }
    }
    return paths;
  };
  std::vector<std::pair<std::string, double>> fused;
  auto add = [&](const std::vector<std::string>& paths, double weight) {
    for (std::size_t rank = 0; rank < paths.size(); ++rank) {
      auto it = std::find_if(fused.begin(), fused.end(), [&](const auto& item) { return item.first == paths[rank]; });
      if (it == fused.end()) it = fused.insert(fused.end(), {paths[rank], 0.0});
      // A path ranked first by vector and absent from keyword scores 0.7/61 ≈ 0.0115 with the
      // default weight.
      it->second += weight / (60.0 + static_cast<double>(rank + 1));
    }
  };
  add(paths_of(vector_hits), vector_weight_);
  add(paths_of(keyword_hits), 1.0 - vector_weight_);
  std::stable_sort(fused.begin(), fused.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Candidates are counted in chunks, but only limit paths are kept; the header reports hits over
  // candidates.
  if (fused.size() > static_cast<std::size_t>(limit)) fused.resize(static_cast<std::size_t>(limit));
  std::vector<std::string> paths;
  for (const auto& [path, score] : fused) paths.push_back(path);
  std::map<std::string, FileNode> nodes;
  for (auto& node : core.get_nodes(paths)) nodes[node.path] = std::move(node);
  std::string answer = fmt::format("=== node_search query='{}' hits={}/{} ===", query, fused.size(), candidates);
  nlohmann::json hits = nlohmann::json::array();
  if (fused.empty()) answer += "\n(no digest hits)";
  for (const auto& [path, score] : fused) {
    const auto it = nodes.find(path);
    // A path without a node is still listed, with an empty name and description.
    const std::string name_text(it == nodes.end() ? "" : common::trim(it->second.front_matter.name));
    const std::string description(it == nodes.end() ? "" : common::trim(it->second.front_matter.description));
    answer += fmt::format("\n[{}] {}\n  name: {}\n  description: {}", four(score), path, name_text, description);
    hits.push_back({{"path", path},
                    {"score", std::round(score * 10000) / 10000},
                    {"name", name_text},
                    {"description", description}});
  }
  ctx.response.set_answer(answer);
  (*ctx.response.metadata)["hits"] = hits;
  (*ctx.response.metadata)["counts"] = {
      {"vector_raw", vector_hits.size()}, {"keyword_raw", keyword_hits.size()}, {"returned", fused.size()}};
}

// Registers both steps under the names that configurations refer to.
void register_builtin_search_steps(ComponentRegistry& registry) {
  registry.add_step<SearchStep>("search_step");
  registry.add_step<NodeSearchStep>("node_search_step");
}

}  // namespace mnemo
