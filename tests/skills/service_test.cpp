// The skill service: references, revision map, index and status texts, connector routing, the
// built-in runner info, the trace, the skill tool, and the cross-process state-file lock.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/strings.hpp"
#include "src/agent/bound_tools.hpp"
#include "src/build_profile.hpp"
#include "src/skills_v1/connector_registry.hpp"
#include "src/skills_v1/skill_tool.hpp"
#include "src/skills_v1/state_files.hpp"
#include "src/tools/deferred/bridge_tools.hpp"
#include "src/tools/registry.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using testsupport::write_text;

// Echoes the payload, as the simplest provider a test can register.
class EchoProvider final : public corvane::ProviderAdapter {
 public:
  // Category defaults to "messaging"; the status test passes "internal" to check that such a
  // provider is not listed.
  explicit EchoProvider(std::string id, std::string category = "messaging")
      : id_(std::move(id)), category_(std::move(category)) {}
  // The second field shows up as the display name in status text, for example "wecom (wecom app)".
  corvane::ProviderDescriptor describe() const override {
    return {id_, id_ + " app", category_, "device", "session", {}, {}};
  }
  // Echoes the payload under "data" with ok set to true; the provider state is ignored.
  json call_tool(const corvane::ToolSpec& spec, const json& payload,
                 const std::optional<corvane::ProviderState>&) override {
    return {{"ok", true}, {"tool_name", spec.tool_name}, {"data", payload}};
  }

 private:
  std::string id_;
  std::string category_;
};

// Fixture with all five roots laid out under the temporary home, plus a helper that opens one
// provider.
class SkillServiceTest : public testsupport::TempHomeTest {
 protected:
  // The provider and tool registries are process-wide. Clearing them on both setup and teardown
  // keeps registrations from leaking between tests.
  SkillServiceTest() {
    corvane::clear_provider_registry();
    corvane::clear_tool_registry();
    roots_.project = home() / "ws" / ".corvane" / "skills";
    roots_.user = home() / ".corvane" / "skills";
    roots_.connector = home() / ".corvane" / "connectors" / "providers";
    roots_.marketplace = home() / ".corvane" / "plugins" / "marketplaces";
    roots_.builtin = home() / "app" / "skill";
  }
  ~SkillServiceTest() override {
    corvane::clear_provider_registry();
    corvane::clear_tool_registry();
  }
  // The builtin runtime root is where the skill tool looks for the runner; the tool test creates
  // "tinker" there.
  corvane::SkillServiceSettings settings() const {
    corvane::SkillServiceSettings s;
    s.source_roots = roots_;
    s.builtin_runtime_root = home() / "runtime";
    return s;
  }
  // A new service per call, so each check sees the files as they are at that moment.
  corvane::SkillV1Service service() const { return corvane::SkillV1Service(settings()); }
  // The package's description is "<name> helper" and its body "Steps for <name>."; extra lines go
  // inside the front matter.
  fs::path add(const fs::path& root, const std::string& dir, const std::string& name,
               const std::string& extra = "") const {
    const fs::path file = root / dir / "SKILL.md";
    write_text(
        file, "---\nname: " + name + "\ndescription: " + name + " helper\n" + extra + "---\nSteps for " + name + ".\n");
    return file;
  }
  // Registers feishu and opens it, authorised, in session s1 through the state files.
  void open_feishu() const {
    // Registration alone is not enough: the auth state file marks the provider authorized, and the
    // session file marks it active in s1 only.
    corvane::register_provider(std::make_shared<EchoProvider>("feishu"));
    write_text(home() / ".corvane" / "providers" / "provider_auth_states.json",
               R"({"providers": [{"provider_id": "feishu", "name": "Feishu", "auth_state": "authorized"}]})");
    write_text(home() / ".corvane" / "sessions" / "s1" / "connectors.json",
               R"({"session_id": "s1", "connectors": [{"provider_id": "feishu", "connection_state": "active"}]})");
  }
  // Returns the SkillError message, or "(loaded)" when loading succeeds.
  std::string load_error(const std::string& reference, const std::optional<std::string>& session = {}) const {
    try {
      service().load_agent_skill(reference, session);
    } catch (const corvane::SkillError& e) {
      return e.what();
    }
    return "(loaded)";
  }

