#pragma once
// Renders Markdown (CommonMark with tables) as terminal text.
#include <string>
#include <string_view>

#include "src/api/terminal.hpp"

namespace corvane::cli {

// Lines ready to print: styled when `terminal` is styled, model text cleaned of control sequences.
std::string render_markdown(std::string_view markdown, const Terminal& terminal);

}  // namespace corvane::cli
