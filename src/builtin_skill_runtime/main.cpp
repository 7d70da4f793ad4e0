// tinker: runs one built-in skill and prints one JSON line.
#include <iostream>
#include <string>
#include <vector>

#include "src/builtin_skill_runtime/registry.hpp"
#include "src/builtin_skill_runtime/runner.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tinker::SkillRegistry registry(tinker::builtin_manifest());
  const int status = tinker::run_tinker(args, registry, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
