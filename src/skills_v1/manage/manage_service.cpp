/*
 * Carries out SkillManage requests: execute routes each action to its handler. Reads lock the
 * writable roots they touch and query the shared SkillCatalog. create_skill validates the whole
 * request before touching disk, builds the package in a staging directory inside a per-transaction
 * directory under the source root, and writes the journal and an audit intent. It then renames the
 * staging directory onto the target. finish advances the journal through switched, cataloged and
 * completed, then deletes the transaction directory. Failures before the rename undo the
 * transaction directory; failures after it come back as a successful result with recovery_pending
 * and a warning.
 */
#include "src/skills_v1/manage/manage_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/strings.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "src/skills_v1/manage/manage_rules.hpp"
#include "src/skills_v1/manage/manage_state.hpp"
#include "src/skills_v1/manage/package_files.hpp"
#include "src/skills_v1/manage/requests.hpp"
#include "src/skills_v1/manage/service_internal.hpp"
#include "src/skills_v1/skill_packages.hpp"

namespace corvane::manage {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace detail {

// For a delete, revision is null and trash_id reuses the transaction id. catalog_generation stays
// null when finish failed before the generation advanced.
ojson mutation_result(const json& journal, const std::vector<std::string>& warnings, bool recovery_pending,
                      const std::optional<long long>& generation) {
  const bool is_delete = journal.at("action") == "delete";
  return ojson{{"success", true},
               {"action", journal.at("action")},
               {"skill_ref", journal.at("skill_ref")},
               {"revision", is_delete ? json() : journal.at("new_revision")},
               {"changed_files", journal.at("changed_files")},
               {"transaction_id", journal.at("transaction_id")},
               {"trash_id", is_delete ? journal.at("transaction_id") : json()},
               {"warnings", warnings},
               {"recovery_pending", recovery_pending},
               {"catalog_changed", true},
               {"catalog_generation", generation ? json(*generation) : json()}};
}

// Lists sorted package directories, leaving out the transaction and trash directories. A missing
// root or an iteration error ends the walk quietly with whatever was gathered.
std::vector<fs::path> package_dirs(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == TRANSACTIONS_DIR || name == ".trash") continue;
    if (it->is_directory(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Drops '-' and ':', so YYYY-MM-DDTHH:MM:SSZ becomes YYYYMMDDTHHMMSSZ.
std::string compact_utc_time() {
  std::string iso = common::utc_time_iso();  // 2026-01-02T03:04:05Z
  std::string out;
  for (char c : iso) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

void write_status(const fs::path& path, const std::string& state, const std::string& revision) {
  atomic_write_json(path, json{{"state", state}, {"revision", revision}});
}

}  // namespace detail

fs::path default_state_root() {
  return common::home_dir() / ".corvane";
}

// The workspace counts as available when explicit source roots or a workspace are given. Without
// explicit roots, the defaults are derived from the resolved workspace.
SkillManageService::SkillManageService(SkillManageSettings settings)
    : audit_context_(std::move(settings.audit_context)), lock_timeout_(settings.lock_timeout) {
  if (settings.workspace) workspace_ = resolved_path(*settings.workspace);
  workspace_available_ = settings.source_roots.has_value() || workspace_.has_value();
  roots_ = settings.source_roots ? *settings.source_roots : default_source_roots(workspace_);
  state_root_ = settings.state_root ? fs::absolute(*settings.state_root) : default_state_root();
  catalog_ = std::make_shared<SkillCatalog>(roots_, workspace_available_);
}

// Refuses sources other than user and project with skill_readonly. It also refuses project with
// workspace_required when no workspace is available. The returned root is resolved, so lock keys
// match across calls.
fs::path SkillManageService::writable_root(const std::string& source) const {
  if (!writable_source(source)) raise("skill_readonly", "Source '" + source + "' is read-only.");
  if (source == "project" && !workspace_available_) {
    raise("workspace_required", "Project skill access requires a workspace.");
  }
  return resolved_path(source == "user" ? roots_.user : roots_.project);
}

// A missing action is reported as "None" and a non-string one as its JSON dump. An unknown string,
// the empty string included, is quoted as given.
ojson SkillManageService::execute(const ojson& request) {
  const auto it = request.find("action");
  const std::string action = it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  if (action == "list") return list_skills(request);
  if (action == "get") return get_skill(request);
  if (action == "create") return create_skill(request);
  if (action == "modify") return modify_skill(request);
  if (action == "delete") return delete_skill(request);
  raise("invalid_params",
        "Unsupported SkillManage action: " +
            (it != request.end() && it->is_string() ? action : (it == request.end() ? "None" : it->dump())));
}

// A missing or empty sources list means every source in priority order. Only user, and project
// when a workspace exists, are locked. The set removes duplicates and orders the roots, so locks
// are always taken in sorted path order. The locks stay held until return.
ojson SkillManageService::list_skills(const ojson& raw) {
  const ojson request = check_request(raw.is_object() ? raw : ojson::object(), "list");
  std::vector<std::string> sources;
  if (request.contains("sources") && !request["sources"].empty()) {
    sources = request["sources"].get<std::vector<std::string>>();
  } else {
    for (auto source : SKILL_SOURCES_IN_PRIORITY) sources.emplace_back(source);
  }
  std::set<std::string> roots;
  for (const auto& source : sources) {
    if (source == "user" || (source == "project" && workspace_available_)) roots.insert(writable_root(source).string());
  }
  std::vector<std::unique_ptr<ScopedLock>> locks;
  for (const auto& root : roots) locks.push_back(lock_root(state_root_, root, lock_timeout_));
  ojson listed = catalog_->list(request);
  ojson out = {{"success", true}};
  for (auto& [key, value] : listed.items()) out[key] = std::move(value);
  return out;
}

// The reference is parsed before any lock, so a malformed one fails without locking. An entry the
// catalog marks invalid returns nulls and an empty file list.
ojson SkillManageService::get_skill(const ojson& raw) {
  const ojson request = check_request(raw, "get");
  const std::string reference = request["skill"].get<std::string>();
  const SkillRef ref = parse_skill_ref(reference);
  std::unique_ptr<ScopedLock> lock;
  if (writable_source(ref.source)) lock = lock_root(state_root_, writable_root(ref.source), lock_timeout_);
  const CatalogEntry entry = catalog_->get_entry(reference);
  ojson skill = entry.public_json();
  if (!entry.valid) {
    skill["package_root"] = nullptr;
    skill["revision"] = nullptr;
    skill["content"] = nullptr;
    skill["files"] = ojson::array();
    skill["files_truncated"] = false;
    return {{"success", true}, {"skill", skill}};
  }
  std::vector<PackageFile> files;
  std::optional<std::string> revision;
  bool hashed = true;
  // Only package_too_large is handled. It switches to an unhashed, bounded walk and marks the
  // skill not writable; other errors propagate.
  try {
    files = iter_package_files(entry.package_root);
    revision = revision_of(files);
  } catch (const SkillManageError& e) {
    if (e.code() != "package_too_large") throw;
    skill["writable"] = false;
    skill["unavailable_reason"] = "package_too_large";
    hashed = false;
    files.clear();
    const fs::path root = resolved_path(entry.package_root);
    // Collects one file past the cap, so the listing below can set files_truncated. Filesystem
    // errors here throw out of get.
    for (auto it = fs::recursive_directory_iterator(root);
         it != fs::recursive_directory_iterator() && files.size() < MAX_PACKAGE_FILES + 1; ++it) {
      if (!it->is_symlink() && it->is_regular_file()) {
        files.push_back({fs::relative(it->path(), root).generic_string(), it->path(), it->file_size()});
      }
    }
  }
  skill["package_root"] = resolved_path(entry.package_root).string();
  skill["revision"] = revision ? ojson(*revision) : ojson();
  skill["content"] = nullptr;
  // The read limit is 256 KiB here, even though a stored SKILL.md may be up to 1 MiB. Read
  // failures become invalid_skill_package.
  if (request["include_content"].get<bool>()) {
    std::string text;
    try {
      text = read_skill_text(entry.package_root / SKILL_FILE_NAME);
    } catch (const std::exception& e) {
      raise("invalid_skill_package", std::string("Cannot read SKILL.md: ") + e.what());
    }
    if (text.size() > MAX_INSTRUCTIONS_BYTES) raise("content_too_large", "SKILL.md exceeds the 256 KiB get limit.");
    skill["content"] = text;
  }
  ojson items = ojson::array();
  bool truncated = false;
  if (request["include_files"].get<bool>()) {
    for (const auto& file : files) {
      // Skipped by file name, so a SKILL.md at any depth is left out of the list.
      if (file.path.filename() == SKILL_FILE_NAME) continue;
      // Checked before each push: exactly 1000 listed files give no truncation, and a 1001st sets
      // the flag.
      if (items.size() == MAX_PACKAGE_FILES) {
        truncated = true;
        break;
      }
      const std::string top = file.relative.substr(0, file.relative.find('/'));
      // Editable means the same rules a resource write would pass: an allowed top directory with a
      // file below it, at most 1 MiB, and readable as valid UTF-8.
      bool editable = (top == "assets" || top == "scripts" || top == "references") && file.size <= MAX_FILE_BYTES &&
                      file.relative.find('/') != std::string::npos;
      if (editable) {
        const auto text = common::read_file_if_exists(file.path);
        editable = text && common::is_valid_utf8(*text);
      }
      items.push_back({{"path", file.relative},
                       {"size", file.size},
                       {"sha256", hashed ? ojson(hash_file(file.path)) : ojson()},
                       {"text_editable", editable}});
    }
  }
  skill["files"] = std::move(items);
  skill["files_truncated"] = truncated;
  return {{"success", true}, {"skill", skill}};
}

// The parent directory is synced only when the transactions directory was just created, to make
// its entry durable. mkdir fails if the id directory already exists, so an id is never reused.
fs::path SkillManageService::begin_transaction(const fs::path& root, const std::string& id) {
  const fs::path transactions = root / std::string(TRANSACTIONS_DIR);
  const bool fresh_parent = !fs::exists(transactions);
  common::ensure_directory(transactions, 0700);
  if (fresh_parent) sync_directory(root);
  const fs::path dir = transactions / id;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
  }
  sync_directory(transactions);
  return dir;
}

// The format is checked before the package is hashed. A mismatch reports both the expected and the
// actual revision.
std::string SkillManageService::checked_revision(const ojson& request, const fs::path& package) {
  const std::string expected = request["expected_revision"].get<std::string>();
  if (!is_revision_text(expected)) raise("invalid_params", "expected_revision must use sha256:<hex> format.");
  const std::string actual = calculate_revision(package);
  if (actual != expected) {
    raise("revision_conflict", "Skill changed since it was read.",
          {{"expected_revision", expected}, {"actual_revision", actual}});
  }
  return actual;
}

void SkillManageService::abort_before_switch(const json& journal, const fs::path& transaction_dir) {
  // The switch never happened: the intent gets its closing line and the plan goes, so nothing is left for
  // the doctor to guess about.
  try {
    AuditLog(state_root_).append(audit_event(journal, "aborted"));
    remove_tree(transaction_dir);
  } catch (const std::exception&) {
    // Left for the doctor, which reaches the same outcome from the disk.
  }
}

// Every field is validated in this order before any disk work, so the first bad field is the one
// reported. User metadata may not hold system keys; the service adds them below.
ojson SkillManageService::create_skill(const ojson& raw) {
  const ojson request = check_request(raw, "create");
  const std::string name = validate_skill_name(request["name"].get<std::string>());
  const std::string description = validate_description(request["description"].get<std::string>());
  const std::string instructions = validate_instructions(request["instructions"].get<std::string>());
  const std::string version = validate_semver(request["version"].get<std::string>());
  const auto tools = validate_allowed_tools(request["allowed_tools"].get<std::vector<std::string>>());
  const ojson metadata = validate_metadata(request["metadata"]);
  const auto files = validate_file_inputs(request["files"]);
  const std::string scope = request["scope"].get<std::string>();

  const fs::path root = writable_root(scope);
  const fs::path target = root / name;
  const std::string id = new_transaction_id();
  const std::string now = utc_now_iso();
  // ordered_json keeps insertion order, which fixes the key order of the rendered front matter.
  // allowed-tools appears only when non-empty.
  ojson frontmatter = {{"name", name}, {"description", description}, {"version", version}, {"agent_created", true}};
  if (!tools.empty()) frontmatter["allowed-tools"] = tools;
  frontmatter["disable"] = request["disabled"].get<bool>();
  ojson meta = metadata;
  meta["managed_by"] = MANAGED_BY;
  meta["created_at"] = now;
  meta["updated_at"] = now;
  frontmatter["metadata"] = meta;
  // SKILL.md comes first, then the resource paths sorted bytewise.
  std::vector<std::string> changed{"SKILL.md"};
  std::vector<std::string> resources;
  for (const auto& [path, content] : files) resources.push_back(path);
  std::sort(resources.begin(), resources.end());
  changed.insert(changed.end(), resources.begin(), resources.end());

  const bool fresh_root = !fs::exists(root);
  common::ensure_directory(root);
  if (fresh_root) sync_directory(root.parent_path());
  // The duplicate check runs under the lock and compares fold_key values. An existing directory
  // whose name differs only in case or normalisation still blocks the create.
  const auto lock = lock_root(state_root_, root, lock_timeout_);
  for (const auto& dir : detail::package_dirs(root)) {
    if (fold_key(dir.filename().string()) == fold_key(name)) {
      raise("skill_already_exists", "Skill '" + name + "' already exists.");
    }
  }
  // Made only after the name check, so a refused create leaves no directory without a journal behind.
  const fs::path transaction_dir = begin_transaction(root, id);
  // Staging sits under the same root as the target, so the switch is a rename rather than a copy.
  const fs::path staging = transaction_dir / "staging" / name;
  json journal = {{"transaction_id", id},
                  {"action", "create"},
                  {"skill_ref", scope + ":" + name},
                  {"source_root", root.string()},
                  {"target", target.string()},
                  {"staging", staging.string()},
                  {"backup", nullptr},
                  {"trash", nullptr},
                  {"old_revision", nullptr},
                  {"new_revision", nullptr},
                  {"changed_files", changed},
                  {"audit_context", audit_context_},
                  {"state", "prepared"}};
  bool intent_written = false;
  try {
    common::ensure_directory(staging.parent_path(), 0700);
    // mkdir fails if the staging directory already exists, so a fresh package is never mixed with
    // leftovers.
    if (::mkdir(staging.c_str(), 0777) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot create " + staging.string());
    }
    write_new_file(staging, "SKILL.md", render_skill_document(frontmatter, instructions));
    for (const auto& [path, content] : files) write_new_file(staging, path, content);
    sync_tree(transaction_dir / "staging");
    failpoint("skill_manage.after_staging");
    // The revision is taken from the staged files and recorded in the journal before the intent is
    // audited.
    journal["new_revision"] = calculate_revision(staging);
    write_journal(transaction_dir, journal);
    failpoint("skill_manage.after_prepared");
    AuditLog(state_root_).append(audit_event(journal, "intent"));
    intent_written = true;
    failpoint("skill_manage.before_switch");
    // The switch point; from here the new skill is visible.
    durable_rename(staging, target);
  } catch (...) {
    // If the target exists the switch may have happened, so the transaction directory is kept for
    // recovery. In every case the exception is rethrown.
    if (!fs::exists(target)) {
      if (intent_written)
        abort_before_switch(journal, transaction_dir);
      else
        remove_tree(transaction_dir);
    }
    throw;
  }
  return finish(Commit{{std::move(journal), transaction_dir, root, std::nullopt}});
}

// Each state is written to the journal before the next step, so recovery can tell how far commit
// got. Any exception stops the remaining steps, but the result still reports success because the
// switch is already done.
ojson SkillManageService::finish(Commit commit) {
  failpoint("skill_manage.after_switch");
  std::vector<std::string> warnings;
  bool pending = false;
  std::optional<long long> generation;
  try {
    commit.journal["state"] = "switched";
    write_journal(commit.transaction_dir, commit.journal);
    failpoint("skill_manage.after_journal_switched");
    if (commit.project_status) {
      // Marks the project status completed with the journal's old revision; this runs only when
      // the commit carries a status path.
      detail::write_status(*commit.project_status, "completed", commit.journal["old_revision"].get<std::string>());
      failpoint("skill_manage.after_project_status");
    }
    generation = advance_generation(state_root_, commit.root, commit.journal["transaction_id"], false);
    failpoint("skill_manage.after_generation");
    commit.journal["state"] = "cataloged";
    write_journal(commit.transaction_dir, commit.journal);
    failpoint("skill_manage.after_journal_cataloged");
    AuditLog(state_root_).append(audit_event(commit.journal, "completed"));
    failpoint("skill_manage.after_audit_completed");
    commit.journal["state"] = "completed";
    write_journal(commit.transaction_dir, commit.journal);
    failpoint("skill_manage.after_journal_completed");
    remove_tree(commit.transaction_dir);
  } catch (const std::exception& e) {
    pending = true;
    warnings.push_back(std::string("Post-commit recovery required: ") + e.what());
  }
  return detail::mutation_result(commit.journal, warnings, pending, generation);
}

}  // namespace corvane::manage
