#include "src/api/cli.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/strings.hpp"
#include "src/agent/agent.hpp"
#include "src/api/chat_view.hpp"
#include "src/api/line_editor.hpp"
#include "src/api/markdown.hpp"
#include "src/api/terminal.hpp"
#include "src/chat_aborted.hpp"
#include "src/config.hpp"
#include "src/prompt_log.hpp"
#include "src/session.hpp"
#include "src/skills_v1/skill_tool.hpp"
#include "src/tools/changed_files.hpp"
#include "src/tools/registry.hpp"
#include "src/token_estimate.hpp"
#include "src/version.hpp"

namespace corvane::cli {
namespace {

struct Options {
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> prompt;
  std::optional<std::string> resume;
  bool skill_doctor = false;
  bool version = false;
};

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

void print_banner(Terminal& out, const LLM& llm) {
  std::string model_line = "Model: " + out.styled(llm.model(), Style::cyan);
  if (auto base = llm.base_url(); base && !base->empty()) model_line += "  Base: " + *base;
  out.panel({out.styled("Corvane", Style::bold) + " v" + std::string(VERSION), model_line,
             "Type " + out.styled("/help", Style::bold) + " for commands, " + out.styled("Ctrl+C", Style::bold) +
                 " to cancel, " + out.styled("quit", Style::bold) + " to exit."},
            Style::blue);
}

void print_help(Terminal& out) {
  const std::vector<std::pair<const char*, const char*>> commands = {
      {"/help", "Show this help"},
      {"/reset", "Clear conversation history"},
      {"/model", "Show current model"},
      {"/model <name>", "Switch model mid-conversation"},
      {"/tokens", "Show token usage"},
      {"/compact", "Compress conversation context"},
      {"/diff", "Show files modified this session"},
      {"/save", "Save session to disk"},
      {"/sessions", "List saved sessions"},
      {"quit", "Exit Corvane"},
  };
  std::vector<std::string> lines = {out.styled("Commands:", Style::bold)};
  for (const auto& [command, text] : commands) lines.push_back(fmt::format("  {:<16} {}", command, text));
  lines.push_back("");
  lines.push_back(out.styled("Input:", Style::bold));
  lines.push_back(fmt::format("  {:<16} {}", "Enter", "Submit message"));
  lines.push_back(fmt::format("  {:<16} {}", "Esc+Enter", "Insert newline (for pasting code)"));
  out.panel(lines, Style::dim, "Corvane Help");
}

// The chat session of one process: settings, client and agent.
class ChatSession {
 public:
  ChatSession(Config config, std::shared_ptr<LLM> llm, std::unique_ptr<Agent> agent, Terminal& out)
      : config_(std::move(config)), llm_(std::move(llm)), agent_(std::move(agent)), out_(out) {}

