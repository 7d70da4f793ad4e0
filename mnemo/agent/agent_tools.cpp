/*
 * Builds the tools offered to the memory agent: read tools (glob, grep, read_file), opt-in write
 * tools (bash, write_file, edit_file) and tools that forward calls to engine jobs. Every path
 * argument goes through WorkspaceJail::resolve, which canonicalises it, requires it to stay under
 * the root and refuses the metadata directory and .env files. walk_files applies the same refusal
 * to each entry a search meets. Tool bodies report failures as a ToolOutcome with the error flag
 * set. read_workspace_dotenv supplies the variables that bash adds to its environment.
 */
#include "mnemo/agent/agent_tools.hpp"

#include <fmt/format.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/dotenv.hpp"
#include "common/files.hpp"
#include "common/strings.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "mnemo/core/application.hpp"
#include "mnemo/schema/records.hpp"
#include "mnemo/utils/truncation.hpp"

namespace mnemo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Limit for read_file and edit_file.
constexpr std::size_t READ_FILE_MAX_BYTES = 32u * 1024 * 1024;
// Per-file limit for grep; larger files are skipped silently.
constexpr std::size_t GREP_FILE_MAX_BYTES = 8u * 1024 * 1024;
constexpr std::size_t DOTENV_MAX_BYTES = 1024 * 1024;
// Most paths glob lists and most matching lines grep reports before adding a "narrow" note.
constexpr std::size_t LIST_LIMIT = 500;

ToolOutcome error(std::string text) {
  // The second field marks the outcome as an error.
  return {std::move(text), true};
}

// A text argument, or nullopt when absent or not a string.
std::optional<std::string> text_arg(const json& arguments, const char* key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

long long int_arg(const json& arguments, const char* key, long long fallback) {
  const auto it = arguments.find(key);
  // A value that is not a JSON integer, such as 5.5 or "5", yields the fallback.
  if (it == arguments.end() || !it->is_number_integer()) return fallback;
  return it->get<long long>();
}

// Reads a regular file of at most `cap` bytes; nullopt with `error` set otherwise.
std::optional<std::string> read_capped(const fs::path& path, std::size_t cap, std::string& error) {
  const int fd = common::open_regular_file(path, cap);
  if (fd < 0) {
    // errno from open_regular_file: EFBIG and EINVAL get short texts, other codes get strerror.
    const int code = errno;
    error = code == EFBIG ? "file too large" : code == EINVAL ? "not a regular file" : std::string(std::strerror(code));
    return std::nullopt;
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried; end of file or a read error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > cap) break;
  }
  ::close(fd);
  return data;
}

std::string relative_text(const WorkspaceJail& jail, const fs::path& canonical) {
  const auto relative = canonical.lexically_relative(jail.root);
  return relative.empty() || relative == "." ? std::string(".") : relative.generic_string();
}

// Calls `visit` with each regular file below `start` that the jail allows, in path order; symbolic
// links are not followed, the refused parts are not entered.
void walk_files(const WorkspaceJail& jail, const fs::path& start, const std::function<bool(const fs::path&)>& visit) {
  std::error_code ec;
  // A start that is a regular file is visited alone; resolve has already checked it.
  if (fs::is_regular_file(fs::symlink_status(start, ec))) {
    visit(start);
    return;
  }
  std::vector<fs::path> files;
  // Unreadable directories are skipped; an iteration error ends the walk, keeping the files found
  // so far.
  fs::recursive_directory_iterator it(start, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (jail.refused(path)) {
      // A refused directory is not descended into, so nothing beneath it is listed.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(path);
  }
  // Sorting makes the output order independent of directory order; `visit` returning false stops
  // the walk early.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (!visit(file)) return;
  }
}

bool glob_matches(const std::string& pattern, const std::string& relative) {
  if (::fnmatch(pattern.c_str(), relative.c_str(), 0) == 0) return true;
  // "**/x" also matches x at the top.
  if (pattern.rfind("**/", 0) == 0) return ::fnmatch(pattern.c_str() + 3, relative.c_str(), 0) == 0;
  // A pattern without a slash matches a file name anywhere.
  if (pattern.find('/') == std::string::npos) {
    // This covers the case where the full path fails, e.g. "a*.md" against "notes/a1.md" fails but
    // the name "a1.md" matches.
    const auto name = fs::path(relative).filename().string();
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  }
  return false;
}

