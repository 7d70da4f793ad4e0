/*
 * Sets up a chat session from the command line and runs the one-shot mode. run_chat_with parses
 * the options and answers --version and --skill-doctor before any configuration is read. It then
 * builds the settings from the environment with command-line overrides, refuses to start without
 * an API key, and loads a saved session when --resume is given. Finally it builds the client, tool
 * set and Agent and passes a ChatSession to the driver function it was given. run_prompt's driver
 * runs a single turn through one_shot, which reports success, interruption and failure as distinct
 * exit statuses.
 */
#include "src/api/cli.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/strings.hpp"
#include "src/agent/agent.hpp"
#include "src/api/chat_view.hpp"
#include "src/api/cli_session.hpp"
#include "src/api/interrupt.hpp"
#include "src/api/terminal.hpp"
#include "src/chat_aborted.hpp"
#include "src/config.hpp"
#include "src/prompt_log.hpp"
#include "src/session.hpp"
#include "src/skills_v1/manage/manage_service.hpp"
#include "src/skills_v1/skill_tool.hpp"
#include "src/tools/changed_files.hpp"
#include "src/tools/registry.hpp"
#include "src/token_estimate.hpp"
#include "src/version.hpp"

namespace corvane::cli {
namespace {

// Reached only when neither the environment nor --api-key supplied a key; it lists the three key
// variables and example exports, and dims the comment lines of the examples.
void print_missing_key(Terminal& out) {
  out.line("No API key found.", Style::red_bold);
  out.line();
  out.line("Set one of these environment variables (or put it in a .env file):");
  out.line("  OPENAI_API_KEY     key of an OpenAI-compatible service");
  out.line("  DEEPSEEK_API_KEY   key of the DeepSeek service");
  out.line("  KESTREL_API_KEY    key of any service (wins over the other two)");
  out.line();
  out.line("Examples:");
  out.line("  # OpenAI", Style::dim);
  out.line("  export OPENAI_API_KEY=sk-...");
  out.line("  # DeepSeek", Style::dim);
  out.line("  export DEEPSEEK_API_KEY=sk-...");
  out.line("  export OPENAI_BASE_URL=https://api.deepseek.com/v1");
  out.line("  # Local Ollama", Style::dim);
  out.line("  export KESTREL_API_KEY=ollama");
  out.line("  export OPENAI_BASE_URL=http://localhost:11434/v1");
  out.line("  export KESTREL_MODEL=qwen2.5-coder");
}

}  // namespace

int ChatSession::one_shot(const std::string& prompt) {
  // Output is coalesced when standard output is not a terminal (isatty returns 0), for example
  // when it is piped into a file.
  ChatView view(out_, /*coalesced=*/isatty(STDOUT_FILENO) == 0);
  AgentCallbacks callbacks = view.callbacks();
  // Lets the agent poll for a pending interrupt; a cancelled turn surfaces as ChatAborted, which
  // is handled below.
  callbacks.should_cancel = [] { return interrupt_pending(); };
  try {
    agent_->chat(prompt, callbacks);
    // Every path calls finish() first, so the view closes its output before any status line or
    // error message follows it.
    view.finish();
    return 0;
  } catch (const ChatAborted&) {
    view.finish();
    out_.line("Interrupted.", Style::yellow);
    // Status 130 keeps an interrupted run apart from a failure (1) and a success (0).
    return 130;
  } catch (const std::exception& e) {
    view.finish();
    // Errors go to standard error, with styling detected for that stream on its own, so standard
    // output holds only the view's output.
    Terminal err(stderr, detect_styled(stderr));
    err.line(std::string("Error: ") + e.what(), Style::red, true);
    return 1;
  }
}

int run_chat_with(int argc, char** argv, ChatDriver drive) {
  Options options;
  // parse_options returns -1 to mean "continue"; any non-negative status means help or a usage
  // error has already been printed.
  if (const int status = parse_options(argc, argv, options); status >= 0) return status;
  Terminal out(stdout, detect_styled(stdout));
  if (options.version) {
    std::cout << "corvane " << VERSION << "\n";
    return 0;
  }
  // The skill doctor runs before the configuration is read, so it works without an API key.
  if (options.skill_doctor) return manage::run_skill_doctor_command(options.dry_run, std::cout);
  Config config = Config::from_env();
  if (options.model) config.model = *options.model;
  // Only the base URL is normalized; the model and the key are taken exactly as given.
  if (options.base_url) config.base_url = normalize_base_url(*options.base_url);
  if (options.api_key) config.api_key = *options.api_key;
  if (config.api_key.empty()) {
    print_missing_key(out);
    return 1;
  }

  std::string session_id;
  std::optional<LoadedSession> loaded;
  if (options.resume) {
    // An invalid id is swallowed here, so it produces the same "not found" message as a session
    // that does not exist.
    try {
      session_id = validate_session_id(*options.resume);
      loaded = load_session(session_id);
    } catch (const InvalidSessionId&) {
    }
    if (!loaded) {
      out.line("Session '" + *options.resume + "' not found.", Style::red);
      return 1;
    }
    // A resumed session keeps its stored model unless -m was given or the stored model is the
    // placeholder "?".
    if (!options.model && loaded->model != "?") config.model = loaded->model;
  } else {
    session_id = new_session_id();
  }

  install_prompt_log();
  std::shared_ptr<LLM> llm = LLM::from_config(config, session_id);
  AgentOptions agent_options;
  agent_options.session_id = session_id;
  agent_options.max_context_tokens = config.max_context_tokens;
  agent_options.tools = make_agent_tools(std::nullopt, session_id, std::nullopt);
  agent_options.skills = std::make_shared<SkillServiceAdapter>();
  auto agent = std::make_unique<Agent>(llm, std::move(agent_options));
  if (loaded) {
    // The fresh context is replaced with the saved events and operations before the first turn, so
    // the conversation carries on from where it stopped.
    agent->context().replace(std::move(loaded->events), std::move(loaded->operations));
    out.line("Resumed session: " + out.styled(session_id, Style::cyan) + " (model: " +
                 out.styled(llm->model(), Style::cyan) + ")",
             Style::green);
  }

  // The interrupt handler is installed before any turn runs, so should_cancel can see interrupts.
  install_interrupt_handler();
  ChatSession chat(std::move(config), std::move(llm), std::move(agent), out);
  return drive(chat, options);
}

int run_prompt(int argc, char** argv) {
  return run_chat_with(argc, argv, [](ChatSession& chat, const Options& options) {
    // Without -p this mode has nothing to do and returns the usage status 2.
    return options.prompt ? chat.one_shot(*options.prompt) : 2;
  });
}

}  // namespace corvane::cli
