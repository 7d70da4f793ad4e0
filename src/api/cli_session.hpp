#pragma once
// The chat session shared by `corvane -p` (cli.cpp) and the interactive chat (cli_interactive.cpp).
// They live in separate files so that a one-shot run links neither libedit nor cmark-gfm.
#include <memory>
#include <string>

#include "src/agent/agent.hpp"
#include "src/api/cli_options.hpp"
#include "src/api/terminal.hpp"
#include "src/config.hpp"

namespace corvane::cli {

// The chat session of one process: settings, client and agent.
class ChatSession {
 public:
  ChatSession(Config config, std::shared_ptr<LLM> llm, std::unique_ptr<Agent> agent, Terminal& out)
      : config_(std::move(config)), llm_(std::move(llm)), agent_(std::move(agent)), out_(out) {}

  // `corvane -p`: one turn, no input editing, no Markdown rendering.
  int one_shot(const std::string& prompt);
  // The interactive chat (cli_interactive.cpp).
  void loop();

 private:
  bool handle_command(const std::string& input);
  void turn(const std::string& input);
  void compact();

  Config config_;
  std::shared_ptr<LLM> llm_;
  std::unique_ptr<Agent> agent_;
  Terminal& out_;
};

// What to do with a session once it is set up; `options` are the parsed command line.
using ChatDriver = int (*)(ChatSession& session, const Options& options);

// Parses the command line, sets up settings, client and agent (or prints why not) and hands the
// session to `drive`. Returns the exit status.
int run_chat_with(int argc, char** argv, ChatDriver drive);

}  // namespace corvane::cli
