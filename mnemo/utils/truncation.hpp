#pragma once
// Cutting text the model reads to the output budget, with a notice that says how to read on.
#include <cstddef>
#include <string>
#include <string_view>

#include "mnemo/schema/records.hpp"

namespace mnemo {

// A read excerpt that starts at `start_line` of a file of `total_lines` lines, cut to `max_bytes`
// (a cut character dropped) with the notice naming the line to continue from; returned unchanged
// when it fits.
std::string truncate_read_excerpt(std::string_view excerpt, long long start_line, long long total_lines,
                                  const std::string& absolute_path, std::size_t max_bytes = DEFAULT_MAX_BYTES);

// Any tool result cut to `max_bytes` with the truncation notice; unchanged when it fits.
std::string truncate_tool_result(std::string_view text, std::size_t max_bytes = DEFAULT_MAX_BYTES);

// The longest prefix of at most `max_bytes` bytes that does not end inside a UTF-8 character.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

}  // namespace mnemo
