// The management service in process: create, modify, delete and get with their refusals, the audit log
// and generation they leave, the doctor's decisions, and the `skill_manage` tool and its registration.
#include "src/skills_v1/manage/manage_service.hpp"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "common/failpoint.hpp"
#include "common/json_util.hpp"
#include "src/skills_v1/manage/manage_state.hpp"
#include "src/skills_v1/manage/manage_tool.hpp"
#include "src/skills_v1/manage/package_files.hpp"
#include "src/skills_v1/skill_records.hpp"
#include "src/tools/deferred/bridge_tools.hpp"
#include "src/tools/deferred/registry.hpp"
#include "src/tools/deferred/run_context.hpp"
#include "src/tools/registry.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = corvane::manage;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;
using testsupport::read_text;
using testsupport::write_text;

// Gives "ok" or "code: message" for a SkillManageError; any other exception escapes and fails the
// test.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const corvane::SkillManageError& e) {
    return e.code() + ": " + e.what();
  }
}

// Reads the JSON-lines audit log under the state root. A missing file gives an empty list rather
// than an error, so counts before any write are zero.
std::vector<json> audit_lines(const fs::path& state) {
  std::vector<json> out;
  const fs::path path = state / "audit" / "skill-manage.jsonl";
  if (!fs::exists(path)) return out;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

class ManageServiceTest : public testsupport::TempHomeTest {
 protected:
  ManageServiceTest() {
    roots_.project = home() / "ws" / ".corvane" / "skills";
    roots_.user = home() / ".corvane" / "skills";
    roots_.builtin = home() / "app" / "builtin";
    roots_.connector = home() / "app" / "connectors";
    roots_.marketplace = home() / "market";
  }
  // Builds a fresh service from the fixture's roots and state root. The audit actor "test" is
  // checked on every audit line below.
  m::SkillManageService service() {
    m::SkillManageSettings settings;
    settings.source_roots = roots_;
    settings.state_root = state();
    settings.audit_context = {{"actor", "test"}};
    return m::SkillManageService(settings);
  }
  fs::path state() const { return home() / ".corvane"; }
  // Each create adds one resource file, so a successful create changes exactly SKILL.md and
  // references/a.md.
  ojson create(const std::string& name, const std::string& scope = "user") {
    return service().create_skill({{"action", "create"},
                                   {"scope", scope},
                                   {"name", name},
                                   {"description", "Demo skill"},
                                   {"instructions", "Do the thing."},
                                   {"files", {{{"path", "references/a.md"}, {"content", "alpha"}}}}});
  }
  // Reads the catalog generation from catalogs/<root digest>.json under the state root, one file
  // per resolved source root.
  long long generation(const fs::path& root) const {
    const auto path = state() / "catalogs" / (m::root_digest(corvane::resolved_path(root)) + ".json");
    return json::parse(read_text(path))["generation"].get<long long>();
  }
  corvane::SkillSourceRoots roots_;
};

TEST_F(ManageServiceTest, CreateModifyDeleteLeaveAuditGenerationAndNoTransactions) {
  const ojson created = create("demo");
  ASSERT_TRUE(created["success"].get<bool>());
  const fs::path package = roots_.user / "demo";
  // The reported revision equals a recalculation over the files actually written.
  EXPECT_EQ(created["revision"], m::calculate_revision(package));
  EXPECT_EQ(created["changed_files"], ojson({"SKILL.md", "references/a.md"}));
  // The first write to this root gives generation 1; the modify and the delete below raise it to
  // 3.
  EXPECT_EQ(created["catalog_generation"], 1);
  const std::string text = read_text(package / "SKILL.md");
  // The rendered frontmatter carries the defaults: quoted version "1.0.0", agent_created true,
  // disable false, and managed_by metadata.
  EXPECT_THAT(text, ::testing::StartsWith(
                        "---\nname: demo\ndescription: Demo skill\nversion: \"1.0.0\"\n"
                        "agent_created: true\ndisable: false\nmetadata:\n  managed_by: corvane.skill-manage\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\n---\n\nDo the thing.\n"));
  // A completed create leaves the transactions directory empty.
  EXPECT_TRUE(fs::is_empty(roots_.user / ".skill-manage-transactions"));

  auto svc = service();
  const ojson modified = svc.modify_skill({{"action", "modify"},
                                           {"skill", "user:demo"},
                                           {"expected_revision", created["revision"]},
                                           {"description", "New words"},
                                           {"upsert_files", {{{"path", "scripts/run.sh"}, {"content", "echo"}}}},
                                           {"delete_files", {"references/a.md"}}});
  // changed_files lists SKILL.md for the description, the deleted resource and the upserted one,
  // in path order.
  EXPECT_EQ(modified["changed_files"], ojson({"SKILL.md", "references/a.md", "scripts/run.sh"}));
  // Deleting the only file under references removes the emptied folder too.
  EXPECT_FALSE(fs::exists(package / "references"));
  EXPECT_EQ(read_text(package / "scripts" / "run.sh"), "echo");
  // Reusing the revision from before the modify is a conflict, and its details report both the
  // stale revision and the current one.
  try {
    svc.modify_skill({{"action", "modify"},
                      {"skill", "user:demo"},
                      {"expected_revision", created["revision"]},
                      {"description", "Again"}});
    ADD_FAILURE() << "stale revision accepted";
  } catch (const corvane::SkillManageError& e) {
    EXPECT_EQ(e.code(), "revision_conflict");
    const ojson details = e.to_json()["details"];
    EXPECT_EQ(details["expected_revision"], created["revision"]);
    EXPECT_EQ(details["actual_revision"], modified["revision"]);
  }
  const ojson deleted = svc.delete_skill(
      {{"action", "delete"}, {"skill", "user:demo"}, {"expected_revision", modified["revision"]}, {"reason", "done"}});
  // The trash id equals the transaction id, and the trashed folder's name ends with
  // "-<transaction_id>".
  EXPECT_EQ(deleted["trash_id"], deleted["transaction_id"]);
  EXPECT_FALSE(fs::exists(package));
  std::vector<fs::path> trashed(fs::directory_iterator(roots_.user / ".trash"), fs::directory_iterator());
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_THAT(trashed[0].filename().string(), ::testing::EndsWith("-" + deleted["transaction_id"].get<std::string>()));
  EXPECT_EQ(svc.list_skills({{"action", "list"}, {"sources", {"user"}}})["items"].size(), 0u);
  // Three successful writes to the user root give generation 3.
  EXPECT_EQ(generation(roots_.user), 3);

  std::vector<std::string> phases;
  for (const auto& line : audit_lines(state())) {
    phases.push_back(line["action"].get<std::string>() + ":" + line["phase"].get<std::string>());
    EXPECT_EQ(line["actor"], "test");
    // Every audit line's event_id is "<transaction_id>:<phase>", and each action logs an intent
    // followed by a completed line.
    EXPECT_EQ(line["event_id"], line["transaction_id"].get<std::string>() + ":" + line["phase"].get<std::string>());
  }
  EXPECT_THAT(phases, ::testing::ElementsAre("create:intent", "create:completed", "modify:intent", "modify:completed",
                                             "delete:intent", "delete:completed"));
}

TEST_F(ManageServiceTest, ProjectDeleteKeepsAVerifiedArchive) {
  create("proj", "project");
  auto svc = service();
  const ojson got = svc.get_skill({{"action", "get"}, {"skill", "project:proj"}, {"include_content", true}});
  const ojson deleted = svc.delete_skill(
      {{"action", "delete"}, {"skill", "project:proj"}, {"expected_revision", got["skill"]["revision"]}});
  // A project deletion is archived under the state root at trash/projects/<project
  // hash>/<transaction id>, not inside the workspace.
  const fs::path archive = state() / "trash" / "projects" / m::project_hash(corvane::resolved_path(roots_.project)) /
                           deleted["transaction_id"].get<std::string>();
  // status.json records the completed state and the revision that was deleted.
  EXPECT_EQ(json::parse(read_text(archive / "status.json")),
            (json{{"state", "completed"}, {"revision", got["skill"]["revision"]}}));
  // The archived package recomputes to the revision read before deletion, so the archive holds the
  // same files.
  EXPECT_EQ(m::calculate_revision(archive / "package"), got["skill"]["revision"]);
  EXPECT_FALSE(fs::exists(roots_.project / "proj"));
  EXPECT_TRUE(fs::is_empty(roots_.project / ".skill-manage-transactions"));
}

TEST_F(ManageServiceTest, RefusalsWriteNothing) {
  create("demo");
  // The uppercase directory Notes makes the later create of "notes" clash with it.
  write_text(roots_.user / "Notes" / "SKILL.md", "---\nname: Notes\ndescription: d\n---\n");
  write_text(roots_.user / "plain" / "SKILL.md", "---\nname: plain\ndescription: d\n---\n");
  // handmade was written directly but declares agent_created, so it passes the agent-created check
  // that plain fails.
  write_text(roots_.user / "handmade" / "SKILL.md", "---\nname: handmade\ndescription: d\nagent_created: true\n---\n");
  write_text(roots_.builtin / "shipped" / "SKILL.md", "---\nname: shipped\ndescription: d\nagent_created: true\n---\n");
  auto svc = service();
  const std::string revision = m::calculate_revision(roots_.user / "demo");
  // Builds a modify request against demo's current revision, lays the extra keys over it, and
  // returns a deferred call. The request is captured by value, so each closure keeps its own copy.
  const auto modify = [&](const std::string& skill, ojson extra) {
    ojson request = {{"action", "modify"}, {"skill", skill}, {"expected_revision", revision}};
    for (auto& [key, value] : extra.items()) request[key] = value;
    return [&svc, request] { svc.modify_skill(request); };
  };
  const auto handmade = m::calculate_revision(roots_.user / "handmade");
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { create("notes"); }, "skill_already_exists: Skill 'notes' already exists."},
      {modify("user:demo", {{"description", "Demo skill"}}),
       "no_changes: The requested modify operation has no effect."},
      {[&] {
         // handmade has no disable key, and setting disabled to false on it has no effect.
         svc.modify_skill(
             {{"action", "modify"}, {"skill", "user:handmade"}, {"expected_revision", handmade}, {"disabled", false}});
       },
       "no_changes: The requested modify operation has no effect."},
      {modify("user:demo", ojson::object()), "no_changes: modify requires at least one change."},
      {modify("user:demo", {{"upsert_files", {{{"path", "references/a.md"}, {"content", "x"}}}},
                            {"delete_files", {"references/A.md"}}}),
       "invalid_params: A resource cannot be upserted and deleted together."},
      {modify("user:demo", {{"delete_files", {"references/none.md"}}}),
       "skill_not_found: Resource 'references/none.md' was not found."},
      {modify("user:demo", {{"upsert_files", {{{"path", "references/A.md"}, {"content", "x"}}}}}),
       "invalid_path: Resource path collides by casefold."},
      {modify("user:plain", {{"description", "x"}}),
       "not_agent_created: Only agent-created skills can be modified or deleted."},
      {modify("builtin:shipped", {{"description", "x"}}), "skill_readonly: Source 'builtin' is read-only."},
      {modify("user:demo", {{"expected_revision", "sha256:1"}, {"description", "x"}}),
       "invalid_params: expected_revision must use sha256:<hex> format."},
      {modify("user:missing", {{"description", "x"}}), "skill_not_found: Skill 'user:missing' was not found."},
      {modify("demo", {{"description", "x"}}), "invalid_params: Skill must use a fully qualified reference."},
      {[&] {
         // The unknown "colour" key makes the whole parameter set invalid.
         svc.create_skill(
             {{"action", "create"}, {"name", "x"}, {"description", "d"}, {"instructions", ""}, {"colour", "red"}});
       },
       "invalid_params: Invalid SkillManage parameters."},
      {[&] {
         svc.execute({{"action", "rename"}});
       },
       "invalid_params: Unsupported SkillManage action: rename"},
  };
  // The audit count is taken after the setup writes, so any audit line added by a refusal would
  // show.
  const auto audit_before = audit_lines(state()).size();
  for (const auto& [call, expected] : cases) EXPECT_EQ(code_of(call), expected);
  // Refusals leave no trace: the same audit count, the same demo revision, and no transactions.
  EXPECT_EQ(audit_lines(state()).size(), audit_before);
  EXPECT_EQ(m::calculate_revision(roots_.user / "demo"), revision);
  EXPECT_TRUE(fs::is_empty(roots_.user / ".skill-manage-transactions"));
}

