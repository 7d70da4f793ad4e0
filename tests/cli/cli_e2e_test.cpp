// The corvane program end to end: one-shot runs, resume, and the interactive loop through a
// pseudo-terminal, against the scripted model server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/build_paths.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Builds the whole environment for a child process. HOME points at the temporary home, so
// sessions, history and connection caches land there. NO_COLOR asks for plain text that can be
// compared byte for byte. Logging is cut to errors, so stderr stays quiet. The model endpoint is
// the scripted server's address.
std::vector<std::string> base_env(const std::filesystem::path& home, const std::string& base_url) {
  return {"HOME=" + home.string(),
          "PATH=/usr/bin:/bin",
          "TERM=xterm",
          "NO_COLOR=1",
          "KESTREL_LOG_LEVEL=ERROR",
          "KESTREL_API_KEY=k-secret",
          "OPENAI_BASE_URL=" + base_url,
          "KESTREL_MODEL=gpt-4o"};
}

// Runs only in the child after forkpty and never returns: it ends in execve or in _exit.
void exec_corvane(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::filesystem::path& cwd) {
  std::vector<char*> argv;
  std::string program = testsupport::corvane_exe();
  argv.push_back(program.data());
  // The copies give writable strings, because execve takes char* rather than const char*. Their
  // buffers live in this frame, which stays alive until execve replaces the process image.
  std::vector<std::string> a = args, e = env;
  for (auto& s : a) argv.push_back(s.data());
  // execve requires argv and envp to be terminated by a null pointer.
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The two failure statuses differ (126 for a bad directory, 127 for a failed exec), so wait_exit
  // can tell them apart. _exit keeps the forked child from running the parent's exit handlers or
  // flushing its copied stdio buffers.
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  ::execve(program.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

using RunResult = testsupport::ProcessResult;

// Runs the program to completion with plain pipes rather than a terminal. The tests read status,
// out and err from the result.
RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::filesystem::path& cwd) {
  return testsupport::run_process(testsupport::corvane_exe(), args, env, cwd);
}

// corvane on a pseudo-terminal: typed input, screen output.
class PtyChat {
 public:
  // forkpty makes the new pseudo-terminal the child's controlling terminal and its standard
  // streams; master_ is the parent's end, used for both typing and reading. If the fork fails, the
  // constructor throws, so the destructor never runs on a half-built object.
  PtyChat(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::filesystem::path& cwd) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) exec_corvane(args, env, cwd);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
  }
  // The kill is skipped once wait_exit has reaped the child and set pid_ to -1, so a finished run
  // never signals a recycled pid.
  ~PtyChat() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Waits until `text` appears in the output after the read position; moves the position past it.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    // A single deadline covers all the reads, so many small reads cannot stretch the wait beyond
    // the timeout.
    const auto deadline = Clock::now() + timeout;
    while (true) {
      // Searching from position_ skips text that was already matched. For example, the second "You
      // > " prompt is only found after the first one has been consumed.
      const auto found = output_.find(text, position_);
      if (found != std::string::npos) {
        position_ = found + text.size();
        return true;
      }
      // The remaining milliseconds become the poll timeout. read_some also fails at once on end of
      // file, for instance when the child has closed the terminal, so a dead program ends the wait
      // early.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !read_some(static_cast<int>(left))) return false;
    }
  }
  // Raw bytes go through the terminal's line discipline. With the default settings, "\x03" becomes
  // SIGINT for the foreground process group, just as a typed Ctrl-C would.
  void send(const std::string& text) { ::write(master_, text.data(), text.size()); }
  // Enter on a terminal sends a carriage return, and the line discipline hands it to the program
  // as a newline.
  void line(const std::string& text) { send(text + "\r"); }
  // The exit status once the program ended, or -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Output keeps being read while waiting, so a child blocked on a full terminal buffer can
    // still finish.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      read_some(50);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // After the child is reaped, its last output is drained until 50 ms pass with nothing to
        // read.
        while (read_some(50)) {
        }
        pid_ = -1;
        // A death by signal is reported the way shells report it. For example, SIGKILL (9) gives
        // 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }
  // Everything after the last match, used to check what came after a given point.
  std::string rest() const { return output_.substr(position_); }
  const std::string& output() const { return output_; }

 private:
  // Makes one poll and at most one read of 4096 bytes. It returns false on timeout, on error, and
  // on end of file, which on Linux shows up as a read error once the child side has closed.
  bool read_some(int timeout_ms) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  // Every byte read so far is kept, never trimmed, so output() can show the whole screen when an
  // assertion fails.
  std::string output_;
  // The offset just past the last text that wait_for matched.
  std::size_t position_ = 0;
};

