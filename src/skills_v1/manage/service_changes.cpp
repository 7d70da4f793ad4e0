// Modify and delete: the two actions that change an existing package. Both check ownership and the caller's
// revision under the root lock, then switch the package with renames the doctor can finish or undo.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/files.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "src/skills_v1/manage/manage_rules.hpp"
#include "src/skills_v1/manage/manage_service.hpp"
#include "src/skills_v1/manage/manage_state.hpp"
#include "src/skills_v1/manage/package_files.hpp"
#include "src/skills_v1/manage/requests.hpp"
#include "src/skills_v1/manage/service_internal.hpp"

namespace corvane::manage {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// Present and not null; because check_request leaves optional modify fields without a fallback out
// when not sent, this tells whether the caller asked for that change.
bool given(const ojson& request, const char* key) {
  return request.contains(key) && !request[key].is_null();
}

// An existing resource may be replaced or removed only when it is small text.
void ensure_editable(const fs::path& file) {
  // fs::file_size with an error code returns the all-ones value on failure, so a size that cannot
  // be read also ends in content_too_large.
  std::error_code ec;
  if (fs::file_size(file, ec) > MAX_FILE_BYTES) raise("content_too_large", "Existing resource exceeds 1 MiB.");
  // open_regular_file serves only as a gate here: a negative result is reported as a binary
  // resource, and the descriptor is closed at once before the content is read for the UTF-8 check.
  const int fd = common::open_regular_file(file, MAX_FILE_BYTES, false);
  if (fd < 0) raise("invalid_path", "Binary resources cannot be modified or deleted in V1.");
  ::close(fd);
  const auto text = common::read_file_if_exists(file);
  if (!text || !common::is_valid_utf8(*text)) {
    raise("invalid_path", "Binary resources cannot be modified or deleted in V1.");
  }
}

// Removing first, with errors ignored, lets write_new_file serve both new and existing paths.
void replace_file(const fs::path& package, const std::string& relative, const std::string& content) {
  std::error_code ec;
  fs::remove(package / relative, ec);
  write_new_file(package, relative, content);
}

// Applies the request to the staged copy; returns whether anything really changed.
bool apply_changes(const ojson& request, const fs::path& staging,
                   const std::vector<std::pair<std::string, std::string>>& upserts,
                   const std::vector<std::string>& deletes) {
  // Every edit acts on the staged copy's SKILL.md and files; the live package stays untouched
  // until modify_skill's renames.
  auto [frontmatter, body, text] = read_skill_document(staging / "SKILL.md");
  bool changed = false;
  if (given(request, "description")) {
    const std::string value = validate_description(request["description"].get<std::string>());
    // changed turns true only when a value really differs, so sending just the current description
    // still ends in no_changes.
    changed |= frontmatter["description"] != value;
    frontmatter["description"] = value;
  }
  if (given(request, "version")) {
    const std::string value = validate_semver(request["version"].get<std::string>());
    changed |= !frontmatter.contains("version") || frontmatter["version"] != value;
    frontmatter["version"] = value;
  }
  if (given(request, "allowed_tools")) {
    const auto value = validate_allowed_tools(request["allowed_tools"].get<std::vector<std::string>>());
    // A missing allowed-tools key equals an empty list, and an empty list removes the key, so
    // clearing tools that were never set is no change.
    const ojson previous = frontmatter.contains("allowed-tools") ? frontmatter["allowed-tools"] : ojson::array();
    changed |= previous != ojson(value);
    if (value.empty())
      frontmatter.erase("allowed-tools");
    else
      frontmatter["allowed-tools"] = value;
  }
  if (given(request, "disabled")) {
    const bool value = request["disabled"].get<bool>();
    // An absent "disable" key counts as false, so disabled=false on a skill without it is no
    // change; a stored non-boolean always counts as a change.
    const ojson previous = frontmatter.contains("disable") ? frontmatter["disable"] : ojson(false);
    changed |= !(previous.is_boolean() && previous.get<bool>() == value);
    frontmatter["disable"] = value;
  }
  // Missing or null metadata starts as an empty object; any other non-object is a broken package,
  // not a bad request.
  ojson metadata = frontmatter.contains("metadata") && !frontmatter["metadata"].is_null() ? frontmatter["metadata"]
                                                                                          : ojson::object();
  if (!metadata.is_object()) raise("invalid_skill_package", "frontmatter.metadata must be a mapping.");
  if (given(request, "metadata_patch")) {
    const ojson patched = apply_metadata_patch(metadata, request["metadata_patch"]);
    changed |= patched != metadata;
    metadata = patched;
  }
  std::string instructions = body;
  if (given(request, "instructions")) {
    instructions = validate_instructions(request["instructions"].get<std::string>());
    // Trailing whitespace is ignored in the comparison, so instructions differing only in trailing
    // newlines are no change, though the validated text is still written if something else
    // changed.
    changed |= common::trim_right(instructions) != common::trim_right(body);
  }
  // Maps fold_key of each staged path to its spelling, so an upsert that folds onto an existing
  // file with a different spelling is refused instead of creating a twin.
  std::map<std::string, std::string> existing;  // folded → relative
  for (const auto& file : iter_package_files(staging)) existing[fold_key(file.relative)] = file.relative;
  for (const auto& [path, content] : upserts) {
    const auto it = existing.find(fold_key(path));
    if (it != existing.end() && it->second != path) raise("invalid_path", "Resource path collides by casefold.");
    if (it != existing.end()) {
      // Overwriting needs the old resource to be small UTF-8 text; the contents are compared
      // before replacing to decide whether anything changed.
      ensure_editable(staging / path);
      changed |= common::read_file(staging / path) != content;
    } else {
      changed = true;
    }
    replace_file(staging, path, content);
    // Recorded so that a later upsert spelled differently but folding to the same key is refused
    // as well.
    existing[fold_key(path)] = path;
  }
  for (const auto& path : deletes) {
    std::error_code ec;
    // symlink_status keeps a link in the staged copy from counting as a file; anything but a
    // regular file reports skill_not_found.
    if (!fs::is_regular_file(fs::symlink_status(staging / path, ec))) {
      raise("skill_not_found", "Resource '" + path + "' was not found.");
    }
    ensure_editable(staging / path);
    fs::remove(staging / path);
    changed = true;
    // Directories emptied by the delete are removed upward, stopping at the package directory;
    // deleting "a/b/c.txt", the only file under "a", removes "a/b" and then "a".
    for (fs::path dir = (staging / path).parent_path(); dir != staging && fs::is_empty(dir, ec);
         dir = dir.parent_path()) {
      fs::remove(dir, ec);
    }
  }
  if (!changed) raise("no_changes", "The requested modify operation has no effect.");
  // updated_at is stamped only when something changed, and SKILL.md is always rewritten, which is
  // why modify_skill counts SKILL.md among the changed files.
  metadata["updated_at"] = utc_now_iso();
  frontmatter["metadata"] = metadata;
  replace_file(staging, "SKILL.md", render_skill_document(frontmatter, instructions));
  return changed;
}

}  // namespace

