// The doctor: decides from the disk, not from the journal's state alone, whether an interrupted change was
// committed, then completes it or rolls it back. What it cannot decide it reports and leaves for a person.
#include <sys/stat.h>

#include <algorithm>
#include <ostream>

#include "common/files.hpp"
#include "common/json_util.hpp"
#include "src/logging.hpp"
#include "src/skills_v1/manage/manage_rules.hpp"
#include "src/skills_v1/manage/manage_service.hpp"
#include "src/skills_v1/manage/manage_state.hpp"
#include "src/skills_v1/manage/package_files.hpp"
#include "src/skills_v1/manage/service_internal.hpp"

namespace corvane::manage {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A journal larger than this is refused before it is read, and the same bound limits parsing.
constexpr std::uintmax_t kMaxJournalBytes = 1048576;

// A separate type lets handle turn every failed check into a manual_repair_required report,
// instead of letting it propagate like a SkillManageError.
struct JournalProblem {
  std::string reason;
};

[[noreturn]] void problem(const std::string& reason) {
  throw JournalProblem{reason};
}

// `value` must name exactly `expected` and stay inside `managed_root` once links are resolved.
void expect_path(const char* label, const json& value, const fs::path& expected, const fs::path& managed_root) {
  const std::string name(label);
  if (!value.is_string()) problem("journal " + name + " path must be a string");
  const fs::path path(value.get<std::string>());
  if (!path.is_absolute()) problem("journal " + name + " path must be absolute");
  // The lexical comparison catches ".." segments and wrong names before the disk is consulted.
  if (path.lexically_normal() != expected.lexically_normal()) {
    problem("journal " + name + " path does not match the expected location");
  }
  std::error_code ec;
  // This runs only when something exists at the path. A path not created yet cannot be resolved,
  // and a link at or above it that leads elsewhere makes the two resolutions differ.
  if (fs::exists(fs::symlink_status(path, ec)) && resolved_path(path) != resolved_path(expected)) {
    problem("journal " + name + " path crosses a symlink or reparse boundary");
  }
  // The path must lie strictly inside the managed root; naming the root itself is refused.
  if (!is_within(resolved_path(path), resolved_path(managed_root)) ||
      resolved_path(path) == resolved_path(managed_root)) {
    problem("journal " + name + " path escapes its managed root");
  }
}

// Paths and revisions taken from a journal that check_journal accepted. An optional is empty when
// the journal holds null or lacks the key.
struct Plan {
  std::string id;
  std::string action;
  fs::path target;
  std::optional<fs::path> staging, backup, trash, project_status;
  std::optional<std::string> old_revision, new_revision;
};

// check_journal has already confirmed that any non-null staging or backup value is a string before
// this reads it.
std::optional<fs::path> optional_path(const json& journal, const char* key) {
  const auto it = journal.find(key);
  if (it == journal.end() || it->is_null()) return std::nullopt;
  return fs::path(it->get<std::string>());
}

// A non-string revision counts as absent, which makes revision_is false for it.
std::optional<std::string> optional_text(const json& journal, const char* key) {
  const auto it = journal.find(key);
  if (it == journal.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Every path the journal names is only confirmed against a location built from root, the skill
// name and the directory name. plan.target is built here and never read from the journal. Each
// action must then show its expected shape: create has staging only, modify has staging and
// backup, user delete has trash only, and project delete has backup plus its archive paths.
Plan check_journal(const json& journal, const std::string& dir_name, const std::string& source, const fs::path& root,
                   const fs::path& state_root) {
  if (!journal.is_object()) problem("journal must be an object");
  // A missing id defaults to null, which never equals the directory name.
  if (journal.value("transaction_id", json()) != dir_name)
    problem("journal transaction_id does not match its directory");
  const std::string action = journal.value("action", "");
  if (action != "create" && action != "modify" && action != "delete") problem("journal action is invalid");
  std::string name;
  try {
    // A problem raised inside the try is a JournalProblem, not caught below, so a source mismatch
    // and an unparsable ref report the same reason by two routes.
    const SkillRef ref = parse_skill_ref(journal.value("skill_ref", ""));
    if (ref.source != source) problem("journal source does not match its recovery root");
    name = ref.name;
  } catch (const SkillManageError&) {
    problem("journal source does not match its recovery root");
  }
  // Checked before any path is built from it.
  if (!valid_skill_name(name)) problem("journal skill name is invalid");
  const fs::path transaction_dir = root / std::string(TRANSACTIONS_DIR) / dir_name;
  expect_path("transaction_root", json(transaction_dir.string()), transaction_dir, root);
  const json source_root = journal.value("source_root", json());
  // source_root is compared lexically only; the link checks apply to the paths derived from root.
  if (!source_root.is_string() ||
      fs::path(source_root.get<std::string>()).lexically_normal() != root.lexically_normal()) {
    problem("journal source_root path does not match the expected location");
  }
  expect_path("target", journal.value("target", json()), root / name, root);
  for (const char* label : {"staging", "backup"}) {
    const json value = journal.value(label, json());
    if (!value.is_null()) expect_path(label, value, transaction_dir / label / name, transaction_dir);
  }
  Plan plan;
  plan.id = dir_name;
  plan.action = action;
  plan.target = root / name;
  plan.staging = optional_path(journal, "staging");
  plan.backup = optional_path(journal, "backup");
  plan.old_revision = optional_text(journal, "old_revision");
  plan.new_revision = optional_text(journal, "new_revision");
  const json trash = journal.value("trash", json());
  const json status = journal.value("project_status", json());
  if (action == "create" && (!plan.staging || plan.backup || !trash.is_null())) {
    problem("create journal paths are inconsistent");
  }
  if (action == "modify" && (!plan.staging || !plan.backup || !trash.is_null())) {
    problem("modify journal paths are inconsistent");
  }
  if (action != "delete" && !status.is_null()) problem("non-delete journal cannot contain project_status");
  if (action == "delete" && source == "user") {
    if (!status.is_null()) problem("user journal cannot contain project_status");
    if (plan.staging || plan.backup) problem("user delete journal paths are inconsistent");
    if (!trash.is_string()) problem("user delete trash path is required");
    const fs::path path(trash.get<std::string>());
    const std::string leaf = path.filename().string();
    // For skill foo in transaction t1, the entry must sit directly in root/.trash with a name like
    // "foo-x-t1".
    if (!path.is_absolute() || path.parent_path().lexically_normal() != (root / ".trash").lexically_normal() ||
        !leaf.starts_with(name + "-") || !leaf.ends_with("-" + dir_name)) {
      problem("user delete trash path is outside the managed trash root");
    }
    expect_path("trash", trash, path, root / ".trash");
    plan.trash = path;
  }
  if (action == "delete" && source == "project") {
    if (plan.staging || !plan.backup) problem("project delete journal paths are inconsistent");
    // Both archive paths are derived from the state root, the project root's hash and the
    // transaction id. Because expect_path demands strings, a null trash or project_status fails
    // here.
    const fs::path archive = state_root / "trash" / "projects" / project_hash(root) / dir_name;
    expect_path("trash", trash, archive / "package", state_root / "trash");
    expect_path("project_status", status, archive / "status.json", state_root / "trash");
    plan.trash = archive / "package";
    plan.project_status = archive / "status.json";
  }
  return plan;
}

// An absent revision never matches, so a decision that needs one falls through to the next case.
bool revision_is(const fs::path& package, const std::optional<std::string>& revision) {
  if (!revision) return false;
  try {
    return calculate_revision(package) == *revision;
  } catch (const std::exception&) {
    return false;  // a revision that cannot be computed counts as not equal
  }
}

// symlink_status makes a dangling link count as present; an error counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Decides and, unless dry_run, repairs each transaction of one root; the audit log lives under the
// state root.
class Repair {
 public:
  Repair(fs::path root, std::string source, fs::path state_root, bool dry_run)
      : root_(std::move(root)),
        source_(std::move(source)),
        state_root_(std::move(state_root)),
        audit_(state_root_),
        dry_run_(dry_run) {}

  // A journal that cannot be read or fails its checks is reported and nothing on disk is touched.
  // In dry-run mode the decision is reported without acting on it.
  ojson handle(const fs::path& dir) {
    const std::string dir_name = dir.filename().string();
    json journal;
    Plan plan;
    try {
      journal = read_journal(dir / "journal.json");
      plan = check_journal(journal, dir_name, source_, root_, state_root_);
    } catch (const JournalProblem& p) {
      return {{"transaction", dir_name}, {"status", "manual_repair_required"}, {"error", p.reason}};
    }
    const std::string status = decide(plan, journal);
    if (!dry_run_ && status != "manual_repair_required") act(plan, journal, status, dir);
    return {{"transaction", plan.id}, {"status", status}};
  }

 private:
  // A link, an oversized file or anything other than a regular file is refused before reading.
  static json read_journal(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status) || (fs::exists(status) && fs::file_size(path, ec) > kMaxJournalBytes)) {
      problem("journal is too large or uses a reparse point");
    }
    if (!fs::is_regular_file(status)) problem("journal is missing");
    std::optional<std::string> text;
    try {
      text = common::read_file_if_exists(path);
    } catch (const std::exception& e) {
      problem(std::string("journal cannot be read: ") + e.what());
    }
    if (!text) problem("journal is missing");
    const json value = common::parse_json_or_discarded(*text, 16, kMaxJournalBytes);
    if (value.is_discarded()) problem("journal is not valid JSON");
    return value;
  }

  // The disk state is tested in a fixed order: committed, then restorable, then aborted, and
  // anything else is left for a person. For example, a modify interrupted after the old package
  // moved to backup, with the target absent and the backup at the old revision, is restored.
  std::string decide(const Plan& plan, const json& /*journal*/) const {
    const bool committed = plan.action == "delete"
                               ? !present(plan.target) && plan.trash && present(*plan.trash)
                               : present(plan.target) && revision_is(plan.target, plan.new_revision);
    if (committed) return "completed";
    if (!present(plan.target) && plan.backup && present(*plan.backup) && revision_is(*plan.backup, plan.old_revision)) {
      return "restored";
    }
    if (plan.action == "create" && !present(plan.target)) return "aborted";
    if (present(plan.target) && revision_is(plan.target, plan.old_revision)) return "aborted";
    return "manual_repair_required";
  }

  // A completed change whose journal did not yet reach cataloged has its project status and
  // generation finished first. It is then audited, and its backup removed. The transaction
  // directory is removed last, so an interrupted repair leaves the journal for the next run to
  // decide again from disk.
  void act(const Plan& plan, const json& journal, const std::string& status, const fs::path& dir) {
    if (status == "completed") {
      const std::string state = journal.value("state", "");
      if (state != "cataloged" && state != "completed") {
        if (plan.project_status) {
          detail::write_status(*plan.project_status, "completed", plan.old_revision.value_or(""));
          failpoint("skill_doctor.after_project_status");
        }
        advance_generation(state_root_, root_, plan.id, true);
        failpoint("skill_doctor.after_generation");
      }
      close_audit(journal, "completed");
      if (plan.backup && present(*plan.backup)) {
        remove_tree(*plan.backup);
        failpoint("skill_doctor.after_remove_backup");
      }
    } else if (status == "restored") {
      durable_rename(*plan.backup, plan.target);
      failpoint("skill_doctor.after_restore");
      close_audit(journal, "aborted");
    } else {
      close_audit(journal, "aborted");
      if (plan.action == "delete" && plan.trash && present(*plan.trash) && plan.project_status) {
        // Only the project archive (inside S/trash) is ours to take back; a user trash entry is the package.
        remove_tree(plan.trash->parent_path());
        failpoint("skill_doctor.after_trash_removed");
      }
    }
    remove_tree(dir);
    failpoint("skill_doctor.after_remove_transaction");
  }

  // The closing line, once by event id, and only for a change whose intent was written: a crash before
  // the intent leaves nothing in the log to close.
  void close_audit(const json& journal, const std::string& phase) {
    // Events are keyed "<id>:<phase>", so a rerun finds its own earlier line and does not append a
    // second.
    const std::string id = journal.value("transaction_id", "");
    if (audit_.contains(id + ":" + phase) || !audit_.contains(id + ":intent")) return;
    audit_.append(audit_event(journal, phase));
    failpoint("skill_doctor.after_audit");
  }

  fs::path root_;
  std::string source_;
  fs::path state_root_;
  AuditLog audit_;
  bool dry_run_;
};

}  // namespace

