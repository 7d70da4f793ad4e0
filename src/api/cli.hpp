#pragma once
// The interactive command-line chat and its one-shot mode.

namespace corvane::cli {

// Runs `corvane [options]` (everything but the server and worker modes); returns the exit status.
int run_chat(int argc, char** argv);

// Runs `corvane -p PROMPT [options]` only, without the interactive chat's line editor and Markdown
// renderer; returns the exit status.
int run_prompt(int argc, char** argv);

}  // namespace corvane::cli
