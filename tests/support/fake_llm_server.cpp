/*
 * Runs fake_llm as a child process. The script is written to `script.json` and the program is
 * spawned with that file and a record path, with its standard output on a pipe. The constructor
 * blocks until the first line announces the port. The destructor kills and reaps the child.
 * `requests` parses the record file as JSON lines, and `chat_requests` filters that list through
 * `is_memory_request`.
 */
#include "tests/support/fake_llm_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "tests/support/build_paths.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace testsupport {

std::string fake_llm_path() {
  return testsupport::fake_llm_exe();
}

FakeLlmServer::FakeLlmServer(const std::filesystem::path& dir, const nlohmann::json& script)
    : record_(dir / "requests.jsonl") {
  const auto script_path = dir / "script.json";
  write_text(script_path, script.dump());
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout is the pipe's write end and the child drops the read end; the parent closes
  // its write end after spawning, so a child that exits early ends the read loop with EOF instead
  // of blocking it.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string program = fake_llm_path();
  std::vector<std::string> args = {program, "--script", script_path.string(), "--record", record_.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // `posix_spawn` does not search PATH, so `program` must be a full path; the child inherits the
  // test's whole environment.
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start fake_llm");
  }
  // Blocks until the server prints its first line (or exits, which closes the pipe).
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  // The read end stays open until the destructor, so later output from the server still has a
  // reader.
  stdout_fd_ = fds[0];
  const auto colon = line.rfind(':');
  if (line.rfind("listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
    throw std::runtime_error("fake_llm did not start: " + line);
  }
  port_ = std::stoi(line.substr(colon + 1));
}

FakeLlmServer::~FakeLlmServer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(stdout_fd_);
}

std::vector<nlohmann::json> FakeLlmServer::requests() const {
  std::vector<nlohmann::json> lines;
  if (!std::filesystem::exists(record_)) return lines;
  const std::string text = read_text(record_);
  // The server records requests as they come, on its own threads: a last line without its newline
  // is still being written and belongs to a later read.
  std::size_t start = 0;
  // For text "{a}\n\n{b}\n{c" this parses `{a}` and `{b}`, skips the empty line through `end >
  // start`, and leaves the unterminated `{c` for a later call.
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    if (end > start) lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  return lines;
}

bool is_memory_request(const nlohmann::json& request) {
  // Header names are compared in lower case; the first header whose name matches decides, and its
  // value must be exactly the memory purpose string.
  if (!request.contains("headers") || !request["headers"].is_object()) return false;
  for (const auto& [key, value] : request["headers"].items()) {
    std::string name = key;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "x-request-purpose") return value.is_string() && value.get<std::string>() == "cross-session-memory";
  }
  return false;
}

std::vector<nlohmann::json> FakeLlmServer::chat_requests() const {
  std::vector<nlohmann::json> chats;
  // `requests()` returns a fresh vector, so its elements are moved out instead of copied.
  for (auto& request : requests()) {
    if (!is_memory_request(request)) chats.push_back(std::move(request));
  }
  return chats;
}

}  // namespace testsupport