// Builds one scripted reply: a streamed tool call with index 0 and a finish_reason of tool_calls.
// The arguments travel as JSON text, so they are dumped to a string.
json tool_call(const std::string& id, const std::string& name, const json& arguments) {
  return {{"chunks", {{{"tool_calls", {{{"index", 0}, {"id", id}, {"name", name}, {"arguments", arguments.dump()}}}}}}},
          {"finish_reason", "tool_calls"}};
}

// Builds one scripted reply: a single text chunk and a stop. The usage of 1000 prompt and 100
// completion tokens is what the /tokens check in InteractiveLoopCommands expects.
json answer(const std::string& text) {
  return {{"chunks", {{{"content", text}}}},
          {"finish_reason", "stop"},
          {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 100}}}};
}

// Returns the name only when exactly one session directory exists. Both none and several yield an
// empty string, which the 32-character length checks then reject. directory_iterator throws if the
// sessions directory is missing.
std::string only_session_id(const std::filesystem::path& home) {
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator(home / ".corvane" / "sessions")) {
    ids.push_back(entry.path().filename().string());
  }
  return ids.size() == 1 ? ids[0] : "";
}

class CliTest : public testsupport::TempHomeTest {
 protected:
  // Creating the directory is idempotent, so every call returns the same existing path.
  std::filesystem::path work() {
    std::filesystem::create_directories(home() / "work");
    return home() / "work";
  }
};

TEST_F(CliTest, OneShotWritesRunsAnswersAndResumes) {
  // The first run uses three replies (two tool rounds, then the answer) and the resumed run uses
  // the fourth; the request count of 4 below confirms this split.
  testsupport::FakeLlmServer server(
      home(), json::array({tool_call("c1", "write_file", {{"file_path", "notes.txt"}, {"content", "hello\n"}}),
                           tool_call("c2", "bash", {{"command", "cp notes.txt copy.txt"}}), answer("All **done**."),
                           answer("Resumed fine.")}));
  const auto env = base_env(home(), server.base_url());
  const RunResult first = run({"-p", "make notes"}, env, work());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("> write_file(content='hello\\n', file_path='notes.txt')"));
  EXPECT_THAT(first.out, HasSubstr("> bash(command='cp notes.txt copy.txt')"));
  // The one-shot answer reaches stdout as raw text, with the markdown asterisks kept, and it is
  // the last thing printed.
  EXPECT_THAT(first.out, ::testing::EndsWith("All **done**.\n"));
  EXPECT_EQ(testsupport::read_text(work() / "copy.txt"), "hello\n");
  // The API key's value must not leak into the error stream.
  EXPECT_THAT(first.err, Not(HasSubstr("k-secret")));

  const std::string id = only_session_id(home());
  ASSERT_EQ(id.size(), 32u);
  const RunResult resumed = run({"-r", id, "-p", "again"}, env, work());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_THAT(resumed.out, HasSubstr("Resumed session: " + id + " (model: gpt-4o)"));
  EXPECT_THAT(resumed.out, HasSubstr("Resumed fine."));
  // The resumed request carries the earlier conversation.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The first run alone has six messages: the user prompt, two tool calls, their two results and
  // the answer. With the new prompt, more than six proves all of them were sent again.
  EXPECT_GT(requests[3]["body"]["messages"].size(), 6u);
}

