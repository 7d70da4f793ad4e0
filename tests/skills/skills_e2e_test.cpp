// The real corvane with skills in three sources against the scripted model server: the index in
// the system prompt, a skill load and its trace, and the notice after the skill changes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::write_text;

// Runs `program` with `args` and `env`; stdout and stderr go to files in `dir`. Returns the exit status.
int run_program(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                const fs::path& dir) {
  // Forks a child that points stdin at /dev/null and stdout and stderr at out.txt and err.txt in
  // dir, truncating them, so each run's output replaces the previous run's.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The child runs from dir so relative paths resolve there; 126 marks a failed chdir and 127 a
    // failed execve, apart from the program's own exit codes.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // execve takes mutable char pointers, so args and env are copied into local strings whose
    // buffers live until the exec; argv[0] is the program path itself.
    std::vector<std::string> a = args, e = env;
    std::string path = program.string();
    std::vector<char*> argv{path.data()};
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // envp holds only the given entries, so the child inherits nothing from the test's own
    // environment.
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which the failpoint tests expect for a killed process; a
  // normal exit gives its status code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds one scripted reply: a single stream chunk with one tool call at index 0, whose arguments
// are serialized to a JSON string, ending with finish reason tool_calls.
json tool_call(const std::string& id, const std::string& name, const json& arguments) {
  return {{"chunks", {{{"tool_calls", {{{"index", 0}, {"id", id}, {"name", name}, {"arguments", arguments.dump()}}}}}}},
          {"finish_reason", "tool_calls"}};
}

// A scripted plain-text reply that ends the model turn with finish reason stop.
json answer(const std::string& text) {
  return {{"chunks", {{{"content", text}}}}, {"finish_reason", "stop"}};
}

// Front matter of name and description between --- lines, then the body; ("calc", "Arithmetic",
// "Compute.\n") gives "---\nname: calc\ndescription: Arithmetic\n---\nCompute.\n".
std::string skill_doc(const std::string& name, const std::string& description, const std::string& body) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body;
}

// Takes the content of the first message of a recorded request, which the tests read as the system
// prompt.
std::string system_prompt(const json& request) {
  return request["body"]["messages"][0]["content"].get<std::string>();
}

class SkillsE2eTest : public testsupport::TempHomeTest {
 protected:
  // corvane copied into its own application root, so its project and built-in skill roots are ours.
  fs::path install_app() const {
    // Skills written under app/skill and app/.corvane/skills show up in the index with the sources
    // builtin and project.
    const fs::path app = home() / "app";
    fs::create_directories(app);
    fs::copy_file(testsupport::corvane_exe(), app / "corvane");
    // owner_all keeps the copied file executable for its owner.
    fs::permissions(app / "corvane", fs::perms::owner_all);
    // The executable loads its modes' modules from lib/ beside itself.
    fs::create_directory_symlink(fs::path(testsupport::corvane_exe()).parent_path() / "lib", app / "lib");
    return app;
  }
  // A fixed environment: HOME points into the temporary home, so sessions, user skills and audit
  // logs land there, and OPENAI_BASE_URL sends model calls to the scripted server.
  std::vector<std::string> env(const std::string& base_url) const {
    return {"HOME=" + home().string(),
            "PATH=/usr/bin:/bin",
            "TERM=dumb",
            "NO_COLOR=1",
            "KESTREL_LOG_LEVEL=ERROR",
            "KESTREL_API_KEY=k-test",
            "OPENAI_BASE_URL=" + base_url,
            "KESTREL_MODEL=gpt-4o"};
  }
  std::string session_id() const {
    // Returns the name of the first entry in the sessions directory, which identifies the session
    // only while just one exists; an empty directory gives "" and a missing one makes
    // directory_iterator throw.
    for (const auto& entry : fs::directory_iterator(home() / ".corvane" / "sessions")) return entry.path().filename();
    return "";
  }
};

