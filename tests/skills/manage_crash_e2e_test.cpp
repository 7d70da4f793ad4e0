// Crashes at every fail-point of skill management, in real processes killed by SIGKILL, then repaired by
// the real `corvane --skill-doctor`: the package is its old or its new revision, the audit log closes every
// intent exactly once, the generation moves exactly when the change committed, and a second repair changes
// nothing.
#include <gmock/gmock.h>

#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/hash.hpp"
#include "src/skills_v1/manage/manage_state.hpp"
#include "src/skills_v1/manage/package_files.hpp"
#include "src/skills_v1/source_roots.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = corvane::manage;
using json = nlohmann::json;

// One crash run: the action, the fail-point at which the manage helper is killed, and an optional
// point at which a first doctor run is also killed before a clean doctor run.
struct Scenario {
  std::string action;  // create, modify, delete (user), delete_project
  std::string point;
  std::string doctor_point;  // empty: the doctor runs to the end at once
};

// Every scenario builds its own Sandbox, so home, workspace, audit log and catalogs never carry
// over from one run to the next.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(ws());
    fs::create_directories(home() / ".corvane");
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path ws() const { return dir_.path() / "ws"; }
  fs::path state() const { return home() / ".corvane"; }
  fs::path root(bool project) const {
    // The root goes through resolved_path. generation() hashes this same form to find the root's
    // catalog file.
    return corvane::resolved_path(project ? ws() / ".corvane" / "skills" : home() / ".corvane" / "skills");
  }

  testsupport::ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& failpoint = "") const {
    // The environment is kept small. HOME points into the sandbox so user roots, catalogs and the
    // audit log land there, and CORVANE_FAILPOINT is set only when a point is given.
    std::vector<std::string> env = {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "KESTREL_LOG_LEVEL=ERROR"};
    if (!failpoint.empty()) env.push_back("CORVANE_FAILPOINT=" + failpoint);
    return testsupport::run_process(program, args, env, ws());
  }
  testsupport::ProcessResult request(const json& body, const std::string& failpoint = "") const {
    return run(testsupport::sibling_program("skills_manage_helper"), {body.dump()}, failpoint);
  }
  testsupport::ProcessResult doctor(const std::string& failpoint = "") const {
    return run(testsupport::corvane_exe(), {"--skill-doctor"}, failpoint);
  }

  // Parses each non-blank line of the audit log. A missing log means no entries yet.
  std::vector<json> audit() const {
    std::vector<json> out;
    const fs::path path = state() / "audit" / "skill-manage.jsonl";
    if (!fs::exists(path)) return out;
    std::istringstream in(testsupport::read_text(path));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  long long generation(bool project) const {
    const fs::path path = state() / "catalogs" / (m::root_digest(root(project)) + ".json");
    // A missing catalog counts as generation 0, so the first committed change must make it 1.
    return fs::exists(path) ? json::parse(testsupport::read_text(path))["generation"].get<long long>() : 0;
  }
  // Every file below the home and the workspace with its digest: what "changes nothing" compares.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const fs::path& base : {home(), ws()}) {
      for (const auto& entry : fs::recursive_directory_iterator(base)) {
        // Lock files are left out, so a doctor run that only touches locks still counts as
        // changing nothing.
        if (entry.path().string().find("/locks/") != std::string::npos) continue;
        out[entry.path().string()] =
            entry.is_regular_file() ? common::sha256_hex(testsupport::read_text(entry.path())) : "dir";
      }
    }
    return out;
  }

 private:
  testsupport::TempDir dir_;
};

// A missing package folder is the "deleted" or "not yet created" state and returns no revision.
std::optional<std::string> revision_or_none(const fs::path& package) {
  if (!fs::exists(package)) return std::nullopt;
  return m::calculate_revision(package);
}

