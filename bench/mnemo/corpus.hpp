#pragma once
// A deterministic corpus of memory notes with planted facts and paraphrased questions about them.
#include <filesystem>
#include <string>
#include <vector>

namespace mnemo_bench {

struct PlantedQuestion {
  std::string question;
  std::string path;  // workspace-relative note that answers it
};

struct Corpus {
  std::size_t notes = 0;
  std::size_t bytes = 0;
  std::vector<PlantedQuestion> questions;
};

// Writes `count` notes (about 3 KB each, 30 % Chinese) under `workspace`/daily/<date>/.
Corpus generate_corpus(const std::filesystem::path& workspace, std::size_t count, unsigned seed = 42);

}  // namespace mnemo_bench
