#pragma once
// What skill management keeps outside the packages: the per-root and audit locks, the audit log, the
// catalog generation, the durable file steps a transaction is made of, and the table of fail-points.
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/skills_v1/state_files.hpp"

namespace corvane::manage {

// Every named crash point of create, modify, the deletes, the finishing steps and the doctor. The crash
// tests walk this table; `failpoint` refuses a name that is not in it (a typo would silently never fire).
inline constexpr std::array<std::string_view, 20> FAILPOINTS = {"skill_manage.after_staging",
                                                                "skill_manage.after_prepared",
                                                                "skill_manage.before_switch",
                                                                "skill_manage.between_renames",
                                                                "skill_manage.after_trash_copy",
                                                                "skill_manage.after_trash_status",
                                                                "skill_manage.after_switch",
                                                                "skill_manage.after_journal_switched",
                                                                "skill_manage.after_project_status",
                                                                "skill_manage.after_generation",
                                                                "skill_manage.after_journal_cataloged",
                                                                "skill_manage.after_audit_completed",
                                                                "skill_manage.after_journal_completed",
                                                                "skill_doctor.after_project_status",
                                                                "skill_doctor.after_generation",
                                                                "skill_doctor.after_audit",
                                                                "skill_doctor.after_remove_backup",
                                                                "skill_doctor.after_restore",
                                                                "skill_doctor.after_trash_removed",
                                                                "skill_doctor.after_remove_transaction"};
void failpoint(std::string_view name);

// The hexadecimal SHA-256 of the resolved root's path text.
std::string root_digest(const std::filesystem::path& resolved_root);
std::string project_hash(const std::filesystem::path& resolved_project_root);
std::string new_transaction_id();

// A cross-process lock (flock) that one thread never takes twice: a second flock by the same process
// would only wait out its time-out, so a repeat is a programming error (asserted in debug builds).
class ScopedLock {
 public:
  ScopedLock(std::filesystem::path path, std::chrono::milliseconds timeout);
  ~ScopedLock();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  std::string key_;
  std::unique_ptr<FileLock> lock_;
};

std::unique_ptr<ScopedLock> lock_root(const std::filesystem::path& state_root,
                                      const std::filesystem::path& resolved_root, std::chrono::milliseconds timeout);

// The audit log under S/audit; lines carry sorted keys and non-ASCII kept.
class AuditLog {
 public:
  explicit AuditLog(std::filesystem::path state_root) : state_root_(std::move(state_root)) {}
  nlohmann::json append(nlohmann::json event) const;
  bool contains(const std::string& event_id) const;
  std::filesystem::path path() const { return state_root_ / "audit" / "skill-manage.jsonl"; }

 private:
  std::filesystem::path state_root_;
};

// Builds the audit event of a journal for `phase` with the journal's audit context.
nlohmann::json audit_event(const nlohmann::json& journal, const std::string& phase);

// Advances S/catalogs/<digest>.json for `transaction_id` and returns the generation; a file already naming
// the transaction keeps its generation; a missing or unreadable file counts as 0 (an unreadable one is
// kept as .corrupt-<time>). `recovered` writes {"recovered": true} in place of updated_at.
long long advance_generation(const std::filesystem::path& state_root, const std::filesystem::path& resolved_root,
                             const std::string& transaction_id, bool recovered);

// Durable steps: the file or directory entry is on disk when these return.
void sync_directory(const std::filesystem::path& dir);
void write_journal(const std::filesystem::path& transaction_dir, const nlohmann::json& journal);
void durable_rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates a new file below `dir` (which the caller just created) with O_NOFOLLOW | O_EXCL, parents included.
void write_new_file(const std::filesystem::path& dir, const std::string& relative, const std::string& content);
// Syncs every file and directory below `dir` and `dir` itself.
void sync_tree(const std::filesystem::path& dir);
// Copies a package tree refusing links, counting bytes as it copies (the tree may change under us).
void copy_package(const std::filesystem::path& from, const std::filesystem::path& to);
void remove_tree(const std::filesystem::path& dir);

}  // namespace corvane::manage
