#pragma once
// The `kestrel` logger tree: one stderr handler, level from KESTREL_LOG_LEVEL.
#include <functional>
#include <string_view>

#include "common/logger.hpp"

namespace corvane {

// The logger "kestrel.<module>" ("src." removed from the front of the module name; an empty
// module gives "kestrel"). The first call configures the tree.
common::Logger get_logger(std::string_view module);

// The tree behind every kestrel logger; tests point its sink elsewhere.
common::LogTree& kestrel_log_tree();

// Runs before each log line reaches standard error. The interactive chat uses it to end a
// half-written answer line first, so an answer and a log line never share a terminal line.
// An empty function removes the hook. The hook must not log.
void set_before_log_line(std::function<void()> hook);

// One line: "2025-03-01 14:05:09 | INFO     | kestrel.llm | message".
std::string format_log_line(const common::LogRecord& record);

}  // namespace corvane