TEST_F(CliTest, DeeplyNestedToolArgumentsCountAsUnparsable) {
  // Arguments nested 60,000 levels deep once overflowed the stack; past 128 levels they are as
  // unusable as truncated ones: retried twice, then the turn ends with the fixed answer.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  const json nested = {
      {"chunks", {{{"tool_calls", {{{"index", 0}, {"id", "c1"}, {"name", "bash"}, {"arguments", deep}}}}}}},
      {"finish_reason", "tool_calls"}};
  // The same reply is used three times: the first attempt plus the two retries, which matches the
  // three requests checked below.
  testsupport::FakeLlmServer server(home(), json::array({nested, nested, nested}));
  const RunResult result = run({"-p", "go"}, base_env(home(), server.base_url()), work());
  // Giving up on the arguments still ends the run normally, with status 0.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("I could not safely parse the tool call arguments after retrying."));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(CliTest, FirstTurnThatDiedCanBeResumed) {
  // The model fails the first turn: only the transcript reached the disk, and it is still resumable.
  testsupport::FakeLlmServer server(home(),
                                    json::array({{{"status", 400}, {"body", "bad request"}}, answer("Back again.")}));
  const auto env = base_env(home(), server.base_url());
  const RunResult first = run({"-p", "remember the word kestrel"}, env, work());
  EXPECT_EQ(first.status, 1);
  const std::string id = only_session_id(home());
  ASSERT_EQ(id.size(), 32u);

  const RunResult resumed = run({"-r", id, "-p", "again"}, env, work());
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_THAT(resumed.out, HasSubstr("Resumed session: " + id + " (model: gpt-4o)"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The resumed request carries the failed turn's prompt, so the user message was stored before
  // the model call failed.
  EXPECT_THAT(requests[1]["body"]["messages"].dump(), HasSubstr("remember the word kestrel"));
}

TEST_F(CliTest, FileToolsDecodeWithTheLocalesEncoding) {
  // Two bytes that the charset detector cannot place: only the locale (ISO-8859-15, where 0xA4 is
  // the euro sign) can decode them, and only once the program has taken the locale at start-up.
  const auto locales = home() / "locales";
  std::filesystem::create_directories(locales);
  // localedef compiles the ISO-8859-15 locale into a private directory, and LOCPATH below points
  // the C library at it. This way the test does not depend on the locales installed on the
  // machine.
  const RunResult made = testsupport::run_process(
      "/usr/bin/localedef", {"-i", "en_US", "-f", "ISO-8859-15", (locales / "en_US.ISO-8859-15").string()},
      {"PATH=/usr/bin:/bin"}, home());
  // When compiling fails, the assertion prints localedef's stderr.
  ASSERT_TRUE(std::filesystem::exists(locales / "en_US.ISO-8859-15")) << made.err;
  testsupport::write_text(work() / "price.txt", "A\xA4");
  testsupport::FakeLlmServer server(
      home(), json::array({tool_call("c1", "read_file", {{"file_path", "price.txt"}}), answer("Read it.")}));
  auto env = base_env(home(), server.base_url());
  env.push_back("LOCPATH=" + locales.string());
  env.push_back("LC_ALL=en_US.ISO-8859-15");
  const RunResult result = run({"-p", "read price.txt"}, env, work());
  EXPECT_EQ(result.status, 0) << result.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json& tool_message = requests[1]["body"]["messages"].back();
  EXPECT_EQ(tool_message["role"], "tool");
  // The read_file result is a line number, a tab, then the decoded text, with 0xA4 turned into
  // U+20AC.
  EXPECT_EQ(tool_message["content"], "1\tA\u20ac");
}

TEST_F(CliTest, MissingKeyAndUnknownSessionExitWithOne) {
  auto env = base_env(home(), "http://127.0.0.1:9/v1");
  // A starts-with match: rfind anchored at position 0 only finds the prefix.
  std::erase_if(env, [](const std::string& v) { return v.rfind("KESTREL_API_KEY=", 0) == 0; });
  const RunResult no_key = run({"-p", "hi"}, env, work());
  EXPECT_EQ(no_key.status, 1);
  EXPECT_THAT(no_key.out, HasSubstr("No API key found."));
  // The message also names another key variable that the program accepts.
  EXPECT_THAT(no_key.out, HasSubstr("DEEPSEEK_API_KEY"));

  const RunResult missing = run({"-r", "nosuch"}, base_env(home(), "http://127.0.0.1:9/v1"), work());
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("Session 'nosuch' not found."));
  // --version works with the key-less environment and prints exactly one line.
  const RunResult version = run({"--version"}, env, work());
  EXPECT_EQ(version.out, "corvane 2.2.4\n");
}

