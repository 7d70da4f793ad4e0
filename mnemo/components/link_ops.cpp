/*
 * Answers two link questions about notes by combining the file store's link graph with the files
 * on disk. The store names which files link to a target. Each candidate file is then read and
 * rescanned to count, or rewrite, the links its text really holds. Candidates outside the scope,
 * outside the workspace, or unreadable are skipped silently rather than reported.
 */
#include "mnemo/components/link_ops.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "mnemo/components/file_store_core.hpp"
#include "mnemo/utils/atomic_file.hpp"
#include "mnemo/utils/day_index.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/path_locks.hpp"
#include "mnemo/utils/wikilink.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Scope is a directory prefix matched on whole path components: scope "notes" accepts "notes" and
// "notes/a.md" but not "notes2/a.md". A missing or empty scope accepts every path.
bool in_scope(const std::string& path, const std::optional<std::string>& scope) {
  if (!scope || scope->empty()) return true;
  return path == *scope || path.rfind(*scope + "/", 0) == 0;
}

// Distinct sorted sources of every link to `target`, real or virtual.
std::set<std::string> inbound_sources(const FileStoreCore& store, const std::string& target) {
  std::set<std::string> sources;
  // LinkScopeEnum::all includes links whether or not the target has a node. The set keeps one
  // entry per source that links several times and yields a sorted, repeatable report order.
  for (const auto& link : store.get_inlinks(target, LinkScopeEnum::all)) sources.insert(link.source_path);
  return sources;
}

// A workspace file's text when it is inside the workspace and readable.
std::optional<std::string> read_source(const fs::path& workspace, const std::string& source) {
  const ResolvedPath resolved = resolve_workspace_path(workspace, source);
  if (!resolved.ok()) return std::nullopt;
  try {
    // A read failure becomes nullopt, so one bad file only drops out of the results instead of
    // aborting the whole scan.
    return decode_utf8_lossy(read_user_file(resolved.absolute));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

json find_inbound(const FileStoreCore& store, const fs::path& workspace, const std::string& target,
                  const std::optional<std::string>& scope) {
  // Bad input comes back as an error object rather than an exception, so callers hand it on like
  // any other result.
  if (target.empty()) return {{"error", "target is required"}};
  if (fs::path(target).is_absolute()) return {{"error", "target must be relative to the workspace"}};
  if (scope && fs::path(*scope).is_absolute()) return {{"error", "scope must be relative to the workspace"}};
  json by_file = json::array();
  long long total = 0;
  for (const auto& source : inbound_sources(store, target)) {
    // A note's links to itself are not counted as inbound.
    if (source == target || !in_scope(source, scope)) continue;
    const auto text = read_source(workspace, source);
    if (!text) continue;
    // The graph only nominates sources. Passing no replacement makes scan_and_rewrite a pure
    // count, so a stale graph entry whose link is gone from the text yields zero and is dropped.
    const std::size_t count = scan_and_rewrite(*text, target, std::nullopt).count;
    if (count == 0) continue;
    by_file.push_back({{"path", source}, {"count", count}});
    total += static_cast<long long>(count);
  }
  return {{"target", target},
          {"scope", scope ? json(*scope) : json(nullptr)},
          {"files_touched", by_file.size()},
          {"links_total", total},
          {"by_file", by_file}};
}

json retarget_links(const FileStoreCore& store, const fs::path& workspace, const std::string& src,
                    const std::string& dst, const std::optional<std::string>& scope, bool dry_run) {
  // Every error object also echoes src and dst, so the caller can tell which move failed.
  auto error = [&](const std::string& text) { return json{{"error", text}, {"src", src}, {"dst", dst}}; };
  if (src.empty() || dst.empty()) return error("src and dst are required");
  // dst is written into link text, so characters that would end or split a wikilink target are
  // refused.
  if (dst.find_first_of("[]#|\n\r") != std::string::npos) return error("dst must not contain [ ] # | newline");
  if (fs::path(src).is_absolute() || fs::path(dst).is_absolute()) {
    return error("src and dst must be relative to the workspace");
  }
  if (scope && fs::path(*scope).is_absolute()) return error("scope must be relative to the workspace");
  json by_file = json::array();
  long long changed = 0;
  // When src equals dst nothing is scanned, and an empty report with zero counts is returned.
  if (src != dst) {
    for (const auto& source : inbound_sources(store, src)) {
      if (!in_scope(source, scope)) continue;
      // The moved note's own links to itself live in its copy at the destination by now.
      std::string file = source;
      std::error_code ec;
      // The redirect happens only when the moved copy exists; otherwise the original path is
      // tried, and a missing file simply drops out at the read.
      if (source == src && fs::is_regular_file(workspace / dst, ec)) file = dst;
      const ResolvedPath resolved = resolve_workspace_path(workspace, file);
      if (!resolved.ok()) continue;
      // The lock on the resolved path is taken before the read and held through the write, so
      // reading and rewriting happen under one lock.
      PathLock lock(resolved.absolute);
      const auto text = read_source(workspace, file);
      if (!text) continue;
      const RewriteResult rewritten = scan_and_rewrite(*text, src, dst);
      if (rewritten.count == 0) continue;
      // A dry run computes the same counts and report shape but writes nothing.
      if (!dry_run) {
        try {
          write_note_file(resolved.absolute, rewritten.text);
        } catch (const std::exception&) {
          continue;  // an unwritable file keeps its links, as an unreadable one does
        }
      }
      // Only files that were rewritten, or would be in a dry run, appear in the report.
      by_file.push_back({{"path", file}, {"count", rewritten.count}});
      changed += static_cast<long long>(rewritten.count);
    }
  }
  return {{"src", src},
          {"dst", dst},
          {"scope", scope ? json(*scope) : json(nullptr)},
          {"dry_run", dry_run},
          {"files_touched", by_file.size()},
          {"links_changed", changed},
          {"by_file", by_file}};
}

}  // namespace mnemo
