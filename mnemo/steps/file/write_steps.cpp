// The steps that change one file: write, edit and the front matter steps.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/strings.hpp"
#include "mnemo/steps/file/file_steps.hpp"
#include "mnemo/utils/atomic_file.hpp"
#include "mnemo/utils/day_index.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/path_locks.hpp"
#include "mnemo/utils/text_decoding.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Returns the extension lowercased with its dot, e.g. "Note.MD" gives ".md", so the ".md" test in
// note_target is case-insensitive; EditStep also passes it to decode_text.
std::string suffix_of(const fs::path& path) {
  return common::to_lower_ascii(path.extension().string());
}

// Empty text becomes a lone "\n"; text already ending in '\n' is left as is, so no second newline
// is added.
void ensure_final_newline(std::string& text) {
  if (text.empty() || text.back() != '\n') text += '\n';
}

// `text` in `encoding`, or UTF-8 when that encoding cannot hold it (the caller is told).
std::string encode_or_utf8(const std::string& text, const std::string& encoding, bool& fell_back) {
  // Reset first so the caller sees false whenever the encoding succeeds.
  fell_back = false;
  if (auto bytes = encode_text(text, encoding)) return *bytes;
  fell_back = true;
  return text;
}

// Appended to the answers of WriteStep and EditStep when markdown_gate reports a non-markdown
// target.
std::string non_markdown_notice() {
  return " [system notice: " + std::string(kNonMarkdownWarning) + "]";
}

// The path of a front matter step: resolved, an existing file, a ".md" note. On failure the
// response is already filled.
struct NoteTarget {
  // `path` is meaningful only when `ok` is true; note_target leaves it empty on every failure.
  bool ok = false;
  fs::path path;
};

}  // namespace

// Resolves the gated path inside the workspace and builds front matter for markdown targets. It
// then writes the whole file under the path lock and keeps the encoding of any file it overwrites.
void WriteStep::execute() {
  RuntimeContext& ctx = context();
  // The gated path, not the raw input, is what gets resolved and reported in failures.
  const GatedPath gated = markdown_gate(ctx.get_string("path"));
  const ResolvedPath resolved = resolve_workspace_path(workspace_path(), gated.path);
  if (!resolved.ok()) return fail_with(resolved.error, {{"path", gated.path}});
  const fs::path& path = resolved.absolute;
  std::string text = ctx.get_string("content");
  if (gated.markdown) {
    ojson front_matter = ojson::object();
    const json metadata = ctx.get("metadata", json::object());
    if (metadata.is_object()) {
      // `name` and `description` are skipped here so that only the dedicated arguments set them,
      // and null values are dropped. Because ordered_json appends new keys, those two always come
      // after the metadata keys: metadata {"tags": [...]} with name "X" renders tags first, then
      // name.
      for (const auto& [key, value] : metadata.items()) {
        if (key != "name" && key != "description" && !value.is_null()) front_matter[key] = ojson(value);
      }
    }
    for (const char* key : {"name", "description"}) {
      const std::string value = ctx.get_string(key);
      // A whitespace-only value is ignored, but a kept value is stored untrimmed.
      if (!common::trim(value).empty()) front_matter[key] = value;
    }
    // With no front matter keys the content is written without a front matter block, though it
    // still gets a final newline.
    if (!front_matter.empty()) text = render_note(front_matter, text);
    ensure_final_newline(text);
  }
  bool existed = false;
  std::size_t bytes = 0;
  try {
    // The lock is held for the rest of the try block, so the existence check, encoding detection
    // and write happen as one unit for other steps that lock the same path.
    PathLock lock(path);
    std::error_code ec;
    existed = fs::exists(path, ec);
    // An overwritten file keeps its detected encoding, while a new file is UTF-8.
    const std::string encoding = existed ? detect_file_encoding(path) : "utf-8";
    bool fell_back = false;
    const std::string encoded = encode_or_utf8(text, encoding, fell_back);
    if (fell_back) logger().warning("{} cannot hold the new text of {}; writing UTF-8", encoding, path.string());
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    write_note_file(path, encoded);
    bytes = encoded.size();
  } catch (const std::exception& e) {
    // Any exception in the block is reported as a write failure, including one from the lock, the
    // encoding detection or directory creation.
    return fail_with(std::string("write failed: ") + e.what(), {{"path", path.string()}});
  }
  std::string answer = "Wrote " + path.string() + " (" + std::to_string(bytes) + " bytes)";
  if (existed) answer += " [system notice: target already existed and was overwritten]";
  if (!gated.markdown) answer += non_markdown_notice();
  ctx.response.set_answer(std::move(answer));
}