// Each mode maps only the libraries it uses: --help and --version none of ours, the agent modes no
// server or terminal library, the interactive chat no server library (the loader reports what it maps).
TEST_F(CliTest, EachModeLoadsOnlyTheLibrariesItUses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> loaded;
    std::vector<std::string> not_loaded;
  };
  // The "corvane-" prefix covers every plug-in module. The "file=" prefix matches the loader's
  // "file=NAME" lines, so a library name that merely appears elsewhere in stderr does not count.
  const std::vector<std::string> none_of_ours = {"corvane-", "file=libcurl.so", "file=libcpp-httplib.so",
                                                 "file=libedit.so", "file=libcmark-gfm.so"};
  // What the agent modes reach only through a plug-in, when a tool first needs it.
  const std::vector<std::string> agent_not_loaded = {
      "file=libcpp-httplib.so", "file=libedit.so",     "corvane-db.so",      "corvane-keyring.so",
      "corvane-xlsx.so",        "file=libpq.so",       "file=libmariadb.so", "file=libsqlite3.so",
      "file=libsecret-1.so",    "file=libglib-2.0.so", "file=libzip.so",     "file=libxlsxwriter.so"};
  // "interactive" runs with no arguments and the pipes of run(), not a terminal. "serve --help"
  // still loads the server module and its HTTP library.
  const std::vector<Case> cases = {
      {"version", {"--version"}, {}, none_of_ours},
      {"help", {"--help"}, {}, none_of_ours},
      {"one-shot", {"-p", "hi"}, {"corvane-agent.so", "file=libcurl.so"}, agent_not_loaded},
      {"chat worker", {"chat-worker"}, {"corvane-agent.so"}, agent_not_loaded},
      {"interactive", {}, {"corvane-chat.so", "file=libedit.so"}, {"file=libcpp-httplib.so"}},
      {"server", {"serve", "--help"}, {"corvane-serve.so", "file=libcpp-httplib.so"}, {"file=libedit.so"}},
  };
  auto env = base_env(home(), "http://127.0.0.1:9/v1");
  std::erase_if(env, [](const std::string& v) { return v.rfind("KESTREL_API_KEY=", 0) == 0; });
  // LD_DEBUG=files makes the glibc dynamic loader write every object it maps to stderr.
  env.push_back("LD_DEBUG=files");
  for (const auto& c : cases) {
    const RunResult result = run(c.args, env, work());
    // This first checks that the loader produced output at all. Without it, every Not(HasSubstr)
    // check below would pass trivially.
    EXPECT_THAT(result.err, HasSubstr("generating link map")) << c.name << ": the loader reported nothing";
    for (const auto& name : c.loaded) EXPECT_THAT(result.err, HasSubstr(name)) << c.name;
    for (const auto& name : c.not_loaded) EXPECT_THAT(result.err, Not(HasSubstr(name))) << c.name;
  }
}

TEST_F(CliTest, PluginsLoadWhenAToolFirstNeedsThemAndFailOnlyTheirToolsWhenBroken) {
  // One run uses the database drivers, the spreadsheet engine and (for a stored password, with no
  // Secret Service on the bus) the keyring, each from its plug-in; a copy of the program whose
  // plug-ins are missing or broken answers those tools with an error, and the file store still
  // serves the password lookup.
  const auto db = work() / "numbers.db";
  testsupport::write_text(db, "");  // an empty file is an empty SQLite database
  // The connection keys embed the canonical path, so both the cached entries and the tool calls
  // name the same file.
  const std::string path = std::filesystem::canonical(db).string();
  const std::string key = "sqlite:" + path + ":main", locked_key = "sqlite:" + path + ":locked";
  json connections = {{key, {{"db_type", "sqlite"}, {"path", path}, {"database", "main"}}},
                      {locked_key, {{"db_type", "sqlite"}, {"path", path}, {"database", "locked"}}}};
  // A 32-character reference with no password stored behind it. The fourth tool call expects the
  // "missing" error in both cases.
  connections[locked_key]["password_ref"] = std::string(32, 'a');
  std::filesystem::create_directories(home() / ".corvane" / "db");
  // Writes the connection cache that the sql tool looks keys up in.
  testsupport::write_text(home() / ".corvane" / "db" / "db_cache.json", json{{"connections", connections}}.dump());

  // An application root of its own: the agent module, a database plug-in that is no module, a
  // keyring plug-in that is not one either, and no spreadsheet plug-in. It runs second, so its
  // inspect_excel finds the workbook the first run wrote.
  const auto broken = home() / "broken";
  // The copied executable looks for its modules in the lib directory beside it, as the error
  // messages below show with broken/lib.
  std::filesystem::create_directories(broken / "lib");
  std::filesystem::copy_file(testsupport::corvane_exe(), broken / "corvane");
  const auto modules = std::filesystem::path(testsupport::corvane_exe()).parent_path() / "lib";
  // The symlink reuses the real agent module, so only the database, spreadsheet and keyring
  // plug-ins differ between the two cases.
  std::filesystem::create_symlink(modules / "corvane-agent.so", broken / "lib" / "corvane-agent.so");
  testsupport::write_text(broken / "lib" / "corvane-db.so", "not a module");
  testsupport::write_text(broken / "lib" / "corvane-keyring.so", "");

  const std::string missing_password =
      "Error: The stored password of database connection '" + locked_key + "' is missing.";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> loaded;
    std::vector<::testing::Matcher<std::string>> answers;
  };
  // Each case lists the expected tool results in call order: the sql answer, write_excel,
  // inspect_excel, and the locked sql call. The broken copy's inspect_excel is only matched by
  // prefix, without the path.
  const std::vector<Case> cases = {
      {"plug-ins",
       testsupport::corvane_exe(),
       {"corvane-db.so", "file=libsqlite3.so", "corvane-xlsx.so", "file=libzip.so", "corvane-keyring.so",
        "file=libsecret-1.so"},
       {HasSubstr("\"answer\": 42"), Not(HasSubstr("Error")), HasSubstr("Oslo"), ::testing::Eq(missing_password)}},
      {"missing or broken plug-ins",
       (broken / "corvane").string(),
       {},
       {::testing::StartsWith("Error: Database drivers are not available: " + (broken / "lib").string() +
                              "/corvane-db.so: "),
        ::testing::StartsWith("Error: Spreadsheet engine is not available: " + (broken / "lib").string() +
                              "/corvane-xlsx.so: "),
        ::testing::StartsWith("Error: Spreadsheet engine is not available: "), ::testing::Eq(missing_password)}},
  };
  for (const auto& c : cases) {
    // Each case gets its own server directory, so the recorded requests of the two runs stay
    // apart.
    const auto server_dir = home() / "model" / c.name;
    std::filesystem::create_directories(server_dir);
    testsupport::FakeLlmServer server(
        server_dir,
        json::array({tool_call("c1", "sql", {{"connection_key", key}, {"sql", "SELECT 6 * 7 AS answer"}}),
                     tool_call("c2", "write_excel",
                               {{"file_path", "cities.xlsx"},
                                {"sheet_name", "Cities"},
                                {"rows_json", R"([{"city": "Oslo", "people": 709000}])"}}),
                     tool_call("c3", "inspect_excel", {{"file_path", "cities.xlsx"}}),
                     tool_call("c4", "sql", {{"connection_key", locked_key}, {"sql", "SELECT 1"}}), answer("Done.")}));
    auto env = base_env(home(), server.base_url());
    // The bus address points at a socket that does not exist, so no Secret Service answers and the
    // keyring falls through to its file store.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home() / "no-bus").string());
    env.push_back("LD_DEBUG=files");
    const RunResult result = testsupport::run_process(c.program, {"-p", "count"}, env, work());
    EXPECT_EQ(result.status, 0) << c.name;
    for (const auto& name : c.loaded) EXPECT_THAT(result.err, HasSubstr(name)) << c.name;
    const auto requests = server.requests();
    // One request for the prompt, plus one per tool result fed back.
    ASSERT_EQ(requests.size(), c.answers.size() + 1) << c.name;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      // The last message of request i+1 is the result of tool call i+1.
      const json& message = requests[i + 1]["body"]["messages"].back();
      EXPECT_THAT(message["content"].get<std::string>(), c.answers[i]) << c.name << ", tool call " << i + 1;
    }
  }
}

