// Entry of `corvane`: dispatches to the command-line chat, the server or the chat worker.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>

#include "src/api/chat_worker.hpp"
#include "src/api/cli.hpp"
#include "src/api/serve.hpp"

int main(int argc, char** argv) {
  // Text decoding falls back on the locale's encoding; without this every program runs in the "C"
  // locale and reports ASCII. Only the character type: numbers and messages stay as they are. Set
  // before any thread starts, as setlocale is not thread-safe.
  std::setlocale(LC_CTYPE, "");
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "chat-worker") == 0) {
    return corvane::worker::run_chat_worker(0, argc > 2 && std::strcmp(argv[2], "--warm") == 0);
  }
  if (std::strcmp(mode, "serve") == 0) return corvane::api::run_serve(argc, argv);
  try {
    return corvane::cli::run_chat(argc, argv);
  } catch (const std::exception& e) {
    // Fatal start-up problems (settings, build profile) are printed once.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
