#pragma once
// The FAISS-backed vector index of the `faiss` file store: exact inner product over normalised
// vectors, rows tombstoned on change and compacted at `max_tombstones`.
#include <filesystem>
#include <memory>

#include "common/logger.hpp"
#include "mnemo/components/file_store_core.hpp"

namespace mnemo {

struct FaissIndexOptions {
  int dimensions = 0;
  bool normalize = true;
  std::size_t max_tombstones = 1024;
  std::filesystem::path index_file;  // faiss_index_<store>_<version>.bin
  std::filesystem::path idmap_file;  // faiss_idmap_<store>_<version>.json
  bool writable = true;
};

// Throws std::runtime_error naming FAISS when the build has no FAISS.
std::unique_ptr<VectorIndex> make_faiss_index(FaissIndexOptions options, common::Logger logger);
bool faiss_available();

}  // namespace mnemo
