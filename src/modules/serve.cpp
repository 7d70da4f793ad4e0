// Module of `corvane serve`: the HTTP server with everything a chat run needs.
#include "src/api/serve.hpp"

#include "src/app_module.hpp"
#include "src/skills_v1/manage/manage_tool.hpp"

extern "C" int corvane_module_main(int argc, char** argv) {
  corvane::register_default_skill_manage();
  return corvane::api::run_serve(argc, argv);
}
