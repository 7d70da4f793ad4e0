#pragma once
// Ctrl+C in the command-line chat: a flag that the turn and the input loop poll.

namespace corvane::cli {

// Installs the SIGINT handler used by the chat (no SA_RESTART, so a blocked read returns).
void install_interrupt_handler();
// True once since the last call when Ctrl+C was pressed; clears the flag.
bool take_interrupt();
// Whether Ctrl+C was pressed (without clearing).
bool interrupt_pending();

}  // namespace corvane::cli