  corvane::SkillSourceRoots roots_;
};

// Covers the accepted reference forms, case folding, directory aliases, ambiguity and visibility
// per session.
TEST_F(SkillServiceTest, ReferenceGrammar) {
  add(roots_.marketplace, "acme/pack/lark-doc", "lark-doc");
  add(roots_.marketplace, "other/lark-doc", "lark-doc");
  add(roots_.user, "report-dir", "report");
  add(roots_.connector, "feishu/lark-doc", "lark-doc");
  add(roots_.connector, "wecom/notes", "notes");

  // Namespace and name are matched without case, and the returned reference is lower-case.
  EXPECT_EQ(service().load_agent_skill("marketplace:ACME:lark-doc").skill_ref, "marketplace:acme:lark-doc");
  // Spaces around the parts are trimmed. A first part that is not a source name is tried as a
  // namespace.
  EXPECT_EQ(service().load_agent_skill(" other : LARK-DOC ").skill_ref, "marketplace:other:lark-doc")
      << "a namespace alone searches both nested sources";
  // Two marketplace namespaces hold "lark-doc", so source plus name alone cannot choose between
  // them.
  EXPECT_EQ(load_error("marketplace:lark-doc"),
            "Skill 'marketplace:lark-doc' is ambiguous; use source:namespace:name.");
  // The connector package of that name claims it while unavailable, so no marketplace copy is
  // found by the bare name.
  EXPECT_EQ(load_error("LARK-DOC"), "Skill 'LARK-DOC' is not visible in the current session.")
      << "the unavailable connector package of that name hides the marketplace ones from bare names";
  // The directory name resolves too, but the reference uses the front-matter name.
  EXPECT_EQ(service().load_agent_skill("user:report-dir").skill_ref, "user:report") << "the directory name is an alias";
  EXPECT_EQ(load_error("project:report"), "Skill 'project:report' is not visible in the current session.");
  EXPECT_EQ(load_error("connector:feishu:lark-doc", "s1"),
            "Skill 'connector:feishu:lark-doc' is not visible in the current session.")
      << "no provider is registered, so connector skills are unavailable";
  // Four parts is no valid form and is reported in the same words as an unknown skill.
  EXPECT_EQ(load_error("a:b:c:d"), "Skill 'a:b:c:d' is not visible in the current session.");

  open_feishu();
  // Once the provider is open in s1, the full form, the source with name, and the namespace with
  // name all reach the same package.
  for (const char* reference : {"connector:feishu:lark-doc", "connector:lark-doc", "feishu:lark-doc"}) {
    const auto loaded = service().load_agent_skill(reference, "s1");
    EXPECT_EQ(loaded.skill_ref, "connector:feishu:lark-doc") << reference;
    EXPECT_EQ(loaded.readonly, true);
  }
  EXPECT_EQ(service().load_agent_skill("lark-doc", "s1").skill_ref, "connector:feishu:lark-doc")
      << "connector outranks marketplace once its provider is callable";
  EXPECT_EQ(load_error("connector:feishu:lark-doc", "s2"),
            "Skill 'connector:feishu:lark-doc' is not visible in the current session.")
      << "another session has not opened the provider";
  // "notes" belongs to a provider that is neither registered nor opened, so it stays hidden even
  // in s1.
  EXPECT_EQ(load_error("connector:notes", "s1"), "Skill 'connector:notes' is not visible in the current session.");
}

