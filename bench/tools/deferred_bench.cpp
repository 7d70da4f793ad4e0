// Deferred tools: validating a large skill_manage create request against parsing its text, and the
// scored search over 1,000 definitions.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "src/tools/deferred/registry.hpp"
#include "src/tools/deferred/schema_validator.hpp"

namespace {

using nlohmann::json;

// minLength is added only when it is positive, so 0 means no lower bound. For example,
// text_schema(128, 1) gives {"type":"string","maxLength":128,"minLength":1}.
json text_schema(int max_length, int min_length = 0) {
  json schema = {{"type", "string"}, {"maxLength", max_length}};
  if (min_length > 0) schema["minLength"] = min_length;
  return schema;
}

json string_list(int max_items, int max_length) {
  return {{"type", "array"}, {"items", text_schema(max_length)}, {"maxItems", max_items}};
}

// A list may hold up to 100 objects. Each has a path of 1 to 4096 characters and content of up to
// 262144 characters, and no other keys are allowed.
json file_list() {
  return {{"type", "array"},
          {"maxItems", 100},
          {"items",
           {{"type", "object"},
            {"properties", {{"path", text_schema(4096, 1)}, {"content", text_schema(262144)}}},
            {"required", {"path", "content"}},
            {"additionalProperties", false}}}};
}

// Each shape pins "action" to one constant and puts it at the front of the required list. For
// example, shape("get", ..., {"skill"}) requires ["action", "skill"]. additionalProperties false
// rejects keys that belong only to other shapes.
json shape(const std::string& action, json properties, std::vector<std::string> required) {
  properties["action"] = {{"const", action}};
  required.insert(required.begin(), "action");
  return {{"properties", std::move(properties)}, {"required", required}, {"additionalProperties", false}};
}

// A test copy of the skill-management tool's parameters: one of five request shapes by action.
json skill_manage_schema() {
  // Under oneOf, a request must match exactly one shape. The action constant makes the shapes
  // exclusive of one another.
  return {{"type", "object"},
          {"oneOf",
           {shape("list",
                  {{"sources", string_list(10, 64)},
                   {"query", text_schema(4096)},
                   {"agent_created", {{"type", "boolean"}}},
                   {"disabled", {{"type", "boolean"}}},
                   {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}},
                   {"cursor", text_schema(8192)}},
                  {}),
            shape("get",
                  {{"skill", text_schema(512)},
                   {"include_content", {{"type", "boolean"}}},
                   {"include_files", {{"type", "boolean"}}}},
                  {"skill"}),
            shape("create",
                  {{"name", text_schema(128, 1)},
                   {"description", text_schema(4096, 1)},
                   {"instructions", text_schema(262144)},
                   {"scope", {{"enum", {"user", "project"}}}},
                   {"version", text_schema(64)},
                   {"allowed_tools", string_list(100, 256)},
                   {"disabled", {{"type", "boolean"}}},
                   {"metadata", {{"type", "object"}}},
                   {"files", file_list()}},
                  {"name", "description", "instructions"}),
            shape("modify",
                  {{"skill", text_schema(512)},
                   {"expected_revision", text_schema(128)},
                   {"description", text_schema(4096, 1)},
                   {"instructions", text_schema(262144)},
                   {"version", text_schema(64)},
                   {"allowed_tools", string_list(100, 256)},
                   {"disabled", {{"type", "boolean"}}},
                   {"metadata_patch", {{"type", "object"}}},
                   {"upsert_files", file_list()},
                   {"delete_files", string_list(100, 4096)}},
                  {"skill", "expected_revision"}),
            shape("delete",
                  {{"skill", text_schema(512)}, {"expected_revision", text_schema(128)}, {"reason", text_schema(1024)}},
                  {"skill", "expected_revision"})}}};
}

// The request sits at the file_list limit of 100 files, each with 1024 bytes of content, so about
// 100 KiB of content goes through the item checks.
json create_request() {
  json files = json::array();
  for (int i = 0; i < 100; ++i) {
    files.push_back({{"path", "references/file_" + std::to_string(i) + ".md"}, {"content", std::string(1024, 'x')}});
  }
  return {{"action", "create"},
          {"name", "report-writer"},
          {"description", "Writes weekly reports"},
          {"instructions", "# Report writer\n\nUse the templates.\n"},
          {"files", std::move(files)}};
}

void BM_ValidateSkillManageCreate(benchmark::State& state) {
  const json schema = skill_manage_schema();
  const json request = create_request();
  // A truthy result counts as a failed check. The loop only starts once the schema accepts the
  // request, so it never times the error path.
  if (corvane::validate_against_schema(schema, request)) {
    state.SkipWithError("the request does not hold");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(corvane::validate_against_schema(schema, request));
}
BENCHMARK(BM_ValidateSkillManageCreate)->Unit(benchmark::kMicrosecond);

void BM_ParseSkillManageCreateText(benchmark::State& state) {
  // The text is the compact dump of the same request that the validation benchmark uses. Parsing
  // it is the cost that validation is compared against.
  const std::string text = create_request().dump();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  // The throughput counter is text.size() bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSkillManageCreateText)->Unit(benchmark::kMicrosecond);

void BM_ScoredSearch1000(benchmark::State& state) {
  corvane::DeferredToolRegistry registry;
  // All 1000 definitions share one trivial parameter schema, so registration cost does not depend
  // on the schemas.
  const json parameters = {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}};
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    // Every description uses the same wording apart from the area number, and every definition
    // gets the keywords "records", "area<n>" and "report". Only the numbers tell the definitions
    // apart.
    registry.register_definition(corvane::make_deferred_definition(
        "tool_" + n, "Manages the records of area " + n + " and writes summary reports for its owners", parameters,
        [](const json&, const corvane::ToolCallContext&) { return corvane::ToolResult("ok"); },
        {"records", "area" + n, "report"}));
  }
  // There are three queries: words found in every description, an upper-case phrase naming one
  // area, and one exact tool name. The results are capped at 5.
  const std::vector<std::string> queries = {"summary report", "AREA 512", "tool_77"};
  for (auto _ : state) benchmark::DoNotOptimize(registry.search_queries(queries, 5));
}
BENCHMARK(BM_ScoredSearch1000)->Unit(benchmark::kMicrosecond);

}  // namespace