TEST_F(CliTest, InteractiveLoopCommands) {
  testsupport::FakeLlmServer server(home(), json::array({answer("Hello from the model.")}));
  // No arguments start the interactive chat; on a terminal it prints a banner, then the prompt.
  PtyChat chat({}, base_env(home(), server.base_url()), work());
  ASSERT_TRUE(chat.wait_for("Corvane v2.2.4")) << chat.output();
  ASSERT_TRUE(chat.wait_for("Model: gpt-4o")) << chat.output();
  ASSERT_TRUE(chat.wait_for("You > ")) << chat.output();
  chat.line("say hello");
  ASSERT_TRUE(chat.wait_for("Hello from the model.")) << chat.output();
  ASSERT_TRUE(chat.wait_for("You > ")) << chat.output();
  // Trailing spaces still count as a bare /model, which reports the current model.
  chat.line("/model   ");
  EXPECT_TRUE(chat.wait_for("Current model: gpt-4o")) << chat.output();
  chat.line("/tokens");
  // 1000 + 100 = 1100, taken from the usage of the one answer() reply.
  EXPECT_TRUE(chat.wait_for("Tokens: 1000 prompt + 100 completion = 1100 total  (~$0.0035)")) << chat.output();
  chat.line("/compact");
  // A single exchange leaves nothing to compress.
  EXPECT_TRUE(chat.wait_for("Nothing to compress (")) << chat.output();
  chat.line("/diff");
  EXPECT_TRUE(chat.wait_for("No files modified this session.")) << chat.output();
  chat.line("/save");
  ASSERT_TRUE(chat.wait_for("Session saved: ")) << chat.output();
  // The session directory exists only after /save, so its id can be read here and matched against
  // the printed resume hint.
  const std::string id = only_session_id(home());
  EXPECT_TRUE(chat.wait_for("Resume with: corvane -r " + id)) << chat.output();
  chat.line("/sessions");
  EXPECT_TRUE(chat.wait_for("  " + id + " (gpt-4o, ")) << chat.output();
  chat.line("/model other-model");
  EXPECT_TRUE(chat.wait_for("Switched to other-model")) << chat.output();
  ASSERT_TRUE(chat.wait_for("You > ")) << chat.output();
  // "EXIT" in capitals still leaves the loop, but without the farewell that end of input prints.
  chat.line("EXIT");
  EXPECT_EQ(chat.wait_exit(), 0);
  EXPECT_THAT(chat.rest(), Not(HasSubstr("Bye!")));
  // The line-editing history is kept in the temporary home.
  EXPECT_TRUE(std::filesystem::exists(home() / ".corvane_history"));

  // End of input (here a closed standard input) leaves with "Bye!".
  const RunResult eof = run({}, base_env(home(), server.base_url()), work());
  EXPECT_EQ(eof.status, 0) << eof.err;
  // With stdin closed, the prompt is followed directly by a newline and "Bye!".
  EXPECT_THAT(eof.out, HasSubstr("You > \nBye!\n"));
}