// Checks the snapshot contents and revisions, the index text, and how revisions react to time
// changes, edits and removals.
TEST_F(SkillServiceTest, SnapshotRevisionsAndIndexText) {
  const fs::path report = add(roots_.user, "report", "report");
  add(roots_.builtin, "report", "report");
  add(roots_.builtin, "calc", "calc");
  add(roots_.connector, "feishu/lark-doc", "lark-doc");
  // The connector package is left out because no provider is open, and builtin "report" is hidden
  // by the user copy.
  auto [items, revisions] = service().list_available_skills_snapshot();
  std::vector<std::string> listed;
  for (const auto& item : items) listed.push_back(item.source + ":" + item.name);
  EXPECT_THAT(listed, ElementsAre("builtin:calc", "user:report"));
  ASSERT_EQ(revisions.size(), 2u);
  // A revision is a digest of the file text, for example "sha256:" followed by 64 hex digits.
  EXPECT_EQ(revisions.at("user:report"), corvane::skill_revision(testsupport::read_text(report)));
  EXPECT_THAT(revisions.at("user:report"), ::testing::MatchesRegex("sha256:[0-9a-f]{64}"));

  // One block per item, separated by blank lines with no trailing newline. An empty item list
  // gives an empty string, not the header.
  EXPECT_EQ(corvane::SkillV1Service::build_available_skills_summary_from_items(items),
            "# Available Skills\n\nThese are indexes only, not full instructions.\n"
            "If the user request matches an available skill, call the `skill` tool with `skill: \"<name>\"` before "
            "answering or acting.\nDo not answer from this index alone.\n\n"
            "- calc\n  description: calc helper\n  source: builtin\n\n"
            "- report\n  description: report helper\n  source: user");
  EXPECT_EQ(corvane::SkillV1Service::build_available_skills_summary_from_items({}), "");

  const auto before = revisions.at("user:report");
  // Moving the modification time back an hour leaves the text, and so the revision, unchanged.
  fs::last_write_time(report, fs::last_write_time(report) - std::chrono::hours(1));
  EXPECT_EQ(service().list_available_skills_snapshot().second.at("user:report"), before) << "time alone is no change";
  write_text(report, testsupport::read_text(report) + "More.\n");
  EXPECT_NE(service().list_available_skills_snapshot().second.at("user:report"), before);
  // With the user copy removed, the builtin one takes its place under its own reference.
  fs::remove_all(report.parent_path());
  EXPECT_EQ(service().list_available_skills_snapshot().second.count("user:report"), 0u);
  EXPECT_EQ(service().list_available_skills_snapshot().second.count("builtin:report"), 1u)
      << "the shadowed package shows once the user one is gone";
}

