/*
 * Builds the process-wide kestrel LogTree on first use. Its level comes from KESTREL_LOG_LEVEL
 * (INFO when unset or unparsable), and its sink writes each formatted record to stderr and flushes
 * it. Before each line, the sink runs the hook stored by set_before_log_line, under the mutex that
 * setter also takes.
 */
#include "src/logging.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "common/env.hpp"
#include "common/time_format.hpp"

namespace corvane {
namespace {

std::mutex before_log_line_mutex;  // owns before_log_line_hook
std::function<void()> before_log_line_hook;

// The lock is held while the hook runs, so a hook that logs, or that sets a new hook, would
// deadlock on this mutex.
void run_before_log_line() {
  std::lock_guard lock(before_log_line_mutex);
  if (before_log_line_hook) before_log_line_hook();
}

}  // namespace

void set_before_log_line(std::function<void()> hook) {
  std::lock_guard lock(before_log_line_mutex);
  before_log_line_hook = std::move(hook);
}

std::string format_log_line(const common::LogRecord& record) {
  return fmt::format("{} | {:<8} | {} | {}", common::local_time_text(record.time), common::log_level_name(record.level),
                     record.logger, record.message);
}

common::LogTree& kestrel_log_tree() {
  // Configured once per process; a sink set later by tests replaces the default handler.
  static common::LogTree* tree = [] {
    const auto level_name = common::get_env("KESTREL_LOG_LEVEL").value_or("INFO");
    auto* t = new common::LogTree(common::parse_log_level(level_name).value_or(common::LogLevel::Info));
    t->set_sink([](const common::LogRecord& record) {
      run_before_log_line();
      const std::string line = format_log_line(record) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    });
    return t;
  }();
  return *tree;
}

common::Logger get_logger(std::string_view module) {
  // "src.llm" becomes "kestrel.llm". Only a leading "src." is removed.
  if (module.rfind("src.", 0) == 0) module.remove_prefix(4);
  std::string name = module.empty() ? "kestrel" : "kestrel." + std::string(module);
  return common::Logger(std::move(name), &kestrel_log_tree());
}

}  // namespace corvane
