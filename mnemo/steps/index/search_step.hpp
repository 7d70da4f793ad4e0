#pragma once
// Hybrid chunk search rendered for a language model, and the ranking of digest notes.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "mnemo/core/base_step.hpp"
#include "mnemo/schema/file_records.hpp"

namespace mnemo {

class ComponentRegistry;

// Reciprocal-rank fusion (k = 60). With one list empty the other is returned unchanged; fused
// chunks keep their raw `vector` and `keyword` scores and get the fused value as `score`.
std::vector<FileChunk> fuse_results(const std::vector<FileChunk>& vector_hits,
                                    const std::vector<FileChunk>& keyword_hits, double vector_weight);

// Normalises a filter date: the first ten characters as an ISO date, else year-month-day with
// unpadded month and day; nullopt when unreadable.
std::optional<std::string> normalize_filter_date(const std::string& value);

class SearchStep : public BaseStep {
 public:
  SearchStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  double vector_weight_;
  double candidate_multiplier_;
  bool expand_links_;
  long long max_links_per_direction_;
  bool strict_date_filter_;
  std::string tool_contexts_key_;
  std::string search_seen_key_;
  double ttl_seconds_;
};

// Ranks digest notes by fusing the paths of vector and keyword chunk hits under `digest_dir`.
class NodeSearchStep : public BaseStep {
 public:
  NodeSearchStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  double vector_weight_;
  double candidate_multiplier_;
};

void register_builtin_search_steps(ComponentRegistry& registry);

}  // namespace mnemo
