#pragma once
// The interactive command-line chat and its one-shot mode.

namespace corvane::cli {

// Runs `corvane [options]` (everything but the server and worker modes); returns the exit status.
int run_chat(int argc, char** argv);

}  // namespace corvane::cli
