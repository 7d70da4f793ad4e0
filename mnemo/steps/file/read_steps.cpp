// The steps that look at the workspace without changing it: read, read image, stat and list.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/strings.hpp"
#include "mnemo/components/store_components.hpp"
#include "mnemo/steps/file/file_steps.hpp"
#include "mnemo/steps/index/link_expansion.hpp"
#include "mnemo/utils/day_index.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/text_decoding.hpp"
#include "mnemo/utils/truncation.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Strips every leading and trailing '/', e.g. "//daily/" becomes "daily"; inner slashes stay.
std::string trim_slashes(std::string text) {
  while (!text.empty() && text.front() == '/') text.erase(0, 1);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Uses the process's local time zone through localtime_r, not the configured "timezone", and
// writes no offset.
std::string local_iso(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  return buffer;
}

// Keys are lower-case extensions with the dot; suffix_of lower-cases its input so that ".PNG"
// matches. Anything not listed is reported as application/octet-stream by the callers.
const std::map<std::string, std::string>& mime_table() {
  static const std::map<std::string, std::string> table{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".bmp", "image/bmp"},
      {".tiff", "image/tiff"},
      {".heic", "image/heic"},
      {".md", "text/markdown"},
      {".txt", "text/plain"},
      {".json", "application/json"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".html", "text/html"},
      {".csv", "text/csv"},
      {".pdf", "application/pdf"},
      {".xml", "application/xml"},
      {".jsonl", "application/jsonl"},
      {".svg", "image/svg+xml"},
      {".zip", "application/zip"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}};
  return table;
}

std::string suffix_of(const fs::path& path) {
  // Only the last extension counts: "a.tar.gz" gives ".gz", and a name without one gives "".
  return common::to_lower_ascii(path.extension().string());
}

// The same eight extensions the table maps to raster image types; ".svg" is not counted as an
// image.
bool is_image_suffix(const std::string& suffix) {
  return suffix == ".png" || suffix == ".jpg" || suffix == ".jpeg" || suffix == ".webp" || suffix == ".gif" ||
         suffix == ".bmp" || suffix == ".tiff" || suffix == ".heic";
}

// A line number argument: absent is nullopt; anything but a JSON integer is an error text.
std::optional<long long> line_argument(const RuntimeContext& ctx, const char* field, std::string& error) {
  // Only a JSON integer is accepted, so 2.0 or "3" is an error. The message quotes a string's text
  // and dumps any other value as JSON.
  const json value = ctx.get(field, nullptr);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer()) {
    error = std::string(field) + " must be an integer, got " +
            quote_value(value.is_string() ? value.get<std::string>() : value.dump());
    return std::nullopt;
  }
  return value.get<long long>();
}

}  // namespace

// Metadata that is not an object is ignored; update overwrites keys that already exist in the
// response.
void FileStep::fail_with(const std::string& message, const json& metadata) {
  Response& response = context().response;
  response.fail("Error: " + message);
  if (metadata.is_object()) response.metadata->update(metadata);
}

std::string FileStep::daily_dir() const {
  return trim_slashes(config_value("daily_dir").get<std::string>());
}

std::string FileStep::session_dir() const {
  return trim_slashes(config_value("session_dir").get<std::string>());
}

// A "timezone" setting that is not text falls back to an empty zone for today_iso.
std::string FileStep::today() const {
  const json zone = config_value("timezone");
  return today_iso(zone.is_string() ? zone.get<std::string>() : std::string());
}

// The two settings are read once at construction; runs cannot change them.
ReadStep::ReadStep(const ComponentConfig& config, ApplicationContext* app_context)
    : FileStep(config, app_context, "ReadStep"),
      with_neighbors_(take_bool("with_neighbors", false)),
      max_neighbors_per_direction_(take_int("max_neighbors_per_direction", 10)) {}