// A chat's snapshot reuses what earlier ones read while the files stay the same; after edits,
// removals and additions it must give exactly what a snapshot reading everything afresh gives.
TEST_F(SkillServiceTest, WarmSnapshotEqualsAColdOne) {
  // Opening the provider makes the connector package visible in s1, so the snapshot covers every
  // source.
  open_feishu();
  const fs::path edited = add(roots_.user, "edited", "edited");
  const fs::path first_dup = add(roots_.user, "a", "dup");  // path order puts "a" before "a-b"
  add(roots_.user, "a-b", "dup", "binary: true\n");
  // A package outside the roots, linked into the user root below.
  add(home() / "elsewhere", "linked", "linked");
  fs::create_directories(roots_.user);
  fs::create_directory_symlink(home() / "elsewhere" / "linked", roots_.user / "linked");
  add(roots_.marketplace, "vendor/dup", "mdup");
  add(roots_.marketplace, "vendor-b/dup", "mdup", "binary: true\n");
  add(roots_.marketplace, "vendor/gone/pkg", "gone");
  // A package directly at the marketplace root gets the namespace "unknown".
  write_text(roots_.marketplace / "SKILL.md", "---\nname: top\ndescription: at the root\n---\n");
  add(roots_.connector, "feishu/lark-doc", "lark-doc");
  add(roots_.project, "proj", "proj");
  add(roots_.builtin, "calc", "calc");

  struct Look {
    corvane::AvailableSkillsSnapshot snapshot;
    std::string summary;
    std::string summaries;
  };
  // Each look builds a new adapter, yet parses kept from earlier looks are reused; a cold look
  // must call forget_skill_file_facts first.
  const auto look = [&] {
    corvane::SkillServiceAdapter adapter(settings());
    Look out{adapter.available_skills(std::string("s1"), std::nullopt), "", ""};
    out.summary = adapter.skills_summary(std::string("s1"), std::nullopt, out.snapshot);
    for (const auto& summary : service().list_skill_summaries({}, std::string("s1")))
      out.summaries += summary.to_json().dump() + "\n";
    return out;
  };
  const auto expect_warm_equals_cold = [&](const Look& warm) {
    // Drops every kept parse, so the following look rereads all files.
    corvane::forget_skill_file_facts();
    const Look cold = look();
    EXPECT_EQ(warm.snapshot.names, cold.snapshot.names);
    EXPECT_EQ(warm.snapshot.revisions, cold.snapshot.revisions);
    EXPECT_EQ(warm.summary, cold.summary);
    EXPECT_EQ(warm.summaries, cold.summaries);
  };
  // Swaps text of equal length and restores both times, so only the content differs.
  const auto rewrite_in_place_keeping_size_and_time = [&](const std::string& from, const std::string& to) {
    struct stat before {};
    ASSERT_EQ(::stat(edited.c_str(), &before), 0);
    write_text(edited, common::replace_all(testsupport::read_text(edited), from, to));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, edited.c_str(), times, 0), 0);
  };

  // Installed skills are old files: only those are kept parsed, so let them settle before the first look.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const Look first = look();
  // Expected order: builtin, connector, marketplace, project, then user. Each name appears once:
  // "dup" and "mdup" once each.
  EXPECT_THAT(first.snapshot.names,
              ElementsAre("calc", "lark-doc", "gone", "mdup", "top", "proj", "dup", "edited", "linked"));
  // The user "dup" revision is that of the "a" package, which path order puts first.
  EXPECT_EQ(first.snapshot.revisions.at("user:dup"), corvane::skill_revision(testsupport::read_text(first_dup)));
  // Likewise the marketplace "mdup" comes from vendor, not vendor-b.
  EXPECT_EQ(first.snapshot.revisions.count("marketplace:vendor:mdup"), 1u);
  EXPECT_EQ(first.snapshot.revisions.count("marketplace:unknown:top"), 1u);
  expect_warm_equals_cold(first);

  look();  // keeps every file parsed again, as the chat before this one would have
  // "edited" and "EDITED" have the same length, so only the content shows the change.
  rewrite_in_place_keeping_size_and_time("Steps for edited.", "Steps for EDITED.");
  fs::remove_all(roots_.marketplace / "vendor" / "gone");
  add(roots_.marketplace, "vendor/new", "fresh");
  add(roots_.user, "new", "new-user");
  const Look changed = look();
  EXPECT_EQ(changed.snapshot.revisions.at("user:edited"), corvane::skill_revision(testsupport::read_text(edited)));
  EXPECT_NE(changed.snapshot.revisions.at("user:edited"), first.snapshot.revisions.at("user:edited"));
  EXPECT_EQ(changed.snapshot.revisions.count("marketplace:vendor:gone"), 0u);
  EXPECT_EQ(changed.snapshot.revisions.count("marketplace:vendor:fresh"), 1u);
  EXPECT_EQ(changed.snapshot.revisions.count("user:new-user"), 1u);
  expect_warm_equals_cold(changed);

  // Changed again within the second it was last read: its stamp proves nothing yet.
  look();
  // This edit comes right after a look, within the same second. A matching size and time must not
  // be taken as proof that nothing changed.
  rewrite_in_place_keeping_size_and_time("Steps for EDITED.", "Steps for Edited.");
  const Look again = look();
  EXPECT_EQ(again.snapshot.revisions.at("user:edited"), corvane::skill_revision(testsupport::read_text(edited)));
  expect_warm_equals_cold(again);
}

