// `recall_operation_source` and `report_files`.
#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "src/agent/bound_tools.hpp"

namespace corvane {
namespace {

using ojson = nlohmann::ordered_json;

std::string page_line(const char* label, const std::string& value) {
  return std::string(label) + value;
}

// The covered events as the model reads them back: each with its metadata and full content.
std::string render_operation_source(const ContextManager& context, const ojson& operation) {
  // A missing "id" or "kind" renders as an empty string.
  const std::string id = operation.value("id", "");
  const ContextRecords events = context.resolve_operation_sources(id);
  std::vector<std::string> lines{"operation_id: " + id, "operation_kind: " + operation.value("kind", ""),
                                 "covered_events: " + std::to_string(events.size())};
  // An operation with no events says so explicitly below its header lines.
  if (events.empty()) {
    lines.emplace_back("");
    lines.emplace_back("(operation covers no transcript events)");
  }
  for (const ojson& event : events) {
    // A copy without content and artifact, so neither is printed twice: the content gets its own
    // section below.
    ojson metadata = event;
    metadata.erase("content");
    metadata.erase("artifact");
    // Missing or non-string content renders as empty.
    std::string content =
        event.contains("content") && event["content"].is_string() ? event["content"].get<std::string>() : std::string();
    std::string source = "transcript";
    const auto artifact = event.find("artifact");
    // When the artifact resolves, its full text replaces the transcript preview. Otherwise the
    // preview stays, and content_source tells the reader it is partial.
    if (artifact != event.end() && artifact->is_object()) {
      const std::string ref = artifact->value("ref", "");
      if (auto full = context.resolve_artifact(ref)) {
        content = std::move(*full);
        source = "artifact " + ref;
      } else {
        source = "transcript preview; artifact unavailable: " + ref;
      }
    }
    lines.emplace_back("");
    lines.push_back("--- event " + event.value("id", "") + " ---");
    lines.push_back("metadata: " + common::dump_json(metadata));
    lines.push_back("content_source: " + source);
    lines.emplace_back("content:");
    lines.push_back(std::move(content));
  }
  // This joined text is what execute pages over.
  return common::join(lines, "\n");
}

std::string report_error(const std::string& message) {
  return "Error: invalid arguments for report_files: " + message;
}

}  // namespace

std::string RecallOperationSourceTool::description() const {
  return "Read the exact historical transcript covered by a compacted context operation. Call this when a context "
         "block provides an operation ID but its summary is insufficient. Results are paginated; pass next_cursor "
         "back as cursor to continue.";
}

// The schema caps limit_chars at RECALL_PAGE_LIMIT, and execute clamps again whatever arrives.
nlohmann::json RecallOperationSourceTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"operation_id", {{"type", "string"}, {"description", "Operation ID shown in a compacted context block."}}},
            {"cursor",
             {{"type", "integer"},
              {"minimum", 0},
              {"description", "Character cursor returned by the previous page. Default 0."}}},
            {"limit_chars",
             {{"type", "integer"},
              {"minimum", 1},
              {"maximum", RECALL_PAGE_LIMIT},
              {"description", "Maximum characters to return. Default and maximum 5000."}}}}},
          {"required", {"operation_id"}},
          {"additionalProperties", false}};
}

