#pragma once
// A note's neighbours in the link graph, as search answers and reads show them.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace mnemo {

class FileStoreCore;

struct LinkExpansion {
  // {"outlinks": [...], "inlinks": [...]}, each neighbour as {path, meta, edges}.
  nlohmann::json entry = nlohmann::json::object();
  // The answer's lines, each after a newline: "  outlinks (n):", one line per neighbour and one per
  // edge, then the same for inlinks; a direction without neighbours has no lines.
  std::string text;
  std::size_t outlinks = 0;
  std::size_t inlinks = 0;
};

// The real links out of and into the workspace-relative `path`: the first `max_per_direction`
// neighbours per direction in link order, each with its edges and its front matter name and
// description.
LinkExpansion expand_links(const FileStoreCore& core, const std::string& path, long long max_per_direction);

}  // namespace mnemo