// Covers the connector status text, the agent context, mounted connector skills, and how call_tool
// routes by provider state.
TEST_F(SkillServiceTest, ConnectorStatusMountsAndRouting) {
  // With no skills and no providers the context is empty, not a bare header.
  EXPECT_EQ(service().build_agent_context_summary("s1"), "") << "no skills and no providers";
  // typical_intents are trimmed with empty entries dropped, and files under scripts are indexed
  // per mounted package.
  add(roots_.connector, "feishu/lark-doc", "lark-doc", "typical_intents: [' find a doc ', '']\n");
  write_text(roots_.connector / "feishu" / "lark-doc" / "scripts" / "go.sh", "x");
  corvane::register_provider(std::make_shared<EchoProvider>("wecom"));
  // The "internal" provider is absent from the expected status list; wecom is listed as registered
  // but unauthorised.
  corvane::register_provider(std::make_shared<EchoProvider>("audit", "internal"));
  open_feishu();
  EXPECT_EQ(service().build_provider_status_summary("s1"),
            "# Connector Status\nThis is status metadata only. Connector lifecycle is controlled by the host UI/API.\n"
            "- feishu (Feishu): active and available.\n"
            "- wecom (wecom app): not authorized. Host action: authorize wecom, then open it in this session.");
  // In s2 the same provider is authorized but not opened, which gets its own host action.
  EXPECT_THAT(service().build_provider_status_summary("s2"),
              ::testing::HasSubstr("- feishu (Feishu): authorized but not open in this session. Host action: open "
                                   "feishu in this session before using it."));
  EXPECT_THAT(service().build_agent_context_summary("s1"),
              ::testing::HasSubstr("host UI/API.\n- feishu (Feishu): active and available.\n- wecom"));
  EXPECT_THAT(service().build_agent_context_summary("s1"), ::testing::HasSubstr("\n\n# Available Skills\n"));
  EXPECT_THAT(service().build_agent_context_summary("s1"), ::testing::HasSubstr("  provider: feishu"));

  // Connector skills are mounted only in a session where their provider is open.
  const auto mounted = service().list_session_connector_skills("s1");
  ASSERT_EQ(mounted.size(), 1u);
  EXPECT_EQ(mounted[0]["typical_intents"], json::array({"find a doc"}));
  EXPECT_EQ(mounted[0]["script_index"][0]["path"], "scripts/go.sh");
  EXPECT_TRUE(service().list_session_connector_skills("s2").empty());

  // echo belongs to the opened provider; orphan names a provider that was never registered.
  corvane::register_tool({"echo", "feishu", "read", "Echo.", nullptr, nullptr, true, true});
  corvane::register_tool({"orphan", "nobody", "read", "Orphan.", nullptr, nullptr, false, false});
  // echo has no session_id here and reports session_required. An unknown name gives a not-found
  // message. orphan reports provider_error.
  EXPECT_EQ(service().call_tool("echo", {{"q", 1}})["status"], "session_required");
  EXPECT_EQ(service().call_tool("missing", json::object())["message"], "Tool not found: missing");
  EXPECT_EQ(service().call_tool("orphan", json::object())["status"], "provider_error");
  // In s2 the provider is not open, so the call is refused with a suggestion to open it.
  const json disconnected = service().call_tool("echo", {{"session_id", "s2"}});
  EXPECT_EQ(disconnected["status"], "provider_disconnected");
  EXPECT_EQ(disconnected["suggested_action"], "open_provider");
  // In s1 the call reaches EchoProvider, and the payload comes back under data.
  EXPECT_EQ(service().call_tool("echo", {{"session_id", "s1"}, {"q", 1}})["data"]["q"], 1);
  // Its provider is registered but not authorized, which is reported even though no session is
  // given.
  corvane::register_tool({"needs_auth", "wecom", "read", "W.", nullptr, nullptr, true, false});
  EXPECT_EQ(service().call_tool("needs_auth", json::object())["status"], "provider_not_authorized");
}