// Replaces every occurrence of `old` with `new`. For markdown notes only the body is searched, so
// the front matter cannot be edited this way.
void EditStep::execute() {
  RuntimeContext& ctx = context();
  const json old_value = ctx.get("old", nullptr);
  // An empty `old` must be rejected: finding an empty string matches at `pos` itself, so the
  // replacement loop below would never advance.
  if (!old_value.is_string() || old_value.get<std::string>().empty()) {
    return fail_with("`old` is required and must be non-empty", json::object());
  }
  const json new_value = ctx.get("new", nullptr);
  // `new` may be empty, which deletes each match.
  if (!new_value.is_string()) return fail_with("`new` is required", json::object());
  const std::string old_text = old_value.get<std::string>();
  const std::string new_text = new_value.get<std::string>();
  const GatedPath gated = markdown_gate(ctx.get_string("path"));
  const ResolvedPath resolved = resolve_workspace_path(workspace_path(), gated.path);
  if (!resolved.ok()) return fail_with(resolved.error, {{"path", gated.path}});
  const fs::path& path = resolved.absolute;
  // The lock is taken before the existence check and held until return, so the read, replace and
  // write cover one version of the file.
  PathLock lock(path);
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail_with("file " + path.string() + " does not exist", {{"path", path.string()}});
  if (!fs::is_regular_file(path, ec))
    return fail_with("path " + path.string() + " is not a file", {{"path", path.string()}});
  DecodedText decoded;
  try {
    // The detected encoding is kept in `decoded` so the edited text can be written back in it.
    decoded = decode_text(read_user_file(path), suffix_of(path));
  } catch (const std::exception& e) {
    return fail_with(std::string("read failed: ") + e.what(), {{"path", path.string()}});
  }
  ojson front_matter = ojson::object();
  std::string body = decoded.text;
  bool has_front_matter = false;
  if (gated.markdown) {
    try {
      // split_note reports whether the note had front matter; the text after it goes into `body`.
      has_front_matter = split_note(decoded.text, front_matter, body);
    } catch (const FrontMatterError& e) {
      return fail_with("failed to parse frontmatter in " + path.string() + ": " + e.what(), {{"path", path.string()}});
    }
  }
  std::size_t count = 0;
  std::string replaced;
  // Matches are replaced left to right without overlap, and replaced text is never rescanned. For
  // example, body "aaa" with old "aa" and new "b" gives hit 0, then pos 2, then no further hit, so
  // the result is "ba" with count 1.
  for (std::size_t pos = 0;;) {
    const std::size_t hit = body.find(old_text, pos);
    if (hit == std::string::npos) {
      replaced.append(body, pos, std::string::npos);
      break;
    }
    replaced.append(body, pos, hit - pos).append(new_text);
    pos = hit + old_text.size();
    ++count;
  }
  // With no match nothing is written.
  if (count == 0) {
    return fail_with(gated.markdown ? "text to replace was not found in the body of " + path.string() +
                                          " (front matter is excluded from edit)"
                                    : "text to replace was not found in " + path.string(),
                     {{"path", path.string()}});
  }
  // Front matter is re-rendered only when the file had it, so a note without front matter does not
  // gain an empty block.
  std::string text = has_front_matter ? render_note(front_matter, replaced) : replaced;
  if (gated.markdown) ensure_final_newline(text);
  try {
    bool fell_back = false;
    write_note_file(path, encode_or_utf8(text, decoded.encoding, fell_back));
    if (fell_back)
      logger().warning("{} cannot hold the edited text of {}; writing UTF-8", decoded.encoding, path.string());
  } catch (const std::exception& e) {
    return fail_with(std::string("write failed: ") + e.what(), {{"path", path.string()}});
  }
  std::string answer = "Replaced " + std::to_string(count) + " occurrence(s) in " + path.string();
  if (!gated.markdown) answer += non_markdown_notice();
  ctx.response.set_answer(std::move(answer));
}