// Shared start of modify and delete: resolves the reference to its writable root, takes the root
// lock, then reads the catalog entry and checks ownership and revision after the lock is held. The
// lock is stored in Owned, which each caller keeps until it returns.
SkillManageService::Owned SkillManageService::lock_owned_package(const ojson& request, const std::string& verb) {
  Owned owned;
  owned.reference = request["skill"].get<std::string>();
  owned.ref = parse_skill_ref(owned.reference);
  owned.root = writable_root(owned.ref.source);
  owned.id = new_transaction_id();
  owned.lock = lock_root(state_root_, owned.root, lock_timeout_);
  owned.entry = catalog_->get_entry(owned.reference);
  // Packages the catalog marks invalid are refused before ownership is checked; verb only
  // completes the message, as in "cannot be modified by the Agent".
  if (!owned.entry.valid) raise("invalid_skill_package", "Invalid packages cannot be " + verb + " by the Agent.");
  ensure_mutable(owned.ref.source, owned.entry.package_root, owned.root, owned.entry.raw_frontmatter);
  owned.old_revision = checked_revision(request, owned.entry.package_root);
  return owned;
}

ojson SkillManageService::modify_skill(const ojson& raw) {
  const ojson request = check_request(raw, "modify");
  // This cheap test for an empty request runs before the lock is taken; whether values really
  // differ is known only in apply_changes.
  bool any = false;
  for (const char* key : {"description", "instructions", "version", "allowed_tools", "disabled", "metadata_patch"}) {
    any = any || given(request, key);
  }
  any = any || !request["upsert_files"].empty() || !request["delete_files"].empty();
  if (!any) raise("no_changes", "modify requires at least one change.");
  const Owned owned = lock_owned_package(request, "modified");
  const std::string& reference = owned.reference;
  const fs::path& root = owned.root;
  const std::string& id = owned.id;
  const CatalogEntry& entry = owned.entry;
  const std::string& old_revision = owned.old_revision;

  const auto upserts = validate_file_inputs(request["upsert_files"]);
  std::vector<std::string> deletes;
  // Upserts and deletes share one fold set, so deleting one spelling of a path while upserting
  // another that folds to the same key is refused.
  std::set<std::string> folded;
  for (const auto& [path, content] : upserts) folded.insert(fold_key(path));
  for (const auto& item : request["delete_files"]) {
    deletes.push_back(validate_resource_path(item.get<std::string>()));
    if (!folded.insert(fold_key(deletes.back())).second) {
      raise("invalid_params", "A resource cannot be upserted and deleted together.");
    }
  }

  // staging and backup sit in the transaction directory under the package's own directory name, so
  // each later rename moves a whole package directory.
  const fs::path package = entry.package_root;
  const std::string dir_name = package.filename().string();
  const fs::path transaction_dir = begin_transaction(root, id);
  const fs::path staging = transaction_dir / "staging" / dir_name;
  const fs::path backup = transaction_dir / "backup" / dir_name;
  json journal;
  // Until the journal and the intent audit event exist, any failure just discards the transaction
  // directory, because the live package has not been touched.
  try {
    common::ensure_directory(staging.parent_path(), 0700);
    copy_package(resolved_path(package), staging);
    apply_changes(request, staging, upserts, deletes);
    // The staged tree is synced before the journal naming it is written.
    sync_tree(transaction_dir / "staging");
    failpoint("skill_manage.after_staging");
    std::set<std::string> changed{"SKILL.md"};
    for (const auto& [path, content] : upserts) changed.insert(path);
    changed.insert(deletes.begin(), deletes.end());
    // changed_files comes from a std::set, so it is sorted and holds SKILL.md, each upsert and
    // each delete once; new_revision is the staged tree's revision.
    journal = {{"transaction_id", id},
               {"action", "modify"},
               {"skill_ref", reference},
               {"source_root", root.string()},
               {"target", (root / dir_name).string()},
               {"staging", staging.string()},
               {"backup", backup.string()},
               {"trash", nullptr},
               {"old_revision", old_revision},
               {"new_revision", calculate_revision(staging)},
               {"changed_files", std::vector<std::string>(changed.begin(), changed.end())},
               {"audit_context", audit_context_},
               {"state", "prepared"}};
    write_journal(transaction_dir, journal);
    failpoint("skill_manage.after_prepared");
    AuditLog(state_root_).append(audit_event(journal, "intent"));
  } catch (...) {
    remove_tree(transaction_dir);
    throw;
  }
  // The switch takes two renames, live package to backup and then staging to live; a failure in
  // the first leaves the package in place and the prepared transaction is aborted.
  const fs::path target = root / dir_name;
  try {
    failpoint("skill_manage.before_switch");
    common::ensure_directory(backup.parent_path(), 0700);
    durable_rename(target, backup);
  } catch (...) {
    abort_before_switch(journal, transaction_dir);
    throw;
  }
  try {
    failpoint("skill_manage.between_renames");
    durable_rename(staging, target);
  } catch (...) {
    // Only when the target is missing and the backup present is the backup moved back and the
    // transaction aborted; in any other state the error propagates with the journal kept.
    std::error_code ec;
    if (!fs::exists(target, ec) && fs::exists(backup, ec)) {
      durable_rename(backup, target);
      abort_before_switch(journal, transaction_dir);
    }
    throw;
  }
  // Modify has no project status file, hence the empty optional in Commit.
  return finish(Commit{{std::move(journal), transaction_dir, root, std::nullopt}});
}

