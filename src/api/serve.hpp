#pragma once
// `corvane serve`: the HTTP API server for the desktop front end.

namespace corvane::api {

// `argv[1]` is "serve"; the server options follow it. Returns the exit status.
int run_serve(int argc, char** argv);

}  // namespace corvane::api