// Building a service registers the built-in tool specs of the current build profile; the "core"
// profile registers none.
TEST_F(SkillServiceTest, BootstrapFollowsTheBuildProfile) {
  service();
  ASSERT_TRUE(corvane::get_tool_spec("feishu_search_user"));
  EXPECT_EQ((*corvane::get_tool_spec("feishu_search_user")->input_schema)["required"], json::array({"query"}));
  // A built-in tool whose provider adapter is missing reports that adapter by name.
  EXPECT_EQ(service().call_tool("stub_search", {{"session_id", "s1"}})["message"],
            "Provider adapter 'stub' is not registered.");
  EXPECT_EQ(service().call_tool("feishu_whoami", json::object())["status"], "provider_error")
      << "a tool that needs no active provider goes straight to the provider check";

  // The profile is read once and cached, so the cache is cleared after setting the variable and
  // again at the end, so a later lookup reads the profile anew.
  corvane::clear_tool_registry();
  testsupport::ScopedEnv core("CORVANE_BUILD_PROFILE", "core");
  corvane::clear_build_profile_cache();
  EXPECT_EQ(service().call_tool("stub_search", {{"session_id", "s1"}})["status"], "tool_not_found");
  EXPECT_TRUE(corvane::list_tool_specs().empty());
  corvane::clear_build_profile_cache();
}

// Covers the loaded-skill text, its metadata, revision tracking, revocation and the trace per
// session.
TEST_F(SkillServiceTest, SkillToolLoadsTracesAndTracksRevisions) {
  add(roots_.builtin, "calc-dir", "calc", "binary: yes\n");
  add(roots_.user, "report", "report");
  // Bound to session s1 and run "run-1"; the first argument is left empty.
  corvane::SkillV1Tool tool(std::nullopt, "s1", "run-1", settings());

  // With args given, even empty, an Invocation Args section appears. With no runner in the runtime
  // root, the builtin section reports unavailable. The skill root shown is the directory path.
  auto result = corvane::run_tool(tool, {{"skill", "calc"}, {"args", ""}});
  EXPECT_THAT(result.content,
              ::testing::StartsWith("# Skill Loaded: calc\n\nSkill root: " + (roots_.builtin / "calc-dir").string() +
                                    "\n\n## Invocation Args\n\n\n## Builtin Runtime\n- status: "
                                    "unavailable\n- message: Builtin runtime is unavailable."));
  EXPECT_THAT(result.content, ::testing::HasSubstr("or run scripts.\n\n## SKILL.md\n---\nname: calc\n"));
  // The metadata names the runner skill after the package directory, "calc-dir", not after the
  // front-matter name.
  EXPECT_EQ(result.full_content, result.content);
  ASSERT_TRUE(result.metadata);
  EXPECT_EQ((*result.metadata)["tool_kind"], "skill_load");
  EXPECT_EQ((*result.metadata)["skill_ref"], "builtin:calc");
  EXPECT_EQ((*result.metadata)["builtin_runtime"]["skill_name"], "calc-dir");

  // Creating the runner file makes the runtime available with its path; without an args key the
  // Invocation Args section is left out.
  write_text(home() / "runtime" / "tinker", "#!/bin/sh\n");
  result = corvane::run_tool(tool, {{"skill", "calc"}});
  EXPECT_THAT(result.content,
              ::testing::HasSubstr("- status: available\n- executable: " + (home() / "runtime" / "tinker").string()));
  EXPECT_THAT(result.content, ::testing::Not(::testing::HasSubstr("Invocation Args")));

  result = corvane::run_tool(tool, {{"skill", "report"}});
  EXPECT_THAT(result.content, ::testing::Not(::testing::HasSubstr("Builtin Runtime")))
      << "user skills get no runner info";
  // An unknown skill comes back as an error text in the content rather than an exception.
  EXPECT_EQ(corvane::run_tool(tool, {{"skill", "nothing"}}).content,
            "Error executing skill: Skill 'nothing' is not visible in the current session.");

  // calc was loaded twice and report once, so two references are tracked.
  EXPECT_EQ(tool.loaded_skill_revisions().size(), 2u);
  // A modify invalidation does not revoke, while delete does; loading the skill again clears the
  // revocation.
  EXPECT_TRUE(tool.invalidate_loaded_skill("user:report", "modify"));
  EXPECT_TRUE(tool.revoked_skill_refs().empty());
  EXPECT_TRUE(tool.invalidate_loaded_skill("builtin:calc", "delete"));
  EXPECT_THAT(tool.revoked_skill_refs(), ElementsAre("builtin:calc"));
  corvane::run_tool(tool, {{"skill", "calc"}});
  EXPECT_TRUE(tool.revoked_skill_refs().empty()) << "loading again lifts the revocation";

  // Four events: the three calc loads and the one report load. The failed load of "nothing" leaves
  // no event.
  const auto trace = corvane::load_skill_trace("s1");
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_EQ(trace[0]["kind"], "load_skill");
  EXPECT_EQ(trace[0]["run_id"], "run-1");
  // An empty args string is kept as "", while a call with no args key records null.
  EXPECT_EQ(trace[0]["args"], "");
  EXPECT_EQ(trace[1]["args"], nullptr);
  EXPECT_EQ(trace[0]["skill_path"], (roots_.builtin / "calc-dir" / "SKILL.md").string());
  EXPECT_THAT(trace[0]["id"].get<std::string>(), ::testing::MatchesRegex("skill_trace_[0-9a-f]{16}"));
}