// Resolves the path, reads and decodes the whole file, cuts out the requested lines, and
// optionally appends link neighbours.
void ReadStep::execute() {
  RuntimeContext& ctx = context();
  // The gated path, not the given one, is the one resolved; a non-markdown path is still read,
  // only with a warning.
  const GatedPath gated = markdown_gate(ctx.get_string("path"));
  if (!gated.markdown) logger().warning("{}", kNonMarkdownWarning);
  const ResolvedPath resolved = resolve_workspace_path(workspace_path(), gated.path);
  if (!resolved.ok()) return fail_with(resolved.error, {{"path", gated.path}});
  std::string error;
  const auto start_arg = line_argument(ctx, "start_line", error);
  // end_line is only parsed when start_line was valid, so just one error is reported.
  const auto end_arg = error.empty() ? line_argument(ctx, "end_line", error) : std::nullopt;
  if (!error.empty()) return fail_with(error, json::object());
  const fs::path& path = resolved.absolute;
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail_with("file " + path.string() + " does not exist", {{"path", path.string()}});
  if (!fs::is_regular_file(path, ec))
    return fail_with("path " + path.string() + " is not a file", {{"path", path.string()}});
  try {
    // Larger files are refused rather than streamed: nothing the memory agent needs is that big,
    // and the excerpt it gets back is capped anyway.
    const std::string text = decode_text(read_user_file(path, MAX_FILE_READ_BYTES), suffix_of(path)).text;
    // line_starts holds the offset of each line; a trailing newline gives an extra empty last
    // line, e.g. "a\nb\n" gives {0,2,4} and 3 lines.
    std::vector<std::size_t> line_starts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts.push_back(i + 1);
    }
    const auto total = static_cast<long long>(line_starts.size());
    // A start of 0 or below becomes 1, and an end past the file becomes the last line.
    const long long start = std::max(1LL, start_arg.value_or(1));
    const long long end = std::min(total, end_arg.value_or(total));
    // Fails directly rather than through fail_with so the metadata can carry total_lines.
    if (start > total) {
      ctx.response.fail("Error: start_line " + std::to_string(start) + " exceeds file length (" +
                        std::to_string(total) + " lines)");
      (*ctx.response.metadata)["total_lines"] = total;
      return;
    }
    // For example, end_line 0 leaves end at 0, which is before start 1.
    if (start > end) {
      return fail_with("start_line (" + std::to_string(start) + ") > end_line (" + std::to_string(end) + ")",
                       json::object());
    }
    const std::size_t from = line_starts[static_cast<std::size_t>(start - 1)];
    const std::size_t to = end < total ? line_starts[static_cast<std::size_t>(end)] - 1 : text.size();
    std::string answer =
        truncate_read_excerpt(std::string_view(text).substr(from, to - from), start, total, path.string());
    // Neighbours are added only when the setting is on and the path passed the markdown gate.
    if (with_neighbors_ && gated.markdown) append_neighbours(answer, path);
    ctx.response.set_answer(answer);
  } catch (const std::exception& e) {
    fail_with(std::string("read failed: ") + e.what(), {{"path", path.string()}});
  }
}

// Neighbours are an extra: when the link graph cannot give them, the read answers without them.
void ReadStep::append_neighbours(std::string& answer, const fs::path& path) {
  try {
    auto* store = component<LocalFileStore>("file_store", false);
    if (!store) throw std::runtime_error("no file store");
    std::error_code ec;
    // The link store is queried with the path relative to the canonical workspace root.
    const std::string rel = path.lexically_relative(fs::weakly_canonical(workspace_path(), ec)).generic_string();
    LinkExpansion links = expand_links(store->store(), rel, max_neighbors_per_direction_);
    // With no links either way, nothing is appended and no link_expansion metadata is set.
    if (links.outlinks + links.inlinks == 0) return;
    answer += "\n\n========== Related neighbors (outlinks=" + std::to_string(links.outlinks) +
              ", inlinks=" + std::to_string(links.inlinks) + ") ==========" + links.text;
    (*context().response.metadata)["link_expansion"] = {{rel, std::move(links.entry)}};
  } catch (const std::exception& e) {
    logger().warning("read: cannot fetch the neighbours of {} — {}", path.string(), e.what());
  }
}

ReadImageStep::ReadImageStep(const ComponentConfig& config, ApplicationContext* app_context)
    : FileStep(config, app_context, "ReadImageStep") {
  // A configured value is kept as it is, even if it is not a positive integer; it is checked in
  // execute().
  const auto* value = take("max_bytes");
  max_bytes_ = value ? *value : json(DEFAULT_MAX_IMAGE_BYTES);
}

void ReadImageStep::execute() {
  RuntimeContext& ctx = context();
  // A run's "max_bytes" overrides the configured one; it must be a positive JSON integer, so
  // "1000" as a string fails.
  const json max_value = ctx.get("max_bytes", *max_bytes_);
  if (!max_value.is_number_integer() || max_value.get<long long>() <= 0) {
    return fail_with("`max_bytes` must be a positive integer, got " + quote_value(max_value.dump()), json::object());
  }
  const auto max_bytes = static_cast<std::size_t>(max_value.get<long long>());
  const std::string given = ctx.get_string("path");
  const ResolvedPath resolved = resolve_workspace_path(workspace_path(), given);
  if (!resolved.ok()) return fail_with(resolved.error, {{"path", given}});
  const fs::path& path = resolved.absolute;
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail_with("file " + path.string() + " does not exist", {{"path", path.string()}});
  if (!fs::is_regular_file(path, ec))
    return fail_with("path " + path.string() + " is not a file", {{"path", path.string()}});
  const std::string suffix = suffix_of(path);
  const bool image = is_image_suffix(suffix);
  // A non-image is still served as base64, with a logged warning and the non_image_warning flag.
  if (!image) logger().warning("{}", kNonImageWarning);
  const auto size = fs::file_size(path, ec);
  const auto mime = mime_table().find(suffix);
  json& meta = *ctx.response.metadata;
  meta["path"] = path.string();
  meta["size_bytes"] = size;
  meta["mime"] = mime == mime_table().end() ? "application/octet-stream" : mime->second;
  if (!image) meta["non_image_warning"] = true;
  // Oversize is not a failure: the response succeeds, says why, and carries no image data.
  if (size > max_bytes) {
    meta["oversized"] = true;
    meta["max_bytes"] = max_bytes;
    ctx.response.set_answer("image exceeds max_bytes (" + std::to_string(size) + " > " + std::to_string(max_bytes) +
                            "), base64 omitted; use path=" + path.string() + " to access directly");
    return;
  }
  try {
    // The read is capped at max_bytes, the same limit the size check used.
    ctx.response.set_answer(common::base64_encode(read_user_file(path, max_bytes)));
  } catch (const std::exception& e) {
    fail_with(std::string("read failed: ") + e.what(), {{"path", path.string()}});
  }
}

