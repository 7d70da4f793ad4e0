/*
 * Implements the behaviour of the workspace records: chunk scores, content ids, half-float
 * embeddings, and the JSON forms used to write and read them. Embeddings are stored as 16-bit
 * halves. to_json widens them to float numbers, and chunk_from_json narrows incoming numbers back
 * to halves, losing any precision beyond binary16. The readers share small field helpers that
 * throw std::invalid_argument on a missing or mistyped required field; optional fields fall back
 * to their defaults.
 */
#include "mnemo/schema/file_records.hpp"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/hash.hpp"
#include "common/json_util.hpp"

namespace mnemo {

using ojson = nlohmann::ordered_json;

// Ranking reads the stage named "score" like any other stage, so a chunk that was never scored
// ranks as 0.
double FileChunk::score() const {
  return stage_score("score").value_or(0.0);
}

// Scores keep the order in which stages were first set: an existing stage is overwritten in place
// and a new one is appended, so each stage appears once.
void FileChunk::set_score(const std::string& stage, double value) {
  for (auto& [name, score] : scores) {
    if (name == stage) {
      score = value;
      return;
    }
  }
  scores.emplace_back(stage, value);
}

std::optional<double> FileChunk::stage_score(const std::string& stage) const {
  for (const auto& [name, score] : scores) {
    if (name == stage) return score;
  }
  return std::nullopt;
}

// Path, both line numbers and text are joined with single spaces and hashed to SHA-256 hex, so the
// same text on other lines gets a different id.
std::string chunk_id(const std::string& path, int start_line, int end_line, const std::string& text) {
  return common::sha256_hex(path + " " + std::to_string(start_line) + " " + std::to_string(end_line) + " " + text);
}

std::uint16_t float_to_half(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t abs = bits & 0x7fffffffu;
  // Infinity and NaN keep exponent 0x1f. Any NaN becomes 0x7e00 with its payload dropped, so it
  // cannot turn into infinity.
  if (abs >= 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0u));
  // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536. Ties go to even,
  // which here is infinity.
  if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // overflows to infinity
  if (abs < 0x38800000u) {                                                    // subnormal or zero
    if (abs < 0x33000000u) return static_cast<std::uint16_t>(sign);
    const std::uint32_t mantissa = (abs & 0x007fffffu) | 0x00800000u;
    const int shift = 126 - static_cast<int>(abs >> 23);
    std::uint32_t half = mantissa >> (shift + 1);
    const std::uint32_t rest = mantissa & ((1u << (shift + 1)) - 1);
    const std::uint32_t halfway = 1u << shift;
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // Subtracting 0x38000000 (112 << 23) rebiases the exponent from 127 to 15, and the shift drops
  // the 13 low mantissa bits. For example, 1.0f (0x3f800000) becomes 0x07800000 >> 13 = 0x3c00.
  std::uint32_t half = ((abs - 0x38000000u) >> 13);
  const std::uint32_t rest = abs & 0x1fffu;
  // Rounds half to even on the dropped bits, where 0x1000 is exactly half. A carry out of the
  // mantissa moves into the exponent, giving the next power of two.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = (static_cast<std::uint32_t>(half) & 0x8000u) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1fu;
  std::uint32_t mantissa = half & 0x3ffu;
  std::uint32_t bits = 0;
  // A zero exponent means a signed zero or a subnormal. A subnormal is normalised by shifting its
  // mantissa up until bit 0x400 appears, lowering the exponent once per shift. For example, 0x0001
  // shifts 10 times, giving exponent 113 - 10 = 103, which is 2^-24.
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
  } else if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    // Normal numbers only need the exponent rebiased by 112 and the mantissa widened by 13 bits;
    // for example, 0x3c00 gets exponent 127, which is 1.0f.
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::vector<std::uint16_t> to_half(const std::vector<float>& values) {
  std::vector<std::uint16_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = float_to_half(values[i]);
  return out;
}

std::vector<float> to_float(const std::vector<std::uint16_t>& values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = half_to_float(values[i]);
  return out;
}

namespace {

// An absent optional is written as JSON null, so the key is always present.
ojson optional_text(const std::optional<std::string>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

std::string required_text(const ojson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw std::invalid_argument(std::string("missing text field ") + key);
  return it->get<std::string>();
}

// Absent and null both mean nullopt; any other value that isn't text throws.
std::optional<std::string> nullable_text(const ojson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("field is not text: ") + key);
  return it->get<std::string>();
}

// A name or description that isn't text, such as 42 or a list, is kept as its JSON text rather
// than rejected.
std::string text_or_empty(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return common::dump_json(value);
}

int int_field(const ojson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) throw std::invalid_argument(std::string("missing number field ") + key);
  return it->get<int>();
}

}  // namespace

ojson to_json(const FileLink& link) {
  ojson out = ojson::object();
  out["source_path"] = link.source_path;
  out["target_path"] = link.target_path;
  out["target_anchor"] = optional_text(link.target_anchor);
  out["predicate"] = optional_text(link.predicate);
  return out;
}