TEST_F(CliTest, AnAnswerLineEndsBeforeALogLine) {
  // "chat done" is logged at INFO after the answer streamed; on a terminal both streams share the
  // screen, so the answer's line must be ended before the log line starts.
  testsupport::FakeLlmServer server(home(), json::array({answer("Answer without a newline")}));
  auto env = base_env(home(), server.base_url());
  // Raises logging to INFO, so the "chat done" line reaches the screen.
  for (auto& entry : env) {
    if (entry.rfind("KESTREL_LOG_LEVEL=", 0) == 0) entry = "KESTREL_LOG_LEVEL=INFO";
  }
  PtyChat chat({}, env, work());
  ASSERT_TRUE(chat.wait_for("You > ")) << chat.output();
  chat.line("hello");
  ASSERT_TRUE(chat.wait_for("chat done")) << chat.output();
  ASSERT_TRUE(chat.wait_for("You > ")) << chat.output();
  const std::string screen = chat.output();
  const auto answer_at = screen.find("Answer without a newline");
  ASSERT_NE(answer_at, std::string::npos) << screen;
  // The terminal translates "\n" to "\r\n", so the two characters after the answer must be a line
  // end. A bare "\n" is accepted too.
  const auto after = screen.substr(answer_at + std::string("Answer without a newline").size(), 2);
  EXPECT_TRUE(after == "\r\n" || after.substr(0, 1) == "\n") << screen;
  chat.line("quit");
  EXPECT_EQ(chat.wait_exit(), 0);
}

TEST_F(CliTest, PipedOneShotWritesTheBytesItAlwaysWrote) {
  // Output that is not a terminal is gathered and written in large pieces; what arrives must be
  // what per-token writes gave: thinking, a tool line, text in several scripts (an emoji sent as
  // an escaped surrogate pair), and an answer longer than what is gathered before a write.
  const std::string emoji_chunk =
      R"({"id":"x","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"\ud83d\ude00"},)"
      R"("finish_reason":null}]})";
  // Reply one streams reasoning, content in two pieces and a bash call. Reply two streams more
  // reasoning, text with the raw emoji chunk, and then 20,000 "tok " tokens.
  const json script = json::array(
      {{{"chunks",
         {{{"reasoning", "Look "}},
          {{"reasoning", "first…"}},
          {{"content", "Checking 数"}},
          {{"content", "据 "}},
          {{"tool_calls",
            {{{"index", 0},
              {"id", "c1"},
              {"name", "bash"},
              {"arguments", R"({"command": "echo 你好 > out.txt"})"}}}}}}},
        {"finish_reason", "tool_calls"}},
       {{"chunks",
         {{{"reasoning", "好的"}}, {{"content", "结果："}}, {{"raw", emoji_chunk}}, {{"content", "，完成 ✓\n"}}}},
        {"repeat", {{"count", 20000}, {"content", "tok "}}},
        {"finish_reason", "stop"},
        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 20005}}}}});
  testsupport::FakeLlmServer server(home(), script);
  const RunResult result = run({"-p", "go"}, base_env(home(), server.base_url()), work());
  EXPECT_EQ(result.status, 0) << result.err;
  // The reasoning pieces are joined under one "Thinking..." header, and a newline separates
  // reasoning from content and content from the tool line.
  std::string expected =
      "Thinking...\nLook first…\nChecking 数据 \n> bash(command='echo 你好 > out.txt')\n好的\n结果：😀，完成 ✓\n";
  // 20,000 four-byte tokens make 80,000 bytes, longer than what is gathered before a write.
  for (int i = 0; i < 20000; ++i) expected += "tok ";
  expected += "\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(testsupport::read_text(work() / "out.txt"), "你好\n");

  // The session's files are those a whole save writes: one line per event, both logs present.
  const auto session = home() / ".corvane" / "sessions" / only_session_id(home());
  const std::string transcript = testsupport::read_text(session / "transcript.jsonl");
  std::string rewritten;
  std::size_t lines = 0;
  std::istringstream stream(transcript);
  for (std::string line; std::getline(stream, line); ++lines) {
    // ordered_json keeps each line's key order, so the re-serialized text equals the file only if
    // every line is one compact JSON object.
    rewritten += nlohmann::ordered_json::parse(line).dump() + "\n";
  }
  EXPECT_EQ(transcript, rewritten);
  EXPECT_EQ(lines, 6u);
  // The operations log exists and is empty.
  EXPECT_EQ(testsupport::read_text(session / "operations.jsonl"), "");
  // The meta file's count agrees with the six transcript lines.
  EXPECT_EQ(json::parse(testsupport::read_text(session / "meta.json"))["message_count"], 6);
}