namespace {

// Resolves the note of a front matter step; fills the failure response and returns ok false.
NoteTarget note_target(RuntimeContext& ctx, const std::filesystem::path& workspace, bool reading,
                       const std::function<void(const std::string&, const json&)>& fail) {
  NoteTarget target;
  const std::string given = ctx.get_string("path");
  const ResolvedPath resolved = resolve_workspace_path(workspace, given);
  if (!resolved.ok()) {
    json meta{{"path", given}, {"error", resolved.error}};
    if (reading) meta["exists"] = false;
    fail(resolved.error, meta);
    return target;
  }
  std::error_code ec;
  // A directory or a missing path both fail here as "not found".
  if (!fs::is_regular_file(resolved.absolute, ec)) {
    json meta{{"path", resolved.absolute.string()}, {"error", "not found"}};
    if (reading) meta["exists"] = false;
    fail(reading ? resolved.absolute.string() + " not found" : "not found", meta);
    return target;
  }
  if (suffix_of(resolved.absolute) != ".md") {
    fail("not markdown", {{"path", resolved.absolute.string()}, {"error", "not markdown"}});
    return target;
  }
  target.ok = true;
  target.path = resolved.absolute;
  return target;
}

// Reads a note into front matter and body; the error text when that fails.
std::optional<std::string> load_note(const fs::path& path, ojson& front_matter, std::string& body) {
  try {
    // Front matter steps always decode as UTF-8, whatever the file's encoding. Any exception,
    // including a read error, is reported as a front matter parse failure.
    split_note(decode_utf8_lossy(read_user_file(path)), front_matter, body);
    return std::nullopt;
  } catch (const std::exception& e) {
    return "failed to parse frontmatter in " + path.string() + ": " + e.what();
  }
}

// Writes a note back as UTF-8 (the body alone when no front matter is left); the error text when that fails.
std::optional<std::string> save_note(const fs::path& path, const ojson& front_matter, const std::string& body) {
  // When every key has been removed, the body alone is written and the front matter block
  // disappears. Front matter steps always write UTF-8.
  std::string text = front_matter.empty() ? body : render_note(front_matter, body);
  ensure_final_newline(text);
  try {
    write_note_file(path, text);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("write failed: ") + e.what();
  }
}

}  // namespace

void FrontmatterReadStep::execute() {
  RuntimeContext& ctx = context();
  // Adapts the member fail_with into the callback note_target expects.
  auto fail = [this](const std::string& m, const json& meta) { fail_with(m, meta); };
  // No lock is taken, because this step only reads.
  const NoteTarget target = note_target(ctx, workspace_path(), true, fail);
  if (!target.ok) return;
  const std::string path = target.path.string();
  ojson front_matter;
  std::string body;
  if (auto error = load_note(target.path, front_matter, body)) {
    return fail_with(*error, {{"path", path}, {"exists", true}});
  }
  json& meta = *ctx.response.metadata;
  meta["path"] = path;
  meta["exists"] = true;
  // Converting to plain json loses the note's key order, because nlohmann::json stores object keys
  // sorted.
  meta["frontmatter"] = json(front_matter);
  ctx.response.set_answer("Read frontmatter from " + path + " (" + std::to_string(front_matter.size()) + " key(s))");
}