// name and description come first, then the extra keys in their stored order. A copy of either
// fixed key inside extra is skipped, so the struct fields win. An extra_json that isn't an object
// adds nothing.
ojson to_json(const FileFrontMatter& front_matter) {
  ojson out = ojson::object();
  out["name"] = front_matter.name;
  out["description"] = front_matter.description;
  const ojson extra = common::parse_ordered_json_or_discarded(front_matter.extra_json);
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) {
      if (key != "name" && key != "description") out[key] = value;
    }
  }
  return out;
}

ojson to_json(const FileNode& node) {
  ojson out = ojson::object();
  out["path"] = node.path;
  out["st_mtime"] = node.mtime;
  ojson links = ojson::array();
  for (const auto& link : node.links) links.push_back(to_json(link));
  out["links"] = std::move(links);
  out["chunk_ids"] = node.chunk_ids;
  out["front_matter"] = to_json(node.front_matter);
  return out;
}

ojson to_json(const FileChunk& chunk) {
  ojson out = ojson::object();
  out["id"] = chunk.id;
  out["text"] = chunk.text;
  if (chunk.embedding) {
    ojson values = ojson::array();
    for (auto half : *chunk.embedding) values.push_back(half_to_float(half));
    out["embedding"] = std::move(values);
  } else {
    out["embedding"] = nullptr;
  }
  const ojson metadata = common::parse_ordered_json_or_discarded(chunk.metadata_json);
  // Metadata text that is malformed or not an object is written as {}, so readers always find an
  // object.
  out["metadata"] = metadata.is_object() ? metadata : ojson::object();
  out["path"] = chunk.path;
  out["start_line"] = chunk.start_line;
  out["end_line"] = chunk.end_line;
  ojson scores = ojson::object();
  for (const auto& [stage, value] : chunk.scores) scores[stage] = value;
  out["scores"] = std::move(scores);
  return out;
}

FileLink link_from_json(const ojson& value) {
  if (!value.is_object()) throw std::invalid_argument("link is not an object");
  FileLink link;
  link.source_path = required_text(value, "source_path");
  link.target_path = required_text(value, "target_path");
  link.target_anchor = nullable_text(value, "target_anchor");
  link.predicate = nullable_text(value, "predicate");
  return link;
}

// Unlike the other readers, this one never throws. A non-object yields empty front matter with
// extra_json "{}", and a mistyped name or description goes through text_or_empty.
FileFrontMatter front_matter_from_json(const ojson& value) {
  FileFrontMatter front_matter;
  if (!value.is_object()) return front_matter;
  ojson extra = ojson::object();
  for (const auto& [key, item] : value.items()) {
    if (key == "name") {
      front_matter.name = text_or_empty(item);
    } else if (key == "description") {
      front_matter.description = text_or_empty(item);
    } else {
      extra[key] = item;
    }
  }
  front_matter.extra_json = common::dump_json(extra);
  return front_matter;
}

FileNode node_from_json(const ojson& value) {
  if (!value.is_object()) throw std::invalid_argument("node is not an object");
  FileNode node;
  node.path = required_text(value, "path");
  const auto mtime = value.find("st_mtime");
  // st_mtime is required and read as a double. links and chunk_ids are optional, but a present
  // array with a bad element throws.
  if (mtime == value.end() || !mtime->is_number()) throw std::invalid_argument("missing number field st_mtime");
  node.mtime = mtime->get<double>();
  if (const auto links = value.find("links"); links != value.end() && links->is_array()) {
    for (const auto& link : *links) node.links.push_back(link_from_json(link));
  }
  if (const auto ids = value.find("chunk_ids"); ids != value.end() && ids->is_array()) {
    for (const auto& id : *ids) {
      if (!id.is_string()) throw std::invalid_argument("chunk id is not text");
      node.chunk_ids.push_back(id.get<std::string>());
    }
  }
  if (const auto fm = value.find("front_matter"); fm != value.end()) node.front_matter = front_matter_from_json(*fm);
  return node;
}

FileChunk chunk_from_json(const ojson& value) {
  if (!value.is_object()) throw std::invalid_argument("chunk is not an object");
  FileChunk chunk;
  chunk.id = required_text(value, "id");
  if (const auto text = value.find("text"); text != value.end() && text->is_string())
    chunk.text = text->get<std::string>();
  // Each number is narrowed to a half, so values with more precision than binary16 come back
  // changed, and magnitudes of 65520 and above become infinity.
  if (const auto emb = value.find("embedding"); emb != value.end() && emb->is_array()) {
    std::vector<std::uint16_t> halves;
    halves.reserve(emb->size());
    for (const auto& number : *emb) {
      if (!number.is_number()) throw std::invalid_argument("embedding holds a non-number");
      halves.push_back(float_to_half(number.get<float>()));
    }
    chunk.embedding = std::move(halves);
  }
  if (const auto metadata = value.find("metadata"); metadata != value.end() && metadata->is_object()) {
    chunk.metadata_json = common::dump_json(*metadata);
  }
  chunk.path = required_text(value, "path");
  chunk.start_line = int_field(value, "start_line");
  chunk.end_line = int_field(value, "end_line");
  // Scores that aren't numbers are dropped without an error.
  if (const auto scores = value.find("scores"); scores != value.end() && scores->is_object()) {
    for (const auto& [stage, score] : scores->items()) {
      if (score.is_number()) chunk.scores.emplace_back(stage, score.get<double>());
    }
  }
  return chunk;
}

}  // namespace mnemo
