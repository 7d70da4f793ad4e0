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
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<std::string> a = args, e = env;
    std::string path = program.string();
    std::vector<char*> argv{path.data()};
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

json tool_call(const std::string& id, const std::string& name, const json& arguments) {
  return {{"chunks", {{{"tool_calls", {{{"index", 0}, {"id", id}, {"name", name}, {"arguments", arguments.dump()}}}}}}},
          {"finish_reason", "tool_calls"}};
}

json answer(const std::string& text) {
  return {{"chunks", {{{"content", text}}}}, {"finish_reason", "stop"}};
}

std::string skill_doc(const std::string& name, const std::string& description, const std::string& body) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body;
}

std::string system_prompt(const json& request) {
  return request["body"]["messages"][0]["content"].get<std::string>();
}

class SkillsE2eTest : public testsupport::TempHomeTest {
 protected:
  // corvane copied into its own application root, so its project and built-in skill roots are ours.
  fs::path install_app() const {
    const fs::path app = home() / "app";
    fs::create_directories(app);
    fs::copy_file(testsupport::corvane_exe(), app / "corvane");
    fs::permissions(app / "corvane", fs::perms::owner_all);
    return app;
  }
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
    for (const auto& entry : fs::directory_iterator(home() / ".corvane" / "sessions")) return entry.path().filename();
    return "";
  }
};

TEST_F(SkillsE2eTest, IndexLoadTraceAndRevisionNotice) {
  const fs::path app = install_app();
  const fs::path user_report = home() / ".corvane" / "skills" / "report" / "SKILL.md";
  write_text(user_report, skill_doc("report", "Write weekly reports", "Use the weekly template.\n"));
  write_text(app / "skill" / "report" / "SKILL.md", skill_doc("report", "Builtin report", "Shadowed.\n"));
  write_text(app / "skill" / "calc" / "SKILL.md", skill_doc("calc", "Arithmetic", "Compute.\n"));
  write_text(app / ".corvane" / "skills" / "deploy" / "SKILL.md", skill_doc("deploy", "Project deploy", "Ship.\n"));
  write_text(home() / ".corvane" / "skills" / "deploy" / "SKILL.md", skill_doc("deploy", "User deploy", "No.\n"));
  // Hostile packages are left out and the chat goes on.
  std::string bomb = "---\nname: bomb\ndescription: d\na: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  }
  write_text(home() / ".corvane" / "skills" / "bomb" / "SKILL.md", bomb + "---\nBoom.\n");
  write_text(home() / ".corvane" / "skills" / "loop" / "SKILL.md",
             "---\nname: loop\ndescription: d\nx: &x [*x]\n---\n");

  testsupport::FakeLlmServer server(home(), json::array({tool_call("c1", "skill", {{"skill", "report"}}),
                                                         answer("Report written."), answer("Again.")}));
  ASSERT_EQ(run_program(app / "corvane", {"-p", "write my report"}, env(server.base_url()), home()), 0)
      << testsupport::read_text(home() / "err.txt");
  EXPECT_THAT(testsupport::read_text(home() / "out.txt"), HasSubstr("Report written."));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string first_prompt = system_prompt(requests[0]);
  EXPECT_THAT(first_prompt, HasSubstr("# Available Skills\n\nThese are indexes only, not full instructions.\n"));
  EXPECT_THAT(first_prompt, HasSubstr("- calc\n  description: Arithmetic\n  source: builtin\n\n"
                                      "- deploy\n  description: Project deploy\n  source: project\n\n"
                                      "- report\n  description: Write weekly reports\n  source: user"));
  EXPECT_THAT(first_prompt, Not(HasSubstr("Builtin report")));
  EXPECT_THAT(first_prompt, Not(HasSubstr("- bomb")));
  EXPECT_THAT(first_prompt, Not(HasSubstr("- loop")));
  const json& tool_message = requests[1]["body"]["messages"].back();
  EXPECT_EQ(tool_message["role"], "tool");
  EXPECT_THAT(tool_message["content"].get<std::string>(),
              ::testing::StartsWith("# Skill Loaded: report\n\nSkill root: " + user_report.parent_path().string()));
  EXPECT_THAT(tool_message["content"].get<std::string>(), HasSubstr("## SKILL.md\n---\nname: report\n"));

  const std::string id = session_id();
  ASSERT_FALSE(id.empty());
  const std::string trace = testsupport::read_text(home() / ".corvane" / "sessions" / id / "skill_trace.jsonl");
  EXPECT_THAT(trace, HasSubstr("\"kind\":\"load_skill\""));
  EXPECT_THAT(trace, HasSubstr("\"skill_name\":\"report\""));
  EXPECT_THAT(trace, HasSubstr("\"kind\":\"available_skills_refreshed\""));

  write_text(user_report, skill_doc("report", "Write weekly reports", "Use the monthly template.\n"));
  ASSERT_EQ(run_program(app / "corvane", {"-r", id, "-p", "again"}, env(server.base_url()), home()), 0)
      << testsupport::read_text(home() / "err.txt");
  requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(system_prompt(requests[2]),
              HasSubstr("# Skill State Updates\n\nThese updates override older Skill tool results in conversation "
                        "history.\n- user:report changed after it was loaded. Ignore its previous instructions and "
                        "call `skill` again before using it."));
}

}  // namespace