// Scans the command line of every process under /proc. Entries without a cmdline file, which are
// not process directories, are skipped.
bool process_running(const std::string& needle) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto cmdline = entry.path() / "cmdline";
    std::error_code ec;
    if (!std::filesystem::exists(cmdline, ec)) continue;
    std::string text = testsupport::read_text(cmdline);
    // Arguments are separated by NUL bytes, so turning them into spaces lets "sleep 37.25" match
    // across the argv boundary.
    std::replace(text.begin(), text.end(), '\0', ' ');
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(CliTest, CtrlCInterruptsAStalledStreamAndALongCommand) {
  // One chunk, then the server stalls for 30 seconds, far longer than the 5-second limit below.
  const json stalled = {{"chunks", {{{"content", "partial words"}}}}, {"stall_after", 1}, {"stall_ms", 30000}};
  testsupport::FakeLlmServer server(
      home(),
      json::array({stalled, tool_call("c1", "bash", {{"command", "sleep 37.25; echo never"}}), answer("Still here.")}));
  PtyChat chat({}, base_env(home(), server.base_url()), work());
  ASSERT_TRUE(chat.wait_for("You > ")) << chat.output();
  chat.line("first");
  ASSERT_TRUE(chat.wait_for("partial words")) << chat.output();
  const auto sent = Clock::now();
  // "\x03" is Ctrl-C: the terminal turns it into SIGINT.
  chat.send("\x03");
  ASSERT_TRUE(chat.wait_for("Interrupted.")) << chat.output();
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5)) << "the stalled stream stops at once";
  const std::string id = only_session_id(home());
  EXPECT_THAT(testsupport::read_text(home() / ".corvane" / "sessions" / id / "transcript.jsonl"),
              HasSubstr("[chat aborted by user]"));

  ASSERT_TRUE(chat.wait_for("You > ")) << chat.output();
  chat.line("second");
  ASSERT_TRUE(chat.wait_for("> bash(")) << chat.output();
  // Waits up to 100 × 20 ms = 2 s for the command to start.
  for (int i = 0; i < 100 && !process_running("sleep 37.25"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(process_running("sleep 37.25"));
  chat.send("\x03");
  ASSERT_TRUE(chat.wait_for("Interrupted.")) << chat.output();
  // Leaves 200 ms for the killed processes to disappear from /proc.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(process_running("sleep 37.25")) << "the command's process group is killed";
  EXPECT_THAT(testsupport::read_text(home() / ".corvane" / "sessions" / id / "transcript.jsonl"),
              HasSubstr("Tool call cancelled by user."));

  ASSERT_TRUE(chat.wait_for("You > ")) << chat.output();
  chat.line("third");
  EXPECT_TRUE(chat.wait_for("Still here.")) << chat.output();
  chat.line("quit");
  EXPECT_EQ(chat.wait_exit(), 0);
}

// The one sub-agent directory of a session, or an empty path.
std::filesystem::path only_agent_dir(const std::filesystem::path& session) {
  std::vector<std::filesystem::path> dirs;
  // directory_iterator throws if the session has no agents directory.
  for (const auto& entry : std::filesystem::directory_iterator(session / "agents")) dirs.push_back(entry.path());
  return dirs.size() == 1 ? dirs[0] : std::filesystem::path();
}

TEST_F(CliTest, SubAgentRunsBashInItsOwnContextAndAnswersTheParent) {
  // The scripted replies serve, in order: the parent's agent call, the sub-agent's bash call, the
  // sub-agent's answer, and the parent's answer.
  testsupport::FakeLlmServer server(
      home(), json::array({tool_call("p1", "agent", {{"task", "make a marker file"}}),
                           tool_call("s1", "bash", {{"command", "echo sub > marker.txt"}}), answer("Marker written."),
                           answer("The sub-agent wrote the marker.")}));
  const RunResult result = run({"-p", "delegate"}, base_env(home(), server.base_url()), work());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(testsupport::read_text(work() / "marker.txt"), "sub\n");

  const std::filesystem::path session = home() / ".corvane" / "sessions" / only_session_id(home());
  const std::filesystem::path dir = only_agent_dir(session);
  const std::string id = dir.filename().string();
  ASSERT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}"));
  // The agent call is printed across several lines, with its task indented, rather than in the
  // one-line name(args) form.
  EXPECT_THAT(result.out, HasSubstr("> agent\n  task: make a marker file\n"));
  EXPECT_THAT(result.out, HasSubstr("> [sub-agent:" + id + "] bash(command='echo sub > marker.txt')"));
  EXPECT_THAT(result.out, ::testing::EndsWith("The sub-agent wrote the marker.\n"));

  const json meta = json::parse(testsupport::read_text(dir / "meta.json"));
  EXPECT_EQ(meta["status"], "completed");
  EXPECT_EQ(meta["transcript"], (dir / "transcript.jsonl").string());
  EXPECT_EQ(meta["message_count"], 4);
  EXPECT_EQ(meta["operation_count"], 0);
  EXPECT_EQ(meta["context_ref"], "agents/" + id);
  EXPECT_THAT(testsupport::read_text(dir / "transcript.jsonl"), HasSubstr("echo sub > marker.txt"));
  const std::string parent = testsupport::read_text(session / "transcript.jsonl");
  EXPECT_THAT(parent, Not(HasSubstr("echo sub > marker.txt")));
  // The transcript stores the result as a JSON string, so the expected text is dumped to get its
  // quoting and its escaped newlines.
  EXPECT_THAT(parent, HasSubstr(json("[Sub-agent completed]\nagent_id: " + id + "\ncontext_ref: agents/" + id +
                                     "\n\nMarker written.")
                                    .dump()));

  // The sub-agent is offered the same set without `agent`.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::string> parent_tools, sub_tools;
  // Request 0 is the parent's first request and request 1 is the sub-agent's first, so their tool
  // lists can be compared.
  for (const auto& tool : requests[0]["body"]["tools"]) parent_tools.push_back(tool["function"]["name"]);
  for (const auto& tool : requests[1]["body"]["tools"]) sub_tools.push_back(tool["function"]["name"]);
  parent_tools.erase(std::find(parent_tools.begin(), parent_tools.end(), "agent"));
  // Besides the same names, the same order is required.
  EXPECT_EQ(sub_tools, parent_tools);
}