SkillManageDoctor::SkillManageDoctor(SkillSourceRoots roots, fs::path state_root, bool with_project,
                                     std::chrono::milliseconds lock_timeout)
    : roots_(std::move(roots)),
      state_root_(std::move(state_root)),
      with_project_(with_project),
      lock_timeout_(lock_timeout) {}

// Handles user, then project when enabled, skipping a root whose transactions directory is missing
// or is a link. A busy root is skipped with a warning only when skip_busy is set and the error is
// catalog_busy; any other lock error propagates.
std::vector<ojson> SkillManageDoctor::repair(bool dry_run, bool skip_busy) {
  std::vector<ojson> reports;
  for (const std::string source : {"user", "project"}) {
    if (source == "project" && !with_project_) continue;
    const fs::path root = resolved_path(source == "user" ? roots_.user : roots_.project);
    const fs::path transactions = root / std::string(TRANSACTIONS_DIR);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(transactions, ec))) continue;
    // The lock lives until the end of this loop iteration, covering every repair of this root.
    std::unique_ptr<ScopedLock> lock;
    try {
      lock = lock_root(state_root_, root, lock_timeout_);
    } catch (const SkillManageError& e) {
      if (!skip_busy || e.code() != "catalog_busy") throw;
      get_logger("skills_v1.manage")
          .warning("skill repair postponed: another process holds the root — root={}", root.string());
      continue;
    }
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(transactions, ec), end; !ec && it != end; it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (fs::is_directory(status)) entries.push_back(it->path());
    }
    // Only real directories are kept, and sorting them by path fixes the handling order. A listing
    // error stops the walk quietly.
    std::sort(entries.begin(), entries.end());
    Repair repair(root, source, state_root_, dry_run);
    for (const auto& entry : entries) reports.push_back(repair.handle(entry));
  }
  return reports;
}