TEST_F(ManageServiceTest, GetReportsFilesAndOversizedPackages) {
  create("demo");
  auto svc = service();
  const ojson got = svc.get_skill({{"action", "get"}, {"skill", "user:demo"}, {"include_content", true}});
  EXPECT_EQ(got["skill"]["content"], read_text(roots_.user / "demo" / "SKILL.md"));
  ASSERT_EQ(got["skill"]["files"].size(), 1u);
  EXPECT_EQ(got["skill"]["files"][0]["path"], "references/a.md");
  EXPECT_EQ(got["skill"]["files"][0]["text_editable"], true);
  // 1001 extra files push the package past its limits. get still answers, but reports the package
  // as unavailable and unwritable, with no revision, a truncated file list and no per-file hash.
  for (int i = 0; i < 1001; ++i) write_text(roots_.user / "demo" / "assets" / ("f" + std::to_string(i)), "x");
  const ojson big = svc.get_skill({{"action", "get"}, {"skill", "user:demo"}});
  EXPECT_EQ(big["skill"]["unavailable_reason"], "package_too_large");
  EXPECT_EQ(big["skill"]["writable"], false);
  EXPECT_TRUE(big["skill"]["revision"].is_null());
  EXPECT_TRUE(big["skill"]["files_truncated"].get<bool>());
  EXPECT_TRUE(big["skill"]["files"][0]["sha256"].is_null());
}

