/*
 * Keeps one FAISS exact inner-product index per file store, with row numbers mapped to chunk ids
 * and, back again, chunk ids to their live rows. Rows are only ever appended. A changed or removed
 * chunk leaves its old row in the index as a tombstone that searches skip, and once enough
 * tombstones pile up the whole index is rebuilt from the live vectors. The index is saved as FAISS
 * bytes plus a JSON sidecar holding the row-to-id map and the tombstones. On load both are checked
 * against the store's live chunks and rebuilt on any mismatch. In a build without FAISS the
 * factory throws instead.
 */
#include "mnemo/components/faiss_index.hpp"

#include <stdexcept>

#if MNEMO_WITH_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/json_util.hpp"
#include "mnemo/schema/file_records.hpp"
#include "mnemo/utils/atomic_file.hpp"
#endif

namespace mnemo {

#if MNEMO_WITH_FAISS

namespace {

using idx_t = faiss::Index::idx_t;
// Each of the two saved files is read with this cap: 4 << 30 bytes, that is 4 GiB.
constexpr std::size_t kMaxSidecarBytes = std::size_t{4} << 30;

class FaissVectorIndex : public VectorIndex {
 public:
  FaissVectorIndex(FaissIndexOptions options, common::Logger logger)
      : options_(std::move(options)), logger_(std::move(logger)), index_(options_.dimensions) {}

  // A missing file means a plain rebuild from `live`. Any error while loading removes both saved
  // files before the rebuild, so the same bad pair is not read again at the next start.
  void load_or_rebuild(const Live& live) override {
    try {
      if (!load(live)) reset(live);
    } catch (const std::exception& error) {
      logger_.warning("Failed to load FAISS index, will rebuild: {}", error.what());
      remove_saved();
      reset(live);
    }
  }

  // The index is serialised into memory and then written through write_state_file. The sidecar
  // stores `id_map` in row order and the tombstoned row numbers, which is everything load needs to
  // restore `live_`. A read-only store writes nothing.
  void save() override {
    if (!options_.writable) return;
    faiss::VectorIOWriter writer;
    faiss::write_index(&index_, &writer);
    write_state_file(options_.index_file,
                     std::string_view(reinterpret_cast<const char*>(writer.data.data()), writer.data.size()));
    nlohmann::json sidecar = {{"id_map", id_map_},
                              {"tombstones", std::vector<idx_t>(tombstones_.begin(), tombstones_.end())}};
    write_state_file(options_.idmap_file, common::dump_json(sidecar));
    logger_.info("Saved FAISS index: {} vectors to {}", index_.ntotal, options_.index_file.string());
  }

  void remove_saved() override {
    if (!options_.writable) return;
    std::error_code ignored;
    std::filesystem::remove(options_.index_file, ignored);
    std::filesystem::remove(options_.idmap_file, ignored);
  }

  // Removed ids are tombstoned first. Added ids that are still live keep their existing row. New
  // vectors are gathered into one batch and added in a single call. Because compaction rebuilds
  // from `live`, the caller must pass the already updated live set. For example, with
  // max_tombstones 1024 and 1023 dead rows, one more removal triggers reset.
  void update(const std::vector<std::string>& removed, const Live& added, const Live& live) override {
    for (const auto& id : removed) tombstone(id);
    std::vector<float> batch;
    for (const auto& [id, vector] : added) {
      if (live_.count(id) > 0) continue;  // same id means same text: its row stays
      append(id, *vector, batch);
    }
    // The float count divided by the dimension gives the row count: three 768-dimension vectors
    // make 2304 floats, which is 3 rows.
    if (!batch.empty())
      index_.add(static_cast<idx_t>(batch.size() / static_cast<std::size_t>(options_.dimensions)), batch.data());
    if (tombstones_.size() >= options_.max_tombstones) reset(live);
  }

  // Rows are renumbered from 0 in the order of `live`, so after this call there are no tombstones
  // and id_map_ has exactly one row per live chunk.
  void reset(const Live& live) override {
    index_.reset();
    id_map_.clear();
    live_.clear();
    tombstones_.clear();
    std::vector<float> batch;
    for (const auto& [id, vector] : live) append(id, *vector, batch);
    if (!batch.empty())
      index_.add(static_cast<idx_t>(batch.size() / static_cast<std::size_t>(options_.dimensions)), batch.data());
  }

  std::vector<std::pair<std::string, double>> search(const std::vector<float>& query, std::size_t limit,
                                                     const std::function<bool(const std::string&)>& accept,
                                                     bool filtered) const override {
    std::vector<std::pair<std::string, double>> out;
    const auto rows = static_cast<std::size_t>(index_.ntotal);
    if (rows == 0 || limit == 0 || static_cast<int>(query.size()) != options_.dimensions) return out;
    // Unfiltered, k is the limit plus the tombstone count, so that enough live rows can remain
    // after dead ones are skipped. Filtered, it starts at three times the limit. For example,
    // limit 10 with 4 tombstones over 500 rows gives k = 14 unfiltered and 30 filtered.
    std::size_t k = filtered ? std::min(rows, 3 * limit) : std::min(rows, limit + tombstones_.size());
    for (;;) {
      out.clear();
      std::vector<float> distances(k);
      std::vector<idx_t> labels(k);
      index_.search(1, query.data(), static_cast<idx_t>(k), distances.data(), labels.data());
      for (std::size_t i = 0; i < k && out.size() < limit; ++i) {
        const idx_t row = labels[i];
        // Negative or out-of-range labels and tombstoned rows are dropped before `accept` is
        // asked.
        if (row < 0 || static_cast<std::size_t>(row) >= id_map_.size() || tombstones_.count(row) > 0) continue;
        const std::string& id = id_map_[static_cast<std::size_t>(row)];
        if (!accept(id)) continue;
        out.emplace_back(id, distances[i]);
      }
      // A narrow filter widens the search geometrically instead of scanning everything at once.
      if (!filtered || out.size() >= limit || k >= rows) return out;
      // k doubles, as in 30, 60, 120, and is capped at the row count. Once k equals rows the whole
      // index has been scanned, so the loop always ends.
      k = std::min(rows, k * 2);
    }
  }

