// Kept apart from the line editor so that `corvane -p` does not load libedit.
#include "src/api/interrupt.hpp"

#include <signal.h>

#include <atomic>

namespace corvane::cli {
namespace {

std::atomic<bool> g_interrupted{false};

void on_interrupt(int) {
  g_interrupted.store(true);
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
}

bool take_interrupt() {
  return g_interrupted.exchange(false);
}
bool interrupt_pending() {
  return g_interrupted.load();
}

}  // namespace corvane::cli
