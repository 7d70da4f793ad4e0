#pragma once
// Unified diffs of two texts, as shown to the model after an edit.
#include <string>
#include <string_view>

namespace corvane {

// The unified diff of `old_text` and `new_text` by lines, with `context` lines around each change
// and "--- from" / "+++ to" headers; empty when the texts are equal. A last line without a newline
// is marked "\ No newline at end of file".
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view from_file,
                         std::string_view to_file, int context = 3);

}  // namespace corvane
