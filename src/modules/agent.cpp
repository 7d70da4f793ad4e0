// Module of the modes that run one agent turn without a terminal user: `corvane chat-worker` and
// `corvane -p`. Neither loads the server's HTTP library nor the interactive chat's libedit and cmark-gfm.
#include <cstdio>
#include <cstring>
#include <exception>

#include "src/api/chat_worker.hpp"
#include "src/api/cli.hpp"
#include "src/app_module.hpp"
#include "src/skills_v1/manage/manage_tool.hpp"

extern "C" int corvane_module_main(int argc, char** argv) {
  corvane::register_default_skill_manage();
  if (argc > 1 && std::strcmp(argv[1], "chat-worker") == 0) {
    return corvane::worker::run_chat_worker(0, argc > 2 && std::strcmp(argv[2], "--warm") == 0);
  }
  try {
    return corvane::cli::run_prompt(argc, argv);
  } catch (const std::exception& e) {
    // Fatal start-up problems (settings, build profile) are printed once.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