// Returns the first transaction folder that holds journal.json, or null. This is read before the
// doctor runs, since repair may remove it.
json journal_of(const fs::path& root) {
  const fs::path transactions = root / ".skill-manage-transactions";
  if (!fs::exists(transactions)) return nullptr;
  for (const auto& entry : fs::directory_iterator(transactions)) {
    if (fs::exists(entry.path() / "journal.json"))
      return json::parse(testsupport::read_text(entry.path() / "journal.json"));
  }
  return nullptr;
}

void run_scenario(const Scenario& scenario, std::set<std::string>& fired) {
  SCOPED_TRACE(scenario.action + " at " + scenario.point + " / " + scenario.doctor_point);
  Sandbox box;
  // delete_project is the only action on the project root. The other actions use the user root.
  const bool project = scenario.action == "delete_project";
  const std::string scope = project ? "project" : "user";
  const fs::path package = box.root(project) / "demo";
  json body;
  if (scenario.action == "create") {
    body = {{"action", "create"},
            {"name", "demo"},
            {"description", "d"},
            {"instructions", "i"},
            {"files", {{{"path", "references/a.md"}, {"content", "alpha"}}}}};
  } else {
    // Every action except create first needs a package. A request without a fail-point makes it,
    // and the revision it reports becomes expected_revision.
    const auto made = box.request({{"action", "create"},
                                   {"scope", scope},
                                   {"name", "demo"},
                                   {"description", "d"},
                                   {"instructions", "i"},
                                   {"files", {{{"path", "references/a.md"}, {"content", "a"}}}}});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string revision = json::parse(made.out)["revision"];
    if (scenario.action == "modify") {
      body = {{"action", "modify"},
              {"skill", "user:demo"},
              {"expected_revision", revision},
              {"description", "new"},
              {"upsert_files", {{{"path", "scripts/x.sh"}, {"content", "x"}}}},
              {"delete_files", {"references/a.md"}}};
    } else {
      body = {{"action", "delete"}, {"skill", scope + ":demo"}, {"expected_revision", revision}};
    }
  }
  const auto old_revision = revision_or_none(package);
  const auto old_generation = box.generation(project);
  const auto old_audit = box.audit().size();

  const auto crashed = box.request(body, scenario.point);
  // A status of -SIGKILL means the process died at the fail-point. Status 0 means the point was
  // not reached, which some actions allow.
  if (crashed.status == -SIGKILL) fired.insert(scenario.point);
  ASSERT_TRUE(crashed.status == -SIGKILL || crashed.status == 0) << crashed.status << crashed.out << crashed.err;
  const json journal = journal_of(box.root(project));
  std::optional<std::string> new_revision;
  // The target revision comes from the journal when the crash left one, or from the reply when the
  // request finished.
  if (journal.is_object() && journal["new_revision"].is_string()) new_revision = journal["new_revision"];
  if (crashed.status == 0 && json::parse(crashed.out)["revision"].is_string()) {
    new_revision = json::parse(crashed.out)["revision"];
  }
  if (!scenario.doctor_point.empty()) {
    const auto killed = box.doctor(scenario.doctor_point);
    if (killed.status == -SIGKILL) fired.insert(scenario.doctor_point);
  }
  const auto repaired = box.doctor();
  // The doctor may exit with 0 or 2. Whether the package and generation are right is checked
  // below, not through this status.
  ASSERT_TRUE(repaired.status == 0 || repaired.status == 2) << repaired.out << repaired.err;

  // The package is whole: its old or its new state, nothing between.
  const auto now = revision_or_none(package);
  const bool deleted = scenario.action.starts_with("delete");
  bool committed = false;
  // "Committed" is read from the disk. A create counts as committed when the package exists, a
  // delete when it is gone, and a modify when its revision differs from the old one. A delete that
  // did not commit must leave the old revision, and a modify that did commit must match the
  // journaled or reported revision.
  if (scenario.action == "create") {
    committed = now.has_value();
    if (crashed.status == 0) {
      EXPECT_TRUE(committed);
    }
  } else if (deleted) {
    committed = !now.has_value();
    if (!committed) {
      EXPECT_EQ(now, old_revision);
    }
  } else {
    committed = now != old_revision;
    if (committed && new_revision) {
      EXPECT_EQ(now, new_revision);
    }
  }
  if (committed && scenario.action != "create" && !deleted && !new_revision) {
    ADD_FAILURE() << "a modify committed without a journal naming its revision";
  }
  // The generation moves by exactly one on a commit and stays put otherwise.
  EXPECT_EQ(box.generation(project), old_generation + (committed ? 1 : 0));

  // Every intent of this run is closed exactly once; a crash before the intent leaves no line.
  std::map<std::string, std::vector<std::string>> phases;
  const auto lines = box.audit();
  // Only audit lines added by the crashing request and the repair are grouped here, by transaction
  // id.
  for (std::size_t i = old_audit; i < lines.size(); ++i) {
    phases[lines[i]["transaction_id"]].push_back(lines[i]["phase"]);
  }
  // At most one transaction per run. It must show "intent" followed by exactly one closing line
  // that matches whether the change committed.
  EXPECT_LE(phases.size(), 1u);
  for (const auto& [id, seen] : phases) {
    ASSERT_EQ(seen.size(), 2u) << id;
    EXPECT_EQ(seen[0], "intent");
    EXPECT_EQ(seen[1], committed ? "completed" : "aborted");
  }
  if (phases.empty()) {
    EXPECT_FALSE(committed);
  }
  if (project && deleted && committed) {
    // After a committed project delete, a dry run of the doctor must find nothing left to repair.
    EXPECT_EQ(box.run(testsupport::corvane_exe(), {"--skill-doctor", "--dry-run"}).out, "{\n  \"reports\": []\n}\n");
  }

  // A second doctor run must leave every file's digest unchanged. Any reports it still gives may
  // only be ones that ask for manual repair.
  const auto before = box.tree();
  const auto again = box.doctor();
  EXPECT_EQ(box.tree(), before);
  const json reports = json::parse(again.out)["reports"];
  for (const auto& report : reports) EXPECT_EQ(report["status"], "manual_repair_required");
}