json object_schema(json properties, std::vector<std::string> required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

ToolOutcome glob_tool(const WorkspaceJail& jail, const json& arguments) {
  const auto pattern = text_arg(arguments, "pattern");
  if (!pattern || pattern->empty()) return error("Error: `pattern` is required");
  std::string failure;
  const auto start = jail.resolve(text_arg(arguments, "path").value_or("."), true, failure);
  if (!start) return error(failure);
  std::vector<std::string> found;
  bool more = false;
  walk_files(jail, *start, [&](const fs::path& file) {
    // Matching is relative to the search start, but the listed path is relative to the root: with
    // path "daily", root/daily/x.md is matched as "x.md" and listed as "daily/x.md".
    const auto relative = file.lexically_relative(*start).generic_string();
    if (!glob_matches(*pattern, relative)) return true;
    // Only a match beyond the limit sets `more`, so exactly 500 matches report no note.
    if (found.size() == LIST_LIMIT) {
      more = true;
      return false;
    }
    found.push_back(relative_text(jail, file));
    return true;
  });
  if (found.empty()) return {"No files found", false};
  std::string out = common::join(found, "\n");
  if (more) out += fmt::format("\n(more than {} files; narrow the pattern)", LIST_LIMIT);
  return {std::move(out), false};
}

ToolOutcome grep_tool(const WorkspaceJail& jail, const json& arguments) {
  const auto pattern = text_arg(arguments, "pattern");
  if (!pattern || pattern->empty()) return error("Error: `pattern` is required");
  const bool caseless = arguments.value("ignore_case", false);
  // Case folding is ASCII only, so non-ASCII letters still compare case-sensitively.
  const std::string needle = caseless ? common::to_lower_ascii(*pattern) : *pattern;
  const auto file_glob = text_arg(arguments, "glob");
  std::string failure;
  const auto start = jail.resolve(text_arg(arguments, "path").value_or("."), true, failure);
  if (!start) return error(failure);
  std::string out;
  std::size_t matches = 0;
  bool more = false;
  walk_files(jail, *start, [&](const fs::path& file) {
    if (file_glob && !glob_matches(*file_glob, file.lexically_relative(*start).generic_string())) return true;
    std::string ignored;
    const auto data = read_capped(file, GREP_FILE_MAX_BYTES, ignored);
    // Unreadable or oversized files, and files containing a NUL byte, are skipped without an
    // error.
    if (!data || data->find('\0') != std::string::npos) return true;
    const std::string relative = relative_text(jail, file);
    std::size_t line_no = 0;
    for (const auto& line : common::split(*data, '\n')) {
      ++line_no;
      const std::string haystack = caseless ? common::to_lower_ascii(line) : line;
      if (haystack.find(needle) == std::string::npos) continue;
      // The limit counts matching lines across all files, not per file; the first extra match
      // stops the whole walk.
      if (matches == LIST_LIMIT) {
        more = true;
        return false;
      }
      ++matches;
      // Each hit is printed as "path:line: text", with the line number counted from 1.
      out += fmt::format("{}:{}: {}\n", relative, line_no, common::utf8_sanitize(line));
    }
    return true;
  });
  if (matches == 0) return {"No matches found", false};
  if (more) out += fmt::format("(more than {} matches; narrow the search)\n", LIST_LIMIT);
  return {std::move(out), false};
}

ToolOutcome read_file_tool(const WorkspaceJail& jail, const json& arguments) {
  const auto path = text_arg(arguments, "file_path");
  if (!path) return error("Error: `file_path` is required");
  std::string failure;
  const auto file = jail.resolve(*path, true, failure);
  if (!file) return error(failure);
  const auto data = read_capped(*file, READ_FILE_MAX_BYTES, failure);
  if (!data) return error(fmt::format("Error: cannot read {}: {}", *path, failure));
  const long long offset = std::max(1LL, int_arg(arguments, "offset", 1));
  const long long limit = int_arg(arguments, "limit", 2000);
  std::string out;
  long long line_no = 0;
  for (const auto& line : common::split(*data, '\n')) {
    ++line_no;
    if (line_no < offset) continue;
    if (limit > 0 && line_no >= offset + limit) break;
    out += fmt::format("{:>6}\t{}\n", line_no, common::utf8_sanitize(line));
  }
  // When no line is printed, the total line count is reported so the model can pick a valid
  // offset.
  if (out.empty()) return {fmt::format("(no lines from line {}; the file has {} lines)", offset, line_no), false};
  return {std::move(out), false};
}

ToolOutcome bash_tool(const WorkspaceJail& jail, const std::map<std::string, std::string>& dotenv,
                      std::chrono::milliseconds timeout, const json& arguments, std::stop_token cancel) {
  const auto command = text_arg(arguments, "command");
  if (!command || common::trim(*command).empty()) return error("Error: `command` is required");
  std::map<std::string, std::string> overlay;
  // A .env value is added only when the variable is not already set, so the process environment
  // wins.
  for (const auto& [name, value] : dotenv) {
    if (!::getenv(name.c_str())) overlay.emplace(name, value);
  }
  common::SubprocessOptions options;
  // Runs through the shell in the workspace root, with output limited to TOOL_RESULT_MAX_BYTES.
  options.argv = {"/bin/sh", "-c", *command};
  options.cwd = jail.root;
  options.env = common::environment_with(overlay);
  options.timeout = timeout;
  options.should_cancel = [cancel] { return cancel.stop_requested(); };
  options.output_cap = TOOL_RESULT_MAX_BYTES;
  options.tail_cap = 8 * 1024;
  common::SubprocessResult result;
  try {
    result = common::run_subprocess(options);
  } catch (const std::exception& failure) {
    return error(fmt::format("Error: cannot run the command: {}", failure.what()));
  }
  if (result.timed_out) {
    // Integer division: a 1500 ms timeout is reported as "1 s".
    return error(fmt::format("Error: command timed out after {} s", timeout.count() / 1000));
  }
  if (result.cancelled) return error("Error: command cancelled");
  std::string out = fmt::format("exit code: {}\n", result.exit_code);
  if (!result.out.text.empty()) out += result.out.text;
  if (!result.err.text.empty()) out += "\n[stderr]\n" + result.err.text;
  // A non-zero exit code sets the error flag, but its output is still returned.
  return {common::utf8_sanitize(out), result.exit_code != 0};
}

ToolOutcome write_file_tool(const WorkspaceJail& jail, const json& arguments) {
  const auto path = text_arg(arguments, "file_path");
  const auto content = text_arg(arguments, "content");
  if (!path) return error("Error: `file_path` is required");
  if (!content) return error("Error: `content` is required");
  std::string failure;
  // must_exist is false so new files can be created; weakly_canonical resolves only the part of
  // the path that exists.
  const auto file = jail.resolve(*path, false, failure);
  if (!file) return error(failure);
  try {
    // Missing parent directories are created before the write.
    common::ensure_directory(file->parent_path());
    common::overwrite_file(*file, *content);
  } catch (const std::exception& write_error) {
    return error(fmt::format("Error: write failed: {}", write_error.what()));
  }
  return {fmt::format("Wrote {} ({} bytes)", relative_text(jail, *file), content->size()), false};
}

ToolOutcome edit_file_tool(const WorkspaceJail& jail, const json& arguments) {
  const auto path = text_arg(arguments, "file_path");
  const auto old_text = text_arg(arguments, "old_string");
  const auto new_text = text_arg(arguments, "new_string");
  if (!path) return error("Error: `file_path` is required");
  if (!old_text || old_text->empty()) return error("Error: `old_string` is required and must be non-empty");
  if (!new_text) return error("Error: `new_string` is required");
  std::string failure;
  const auto file = jail.resolve(*path, true, failure);
  if (!file) return error(failure);
  const auto data = read_capped(*file, READ_FILE_MAX_BYTES, failure);
  if (!data) return error(fmt::format("Error: cannot read {}: {}", *path, failure));
  std::size_t count = 0;
  // Counts occurrences that do not overlap by resuming after each match, e.g. "aa" in "aaaa"
  // counts 2.
  for (auto at = data->find(*old_text); at != std::string::npos; at = data->find(*old_text, at + old_text->size())) {
    ++count;
  }
  if (count == 0) return error(fmt::format("Error: text to replace was not found in {}", *path));
  // A single occurrence is replaced without the flag; several need replace_all to be true.
  if (count > 1 && !arguments.value("replace_all", false)) {
    return error(
        fmt::format("Error: the text occurs {} times in {}; pass replace_all or give more context", count, *path));
  }
  try {
    common::overwrite_file(*file, common::replace_all(*data, *old_text, *new_text));
  } catch (const std::exception& write_error) {
    return error(fmt::format("Error: write failed: {}", write_error.what()));
  }
  return {fmt::format("Replaced {} occurrence(s) in {}", count, relative_text(jail, *file)), false};
}

}  // namespace

