// Moving and deleting workspace files, with the link bookkeeping that goes with them.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "mnemo/components/link_ops.hpp"
#include "mnemo/components/store_components.hpp"
#include "mnemo/steps/file/file_steps.hpp"
#include "mnemo/utils/atomic_file.hpp"
#include "mnemo/utils/day_index.hpp"
#include "mnemo/utils/path_locks.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A lookup that throws or finds nothing both give nullptr, so callers treat a missing store as "no
// link data" instead of failing.
FileStoreCore* store_of(BaseStep& step) {
  try {
    auto* store = step.component<LocalFileStore>("file_store", false);
    return store ? &store->store() : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Purely lexical, with no filesystem access and '/' separators, e.g. /ws/a/b.md relative to /ws
// gives "a/b.md".
std::string relative_to(const fs::path& path, const fs::path& root) {
  return path.lexically_relative(root).generic_string();
}

// Only a JSON boolean counts; anything else, such as the string "true", yields the fallback.
bool flag(const RuntimeContext& ctx, const char* key, bool fallback) {
  const json value = ctx.get(key, fallback);
  return value.is_boolean() ? value.get<bool>() : fallback;
}

// The part of an inbound report that comes from files outside the directory `dir`.
json find_inbound_outside(const std::string& target, const std::string& dir, const json& inbound) {
  json by_file = json::array();
  long long total = 0;
  for (const auto& entry : inbound.value("by_file", json::array())) {
    const std::string source = entry.value("path", "");
    // Sources in the directory or under it are skipped because they go away with it. The "dir/"
    // prefix test keeps "notes2/b.md" when dir is "notes", while "notes/a.md" is skipped.
    if (source == dir || source.rfind(dir + "/", 0) == 0) continue;
    by_file.push_back(entry);
    total += entry.value("count", 0LL);
  }
  // files_touched counts the kept sources, and links_total sums their link counts.
  return {{"target", target}, {"files_touched", by_file.size()}, {"links_total", total}, {"by_file", by_file}};
}

}  // namespace

// Copies to the destination, rewrites links to point at the new path, and only then unlinks the
// source. If the rewrite fails, the source is kept so existing links still resolve.
void MoveStep::execute() {
  RuntimeContext& ctx = context();
  const std::string src_given = ctx.get_string("src_path");
  const std::string dst_given = ctx.get_string("dst_path");
  if (src_given.empty()) return fail_with("src_path is required", json::object());
  if (dst_given.empty()) return fail_with("dst_path is required", json::object());
  const fs::path workspace = workspace_path();
  const ResolvedPath src = resolve_workspace_path(workspace, src_given);
  if (!src.ok()) return fail_with(src.error, {{"src_path", src_given}});
  const ResolvedPath dst = resolve_workspace_path(workspace, dst_given);
  if (!dst.ok()) return fail_with(dst.error, {{"dst_path", dst_given}});
  std::error_code ec;
  if (!fs::is_regular_file(src.absolute, ec)) return fail_with("not found", {{"src_path", src_given}});
  // The test looks at the given text, not the resolved path: "a.md" is rejected, while "dir/a.md"
  // is accepted.
  if (dst_given.find('/') == std::string::npos) {
    return fail_with("dst_path must be relative to the workspace with a directory component",
                     {{"dst_path", dst_given}});
  }
  // Without this, the file would be copied onto itself and then unlinked, so it would be lost.
  if (src.absolute == dst.absolute) return fail_with("src_path and dst_path are the same", {{"src_path", src_given}});
  // Overwriting needs a JSON boolean true; a string value falls back to false.
  if (fs::exists(dst.absolute, ec) && !flag(ctx, "overwrite", false)) {
    return fail_with("destination exists; pass overwrite=True", {{"dst_path", dst_given}});
  }
  std::size_t size = 0;
  try {
    // Copied through a temporary sibling of the destination, so a crash leaves either no
    // destination or a whole one, and the source until the copy is in place.
    const std::string bytes = read_user_file(src.absolute, MAX_FILE_READ_BYTES);
    // The source's permission bits are passed on to the copy; when stat fails, the writer gets
    // nullopt.
    struct stat st {};
    const std::optional<unsigned> mode =
        ::stat(src.absolute.c_str(), &st) == 0 ? std::optional<unsigned>(st.st_mode & 07777) : std::nullopt;
    // The lock on the destination is held through the write and commit and released at the end of
    // the try block.
    PathLock lock(dst.absolute);
    AtomicFileWriter writer(dst.absolute, mode);
    writer.write(bytes);
    writer.commit();
    size = bytes.size();
  } catch (const std::exception& e) {
    return fail_with(std::string("copy failed: ") + e.what(), {{"src_path", src_given}, {"dst_path", dst_given}});
  }
  json& meta = *ctx.response.metadata;
  meta["src_path"] = src_given;
  meta["dst_path"] = dst_given;
  meta["size"] = size;
  bool keep_source = false;
  // Retargeting is on by default; with it off, links are not rewritten and the source is removed
  // anyway.
  if (flag(ctx, "retarget", true)) {
    const fs::path root = fs::weakly_canonical(workspace, ec);
    json report;
    try {
      FileStoreCore* store = store_of(*this);
      if (!store) throw std::runtime_error("no file store to find links in");
      // Both paths are made relative to the canonical workspace root, the form retarget_links
      // receives.
      report = retarget_links(*store, root, relative_to(src.absolute, root), relative_to(dst.absolute, root));
      // On success "ambiguous" is always reported as an empty list.
      report["ambiguous"] = json::array();
    } catch (const std::exception& e) {
      report = {{"error", std::string("retarget raised: ") + e.what()}};
    }
    // Any retarget error, including the lack of a file store, keeps the source file in place.
    keep_source = report.contains("error");
    meta["retarget"] = report;
  }
  if (keep_source) {
    meta["src_removed"] = false;
  } else if (::unlink(src.absolute.c_str()) != 0) {
    meta["src_removed"] = false;
    meta["src_remove_error"] = "unlink raised: " + std::generic_category().message(errno);
  } else {
    meta["src_removed"] = true;
  }
  ctx.response.set_answer("Moved " + src_given + " \u2192 " + dst_given);
}

// Deletes a single file or a whole directory, first reporting the links from elsewhere that will
// now point at nothing; the links themselves are not rewritten.
void DeleteStep::execute() {
  RuntimeContext& ctx = context();
  const std::string given = ctx.get_string("path");
  // An empty path is reported as "not found", not as a missing parameter.
  if (given.empty()) return fail_with("not found", {{"path", given}});
  const fs::path workspace = workspace_path();
  const ResolvedPath resolved = resolve_workspace_path(workspace, given);
  if (!resolved.ok()) return fail_with(resolved.error, {{"path", given}});
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(workspace, ec);
  const std::string metadata_dir = config_value("metadata_dir").get<std::string>();
  // The workspace itself and the engine's state are never the memory agent's to remove.
  if (resolved.absolute == root || (!metadata_dir.empty() && path_within(resolved.absolute, root / metadata_dir))) {
    // Protected paths get the same answer as paths outside the workspace.
    return fail_with(std::string(kOutsideWorkspace), {{"path", given}});
  }
  // symlink_status does not follow links, so a symlink is neither a directory nor a regular file
  // and is reported as "not found".
  const fs::file_status status = fs::symlink_status(resolved.absolute, ec);
  const bool is_dir = fs::is_directory(status);
  if (!is_dir && !fs::is_regular_file(status)) return fail_with("not found", {{"path", given}});
  FileStoreCore* store = store_of(*this);
  // Without a store, every target reports zero inbound links.
  auto inbound_of = [&](const std::string& rel) {
    return store ? find_inbound(*store, root, rel)
                 : json{{"files_touched", 0}, {"links_total", 0}, {"by_file", json::array()}};
  };
  json& meta = *ctx.response.metadata;
  meta["path"] = given;
  meta["is_dir"] = is_dir;
  const std::string rel = relative_to(resolved.absolute, root);
  if (!is_dir) {
    // For a single file, all inbound links count, because none of them can come from inside the
    // file itself.
    const json inbound = inbound_of(rel);
    meta["inbound"] = {{"files_touched", inbound.value("files_touched", 0)},
                       {"links_total", inbound.value("links_total", 0)},
                       {"by_file", inbound.value("by_file", json::array())}};
    // Fails when remove reports nothing was removed or sets an error code.
    if (!fs::remove(resolved.absolute, ec) || ec) return fail_with("delete failed: " + ec.message(), {{"path", given}});
    meta["deleted"] = true;
    meta["deleted_files"] = json::array({rel});
    ctx.response.set_answer("Deleted " + given);
    return;
  }
  // Collects every non-directory entry under the directory, relative to the root; folders that
  // deny permission are skipped, and an iteration error ends the walk with the files found so far.
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(resolved.absolute, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) files.push_back(relative_to(it->path(), root));
  }
  // Sorted so deleted_files and by_target come out in a stable order.
  std::sort(files.begin(), files.end());
  json by_target = json::array();
  std::set<std::string> outside_sources;
  long long links_total = 0;
  for (const auto& file : files) {
    // Only markdown files have their inbound links looked up.
    if (file.size() < 3 || file.compare(file.size() - 3, 3, ".md") != 0) continue;
    // Links from inside the deleted directory are dropped, since they disappear along with it.
    const json inbound = find_inbound_outside(file, rel, inbound_of(file));
    if (inbound["files_touched"].get<long long>() == 0) continue;
    // The set makes a source that links to several deleted notes count once in files_touched.
    for (const auto& entry : inbound["by_file"]) outside_sources.insert(entry["path"].get<std::string>());
    links_total += inbound["links_total"].get<long long>();
    by_target.push_back(inbound);
  }
  // Inbound links are all counted before the removal.
  fs::remove_all(resolved.absolute, ec);
  if (ec) return fail_with("delete failed: " + ec.message(), {{"path", given}});
  meta["deleted"] = true;
  meta["deleted_files"] = files;
  meta["by_target"] = by_target;
  meta["inbound"] = {{"files_touched", outside_sources.size()}, {"links_total", links_total}};
  ctx.response.set_answer("Deleted directory " + given + " (" + std::to_string(files.size()) + " file(s))");
}

}  // namespace mnemo