TEST_F(ManageServiceTest, DoctorReportsWhatItCannotDecideAndKeepsIt) {
  create("demo");
  const fs::path transactions = roots_.user / ".skill-manage-transactions";
  // A transaction directory with no journal cannot be decided.
  fs::create_directories(transactions / "sm_nojournal");
  // This journal names /etc as its target, which is not where a transaction for user:demo belongs.
  write_text(transactions / "sm_outside" / "journal.json",
             json{{"transaction_id", "sm_outside"},
                  {"action", "create"},
                  {"skill_ref", "user:demo"},
                  {"source_root", corvane::resolved_path(roots_.user).string()},
                  {"target", "/etc"},
                  {"staging", nullptr},
                  {"backup", nullptr},
                  {"trash", nullptr}}
                 .dump());
  m::SkillManageDoctor doctor(roots_, state(), true);
  const auto reports = doctor.repair();
  // Both transactions are reported, with sm_nojournal first.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["transaction"], "sm_nojournal");
  EXPECT_EQ(reports[0]["status"], "manual_repair_required");
  EXPECT_EQ(reports[1]["error"], "journal target path does not match the expected location");
  // Undecided transactions are left in place, and the foreign target is not touched.
  EXPECT_TRUE(fs::exists(transactions / "sm_nojournal"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // A second run gives identical reports, so reporting a transaction does not consume it.
  EXPECT_EQ(doctor.repair(), reports);
}

TEST_F(ManageServiceTest, FailedSwitchIsAbortedAndAudited) {
  create("demo");
  auto svc = service();
  const std::string revision = m::calculate_revision(roots_.user / "demo");
  // The hook throws at the fail-point between the two renames, in the middle of the package
  // switch.
  common::set_failpoint_hook([](std::string_view name) {
    if (name == "skill_manage.between_renames") throw std::runtime_error("simulated failure");
  });
  EXPECT_THROW(
      svc.modify_skill(
          {{"action", "modify"}, {"skill", "user:demo"}, {"expected_revision", revision}, {"description", "x"}}),
      std::runtime_error);
  // Clearing the hook lets later service calls run without interruption.
  common::set_failpoint_hook(nullptr);
  // The package is back at its old revision, no transaction remains, and the audit log ends with
  // intent followed by aborted.
  EXPECT_EQ(m::calculate_revision(roots_.user / "demo"), revision);
  EXPECT_TRUE(fs::is_empty(roots_.user / ".skill-manage-transactions"));
  const auto lines = audit_lines(state());
  EXPECT_EQ(lines.back()["phase"], "aborted");
  EXPECT_EQ(lines[lines.size() - 2]["phase"], "intent");
}

class ManageToolTest : public ManageServiceTest {};

TEST_F(ManageToolTest, RegistrationIsIdempotentPerContext) {
  const auto registry = corvane::make_deferred_registry();
  const auto first = corvane::register_skill_manage_tool(registry, home(), "s1", "r1", std::nullopt);
  // Registering again with the same arguments returns the same tool.
  EXPECT_EQ(corvane::register_skill_manage_tool(registry, home(), "s1", "r1", std::nullopt), first);
  try {
    // The same registry with a different run id is refused with the message checked below.
    corvane::register_skill_manage_tool(registry, home(), "s1", "r2", std::nullopt);
    ADD_FAILURE() << "another run id accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Deferred registry skill_manage is bound to a different execution context");
  }
  // A registry that already holds an unrelated skill_manage definition refuses the registration.
  const auto other = corvane::make_deferred_registry();
  other->register_definition(corvane::make_deferred_definition(
      "skill_manage", "x", json{{"type", "object"}},
      [](const json&, const corvane::ToolCallContext&) { return corvane::ToolResult("x"); }));
  EXPECT_THROW(corvane::register_skill_manage_tool(other, home(), "s1", "r1", std::nullopt), std::runtime_error);
  // Tool errors come back in the result's metadata rather than as exceptions: an unknown action
  // gives success false with code invalid_params.
  const auto result = first->execute(json{{"action", "rename"}}, {});
  EXPECT_EQ((*result.metadata)["error"]["code"], "invalid_params");
  EXPECT_EQ((*result.metadata)["success"], false);
}

TEST_F(ManageToolTest, ToolSearchShowsTheWholeSchemaAndExecutesThroughTheBridge) {
  const auto registry = corvane::make_deferred_registry();
  const auto context = corvane::make_deferred_context();
  corvane::register_skill_manage_tool(registry, home() / "ws", "s1", "r1", std::nullopt);
  // The run is begun before searching, and both calls below pass run id r1.
  context->begin_run("r1");
  auto search = corvane::make_tool_search_tool(registry, context);
  const auto found = search->execute(json{{"queries", {"create skill"}}}, {{}, "c1", "r1"});
  EXPECT_THAT(found.content, ::testing::HasSubstr("## skill_manage"));
  // The context externalises tool results over 6,000 characters; the model must see the schema whole.
  EXPECT_LT(found.content.size(), 6000u) << found.content.size();
  // The full content must fit under the same limit as the shown content.
  EXPECT_LT(found.full_content->size(), 6000u);
  auto run = corvane::make_defer_execute_tool(registry, context);
  // The create goes through the deferred execute bridge, which names the tool and passes its
  // parameters.
  const auto created = run->execute(
      json{{"tool_name", "skill_manage"},
           {"params", {{"action", "create"}, {"name", "demo"}, {"description", "d"}, {"instructions", "i"}}}},
      {{}, "c2", "r1"});
  ASSERT_TRUE(created.metadata) << created.content;
  EXPECT_EQ((*created.metadata)["success"], true) << created.content;
  EXPECT_EQ((*created.metadata)["catalog_changed"], true);
  // The package lands in the user root under the home directory, the same place the fixture's
  // roots_ points to.
  EXPECT_TRUE(fs::exists(roots_.user / "demo" / "SKILL.md"));
}

TEST_F(ManageToolTest, DefaultToolsFindSkillManage) {
  ASSERT_TRUE(corvane::register_default_skill_manage());
  // A second default registration also returns true, so the call can be repeated.
  EXPECT_TRUE(corvane::register_default_skill_manage());
  ASSERT_TRUE(corvane::all_tools_registry()->get("skill_manage"));
  ASSERT_TRUE(corvane::get_tool("tool_search"));
  // ALL_TOOLS' own context has no run; a run over the same registry searches what it holds.
  const auto context = corvane::make_deferred_context();
  context->begin_run("r1");
  const auto found = corvane::make_tool_search_tool(corvane::all_tools_registry(), context)
                         ->execute(json{{"queries", {"create skill"}}}, {{}, "c1", "r1"});
  EXPECT_THAT(found.content, ::testing::HasSubstr("## skill_manage"));
}

}  // namespace