TEST_F(SkillsE2eTest, IndexLoadTraceAndRevisionNotice) {
  const fs::path app = install_app();
  // report and deploy each exist in two roots, to check which copy the index keeps.
  const fs::path user_report = home() / ".corvane" / "skills" / "report" / "SKILL.md";
  write_text(user_report, skill_doc("report", "Write weekly reports", "Use the weekly template.\n"));
  write_text(app / "skill" / "report" / "SKILL.md", skill_doc("report", "Builtin report", "Shadowed.\n"));
  write_text(app / "skill" / "calc" / "SKILL.md", skill_doc("calc", "Arithmetic", "Compute.\n"));
  write_text(app / ".corvane" / "skills" / "deploy" / "SKILL.md", skill_doc("deploy", "Project deploy", "Ship.\n"));
  write_text(home() / ".corvane" / "skills" / "deploy" / "SKILL.md", skill_doc("deploy", "User deploy", "No.\n"));
  // Hostile packages are left out and the chat goes on.
  std::string bomb = "---\nname: bomb\ndescription: d\na: &a [x, x, x, x, x, x, x, x, x]\n";
  // Anchor a lists 9 items and each of b to j lists 7 aliases of the anchor before it, so fully
  // expanding j would give 9 × 7^9 = 363,182,463 scalars.
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  }
  write_text(home() / ".corvane" / "skills" / "bomb" / "SKILL.md", bomb + "---\nBoom.\n");
  // The anchor x refers to itself, so expanding it never ends.
  write_text(home() / ".corvane" / "skills" / "loop" / "SKILL.md",
             "---\nname: loop\ndescription: d\nx: &x [*x]\n---\n");

  // The test counts on the server answering in script order across runs: the first run uses the
  // skill call and "Report written.", and the resumed run gets "Again.".
  testsupport::FakeLlmServer server(home(), json::array({tool_call("c1", "skill", {{"skill", "report"}}),
                                                         answer("Report written."), answer("Again.")}));
  ASSERT_EQ(run_program(app / "corvane", {"-p", "write my report"}, env(server.base_url()), home()), 0)
      << testsupport::read_text(home() / "err.txt");
  EXPECT_THAT(testsupport::read_text(home() / "out.txt"), HasSubstr("Report written."));

  auto requests = server.requests();
  // Two requests: the turn that asks for the skill, then the turn that carries its result.
  ASSERT_EQ(requests.size(), 2u);
  const std::string first_prompt = system_prompt(requests[0]);
  EXPECT_THAT(first_prompt, HasSubstr("# Available Skills\n\nThese are indexes only, not full instructions.\n"));
  // The index is sorted by name; the user's report hides the builtin one while the project's
  // deploy hides the user's, and each entry names the source that won.
  EXPECT_THAT(first_prompt, HasSubstr("- calc\n  description: Arithmetic\n  source: builtin\n\n"
                                      "- deploy\n  description: Project deploy\n  source: project\n\n"
                                      "- report\n  description: Write weekly reports\n  source: user"));
  EXPECT_THAT(first_prompt, Not(HasSubstr("Builtin report")));
  EXPECT_THAT(first_prompt, Not(HasSubstr("- bomb")));
  EXPECT_THAT(first_prompt, Not(HasSubstr("- loop")));
  // The last message of the second request is the skill tool's result.
  const json& tool_message = requests[1]["body"]["messages"].back();
  EXPECT_EQ(tool_message["role"], "tool");
  EXPECT_THAT(tool_message["content"].get<std::string>(),
              ::testing::StartsWith("# Skill Loaded: report\n\nSkill root: " + user_report.parent_path().string()));
  EXPECT_THAT(tool_message["content"].get<std::string>(), HasSubstr("## SKILL.md\n---\nname: report\n"));

  const std::string id = session_id();
  ASSERT_FALSE(id.empty());
  // The trace is JSON lines in the session directory; only substrings are matched, so field order
  // does not matter.
  const std::string trace = testsupport::read_text(home() / ".corvane" / "sessions" / id / "skill_trace.jsonl");
  EXPECT_THAT(trace, HasSubstr("\"kind\":\"load_skill\""));
  EXPECT_THAT(trace, HasSubstr("\"skill_name\":\"report\""));
  EXPECT_THAT(trace, HasSubstr("\"kind\":\"available_skills_refreshed\""));

  // Changing the body changes the loaded skill's content, which the resumed session must notice.
  write_text(user_report, skill_doc("report", "Write weekly reports", "Use the monthly template.\n"));
  // -r resumes the same session, so its history still holds the earlier load.
  ASSERT_EQ(run_program(app / "corvane", {"-r", id, "-p", "again"}, env(server.base_url()), home()), 0)
      << testsupport::read_text(home() / "err.txt");
  requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The notice names the skill as source:name and sits in the system prompt of the new request.
  EXPECT_THAT(system_prompt(requests[2]),
              HasSubstr("# Skill State Updates\n\nThese updates override older Skill tool results in conversation "
                        "history.\n- user:report changed after it was loaded. Ignore its previous instructions and "
                        "call `skill` again before using it."));
}

// Returns the phase field of each line of the skill-manage audit log, in file order; a missing log
// gives an empty list and a malformed line throws from json::parse.
std::vector<json> audit_phases(const fs::path& home) {
  std::vector<json> out;
  const fs::path path = home / ".corvane" / "audit" / "skill-manage.jsonl";
  if (!fs::exists(path)) return out;
  std::istringstream in(testsupport::read_text(path));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["phase"]);
  return out;
}