 private:
  // With `normalize`, the vector is scaled to unit length so that inner product equals cosine; an
  // all-zero vector is left as it is. If the id already has a live row, that row becomes a
  // tombstone. The new row number counts the vectors still waiting in `batch`: with ntotal 10 and
  // two vectors already batched, the row is 12.
  void append(const std::string& id, const std::vector<std::uint16_t>& half, std::vector<float>& batch) {
    std::vector<float> vector = to_float(half);
    if (options_.normalize) {
      double norm = 0;
      for (float v : vector) norm += static_cast<double>(v) * v;
      norm = std::sqrt(norm);
      if (norm > 0) {
        for (float& v : vector) v = static_cast<float>(v / norm);
      }
    }
    if (const auto it = live_.find(id); it != live_.end()) tombstones_.insert(it->second);
    const auto row = static_cast<idx_t>(index_.ntotal + static_cast<idx_t>(batch.size() / vector.size()));
    live_[id] = row;
    id_map_.push_back(id);
    batch.insert(batch.end(), vector.begin(), vector.end());
  }

  // Ids with no live row are ignored. The row itself stays in the index until the next reset.
  void tombstone(const std::string& id) {
    const auto it = live_.find(id);
    if (it == live_.end()) return;
    tombstones_.insert(it->second);
    live_.erase(it);
  }

  // True when the saved index was taken; false when there was nothing to load.
  bool load(const Live& live) {
    // The saved index is accepted only if all of these hold: it is a flat inner-product index, its
    // dimension matches, id_map has one entry per row, every tombstone is in range, no live id
    // appears twice, and the live ids are exactly those of `live`. Members are assigned only after
    // every check passes, so any throw leaves the current state untouched.
    const auto index_bytes = read_state_file(options_.index_file, kMaxSidecarBytes);
    const auto idmap_bytes = read_state_file(options_.idmap_file, kMaxSidecarBytes);
    if (!index_bytes.exists || !idmap_bytes.exists) return false;
    faiss::VectorIOReader reader;
    reader.data.assign(index_bytes.content.begin(), index_bytes.content.end());
    std::unique_ptr<faiss::Index> loaded(faiss::read_index(&reader));
    auto* flat = dynamic_cast<faiss::IndexFlatIP*>(loaded.get());
    if (flat == nullptr) throw std::runtime_error("FAISS index is not a flat inner-product index");
    if (flat->d != options_.dimensions) {
      throw std::runtime_error("FAISS dim " + std::to_string(flat->d) + " != embedding dim " +
                               std::to_string(options_.dimensions));
    }
    const nlohmann::json sidecar = common::parse_json(idmap_bytes.content);
    const auto id_map = sidecar.at("id_map").get<std::vector<std::string>>();
    const auto tombstones = sidecar.at("tombstones").get<std::vector<idx_t>>();
    if (static_cast<idx_t>(id_map.size()) != flat->ntotal) {
      throw std::runtime_error("id_map size " + std::to_string(id_map.size()) + " != index ntotal " +
                               std::to_string(flat->ntotal));
    }
    for (auto row : tombstones) {
      if (row < 0 || row >= flat->ntotal) throw std::runtime_error("FAISS tombstones contain out-of-range rows");
    }
    const std::set<idx_t> dead(tombstones.begin(), tombstones.end());
    std::unordered_map<std::string, idx_t> live_rows;
    for (std::size_t row = 0; row < id_map.size(); ++row) {
      if (dead.count(static_cast<idx_t>(row)) > 0) continue;
      if (!live_rows.emplace(id_map[row], static_cast<idx_t>(row)).second) {
        throw std::runtime_error("FAISS id_map contains duplicate live chunk ids");
      }
    }
    std::unordered_set<std::string> expected;
    for (const auto& [id, vector] : live) expected.insert(id);
    // The two sets are equal when their sizes match and every live row's id is expected.
    bool same = expected.size() == live_rows.size();
    for (const auto& [id, row] : live_rows) same = same && expected.count(id) > 0;
    if (!same) throw std::runtime_error("FAISS sidecar live ids do not match persisted chunks");
    index_ = std::move(*flat);
    id_map_ = id_map;
    live_ = std::move(live_rows);
    tombstones_ = dead;
    logger_.info("Loaded FAISS index: {} vectors from {}", index_.ntotal, options_.index_file.string());
    return true;
  }

  FaissIndexOptions options_;
  common::Logger logger_;
  faiss::IndexFlatIP index_;
  std::vector<std::string> id_map_;              // row -> chunk id
  std::unordered_map<std::string, idx_t> live_;  // chunk id -> its live row
  std::set<idx_t> tombstones_;
};

}  // namespace

bool faiss_available() {
  return true;
}

std::unique_ptr<VectorIndex> make_faiss_index(FaissIndexOptions options, common::Logger logger) {
  return std::make_unique<FaissVectorIndex>(std::move(options), std::move(logger));
}

#else

// Without FAISS the store reports that it is unavailable, and asking for an index throws.
bool faiss_available() {
  return false;
}

std::unique_ptr<VectorIndex> make_faiss_index(FaissIndexOptions, common::Logger) {
  throw std::runtime_error(
      "The faiss file store needs FAISS, which this build does not include (MNEMO_WITH_FAISS=OFF)");
}

#endif

}  // namespace mnemo