// Checks the order of the full agent tool set, the SKILL.md guard on generic file tools, and that
// the skill tool tracks loads.
TEST_F(SkillServiceTest, AgentToolSetPlacesSkillAndAppliesGuards) {
  fs::create_directories(home() / "ws");
  const auto tools = corvane::make_agent_tools(home() / "ws", "s1", "r1");
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool->name());
  EXPECT_EQ(names, (std::vector<std::string>{"bash", "read_file", "write_file", "edit_file", "glob", "grep", "agent",
                                             "report_files", "sql", "inspect_excel", "query_excel", "write_excel",
                                             "recall_operation_source", "skill", "tool_search", "defer_execute_tool"}));
  // A package in the user skills root; reading its SKILL.md through read_file must be blocked.
  const fs::path guarded = add(home() / ".corvane" / "skills", "report", "report");
  const auto read = corvane::get_tool("read_file", tools);
  ASSERT_TRUE(read);
  EXPECT_THAT(corvane::run_tool(*read, {{"file_path", guarded.string()}}).content,
              ::testing::StartsWith("Error: direct access to SKILL.md through generic file tools is blocked."));
  EXPECT_EQ(dynamic_cast<corvane::SkillLoadTracker*>(corvane::get_tool("skill", tools).get()) != nullptr, true);
}

// The sub-agent set matches the parent list without "agent". It has its own deferred context but
// shares the deferred registry.
TEST_F(SkillServiceTest, SubAgentSetSharesTheRegistryButNotTheDeferredContext) {
  const auto registry = corvane::make_deferred_registry();
  const auto tools = corvane::make_agent_tools(home(), "s1", "r1", registry);
  auto* agent = dynamic_cast<corvane::AgentTool*>(corvane::get_tool("agent", tools).get());
  ASSERT_NE(agent, nullptr);
  const auto sub = agent->make_sub_agent_tools();
  std::vector<std::string> names;
  for (const auto& tool : sub) names.push_back(tool->name());
  EXPECT_EQ(names, (std::vector<std::string>{"bash", "read_file", "write_file", "edit_file", "glob", "grep",
                                             "report_files", "sql", "inspect_excel", "query_excel", "write_excel",
                                             "recall_operation_source", "skill", "tool_search", "defer_execute_tool"}));
  const auto parent_search = corvane::get_tool("tool_search", tools);
  const auto sub_search = corvane::get_tool("tool_search", sub);
  EXPECT_NE(parent_search->deferred_context(), sub_search->deferred_context());

  // A tool registered once is found from the sub-agent's set too.
  registry->register_definition(corvane::make_deferred_definition(
      "demo_tool", "A demo.", {{"type", "object"}, {"properties", nlohmann::json::object()}},
      [](const nlohmann::json&, const corvane::ToolCallContext&) { return corvane::ToolResult("ran"); }));
  // The search runs inside a run begun on the sub-agent's context, with a matching tool_run_id in
  // the call.
  sub_search->deferred_context()->begin_run("toolrun_x");
  corvane::ToolCallContext call;
  call.tool_run_id = "toolrun_x";
  EXPECT_THAT(corvane::run_tool(*sub_search, {{"tool_names", {"demo_tool"}}}, call).content,
              ::testing::StartsWith("Found 1 deferred tool(s)."));
  sub_search->deferred_context()->end_run("toolrun_x");
}

