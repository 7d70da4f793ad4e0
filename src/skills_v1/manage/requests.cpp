/*
 * Describes each SkillManage action as a Shape: fields with a Kind, optional bounds, a fallback
 * and allowed choices. The one table serves both to check requests and to build the tool's JSON
 * Schema, so the two cannot disagree. check_request picks the shape by action, refuses keys the
 * shape lacks, fills fallbacks for absent or null optional fields, and collects every problem
 * before raising once. skill_manage_parameters turns each shape into a oneOf branch fixed by a
 * constant action and shares the file item schema through $defs.
 */
#include "src/skills_v1/manage/requests.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <vector>

#include "common/utf8.hpp"
#include "src/skills_v1/manage/manage_rules.hpp"

namespace corvane::manage {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// The kind selects both the check in field_problem and the schema in field_schema.
enum class Kind { text, choice, flag, integer, texts, sources, mapping, files };

struct Field {
  const char* name;
  Kind kind;
  bool required = false;
  // -1 means no bound; text bounds count characters as common::utf8_length counts them, array max
  // counts items, and integer bounds limit the value itself.
  long long min = -1;  // characters, items or value
  long long max = -1;
  // Used by check_request only when an optional field is absent or null; required fields never
  // take it.
  std::optional<json> fallback = std::nullopt;
  std::vector<std::string> choices = {};
};

struct Shape {
  const char* action;
  std::vector<Field> fields;
};

// Built once on first call and returned by reference, so the Shape pointer check_request keeps
// stays valid.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> table = {
      {"list",
       {{"sources", Kind::sources},
        {"query", Kind::text, false, -1, 4096},
        {"agent_created", Kind::flag},
        {"disabled", Kind::flag},
        {"limit", Kind::integer, false, 1, 100, json(20)},
        {"cursor", Kind::text, false, -1, 8192}}},
      {"get",
       {{"skill", Kind::text, true, -1, 512},
        {"include_content", Kind::flag, false, -1, -1, json(false)},
        {"include_files", Kind::flag, false, -1, -1, json(true)}}},
      {"create",
       {{"scope", Kind::choice, false, -1, -1, json("user"), {"user", "project"}},
        {"name", Kind::text, true},
        {"description", Kind::text, true, 1, 4096},
        {"instructions", Kind::text, true, -1, 262144},
        {"version", Kind::text, false, -1, -1, json("1.0.0")},
        {"allowed_tools", Kind::texts, false, -1, 100, json::array()},
        {"disabled", Kind::flag, false, -1, -1, json(false)},
        {"metadata", Kind::mapping, false, -1, -1, json::object()},
        {"files", Kind::files, false, -1, 100, json::array()}}},
      {"modify",
       {{"skill", Kind::text, true, -1, 512},
        {"expected_revision", Kind::text, true, -1, 128},
        {"description", Kind::text, false, 1, 4096},
        {"instructions", Kind::text, false, -1, 262144},
        {"version", Kind::text},
        {"allowed_tools", Kind::texts, false, -1, 100},
        {"disabled", Kind::flag},
        {"metadata_patch", Kind::mapping},
        {"upsert_files", Kind::files, false, -1, 100, json::array()},
        {"delete_files", Kind::texts, false, -1, 100, json::array()}}},
      {"delete",
       {{"skill", Kind::text, true, -1, 512},
        {"expected_revision", Kind::text, true, -1, 128},
        {"reason", Kind::text, false, -1, 1024}}},
  };
  return table;
}

// The only values a sources item may take, also emitted as the schema's enum.
constexpr std::array<const char*, 5> kSources = {"project", "user", "connector", "marketplace", "builtin"};

// A negative bound is skipped; description with min 1 and max 4096 refuses "" and accepts one
// character.
bool length_ok(const std::string& text, const Field& field) {
  const auto length = static_cast<long long>(common::utf8_length(text));
  return (field.min < 0 || length >= field.min) && (field.max < 0 || length <= field.max);
}