// Builds a service from the same settings only to resolve the roots, state root, workspace
// availability and lock timeout that the doctor needs.
std::vector<ojson> repair_skill_manage_state(const std::optional<fs::path>& workspace,
                                             const std::optional<fs::path>& state_root,
                                             const std::optional<SkillSourceRoots>& roots, bool dry_run) {
  SkillManageSettings settings;
  settings.workspace = workspace;
  settings.state_root = state_root;
  settings.source_roots = roots;
  const SkillManageService service(std::move(settings));
  SkillManageDoctor doctor(service.roots(), service.state_root(), service.workspace_available(),
                           service.lock_timeout());
  return doctor.repair(dry_run);
}

// Prints JSON in every case and exits 0 when all transactions were settled, 2 when any needs a
// person, and 1 on error.
int run_skill_doctor_command(bool dry_run, std::ostream& out) {
  try {
    const auto reports = repair_skill_manage_state(fs::current_path(), std::nullopt, std::nullopt, dry_run);
    bool needs_person = false;
    for (const auto& report : reports) needs_person = needs_person || report["status"] == "manual_repair_required";
    out << common::dump_json(ojson{{"reports", reports}}, 2) << "\n";
    return needs_person ? 2 : 0;
  } catch (const SkillManageError& e) {
    out << common::dump_json(ojson{{"error", e.to_json()}}, 2) << "\n";
  } catch (const std::exception& e) {
    out << common::dump_json(
               ojson{{"error", {{"code", "doctor_failed"}, {"message", e.what()}, {"details", ojson::object()}}}}, 2)
        << "\n";
  }
  return 1;
}

// Reports pending work as soon as any entry exists in a transactions directory, whatever its kind.
// A directory that cannot be opened counts as empty.
bool recovery_pending(const SkillSourceRoots& roots, bool with_project) {
  std::vector<fs::path> writable{roots.user};
  if (with_project) writable.push_back(roots.project);
  for (const fs::path& root : writable) {
    std::error_code ec;
    fs::directory_iterator it(root / std::string(TRANSACTIONS_DIR), ec);
    if (!ec && it != fs::directory_iterator()) return true;
  }
  return false;
}

}  // namespace corvane::manage
