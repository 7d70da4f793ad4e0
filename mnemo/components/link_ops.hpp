#pragma once
// Link bookkeeping across the workspace for delete and move: who links to a note, and rewriting
// those links when the note moves. Both read the link graph of the file store and the files
// themselves; the index is not updated here (index maintenance picks the changed files up).
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace mnemo {

class FileStoreCore;

// `target`, `scope` (null when none), `files_touched`, `links_total`, `by_file` (`path`, `count`);
// `error` for a missing or absolute target or an absolute scope.
nlohmann::json find_inbound(const FileStoreCore& store, const std::filesystem::path& workspace,
                            const std::string& target, const std::optional<std::string>& scope = std::nullopt);

// Rewrites links to `src` into links to `dst` in every file that links to it (within `scope`).
// Returns `src`, `dst`, `scope`, `dry_run`, `files_touched`, `links_changed`, `by_file`, or `error`
// with `src` and `dst`.
nlohmann::json retarget_links(const FileStoreCore& store, const std::filesystem::path& workspace,
                              const std::string& src, const std::string& dst,
                              const std::optional<std::string>& scope = std::nullopt, bool dry_run = false);

}  // namespace mnemo