ToolResult RecallOperationSourceTool::execute(const nlohmann::json& arguments, const ToolCallContext& /*context*/) {
  // Without a bound context the tool answers with error text instead of failing.
  if (!context_) return ToolResult("Error: recall_operation_source is not bound to a session context.");
  const std::string operation_id = required_string_argument(arguments, "operation_id");
  std::optional<ojson> operation;
  // Non-object items are skipped, and the first item with a matching id is used.
  for (const ojson& item : context_->operation_items()) {
    if (item.is_object() && item.value("id", "") == operation_id) {
      operation = item;
      break;
    }
  }
  if (!operation) return ToolResult("Error: context operation '" + operation_id + "' was not found.");
  std::int64_t cursor = 0;
  std::int64_t limit = static_cast<std::int64_t>(RECALL_PAGE_LIMIT);
  // Absent arguments default to cursor 0 and limit 5000. Non-integers become error text rather
  // than an exception.
  try {
    cursor = integer_argument(arguments, "cursor").value_or(0);
    limit = integer_argument(arguments, "limit_chars").value_or(limit);
  } catch (const ToolArgumentError&) {
    return ToolResult("Error: cursor and limit_chars must be integers.");
  }
  // A negative cursor becomes 0, and limit is clamped into 1..5000, so 9000 becomes 5000 and 0
  // becomes 1.
  cursor = std::max<std::int64_t>(cursor, 0);
  limit = std::clamp<std::int64_t>(limit, 1, static_cast<std::int64_t>(RECALL_PAGE_LIMIT));

  // The source is rendered again for every page. Cursors count positions in this rendered text, in
  // the unit utf8_length and utf8_substr share.
  const std::string text = render_operation_source(*context_, *operation);
  const auto total = static_cast<std::int64_t>(common::utf8_length(text));
  // Reaching the end counts too: with total 12000, cursor 12000 is rejected.
  if (total > 0 && cursor >= total) {
    return ToolResult("Error: cursor " + std::to_string(cursor) + " is past the end of operation '" + operation_id +
                      "' (" + std::to_string(total) + " chars).");
  }
  const std::string_view page =
      common::utf8_substr(text, static_cast<std::size_t>(cursor), static_cast<std::size_t>(limit));
  const auto returned = static_cast<std::int64_t>(common::utf8_length(page));
  // With total 12000, cursor 10000 and limit 5000, 2000 characters come back and next is 12000,
  // shown as "(end)". From cursor 0, next is 5000.
  const std::int64_t next = cursor + returned;
  const std::vector<std::string> lines{"[Recovered operation source]",
                                       page_line("operation_id: ", operation_id),
                                       page_line("cursor: ", std::to_string(cursor)),
                                       page_line("returned_chars: ", std::to_string(returned)),
                                       page_line("total_chars: ", std::to_string(total)),
                                       page_line("next_cursor: ", next >= total ? "(end)" : std::to_string(next)),
                                       "",
                                       std::string(page)};
  return ToolResult(common::join(lines, "\n"));
}

std::string ReportFilesTool::description() const {
  return "Report files that are meaningful to the user: final deliverables, important intermediate results, or "
         "reference files the user may want to review, download or use further. Do not report internal scratch "
         "files or temporary outputs.";
}

nlohmann::json ReportFilesTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"files",
             {{"type", "array"},
              {"items", {{"type", "string"}, {"minLength", 1}}},
              {"minItems", 1},
              {"description", "List of absolute file paths that the user should know about"}}},
            {"description",
             {{"type", "string"}, {"description", "Brief description of what these files contain or represent"}}}}},
          {"required", {"files"}}};
}

ToolResult ReportFilesTool::execute(const nlohmann::json& arguments, const ToolCallContext& /*context*/) {
  // at() throws when "files" is absent instead of returning error text.
  const nlohmann::json& files = arguments.at("files");
  if (!files.is_array())
    return ToolResult(report_error("'files' must be an array of strings, got ") + files.type_name());
  if (files.empty()) return ToolResult(report_error("'files' must not be empty"));
  std::vector<std::string> paths;
  for (const auto& item : files) {
    // Whitespace-only items are rejected, but an accepted path keeps its original, untrimmed form.
    if (!item.is_string() || common::trim(item.get<std::string>()).empty()) {
      return ToolResult(report_error("every item in 'files' must be a non-empty string"));
    }
    paths.push_back(item.get<std::string>());
  }
  std::string description;
  // A null description counts as absent.
  if (const auto it = arguments.find("description"); it != arguments.end() && !it->is_null()) {
    if (!it->is_string()) return ToolResult(report_error("'description' must be a string, got ") + it->type_name());
    description = it->get<std::string>();
  }
  // Without a callback nothing is delivered, but the model still gets the success text.
  if (on_file_report_) on_file_report_(paths, description);
  // Two files give "Reported 2 file(s) to user:" followed by one indented line per path.
  std::string text = "Reported " + std::to_string(paths.size()) + " file(s) to user:";
  for (const auto& path : paths) text += "\n  - " + path;
  if (!description.empty()) text += "\nDescription: " + description;
  return ToolResult(std::move(text));
}

}  // namespace corvane
