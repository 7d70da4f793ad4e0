#pragma once
// Programs and data of this build, found from the running test or benchmark's own location.
// Test binaries live in <build>/tests and benchmarks in <build>/bench, one level below the build
// tree's root, which is laid out like an installation; nothing compiled carries the clone's path,
// so a second clone elsewhere reuses the compiler cache.
#include <filesystem>
#include <string_view>

namespace testsupport {

// The root of the build tree: the parent of the directory holding the running executable.
const std::filesystem::path& build_root();

// A path below the build tree's root, as a C string that lives for the whole run.
const char* build_file(std::string_view relative);

// A program beside the running executable (helper programs built into tests/ or bench/).
const char* sibling_program(std::string_view name);

// The source tree this build was configured from (tests read fixtures kept there). Read at run time
// from a file the configure step writes, so the path never enters a compiled source.
const std::filesystem::path& source_root();

inline const char* corvane_exe() {
  return build_file("corvane");
}
inline const char* dockhand_exe() {
  return build_file("dockhand");
}
inline const char* tinker_exe() {
  return build_file("resources/builtin-runtime/tinker");
}
inline const char* fake_llm_exe() {
  return build_file("tools/fake_llm/fake_llm");
}

}  // namespace testsupport
