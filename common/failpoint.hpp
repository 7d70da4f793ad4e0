#pragma once
// Named crash points for recovery tests: a step that must survive `kill -9` calls `failpoint("<name>")`
// right after its write, and a test picks where the process dies.
#include <functional>
#include <string_view>

namespace common {

// Calls the test hook, if any (it may throw to simulate a crash in process); then, in development builds only,
// raises SIGKILL when the environment variable CORVANE_FAILPOINT equals `name`. Release-style builds
// configured with CORVANE_DEVELOPMENT=OFF compile the signal out and keep only the hook.
void failpoint(std::string_view name);

// Installs an in-process hook that sees every fail-point name; nullptr clears it. Process-wide.
void set_failpoint_hook(std::function<void(std::string_view)> hook);

}  // namespace common
