// Module of the interactive command-line chat (line editor, Markdown rendering).
#include <cstdio>
#include <exception>

#include "src/api/cli.hpp"
#include "src/app_module.hpp"
#include "src/skills_v1/manage/manage_tool.hpp"

extern "C" int corvane_module_main(int argc, char** argv) {
  corvane::register_default_skill_manage();
  try {
    return corvane::cli::run_chat(argc, argv);
  } catch (const std::exception& e) {
    // Fatal start-up problems (settings, build profile) are printed once.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