TEST(ManageCrashE2e, EveryFailPointLeavesARepairableState) {
  std::vector<Scenario> scenarios;
  // Every action is crossed with every skill_manage point. A point an action never reaches ends
  // with status 0 and is still checked for a consistent state.
  for (const char* action : {"create", "modify", "delete", "delete_project"}) {
    for (std::string_view point : m::FAILPOINTS) {
      if (point.starts_with("skill_manage.")) scenarios.push_back({action, std::string(point), ""});
    }
  }
  // These pairs also kill the doctor at its own points after a manage crash, so the doctor's
  // repair itself is shown to resume.
  scenarios.push_back({"modify", "skill_manage.after_switch", "skill_doctor.after_generation"});
  scenarios.push_back({"modify", "skill_manage.after_switch", "skill_doctor.after_audit"});
  scenarios.push_back({"modify", "skill_manage.after_switch", "skill_doctor.after_remove_backup"});
  scenarios.push_back({"modify", "skill_manage.after_switch", "skill_doctor.after_remove_transaction"});
  scenarios.push_back({"modify", "skill_manage.between_renames", "skill_doctor.after_restore"});
  scenarios.push_back({"delete_project", "skill_manage.after_switch", "skill_doctor.after_project_status"});
  scenarios.push_back({"delete_project", "skill_manage.after_trash_status", "skill_doctor.after_trash_removed"});
  std::set<std::string> fired;
  for (const auto& scenario : scenarios) run_scenario(scenario, fired);
  // Every point of the table is reached by some scenario, so none is dead or misspelt.
  for (std::string_view point : m::FAILPOINTS) EXPECT_TRUE(fired.count(std::string(point))) << point;
}

}  // namespace