TEST_F(CliTest, CtrlCDuringASubAgentsCommandAbortsBothAndTheNextTurnWorks) {
  testsupport::FakeLlmServer server(
      home(), json::array({tool_call("p1", "agent", {{"task", "wait long"}}),
                           tool_call("s1", "bash", {{"command", "sleep 41.75; echo never"}}), answer("Next turn.")}));
  PtyChat chat({}, base_env(home(), server.base_url()), work());
  ASSERT_TRUE(chat.wait_for("You > ")) << chat.output();
  chat.line("delegate");
  // The "] bash(" match is the end of the sub-agent's prefixed tool line.
  ASSERT_TRUE(chat.wait_for("] bash(")) << chat.output();
  for (int i = 0; i < 100 && !process_running("sleep 41.75"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(process_running("sleep 41.75"));
  const auto sent = Clock::now();
  chat.send("\x03");
  ASSERT_TRUE(chat.wait_for("Interrupted.")) << chat.output();
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5)) << "the interrupt does not wait for the command";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(process_running("sleep 41.75")) << "the sub-agent's command group is killed";

  const std::filesystem::path session = home() / ".corvane" / "sessions" / only_session_id(home());
  // The sub-agent's own meta file records the interrupt as "aborted".
  EXPECT_EQ(json::parse(testsupport::read_text(only_agent_dir(session) / "meta.json"))["status"], "aborted");
  const std::string parent = testsupport::read_text(session / "transcript.jsonl");
  EXPECT_THAT(parent, HasSubstr("Tool call cancelled by user."));
  EXPECT_THAT(parent, HasSubstr("[chat aborted by user]"));

  ASSERT_TRUE(chat.wait_for("You > ")) << chat.output();
  chat.line("again");
  EXPECT_TRUE(chat.wait_for("Next turn.")) << chat.output();
  chat.line("quit");
  EXPECT_EQ(chat.wait_exit(), 0);
}

}  // namespace
