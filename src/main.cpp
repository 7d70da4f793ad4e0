// Entry of `corvane`: dispatches to the command-line chat, the server or the chat worker.
#include <cstdio>
#include <cstring>
#include <string>

#include "src/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
      std::printf("corvane %.*s\n", static_cast<int>(corvane::VERSION.size()), corvane::VERSION.data());
      return 0;
    }
  }
  std::fprintf(stderr, "corvane: the interactive chat is not built yet; try --version\n");
  return 2;
}