// The field's problem, or none.
std::optional<std::string> field_problem(const Field& field, const ojson& value) {
  // Every message starts with "name: " so the collected list says which field failed.
  const std::string at = std::string(field.name) + ": ";
  switch (field.kind) {
    case Kind::text:
      if (!value.is_string()) return at + "must be a string";
      if (!length_ok(value.get<std::string>(), field)) return at + "has an invalid length";
      return std::nullopt;
    case Kind::choice:
      if (!value.is_string()) return at + "must be a string";
      for (const auto& choice : field.choices) {
        // The JSON string is compared with each choice; scope "team" against {"user", "project"}
        // falls through to the not-allowed message.
        if (value == choice) return std::nullopt;
      }
      return at + "must be one of the allowed values";
    case Kind::flag:
      return value.is_boolean() ? std::nullopt : std::optional(at + "must be a boolean");
    case Kind::integer:
      if (!value.is_number_integer()) return at + "must be an integer";
      // For list's limit, 0 or 101 is out of range; 20.0 already failed above, as a float is not
      // an integer to nlohmann.
      if (value.get<long long>() < field.min || value.get<long long>() > field.max) return at + "is out of range";
      return std::nullopt;
    case Kind::mapping:
      return value.is_object() ? std::nullopt : std::optional(at + "must be an object");
    case Kind::texts:
    case Kind::sources:
    case Kind::files: {
      if (!value.is_array()) return at + "must be an array";
      // Size is checked before items, so an overlong array reports only "too many items".
      if (field.max >= 0 && static_cast<long long>(value.size()) > field.max) return at + "has too many items";
      for (const auto& item : value) {
        if (field.kind == Kind::files) {
          // Exactly two keys, both strings: a files item carrying any extra key is refused,
          // matching the schema's additionalProperties false.
          if (!item.is_object() || item.size() != 2 || !item.contains("path") || !item.contains("content") ||
              !item["path"].is_string() || !item["content"].is_string()) {
            return at + "items must be objects with string path and content only";
          }
          continue;
        }
        if (!item.is_string()) return at + "items must be strings";
        if (field.kind == Kind::sources) {
          bool known = false;
          for (const char* source : kSources) known = known || item == source;
          if (!known) return at + "items must be skill source names";
        }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

json field_schema(const Field& field) {
  switch (field.kind) {
    case Kind::text: {
      json out = {{"type", "string"}};
      // minLength is emitted only for a positive minimum, as a string schema admits length zero
      // anyway.
      if (field.min > 0) out["minLength"] = field.min;
      if (field.max >= 0) out["maxLength"] = field.max;
      return out;
    }
    case Kind::choice:
      return {{"enum", field.choices}};
    case Kind::flag:
      return {{"type", "boolean"}};
    case Kind::integer:
      return {{"type", "integer"}, {"minimum", field.min}, {"maximum", field.max}};
    case Kind::mapping:
      return {{"type", "object"}};
    case Kind::texts:
      return {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", field.max}};
    case Kind::sources:
      // Sources arrays carry no maxItems here, and field_problem sets no count limit on them since
      // their max is -1.
      return {{"type", "array"}, {"items", {{"enum", kSources}}}};
    case Kind::files:
      // Items point at the shared "file" definition that skill_manage_parameters places under
      // $defs.
      return {{"type", "array"}, {"items", {{"$ref", "#/$defs/file"}}}, {"maxItems", field.max}};
  }
  return json::object();
}

}  // namespace

ojson check_request(const ojson& params, const std::string& action) {
  const Shape* shape = nullptr;
  // No matching shape raises before any field is looked at.
  for (const auto& candidate : shapes()) {
    if (action == candidate.action) shape = &candidate;
  }
  if (!shape) raise("invalid_params", "Unsupported SkillManage action: " + action);
  std::vector<std::string> errors;
  ojson out = {{"action", action}};
  // Unknown keys are recorded but checking goes on, so one raise lists every problem at once.
  for (const auto& [key, value] : params.items()) {
    if (key == "action") continue;
    bool known = false;
    for (const auto& field : shape->fields) known = known || key == field.name;
    if (!known) errors.push_back(key + ": extra fields are not permitted");
  }
  for (const auto& field : shape->fields) {
    const auto it = params.find(field.name);
    // Null counts as absent: a required field fails, an optional one takes its fallback or is left
    // out, which is how modify's optional fields stay absent when not sent.
    if (it == params.end() || it->is_null()) {
      if (field.required)
        errors.push_back(std::string(field.name) + ": field required");
      else if (field.fallback)
        out[field.name] = *field.fallback;
      continue;
    }
    if (auto problem = field_problem(field, *it)) {
      errors.push_back(*problem);
      continue;
    }
    // Only fields of the shape reach the output, in table order after "action", since ordered_json
    // keeps insertion order.
    out[field.name] = *it;
  }
  if (!errors.empty()) raise("invalid_params", "Invalid SkillManage parameters.", {{"errors", errors}});
  return out;
}

json skill_manage_parameters() {
  json branches = json::array();
  for (const auto& shape : shapes()) {
    // Each branch pins "action" with const, so a request can match only the branch for its own
    // action.
    json properties = {{"action", {{"const", shape.action}}}};
    json required = {"action"};
    for (const auto& field : shape.fields) {
      properties[field.name] = field_schema(field);
      if (field.required) required.push_back(field.name);
    }
    // nlohmann::json sorts keys, so "action" is not necessarily first among properties; it is first in required.
    branches.push_back(
        {{"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}});
  }
  // The "file" definition is referenced by the files-kind fields of create and modify.
  return {{"type", "object"},
          {"oneOf", branches},
          {"$defs",
           {{"file",
             {{"type", "object"},
              {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
              {"required", {"path", "content"}},
              {"additionalProperties", false}}}}}};
}

}  // namespace corvane::manage
