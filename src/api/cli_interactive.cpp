/*
 * The interactive side of ChatSession. loop reads lines through a line editor that keeps its
 * history in the home directory, ends on the quit words, runs slash commands through
 * handle_command and sends everything else to turn. turn runs one agent chat that can be cancelled
 * and renders the answer as Markdown whenever the view has not already shown it. compact asks the
 * context to compress itself with a summary model backed by the session's own client, and saves
 * the session only when something was compressed. run_chat runs the one-shot turn when -p is given
 * and the loop otherwise.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/strings.hpp"
#include "src/agent/agent.hpp"
#include "src/api/chat_view.hpp"
#include "src/api/cli.hpp"
#include "src/api/cli_session.hpp"
#include "src/api/interrupt.hpp"
#include "src/api/line_editor.hpp"
#include "src/api/markdown.hpp"
#include "src/api/terminal.hpp"
#include "src/chat_aborted.hpp"
#include "src/config.hpp"
#include "src/prompt_log.hpp"
#include "src/session.hpp"
#include "src/skills_v1/skill_tool.hpp"
#include "src/token_estimate.hpp"
#include "src/tools/changed_files.hpp"
#include "src/tools/registry.hpp"
#include "src/version.hpp"

namespace corvane::cli {
namespace {

void print_banner(Terminal& out, const LLM& llm) {
  std::string model_line = "Model: " + out.styled(llm.model(), Style::cyan);
  // The base URL is shown only when the client reports a non-empty one.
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
  // Command names are padded to 16 columns so that the descriptions line up; "/help", for example,
  // is followed by 11 spaces of padding and then the separating space.
  for (const auto& [command, text] : commands) lines.push_back(fmt::format("  {:<16} {}", command, text));
  lines.push_back("");
  lines.push_back(out.styled("Input:", Style::bold));
  lines.push_back(fmt::format("  {:<16} {}", "Enter", "Submit message"));
  lines.push_back(fmt::format("  {:<16} {}", "Esc+Enter", "Insert newline (for pasting code)"));
  out.panel(lines, Style::dim, "Corvane Help");
}

}  // namespace

void ChatSession::turn(const std::string& input) {
  // Unlike one_shot, the interactive view is never coalesced.
  ChatView view(out_);
  AgentCallbacks callbacks = view.callbacks();
  callbacks.should_cancel = [] { return interrupt_pending(); };
  // Consumes any interrupt left over from before the turn so it cannot cancel the new turn at
  // once; the matching call after the turn discards one that arrives late.
  take_interrupt();
  try {
    const std::string answer = agent_->chat(input, callbacks);
    // When finish() returns false the view has not shown the answer, so the final answer is
    // rendered as Markdown here.
    if (!view.finish()) out_.line(render_markdown(answer, out_));
  } catch (const ChatAborted&) {
    view.finish();
    out_.line("Interrupted.", Style::yellow);
  } catch (const std::exception& e) {
    view.finish();
    // An error ends only this turn; the loop goes on reading input.
    out_.line(std::string("Error: ") + e.what(), Style::red, true);
  }
  take_interrupt();
}

void ChatSession::compact() {
  auto& context = agent_->context();
  const std::string& system = agent_->system_prompt();
  // Token counts are projected together with the system prompt, both before and after compression,
  // so the two figures compare like with like.
  const std::size_t before = context.projected_tokens(system);
  // The summary model shares the session's client and stops as soon as an interrupt is pending.
  LlmSummaryModel model(*llm_, [] { return interrupt_pending(); });
  take_interrupt();
  bool compacted = false;
  try {
    compacted = context.maybe_compress(&model, system);
  } catch (const ChatAborted&) {
    // After an interrupt nothing is saved and no token figures are printed.
    take_interrupt();
    out_.line("Interrupted.", Style::yellow);
    return;
  }
  const std::size_t after = context.projected_tokens(system);
  const std::size_t events = context.event_count();
  if (compacted) {
    out_.line(fmt::format("Compressed projection: {} → {} tokens ({} transcript events)", before, after, events),
              Style::green);
    // The session is saved only when compression changed the context.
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
    // substr(6) drops "/model" and trim removes the spaces, so "/model   foo" yields "foo" while a
    // bare "/model" yields an empty name and shows the current model.
    const std::string name(common::trim(std::string_view(input).substr(6)));
    if (name.empty()) {
      out_.line("Current model: " + out_.styled(llm_->model(), Style::cyan));
    } else {
      llm_->set_model(name);
      // config_ keeps the new name as well, so the session's settings match the client.
      config_.model = name;
      out_.line("Switched to " + out_.styled(name, Style::cyan), Style::green);
    }
  } else if (input == "/compact") {
    compact();
  } else if (input == "/save") {
    agent_->save();
    // An agent without a session id prints an empty id in both lines.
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
    // Any input that is not a known command, including an unknown slash command, goes to the agent
    // as a message.
    return false;
  }
  return true;
}

void ChatSession::loop() {
  print_banner(out_, *llm_);
  LineEditor editor(common::home_dir() / ".corvane_history");
  while (true) {
    const Input input = editor.read("You > ");
    // Any status other than a complete line ends the chat with a goodbye.
    if (input.status != InputStatus::line) {
      out_.line();
      out_.line("Bye!");
      return;
    }
    const std::string text(common::trim(input.text));
    if (text.empty()) continue;
    const std::string lower = common::to_lower_ascii(text);
    // The quit words are matched case-insensitively after trimming, with or without the slash, and
    // leave without printing "Bye!".
    if (lower == "quit" || lower == "exit" || lower == "/quit" || lower == "/exit") return;
    // Commands are matched on the trimmed text with its case preserved, so "/HELP" is sent to the
    // agent.
    if (handle_command(text)) continue;
    turn(text);
  }
}

int run_chat(int argc, char** argv) {
  return run_chat_with(argc, argv, [](ChatSession& chat, const Options& options) {
    // -p still works through this entry point and skips the loop entirely.
    if (options.prompt) return chat.one_shot(*options.prompt);
    chat.loop();
    return 0;
  });
}

}  // namespace corvane::cli
