// The API's own documentation: an OpenAPI document made from the route table, and a page that
// renders it without fetching anything from outside this server.
#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "src/api/api_app.hpp"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

constexpr const char* DESCRIPTION =
    "Local API of the Corvane agent. Use `POST /chat` for multi-turn streaming conversations and "
    "`GET /sessions` to browse persisted conversation history.";

// Written by hand rather than derived from parse_chat_request: the required pair matches its
// required_text fields, and a field added there must be added here to appear in /openapi.json.
ordered_json chat_request_schema() {
  return {{"type", "object"},
          {"required", {"access_token", "message"}},
          {"properties",
           {{"access_token",
             {{"type", "string"},
              {"description",
               "The model service's key for this chat. The server sends it to the model service as the bearer "
               "token and hands it to built-in skills through the access file; the server's own "
               "KESTREL_API_KEY is not used for chats."}}},
            {"message", {{"type", "string"}}},
            {"session_id", {{"type", {"string", "null"}}, {"default", nullptr}}},
            {"model_type", {{"type", "string"}, {"default", "cloud"}}},
            {"file_paths", {{"type", {"array", "null"}}, {"items", {{"type", "string"}}}, {"default", nullptr}}},
            {"selected_database_tables",
             {{"type", {"object", "null"}},
              {"additionalProperties", {{"type", "array"}, {"items", {{"type", "string"}}}}},
              {"default", nullptr}}},
            {"thinking", {{"type", {"boolean", "null"}}, {"default", nullptr}}}}}};
}

// Builds one OpenAPI operation from a route's summary, tag, path placeholders and guard; the
// response shape is chosen by path and method, not by what the handler returns.
ordered_json operation(const ApiRoute& route) {
  ordered_json op = {{"summary", route.summary}};
  if (const std::string tag = route_tag(route); !tag.empty()) op["tags"] = {tag};
  ordered_json parameters = ordered_json::array();
  // Each "{name}" becomes a required string path parameter. For "/sessions/{session_id}" the
  // opening brace is at 10 and the closing one at 21, so substr(11, 10) yields "session_id"; the
  // next search starts one past the opening brace.
  for (std::size_t at = route.path.find('{'); at != std::string::npos; at = route.path.find('{', at + 1)) {
    const std::string name = route.path.substr(at + 1, route.path.find('}', at) - at - 1);
    parameters.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
  }
  if (!parameters.empty()) op["parameters"] = parameters;
  // Only /chat gets a request body schema and the event-stream answer; other routes with a JSON
  // body are listed without one.
  if (route.path == "/chat") {
    op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", chat_request_schema()}}}}}};
    op["responses"] = {{"200", {{"description", "Server-sent events, one JSON object per data field"},
                                {"content", {{"text/event-stream", {{"schema", {{"type", "string"}}}}}}}}},
                       {"422", {{"description", "Validation Error"}}}};
  } else if (route.method == "DELETE") {
    op["responses"] = {{"204", {{"description", "Successful Response"}}}};
  } else {
    // Any other route is listed as a 200 JSON object, whatever its handler returns.
    op["responses"] = {{"200", {{"description", "Successful Response"},
                                {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}}};
  }
  if (route.guard == RouteGuard::local_only) op["description"] = "Only from this machine (loopback addresses).";
  return op;
}

}  // namespace

// Appending "/" means a path equal to LOCAL_RUNTIME_PREFIX itself, or one that merely starts with
// the same letters, gets no tag; every other route is untagged.
std::string route_tag(const ApiRoute& route) {
  if (route.path.starts_with(std::string(LOCAL_RUNTIME_PREFIX) + "/")) return LOCAL_RUNTIME_TAG;
  return "";
}

// Routes are grouped by path with the lower-cased method as key, so a GET and a DELETE of one path
// share one entry, and a second route with the same path and method overwrites the first. Routes
// marked not documented are skipped.
ordered_json openapi_document(const std::vector<ApiRoute>& routes, const std::string& version) {
  ordered_json paths = ordered_json::object();
  for (const auto& route : routes) {
    if (!route.documented) continue;
    paths[route.path][common::to_lower_ascii(route.method)] = operation(route);
  }
  return {{"openapi", "3.1.0"},
          {"info", {{"title", API_TITLE}, {"description", DESCRIPTION}, {"version", version}}},
          {"paths", paths}};
}

// Static HTML with inline style and script. The relative fetch of "openapi.json" resolves against
// /docs to /openapi.json; text goes in through textContent, so summaries and paths are shown
// rather than parsed as markup, and a failed fetch replaces the loading note with the error.
std::string docs_page() {
  return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Corvane API - Docs</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 2rem auto; max-width: 60rem; color: #1d232a; }
  h1 { margin-bottom: 0.2rem; }
  .route { border: 1px solid #d0d7de; border-radius: 6px; margin: 0.6rem 0; padding: 0.6rem 0.8rem; }
  .method { display: inline-block; min-width: 4.5rem; font-weight: 600; font-family: monospace; }
  .get { color: #0969da; } .post { color: #1a7f37; } .put { color: #9a6700; } .delete { color: #cf222e; }
  code { font-family: monospace; }
  details pre { background: #f6f8fa; padding: 0.5rem; overflow-x: auto; }
</style>
</head>
<body>
<h1 id="title">API</h1>
<p id="description"></p>
<div id="routes">Loading /openapi.json ...</div>
<script>
fetch("openapi.json").then(r => r.json()).then(doc => {
  document.getElementById("title").textContent = doc.info.title + " " + doc.info.version;
  document.getElementById("description").textContent = doc.info.description;
  const list = document.getElementById("routes");
  list.textContent = "";
  for (const [path, ops] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(ops)) {
      const box = document.createElement("div");
      box.className = "route";
      const m = document.createElement("span");
      m.className = "method " + method;
      m.textContent = method.toUpperCase();
      const p = document.createElement("code");
      p.textContent = path;
      const s = document.createElement("div");
      s.textContent = op.summary || "";
      const more = document.createElement("details");
      const label = document.createElement("summary");
      label.textContent = "Schema";
      const pre = document.createElement("pre");
      pre.textContent = JSON.stringify(op, null, 2);
      more.append(label, pre);
      box.append(m, p, s, more);
      list.append(box);
    }
  }
}).catch(err => { document.getElementById("routes").textContent = "Could not load the API description: " + err; });
</script>
</body>
</html>
)html";
}

}  // namespace corvane::api
