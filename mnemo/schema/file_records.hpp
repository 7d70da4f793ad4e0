#pragma once
// Records of the memory workspace: files, their chunks and the links between them.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mnemo {

// One outgoing wiki link of a note.
struct FileLink {
  std::string source_path;
  std::string target_path;
  std::optional<std::string> target_anchor;
  std::optional<std::string> predicate;

  bool operator==(const FileLink&) const = default;
};

// Front matter of a document: the two keys everybody reads plus every other key, in order.
struct FileFrontMatter {
  std::string name;
  std::string description;
  // Further keys as a JSON object text, kept out of the header so json.hpp stays out of it.
  std::string extra_json = "{}";

  bool empty() const { return name.empty() && description.empty() && (extra_json.empty() || extra_json == "{}"); }
  bool operator==(const FileFrontMatter&) const = default;
};

// One indexed file.
struct FileNode {
  std::string path;  // workspace-relative, "/" separated
  // Serialised as "st_mtime"; that name is a macro of <sys/stat.h>, so the field cannot carry it.
  double mtime = 0.0;
  std::vector<FileLink> links;
  std::vector<std::string> chunk_ids;
  FileFrontMatter front_matter;
};

// One searchable piece of a file. Embeddings are held as IEEE half floats to halve memory and disk.
struct FileChunk {
  std::string id;
  std::string text;
  std::optional<std::vector<std::uint16_t>> embedding;
  std::string metadata_json = "{}";  // a JSON object
  std::string path;
  int start_line = 0;
  int end_line = 0;
  std::vector<std::pair<std::string, double>> scores;

  // The value results are ranked by: the stage "score", 0 when absent.
  double score() const;
  void set_score(const std::string& stage, double value);
  std::optional<double> stage_score(const std::string& stage) const;
};

// Content address of a chunk: equal content at the same place always gets the same id.
std::string chunk_id(const std::string& path, int start_line, int end_line, const std::string& text);

// IEEE 754 binary16 conversions (round to nearest even).
std::uint16_t float_to_half(float value);
float half_to_float(std::uint16_t half);
std::vector<std::uint16_t> to_half(const std::vector<float>& values);
std::vector<float> to_float(const std::vector<std::uint16_t>& values);

// JSON forms, fields in their fixed order. The readers throw std::invalid_argument on a record
// that lacks a required field or has one of the wrong type.
nlohmann::ordered_json to_json(const FileLink& link);
nlohmann::ordered_json to_json(const FileFrontMatter& front_matter);
nlohmann::ordered_json to_json(const FileNode& node);
nlohmann::ordered_json to_json(const FileChunk& chunk);
FileLink link_from_json(const nlohmann::ordered_json& value);
FileFrontMatter front_matter_from_json(const nlohmann::ordered_json& value);
FileNode node_from_json(const nlohmann::ordered_json& value);
FileChunk chunk_from_json(const nlohmann::ordered_json& value);

}  // namespace mnemo
