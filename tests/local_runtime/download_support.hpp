#pragma once
// A model published on the scripted server: parts, their manifest, and the runtime paths of one test.
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "common/zip_writer.hpp"
#include "tests/support/scripted_server.hpp"

namespace localtest {

struct PublishedPart {
  std::string name;
  std::string data;
  std::string sha256;  // the manifest's digest (may be made wrong on purpose)
};

// Splits `artefact` into `count` parts named p1..pN and serves them with a manifest at
// /m/manifest.toml; `mutate` may change the parts' manifest entries first.
inline std::vector<PublishedPart> split_parts(const std::string& artefact, int count) {
  std::vector<PublishedPart> parts;
  const std::size_t step = (artefact.size() + count - 1) / count;
  for (int i = 0; i < count; ++i) {
    std::string data = artefact.substr(std::min(artefact.size(), i * step), step);
    const std::string digest = common::sha256_hex(data);
    parts.push_back({"p" + std::to_string(i + 1), std::move(data), digest});
  }
  return parts;
}

inline std::string manifest_toml(const std::vector<PublishedPart>& parts, const std::string& original_file,
                                 const std::string& sha256) {
  std::size_t total = 0;
  for (const auto& part : parts) total += part.data.size();
  std::string text = "[meta]\noriginal_file = \"" + original_file + "\"\nsha256 = \"" + sha256 +
                     "\"\ntotal_parts = " + std::to_string(parts.size()) +
                     "\nchunk_size = \"1M\"\ntotal_size = " + std::to_string(total) + "\ncreated_at = \"2026-01-01\"\n";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    text += "\n[[parts]]\nname = \"" + parts[i].name + "\"\nindex = " + std::to_string(i) +
            "\nsize = " + std::to_string(parts[i].data.size()) + "\nsha256 = \"" + parts[i].sha256 + "\"\n";
  }
  return text;
}

inline void publish(testsupport::ScriptedServer& server, const std::vector<PublishedPart>& parts,
                    const std::string& original_file, const std::string& sha256) {
  for (const auto& part : parts) server.add_file("/m/" + part.name, part.data);
  server.add_file("/m/manifest.toml", manifest_toml(parts, original_file, sha256));
}

// A zip whose entries all sit in one folder named `top`, big enough to need several parts.
inline std::string model_zip(const std::string& top) {
  // Pseudo-random bytes: deflate cannot shrink them, so the parts keep a useful size.
  std::string weights(96 * 1024, '\0');
  std::uint32_t state = 12345;
  for (char& c : weights) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return common::build_zip({{top + "/weights.bin", weights}, {top + "/cfg/config.json", "{\"layers\": 2}"}});
}

}  // namespace localtest