// ::stat follows symlinks, and any stat failure is reported as "not found" with exists false.
void StatStep::execute() {
  RuntimeContext& ctx = context();
  const std::string given = ctx.get_string("path");
  const ResolvedPath resolved = resolve_workspace_path(workspace_path(), given);
  if (!resolved.ok()) return fail_with(resolved.error, {{"path", given}, {"exists", false}});
  const fs::path& path = resolved.absolute;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail_with("not found", {{"path", given}, {"absolute_path", path.string()}, {"exists", false}});
  }
  // Anything that is not a directory, such as a socket or a device, is reported as "file".
  const bool dir = S_ISDIR(st.st_mode);
  json& meta = *ctx.response.metadata;
  meta["path"] = given;
  meta["absolute_path"] = path.string();
  meta["exists"] = true;
  meta["type"] = dir ? "dir" : "file";
  // Both times are in the process's local time, in the local_iso form.
  meta["mtime"] = local_iso(st.st_mtime);
  meta["ctime"] = local_iso(st.st_ctime);
  if (dir) {
    ctx.response.set_answer("stat: " + given + " (dir)");
    return;
  }
  const std::string suffix = suffix_of(path);
  const auto mime = mime_table().find(suffix);
  meta["size"] = static_cast<long long>(st.st_size);
  meta["mime"] = mime == mime_table().end() ? "application/octet-stream" : mime->second;
  // Front matter is read only for .md files; a read or parse failure gives an empty object, and
  // the stat still succeeds.
  if (suffix == ".md") {
    nlohmann::ordered_json front_matter = nlohmann::ordered_json::object();
    try {
      std::string body;
      split_note(decode_utf8_lossy(read_user_file(path)), front_matter, body);
    } catch (const std::exception&) {
      front_matter = nlohmann::ordered_json::object();
    }
    meta["frontmatter"] = json(front_matter);
  }
  ctx.response.set_answer("stat: " + given + " (file, " + std::to_string(st.st_size) + " bytes)");
}

void ListStep::execute() {
  RuntimeContext& ctx = context();
  const std::string given = ctx.get_string("path");
  // An empty path is shown as "." in the answer.
  const ResolvedPath resolved = resolve_workspace_path(workspace_path(), given, true);
  if (!resolved.ok()) return fail_with(resolved.error, {{"path", given}});
  const json limit_value = ctx.get("limit", 100);
  // A limit that is not a number, or is 0 or below, becomes 100; a fractional number is truncated
  // by get<long long>.
  long long limit = limit_value.is_number() ? limit_value.get<long long>() : 100;
  if (limit <= 0) limit = 100;
  const json recursive_value = ctx.get("recursive", false);
  // recursive may be a boolean or a truthy string; any other value means not recursive.
  const bool recursive = recursive_value.is_boolean()
                             ? recursive_value.get<bool>()
                             : recursive_value.is_string() && common::is_truthy(recursive_value.get<std::string>());
  std::error_code ec;
  if (!fs::is_directory(resolved.absolute, ec)) return fail_with("not a directory", {{"path", given}});
  const fs::path root = fs::weakly_canonical(workspace_path(), ec);
  std::vector<std::string> items;
  // Only regular files are listed, as paths relative to the workspace root rather than to the
  // listed directory.
  auto take_entry = [&](const fs::directory_entry& entry) {
    std::error_code entry_ec;
    if (entry.is_regular_file(entry_ec)) items.push_back(entry.path().lexically_relative(root).generic_string());
  };
  if (recursive) {
    for (auto it =
             fs::recursive_directory_iterator(resolved.absolute, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      take_entry(*it);
    }
  } else {
    // An error opening the directory leaves the list empty instead of failing.
    for (const auto& entry : fs::directory_iterator(resolved.absolute, ec)) take_entry(entry);
  }
  // Sorting comes before the cut, so the limit keeps the first paths in path order.
  std::sort(items.begin(), items.end());
  if (items.size() > static_cast<std::size_t>(limit)) items.resize(static_cast<std::size_t>(limit));
  (*ctx.response.metadata)["items"] = items;
  (*ctx.response.metadata)["count"] = items.size();
  // The count in the answer is after the limit, so it says nothing about how many files were cut.
  ctx.response.set_answer("Listed " + std::to_string(items.size()) + " file(s) under " + (given.empty() ? "." : given));
}

}  // namespace mnemo