void FrontmatterUpdateStep::execute() {
  RuntimeContext& ctx = context();
  auto fail = [this](const std::string& m, const json& meta) { fail_with(m, meta); };
  const NoteTarget target = note_target(ctx, workspace_path(), false, fail);
  if (!target.ok) return;
  const std::string path = target.path.string();
  const json updates = ctx.get("metadata", json::object());
  // A non-object or empty `metadata` fails before the lock is taken or the file is read.
  if (!updates.is_object() || updates.empty()) {
    return fail_with("no fields to update", {{"path", path}, {"error", "no fields to update"}});
  }
  PathLock lock(target.path);
  ojson front_matter;
  std::string body;
  if (auto error = load_note(target.path, front_matter, body)) {
    return fail_with(*error, {{"path", path}, {"error", *error}});
  }
  std::vector<std::string> updated;
  for (const auto& [key, value] : updates.items()) {
    // Existing keys are overwritten in place and keep their position, while new keys are appended
    // in the sorted order of `updates`. A null value is stored as null, not removed.
    front_matter[key] = ojson(value);
    // `updated` lists every given key, whether or not its value changed.
    updated.push_back(key);
  }
  if (auto error = save_note(target.path, front_matter, body)) {
    return fail_with(*error, {{"path", path}, {"error", *error}});
  }
  (*ctx.response.metadata)["path"] = path;
  (*ctx.response.metadata)["updated"] = updated;
  ctx.response.set_answer("Updated " + std::to_string(updated.size()) + " key(s) on " + path);
}

void FrontmatterDeleteStep::execute() {
  RuntimeContext& ctx = context();
  auto fail = [this](const std::string& m, const json& meta) { fail_with(m, meta); };
  const NoteTarget target = note_target(ctx, workspace_path(), false, fail);
  if (!target.ok) return;
  const std::string path = target.path.string();
  std::vector<std::string> keys;
  const json keys_value = ctx.get("keys", nullptr);
  // `keys` may be one string or an array; empty strings and non-string items are skipped.
  if (keys_value.is_string() && !keys_value.get<std::string>().empty()) keys.push_back(keys_value.get<std::string>());
  if (keys_value.is_array()) {
    for (const auto& key : keys_value) {
      if (key.is_string() && !key.get<std::string>().empty()) keys.push_back(key.get<std::string>());
    }
  }
  if (keys.empty()) return fail_with("keys is empty", {{"path", path}, {"error", "keys is empty"}});
  PathLock lock(target.path);
  ojson front_matter;
  std::string body;
  if (auto error = load_note(target.path, front_matter, body)) {
    return fail_with(*error, {{"path", path}, {"error", *error}});
  }
  std::vector<std::string> deleted;
  std::vector<std::string> missing;
  for (const auto& key : keys) {
    // A duplicate key counts once as deleted and then as missing: keys ["a", "a"] give deleted
    // ["a"] and missing ["a"].
    if (front_matter.erase(key) > 0) {
      deleted.push_back(key);
    } else {
      missing.push_back(key);
    }
  }
  // The file is rewritten only when something was actually deleted; otherwise it is left
  // untouched.
  if (!deleted.empty()) {
    if (auto error = save_note(target.path, front_matter, body)) {
      return fail_with(*error, {{"path", path}, {"error", *error}});
    }
  }
  json& meta = *ctx.response.metadata;
  meta["path"] = path;
  meta["deleted"] = deleted;
  meta["missing"] = missing;
  // This reports the front matter as it is after the deletions.
  meta["frontmatter"] = json(front_matter);
  ctx.response.set_answer("Deleted " + std::to_string(deleted.size()) + " key(s) from " + path);
}

}  // namespace mnemo
