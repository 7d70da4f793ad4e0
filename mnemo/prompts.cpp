/*
 * Registers each prompt text compiled into the library by passing every name and text pair to
 * register_prompt_file.
 */
#include <map>
#include <string>

#include "mnemo/mnemo.hpp"

namespace mnemo {

const std::map<std::string, std::string>& embedded_prompt_texts();  // prompt_files.cpp (generated)

void register_builtin_prompts() {
  for (const auto& [name, text] : embedded_prompt_texts()) register_prompt_file(name, text);
}

}  // namespace mnemo
