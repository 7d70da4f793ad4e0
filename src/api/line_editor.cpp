/*
 * Reads one chat input at a time. On a terminal it uses libedit with emacs bindings and a history
 * of at most 1000 unique entries, loaded from a file and saved back after every non-empty line.
 * When stdin is not a terminal it prints the prompt and uses std::getline. The constructor picks
 * the mode once by leaving Impl::el null off a terminal, and read() branches on it. Both paths
 * clear any stale Ctrl+C flag before reading and check it afterwards, so an interrupted read is
 * reported as interrupted rather than as end of input.
 */
#include "src/api/line_editor.hpp"

#include <histedit.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

namespace corvane::cli {
namespace {

std::string g_prompt;  // libedit asks for the prompt through a plain function

char* prompt_function(EditLine*) { return g_prompt.data(); }

// Bound to Escape-Return and Escape-Newline: puts a literal newline into the buffer instead of
// submitting it, so one input can span several lines.
unsigned char insert_newline(EditLine* el, int) {
  el_insertstr(el, "\n");
  return CC_REFRESH;
}

}  // namespace

struct LineEditor::Impl {
  std::filesystem::path history_file;
  EditLine* el = nullptr;
  History* history = nullptr;
};

LineEditor::LineEditor(std::filesystem::path history_file) : impl_(std::make_unique<Impl>()) {
  impl_->history_file = std::move(history_file);
  if (::isatty(STDIN_FILENO) != 1) return;
  impl_->history = history_init();
  HistEvent event;
  history(impl_->history, &event, H_SETSIZE, 1000);
  history(impl_->history, &event, H_SETUNIQUE, 1);
  history(impl_->history, &event, H_LOAD, impl_->history_file.c_str());
  impl_->el = el_init("corvane", stdin, stdout, stderr);
  el_set(impl_->el, EL_EDITOR, "emacs");
  el_set(impl_->el, EL_PROMPT, prompt_function);
  el_set(impl_->el, EL_HIST, history, impl_->history);
  el_set(impl_->el, EL_ADDFN, "corvane-newline", "Insert a newline", insert_newline);
  el_set(impl_->el, EL_BIND, "\033\r", "corvane-newline", nullptr);
  el_set(impl_->el, EL_BIND, "\033\n", "corvane-newline", nullptr);
}

LineEditor::~LineEditor() {
  if (impl_->el) el_end(impl_->el);
  if (impl_->history) history_end(impl_->history);
}

Input LineEditor::read(const std::string& prompt) {
  take_interrupt();
  if (!impl_->el) {
    std::cout << prompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) {
      if (take_interrupt()) return {InputStatus::interrupted, {}};
      return {InputStatus::end_of_input, {}};
    }
    return {InputStatus::line, line};
  }
  // Must be set before el_gets, which fetches the prompt through prompt_function while it reads.
  g_prompt = prompt;
  int count = 0;
  const char* text = el_gets(impl_->el, &count);
  if (take_interrupt()) return {InputStatus::interrupted, {}};
  if (!text || count <= 0) return {InputStatus::end_of_input, {}};
  std::string line(text, static_cast<std::size_t>(count));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty()) {
    HistEvent event;
    history(impl_->history, &event, H_ENTER, line.c_str());
    history(impl_->history, &event, H_SAVE, impl_->history_file.c_str());
  }
  return {InputStatus::line, line};
}

}  // namespace corvane::cli