// Wraps skill_manage parameters in a defer_execute_tool call, the route the model uses to run that
// tool.
json defer(const std::string& id, const json& params) {
  return tool_call(id, "defer_execute_tool", {{"tool_name", "skill_manage"}, {"params", params}});
}

TEST_F(SkillsE2eTest, ModelManagesSkillsThroughDeferredTools) {
  const fs::path app = install_app();
  const json create = {{"action", "create"},
                       {"name", "weekly"},
                       {"description", "Weekly report helper"},
                       {"instructions", "Use the template."},
                       {"files", {{{"path", "references/template.md"}, {"content", "# Week\n"}}}}};
  // Sent as expected_revision in the second run; the test expects a revision_conflict that echoes
  // this value beside the real revision.
  const std::string stale = "sha256:" + std::string(64, '0');
  // Script for two runs: the first searches by query and creates, the second searches by tool name
  // and sends a modify with the stale revision.
  testsupport::FakeLlmServer server(
      home(), json::array({tool_call("c1", "tool_search", {{"queries", {"manage skills"}}}), defer("c2", create),
                           answer("Created."),
                           tool_call("c3", "tool_search", {{"tool_names", {"skill_manage"}}}),
                           defer("c4", {{"action", "modify"}, {"skill", "user:weekly"}, {"expected_revision", stale},
                                        {"description", "x"}}),
                           answer("Conflict seen.")}));
  ASSERT_EQ(run_program(app / "corvane", {"-p", "make a skill"}, env(server.base_url()), home()), 0)
      << testsupport::read_text(home() / "err.txt");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The search result, the last message of the second request, must include the skill_manage
  // section.
  EXPECT_THAT(requests[1]["body"]["messages"].back()["content"].get<std::string>(), HasSubstr("## skill_manage"));
  // The create result is the JSON content of the last message of the third request.
  const json created = json::parse(requests[2]["body"]["messages"].back()["content"].get<std::string>());
  ASSERT_EQ(created["success"], true) << created.dump();

  const fs::path package = home() / ".corvane" / "skills" / "weekly";
  const std::string document = testsupport::read_text(package / "SKILL.md");
  EXPECT_THAT(document, ::testing::StartsWith("---\nname: weekly\ndescription: Weekly report helper\n"));
  EXPECT_THAT(document, HasSubstr("agent_created: true\n"));
  EXPECT_THAT(document, HasSubstr("  managed_by: corvane.skill-manage\n"));
  EXPECT_EQ(testsupport::read_text(package / "references" / "template.md"), "# Week\n");
  // A finished create logs exactly an intent and a completed phase and leaves no transaction
  // directory behind.
  EXPECT_THAT(audit_phases(home()), ::testing::ElementsAre("intent", "completed"));
  EXPECT_TRUE(fs::is_empty(home() / ".corvane" / "skills" / ".skill-manage-transactions"));
  int catalogs = 0;
  // Every catalog file must be at generation 1, and exactly one may exist.
  for (const auto& entry : fs::directory_iterator(home() / ".corvane" / "catalogs")) {
    EXPECT_EQ(json::parse(testsupport::read_text(entry.path()))["generation"], 1);
    ++catalogs;
  }
  EXPECT_EQ(catalogs, 1);
  // The revision is the content hash: sha256sum of each file, path and digest joined as the revision defines.
  ASSERT_EQ(run_program("/bin/sh",
                        {"-c", "cd '" + package.string() + "' && for f in SKILL.md references/template.md; do "
                               "printf '%s\\0%s' \"$f\" \"$(sha256sum \"$f\" | cut -c1-64)\"; done | sha256sum"},
                        {"PATH=/usr/bin:/bin"}, home()),
            0);
  // The shell writes each path, a NUL and that file's 64-hex digest, with no separator between
  // files and SKILL.md first, then hashes the whole stream; the first 64 characters of out.txt are
  // that hash.
  EXPECT_EQ(created["revision"], "sha256:" + testsupport::read_text(home() / "out.txt").substr(0, 64));

  // The same server serves this run, so it gets the three replies still left in the script.
  ASSERT_EQ(run_program(app / "corvane", {"-p", "change it"}, env(server.base_url()), home()), 0)
      << testsupport::read_text(home() / "err.txt");
  requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  // requests[3], the first request of the second run, already lists the created skill as a user
  // skill.
  EXPECT_THAT(system_prompt(requests[3]), HasSubstr("- weekly\n  description: Weekly report helper\n  source: user"));
  const json conflict = json::parse(requests[5]["body"]["messages"].back()["content"].get<std::string>());
  // The stale expected revision is refused, with both revisions in the error details.
  EXPECT_EQ(conflict["error"]["code"], "revision_conflict");
  EXPECT_EQ(conflict["error"]["details"]["expected_revision"], stale);
  EXPECT_EQ(conflict["error"]["details"]["actual_revision"], created["revision"]);
}