  int one_shot(const std::string& prompt);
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

int ChatSession::one_shot(const std::string& prompt) {
  ChatView view(out_, /*coalesced=*/isatty(STDOUT_FILENO) == 0);
  AgentCallbacks callbacks = view.callbacks();
  callbacks.should_cancel = [] { return interrupt_pending(); };
  try {
    agent_->chat(prompt, callbacks);
    view.finish();
    return 0;
  } catch (const ChatAborted&) {
    view.finish();
    out_.line("Interrupted.", Style::yellow);
    return 130;
  } catch (const std::exception& e) {
    view.finish();
    Terminal err(stderr, detect_styled(stderr));
    err.line(std::string("Error: ") + e.what(), Style::red, true);
    return 1;
  }
}

void ChatSession::turn(const std::string& input) {
  ChatView view(out_);
  AgentCallbacks callbacks = view.callbacks();
  callbacks.should_cancel = [] { return interrupt_pending(); };
  take_interrupt();
  try {
    const std::string answer = agent_->chat(input, callbacks);
    if (!view.finish()) out_.line(render_markdown(answer, out_));
  } catch (const ChatAborted&) {
    view.finish();
    out_.line("Interrupted.", Style::yellow);
  } catch (const std::exception& e) {
    view.finish();
    out_.line(std::string("Error: ") + e.what(), Style::red, true);
  }
  take_interrupt();
}

void ChatSession::compact() {
  auto& context = agent_->context();
  const std::string& system = agent_->system_prompt();
  const std::size_t before = context.projected_tokens(system);
  LlmSummaryModel model(*llm_, [] { return interrupt_pending(); });
  take_interrupt();
  bool compacted = false;
  try {
    compacted = context.maybe_compress(&model, system);
  } catch (const ChatAborted&) {
    take_interrupt();
    out_.line("Interrupted.", Style::yellow);
    return;
  }
  const std::size_t after = context.projected_tokens(system);
  const std::size_t events = context.event_count();
  if (compacted) {
    out_.line(fmt::format("Compressed projection: {} → {} tokens ({} transcript events)", before, after, events),
              Style::green);
    agent_->save();
  } else {
    out_.line(fmt::format("Nothing to compress ({} tokens, {} transcript events)", before, events), Style::yellow);
  }
}

bool ChatSession::handle_command(const std::string& input) {
  if (input == "/help") {
    print_help(out_);
  } else if (input == "/reset") {
    agent_->reset();
    out_.line("Conversation reset.", Style::green);
  } else if (input == "/tokens") {
    const auto p = llm_->total_prompt_tokens();
    const auto c = llm_->total_completion_tokens();
    std::string text = fmt::format("Tokens: {} prompt + {} completion = {} total", p, c, p + c);
    if (auto cost = llm_->estimated_cost()) text += fmt::format("  (~${:.4f})", *cost);
    out_.line(text);
  } else if (input == "/model" || input.rfind("/model ", 0) == 0) {
    const std::string name(common::trim(std::string_view(input).substr(6)));
    if (name.empty()) {
      out_.line("Current model: " + out_.styled(llm_->model(), Style::cyan));
    } else {
      llm_->set_model(name);
      config_.model = name;
      out_.line("Switched to " + out_.styled(name, Style::cyan), Style::green);
    }
  } else if (input == "/compact") {
    compact();
  } else if (input == "/save") {
    agent_->save();
    const std::string id = agent_->session_id().value_or("");
    out_.line("Session saved: " + out_.styled(id, Style::cyan), Style::green);
    out_.line("Resume with: corvane -r " + id, Style::dim);
  } else if (input == "/diff") {
    const auto files = changed_files();
    if (files.empty()) {
      out_.line("No files modified this session.", Style::dim);
    } else {
      out_.line(fmt::format("Files modified this session ({}):", files.size()));
      for (const auto& file : files) out_.line("  " + out_.styled(file.string(), Style::cyan));
    }
  } else if (input == "/sessions") {
    const auto sessions = list_sessions();
    if (sessions.empty()) out_.line("No saved sessions.", Style::dim);
    for (const auto& s : sessions) {
      out_.line("  " + out_.styled(s.id, Style::cyan) + " (" + s.model + ", " + s.saved_at + ") " + s.preview,
                Style::plain, true);
    }
  } else {
    return false;
  }
  return true;
}

void ChatSession::loop() {
  print_banner(out_, *llm_);
  LineEditor editor(common::home_dir() / ".corvane_history");
  while (true) {
    const Input input = editor.read("You > ");
    if (input.status != InputStatus::line) {
      out_.line();
      out_.line("Bye!");
      return;
    }
    const std::string text(common::trim(input.text));
    if (text.empty()) continue;
    const std::string lower = common::to_lower_ascii(text);
    if (lower == "quit" || lower == "exit" || lower == "/quit" || lower == "/exit") return;
    if (handle_command(text)) continue;
    turn(text);
  }
}

int parse_options(int argc, char** argv, Options& options) {
  CLI::App app{"Minimal AI coding agent. Works with any OpenAI-compatible LLM.", "corvane"};
  app.add_option("-m,--model", options.model, "Model name (default: $KESTREL_MODEL or deepseek-v4.1-flash)");
  app.add_option("--base-url", options.base_url, "API base URL (default: $OPENAI_BASE_URL)");
  app.add_option("--api-key", options.api_key, "API key (default: $OPENAI_API_KEY)");
  app.add_option("-p,--prompt", options.prompt, "One-shot prompt (non-interactive mode)");
  app.add_option("-r,--resume", options.resume, "Resume a saved session")->type_name("ID");
  app.add_flag("--skill-doctor", options.skill_doctor, "Repair interrupted SkillManage transactions and exit");
  app.add_flag("-v,--version", options.version, "Show the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "corvane: error: " << e.what() << "\n";
    return 2;
  }
  return -1;
}

}  // namespace

int run_chat(int argc, char** argv) {
  Options options;
  if (const int status = parse_options(argc, argv, options); status >= 0) return status;
  Terminal out(stdout, detect_styled(stdout));
  if (options.version) {
    std::cout << "corvane " << VERSION << "\n";
    return 0;
  }
  if (options.skill_doctor) {
    Terminal err(stderr, detect_styled(stderr));
    err.line("Skill repair is not available in this build.", Style::red);
    return 1;
  }
  Config config = Config::from_env();
  if (options.model) config.model = *options.model;
  if (options.base_url) config.base_url = normalize_base_url(*options.base_url);
  if (options.api_key) config.api_key = *options.api_key;
  if (config.api_key.empty()) {
    print_missing_key(out);
    return 1;
  }

  std::string session_id;
  std::optional<LoadedSession> loaded;
  if (options.resume) {
    try {
      session_id = validate_session_id(*options.resume);
      loaded = load_session(session_id);
    } catch (const InvalidSessionId&) {
    }
    if (!loaded) {
      out.line("Session '" + *options.resume + "' not found.", Style::red);
      return 1;
    }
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
    agent->context().replace(std::move(loaded->events), std::move(loaded->operations));
    out.line("Resumed session: " + out.styled(session_id, Style::cyan) + " (model: " +
                 out.styled(llm->model(), Style::cyan) + ")",
             Style::green);
  }

  install_interrupt_handler();
  ChatSession chat(std::move(config), std::move(llm), std::move(agent), out);
  if (options.prompt) return chat.one_shot(*options.prompt);
  chat.loop();
  return 0;
}

}  // namespace corvane::cli