// The trace is a file of one JSON object per line; only a broken final line is forgiven.
TEST_F(SkillServiceTest, TraceSkipsOnlyATornLastLine) {
  // append returns the stored event, keeping the given id and adding the session_id.
  const auto first = corvane::append_skill_trace_event("s1", {{"kind", "x"}, {"id", "mine"}});
  EXPECT_EQ(first["id"], "mine");
  EXPECT_EQ(first["session_id"], "s1");
  const fs::path path = corvane::skill_trace_path("s1");
  {
    std::ofstream out(path, std::ios::app);
    // A partial object with no newline, as left by an interrupted write.
    out << "{\"kind\": \"tor";
  }
  EXPECT_EQ(corvane::load_skill_trace("s1").size(), 1u);
  // Once another event is appended, the broken text is no longer the last line, and loading
  // throws.
  corvane::append_skill_trace_event("s1", {{"kind", "y"}});
  EXPECT_THROW(corvane::load_skill_trace("s1"), json::parse_error) << "a broken line inside the file is an error";
  // A session id containing ".." cannot become a trace path.
  EXPECT_THROW(corvane::skill_trace_path("../escape"), std::invalid_argument);
}

// A child process holds the lock while the parent tries to take it with a short timeout.
TEST_F(SkillServiceTest, FileLockIsExclusiveAcrossProcesses) {
  const fs::path lock_path = home() / "locks" / ".state.json.lock";
  // ready tells the parent the child holds the lock; release tells the child to let it go.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      // The child keeps the lock until the parent writes to release. Exit codes 2 and 3 mark pipe
      // failures.
      corvane::FileLock held(lock_path);
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      if (read(release[0], &byte, 1) != 1) _exit(3);
    }
    // _exit skips atexit handlers and stdio flushing, so the forked child does not run the test
    // framework's shutdown.
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  try {
    // While the child holds the lock, a 100 ms wait must end in SkillManageError with the code
    // "catalog_busy".
    corvane::FileLock busy(lock_path, std::chrono::milliseconds(100));
    ADD_FAILURE() << "the lock was taken twice";
  } catch (const corvane::SkillManageError& e) {
    EXPECT_EQ(e.code(), "catalog_busy");
    EXPECT_STREQ(e.what(), "Timed out waiting for the skill catalog lock.");
  }
  // Releases the child and checks that it exited normally, so the lock is free again.
  ASSERT_EQ(write(release[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent can now take the lock within the same short timeout.
  corvane::FileLock mine(lock_path, std::chrono::milliseconds(100));
  EXPECT_EQ(testsupport::read_text(lock_path), "0");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// A missing file or a non-object reads as an empty object, while invalid JSON throws. Writes use
// sorted keys, two-space indent and raw UTF-8, with no trailing newline.
TEST_F(SkillServiceTest, StatePayloadsAndAtomicWrites) {
  const fs::path path = home() / "state" / "x.json";
  EXPECT_EQ(corvane::read_state_payload(path), json::object());
  corvane::write_state_payload(path, {{"b", 1}, {"a", "é"}});
  EXPECT_EQ(testsupport::read_text(path), "{\n  \"a\": \"é\",\n  \"b\": 1\n}");
  write_text(path, "[1]");
  EXPECT_EQ(corvane::read_state_payload(path), json::object());
  write_text(path, "{bad");
  EXPECT_THROW(corvane::read_state_payload(path), json::parse_error);
  // The service reads the auth state file on construction, so a corrupt one makes the constructor
  // throw.
  EXPECT_THROW(corvane::SkillV1Service{[&] {
                 auto s = settings();
                 s.provider_auth_state_path = path;
                 return s;
               }()},
               json::parse_error);
}

}  // namespace