ojson SkillManageService::delete_skill(const ojson& raw) {
  const ojson request = check_request(raw, "delete");
  const Owned owned = lock_owned_package(request, "deleted");
  const std::string& reference = owned.reference;
  const SkillRef& ref = owned.ref;
  const fs::path& root = owned.root;
  const std::string& id = owned.id;
  const CatalogEntry& entry = owned.entry;
  const std::string& old_revision = owned.old_revision;
  std::vector<std::string> changed;
  // Every current file is listed as changed, since the delete removes them all.
  for (const auto& file : iter_package_files(entry.package_root)) changed.push_back(file.relative);

  const std::string dir_name = entry.package_root.filename().string();
  const fs::path target = root / dir_name;
  // Project packages are archived under the state root's trash, keyed by project_hash of the
  // source root and the transaction id; other sources move into a .trash directory in their own
  // root, named by directory, compact UTC time and id.
  const bool project = ref.source == "project";
  const fs::path archive = state_root_ / "trash" / "projects" / project_hash(root) / id;
  const fs::path trash =
      project ? archive / "package" : root / ".trash" / (dir_name + "-" + detail::compact_utc_time() + "-" + id);
  const fs::path transaction_dir = begin_transaction(root, id);
  const fs::path backup = transaction_dir / "backup" / dir_name;
  // Only project deletes carry a backup and a status path; otherwise those entries stay null.
  json journal = {{"transaction_id", id},
                  {"action", "delete"},
                  {"skill_ref", reference},
                  {"source_root", root.string()},
                  {"target", target.string()},
                  {"staging", nullptr},
                  {"backup", project ? json(backup.string()) : json()},
                  {"trash", trash.string()},
                  {"project_status", project ? json((archive / "status.json").string()) : json()},
                  {"old_revision", old_revision},
                  {"new_revision", nullptr},
                  {"changed_files", changed},
                  {"audit_context", audit_context_},
                  {"reason", request.contains("reason") ? json(request["reason"]) : json()},
                  {"state", "prepared"}};
  try {
    write_journal(transaction_dir, journal);
    failpoint("skill_manage.after_prepared");
    AuditLog(state_root_).append(audit_event(journal, "intent"));
  } catch (...) {
    remove_tree(transaction_dir);
    throw;
  }
  try {
    failpoint("skill_manage.before_switch");
    // Outside a project the switch is a single rename into the root's .trash.
    if (!project) {
      common::ensure_directory(trash.parent_path(), 0700);
      durable_rename(target, trash);
    } else {
      common::ensure_directory(archive.parent_path(), 0700);
      // A plain mkdir fails if the archive directory already exists, so the delete stops instead
      // of writing into earlier contents.
      if (::mkdir(archive.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + archive.string());
      }
      try {
        // The copy is verified against old_revision before the status file marks it prepared, so a
        // prepared status describes a verified copy; any failure removes the whole archive.
        copy_package(resolved_path(target), trash);
        sync_tree(archive);
        if (calculate_revision(trash) != old_revision) {
          raise("transaction_failed", "Project trash copy failed revision verification.");
        }
        failpoint("skill_manage.after_trash_copy");
        detail::write_status(archive / "status.json", "prepared", old_revision);
        failpoint("skill_manage.after_trash_status");
      } catch (...) {
        remove_tree(archive);
        throw;
      }
      // Only once the archive is ready does the live package leave, renamed into the transaction's
      // backup.
      common::ensure_directory(backup.parent_path(), 0700);
      durable_rename(target, backup);
    }
  } catch (...) {
    // If the package is still in place nothing has switched and the transaction is aborted; if it
    // is already gone, the error propagates with the journal kept.
    if (fs::exists(target)) abort_before_switch(journal, transaction_dir);
    throw;
  }
  // Project deletes pass the archive's status.json to Commit; other deletes pass none.
  return finish(Commit{{std::move(journal), transaction_dir, root,
                        project ? std::optional<fs::path>(archive / "status.json") : std::nullopt}});
}

}  // namespace corvane::manage
