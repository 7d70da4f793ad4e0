// Module of `corvane serve`: the HTTP server with everything a chat run needs.
#include "src/api/serve.hpp"

#include "src/app_module.hpp"

extern "C" int corvane_module_main(int argc, char** argv) {
  return corvane::api::run_serve(argc, argv);
}