json tool_schema(const AgentTool& tool) {
  // Parameters that are not an object are replaced by a bare object schema; a missing type or
  // properties entry is filled in.
  json parameters = tool.parameters->is_object() ? *tool.parameters : json{{"type", "object"}};
  if (!parameters.contains("type")) parameters["type"] = "object";
  if (!parameters.contains("properties")) parameters["properties"] = json::object();
  return {{"type", "function"},
          {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", parameters}}}};
}

std::optional<fs::path> WorkspaceJail::resolve(std::string_view path, bool must_exist, std::string& error) const {
  const std::string shown(path);
  if (path.empty()) {
    error = "Error: `path` is required";
    return std::nullopt;
  }
  if (path.find('\0') != std::string_view::npos) {
    error = "Error: `path` contains a NUL character";
    return std::nullopt;
  }
  fs::path candidate(shown);
  // Relative paths are joined to the root; absolute paths are kept but must still land inside it.
  if (candidate.is_relative()) candidate = root / candidate;
  std::error_code ec;
  // canonical needs every component to exist and resolves symbolic links, so a link pointing out
  // of the root is caught by the check below.
  fs::path canonical = must_exist ? fs::canonical(candidate, ec) : fs::weakly_canonical(candidate, ec);
  if (ec) {
    error = must_exist ? fmt::format("Error: {} does not exist", shown)
                       : fmt::format("Error: cannot resolve {}: {}", shown, ec.message());
    return std::nullopt;
  }
  const auto relative = canonical.lexically_relative(root);
  // "Inside" means the relative path is not empty and does not start with "..": under root /w,
  // /x/y gives "../x/y" and is rejected, while /w itself gives "." and is accepted.
  if (relative.empty() || *relative.begin() == "..") {
    error = "Error: `path` must stay inside the workspace";
    return std::nullopt;
  }
  if (refused(canonical)) {
    error = fmt::format("Error: access to {} is not allowed", shown);
    return std::nullopt;
  }
  return canonical;
}

bool WorkspaceJail::refused(const fs::path& canonical) const {
  const auto relative = canonical.lexically_relative(root);
  // Anything outside the root counts as refused.
  if (relative.empty() || *relative.begin() == "..") return true;
  bool first = true;
  for (const auto& part : relative) {
    const std::string name = part.string();
    // The metadata directory is refused only as the first component below the root.
    if (first && !metadata_dir.empty() && name == metadata_dir) return true;
    // ".env" and ".env.*" are refused at any depth, e.g. "notes/.env.local"; ".envrc" is allowed
    // because the prefix needs the dot.
    if (name == ".env" || name.rfind(".env.", 0) == 0) return true;
    first = false;
  }
  return false;
}

std::vector<AgentTool> job_tools(ApplicationContext* app, const std::vector<std::string>& names,
                                 const std::string& tool_context_id, const json& defaults) {
  std::vector<AgentTool> tools;
  // With no names, no app is needed and nothing is thrown.
  if (names.empty()) return tools;
  if (!app) throw std::runtime_error("Cannot resolve job_tools without an app_context");
  for (const auto& name : names) {
    const auto it = app->jobs.find(name);
    // An unknown job name fails when the tools are built, not when a tool is called.
    if (it == app->jobs.end()) throw std::runtime_error(fmt::format("Job '{}' not found in app_context.jobs", name));
    std::shared_ptr<BaseJob> job = it->second;
    AgentTool tool;
    tool.name = name;
    tool.description = job->description().empty() ? "Runs the engine job " + name : job->description();
    tool.parameters = job->parameters();
    json base = json::object();
    // Defaults for a job come from defaults[name], and only when that entry is an object.
    if (defaults.is_object() && defaults.contains(name) && defaults[name].is_object()) base = defaults[name];
    tool.call = [job, tool_context_id, base](const json& arguments, std::stop_token) -> ToolOutcome {
      if (!arguments.is_object()) return error("Error: tool arguments must be a JSON object");
      json call = base;
      for (const auto& [key, value] : arguments.items()) {
        // Caller arguments override the defaults key by key, but a null value keeps the default.
        if (!value.is_null()) call[key] = value;
      }
      // Set last, so it replaces any tool_context_id the caller passed.
      if (!tool_context_id.empty()) call["tool_context_id"] = tool_context_id;
      try {
        const Response response = job->run(call);
        // The job's answer text is returned, and a failed response sets the error flag.
        return {response.answer_text(), !response.success};
      } catch (const std::exception& failure) {
        return error(fmt::format("Error: {}", failure.what()));
      }
    };
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::vector<AgentTool> workspace_read_tools(const WorkspaceJail& jail) {
  std::vector<AgentTool> tools;
  tools.push_back({"glob", "List workspace files whose path matches a shell glob pattern (e.g. daily/**/*.md).",
                   object_schema({{"pattern", {{"type", "string"}}},
                                  {"path", {{"type", "string"}, {"description", "directory to search, default ."}}}},
                                 {"pattern"}),
                   [jail](const json& arguments, std::stop_token) { return glob_tool(jail, arguments); }});
  tools.push_back({"grep", "Search workspace files for lines containing a literal text (not a regular expression).",
                   object_schema({{"pattern", {{"type", "string"}}},
                                  {"path", {{"type", "string"}}},
                                  {"glob", {{"type", "string"}, {"description", "only files matching this glob"}}},
                                  {"ignore_case", {{"type", "boolean"}}}},
                                 {"pattern"}),
                   [jail](const json& arguments, std::stop_token) { return grep_tool(jail, arguments); }});
  tools.push_back({"read_file", "Read a workspace file with line numbers.",
                   object_schema({{"file_path", {{"type", "string"}}},
                                  {"offset", {{"type", "integer"}, {"description", "first line, from 1"}}},
                                  {"limit", {{"type", "integer"}, {"description", "number of lines"}}}},
                                 {"file_path"}),
                   [jail](const json& arguments, std::stop_token) { return read_file_tool(jail, arguments); }});
  return tools;
}

std::vector<AgentTool> workspace_write_tools(const WorkspaceJail& jail, const std::vector<std::string>& enabled,
                                             const std::map<std::string, std::string>& dotenv,
                                             std::chrono::milliseconds timeout) {
  std::vector<AgentTool> tools;
  // Tools follow the order of `enabled`, and a repeated name adds the tool twice; any other name
  // throws.
  for (const auto& name : enabled) {
    if (name == "bash") {
      tools.push_back({"bash", "Run a shell command in the workspace directory.",
                       object_schema({{"command", {{"type", "string"}}}}, {"command"}),
                       [jail, dotenv, timeout](const json& arguments, std::stop_token cancel) {
                         return bash_tool(jail, dotenv, timeout, arguments, cancel);
                       }});
    } else if (name == "write_file") {
      tools.push_back({"write_file", "Write a workspace file (created or replaced).",
                       object_schema({{"file_path", {{"type", "string"}}}, {"content", {{"type", "string"}}}},
                                     {"file_path", "content"}),
                       [jail](const json& arguments, std::stop_token) { return write_file_tool(jail, arguments); }});
    } else if (name == "edit_file") {
      tools.push_back({"edit_file", "Replace a text in a workspace file.",
                       object_schema({{"file_path", {{"type", "string"}}},
                                      {"old_string", {{"type", "string"}}},
                                      {"new_string", {{"type", "string"}}},
                                      {"replace_all", {{"type", "boolean"}}}},
                                     {"file_path", "old_string", "new_string"}),
                       [jail](const json& arguments, std::stop_token) { return edit_file_tool(jail, arguments); }});
    } else {
      throw std::runtime_error(fmt::format("unknown builtin tool '{}' (allowed: bash, write_file, edit_file)", name));
    }
  }
  return tools;
}

std::map<std::string, std::string> read_workspace_dotenv(const fs::path& root) {
  std::map<std::string, std::string> values;
  std::string ignored;
  // Reads root/.env directly, although refused hides it from the tools; a missing, unreadable or
  // over-1 MiB file gives an empty map.
  const auto text = read_capped(root / ".env", DOTENV_MAX_BYTES, ignored);
  if (!text) return values;
  // If a name comes twice, emplace keeps the first value.
  for (auto& [name, value] : common::parse_dotenv(*text)) values.emplace(std::move(name), std::move(value));
  return values;
}

}  // namespace mnemo