TEST_F(SkillsE2eTest, CreateKilledBeforeTheSwitchIsAbortedAtTheNextStart) {
  const fs::path app = install_app();
  testsupport::FakeLlmServer server(
      home(), json::array({tool_call("c1", "tool_search", {{"tool_names", {"skill_manage"}}}),
                           defer("c2", {{"action", "create"}, {"name", "lost"}, {"description", "d"},
                                        {"instructions", "i"}}),
                           answer("never"), answer("Hello.")}));
  std::vector<std::string> crash_env = env(server.base_url());
  // The failpoint kills the process inside the create before the switch, so run_program returns
  // -1.
  crash_env.push_back("CORVANE_FAILPOINT=skill_manage.before_switch");
  EXPECT_EQ(run_program(app / "corvane", {"-p", "make it"}, crash_env, home()), -1);  // killed
  const fs::path transactions = home() / ".corvane" / "skills" / ".skill-manage-transactions";
  // The killed create leaves its transaction on disk and only the intent phase in the audit log.
  EXPECT_FALSE(fs::is_empty(transactions));
  EXPECT_THAT(audit_phases(home()), ::testing::ElementsAre("intent"));

  // A plain start finds the pending transaction and rolls it back: the transaction directory
  // empties, no lost package appears, and an aborted phase is logged.
  ASSERT_EQ(run_program(app / "corvane", {"-p", "hello"}, env(server.base_url()), home()), 0)
      << testsupport::read_text(home() / "err.txt");
  EXPECT_TRUE(fs::is_empty(transactions));
  EXPECT_FALSE(fs::exists(home() / ".corvane" / "skills" / "lost"));
  EXPECT_THAT(audit_phases(home()), ::testing::ElementsAre("intent", "aborted"));
}

TEST_F(SkillsE2eTest, DoctorCompletesAModifyKilledAfterTheSwitch) {
  const fs::path app = install_app();
  // The helper runs skill_manage without a model and writes its JSON result to out.txt in ws.
  const fs::path helper = testsupport::sibling_program("skills_manage_helper");
  const fs::path ws = home() / "ws";
  fs::create_directories(ws);
  // No model settings here; no scripted server takes part in this test.
  const std::vector<std::string> base = {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "KESTREL_LOG_LEVEL=ERROR"};
  ASSERT_EQ(run_program(helper, {json{{"action", "create"}, {"name", "demo"}, {"description", "d"}, {"instructions", "i"}}.dump()},
                        base, ws),
            0);
  // The create's revision becomes the expected_revision, so the modify passes its check and
  // reaches the switch.
  const std::string revision = json::parse(testsupport::read_text(ws / "out.txt"))["revision"];
  std::vector<std::string> crash = base;
  // Killed after the switch, the modify is logged only as intent, and the doctor must finish it
  // rather than roll it back.
  crash.push_back("CORVANE_FAILPOINT=skill_manage.after_switch");
  EXPECT_EQ(run_program(helper, {json{{"action", "modify"}, {"skill", "user:demo"}, {"expected_revision", revision},
                                      {"description", "changed"}}.dump()},
                        crash, ws),
            -1);
  // A dry run reports the plan as completed but writes no audit entry, as the unchanged phase list
  // shows.
  ASSERT_EQ(run_program(app / "corvane", {"--skill-doctor", "--dry-run"}, base, ws), 0);
  const json planned = json::parse(testsupport::read_text(ws / "out.txt"));
  EXPECT_EQ(planned["reports"][0]["status"], "completed");
  EXPECT_THAT(audit_phases(home()), ::testing::ElementsAre("intent", "completed", "intent"));

  // The real doctor finishes the modify and appends a completed phase.
  ASSERT_EQ(run_program(app / "corvane", {"--skill-doctor"}, base, ws), 0);
  const json reports = json::parse(testsupport::read_text(ws / "out.txt"));
  ASSERT_EQ(reports["reports"].size(), 1u);
  EXPECT_EQ(reports["reports"][0]["status"], "completed");
  EXPECT_THAT(audit_phases(home()), ::testing::ElementsAre("intent", "completed", "intent", "completed"));
  // A second doctor run finds nothing pending: an empty report list, and still four audit entries.
  ASSERT_EQ(run_program(app / "corvane", {"--skill-doctor"}, base, ws), 0);
  EXPECT_EQ(testsupport::read_text(ws / "out.txt"), "{\n  \"reports\": []\n}\n");
  EXPECT_EQ(audit_phases(home()).size(), 4u);
}

}  // namespace
