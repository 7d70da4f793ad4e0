/*
 * Implements the bash tool. execute reads command and timeout, refuses commands that match a
 * per-platform pattern, asks the configured CommandGuard, then runs the command through shell_argv
 * in the tool's current directory. After a zero exit, tracked_directory follows the command's cd
 * steps, and the result is stored under cwd_mutex_ so later calls start there. Output is stdout
 * with stderr and a nonzero exit code appended. The model gets a head-and-tail cut of it, while
 * full_content keeps all of it; cancellation before or during the run throws ChatAborted instead
 * of returning a result.
 */
#include "src/tools/bash_tool.hpp"

#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "src/chat_aborted.hpp"
#include "src/tools/path_resolution.hpp"
#include "src/tools/regex.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Used when the call gives no timeout argument.
constexpr std::int64_t DEFAULT_TIMEOUT_SECONDS = 120;
// Output over 15000 code points is cut to its first 6000 and last 3000 with a note between; for
// example, 20000 characters give a note of "20000 chars total".
constexpr std::size_t MODEL_TEXT_LIMIT = 15000;
constexpr std::size_t MODEL_TEXT_HEAD = 6000;
constexpr std::size_t MODEL_TEXT_TAIL = 3000;
// Longer time-outs are taken as "no practical limit" rather than overflowing the clock.
constexpr std::int64_t MAX_TIMEOUT_SECONDS = 10LL * 365 * 24 * 3600;

// Each refused pattern is tagged with the platform it applies to, and only the shapes of the
// platform asked for are compiled.
struct Shape {
  Platform platform;
  const char* pattern;
  const char* reason;
};

// The array size must equal the number of entries; patterns match anywhere in the command, and the
// first match supplies the reason.
constexpr std::array<Shape, 12> REFUSED_SHAPES = {{
    {Platform::posix, R"(\brm\s+(-\w*)?-r\w*\s+(/|~|\$HOME))", "recursive delete on home/root"},
    {Platform::posix, R"(\brm\s+(-\w*)?-rf\s)", "force recursive delete"},
    {Platform::posix, R"(\bmkfs\b)", "format filesystem"},
    {Platform::posix, R"(\bdd\s+.*of=/dev/)", "raw disk write"},
    {Platform::posix, R"(>\s*/dev/sd[a-z])", "overwrite block device"},
    {Platform::posix, R"(\bchmod\s+(-R\s+)?777\s+/)", "chmod 777 on root"},
    {Platform::posix, R"(:\(\)\s*\{.*:\|:.*\})", "fork bomb"},
    {Platform::posix, R"(\bcurl\b.*\|\s*(sudo\s+)?bash)", "pipe curl to bash"},
    {Platform::posix, R"(\bwget\b.*\|\s*(sudo\s+)?bash)", "pipe wget to bash"},
    {Platform::windows, R"(\bFormat-Volume\b)", "format volume"},
    {Platform::windows, R"(\bRemove-Item\s+.*-Recurse\s+.*[A-Za-z]:\\$)", "recursive delete on drive root"},
    {Platform::windows, R"(\bdd\s+.*of=/dev/)", "raw disk write"},
}};

struct CompiledShape {
  std::unique_ptr<Regex> regex;
  const char* reason;
};

// Each platform's list is compiled once into a function-local static; a pattern that fails to
// compile leaves a null regex, which blocked_command_reason skips, and Windows patterns ignore
// case.
const std::vector<CompiledShape>& compiled_shapes(Platform platform) {
  static const auto build = [](Platform p) {
    std::vector<CompiledShape> shapes;
    for (const Shape& shape : REFUSED_SHAPES) {
      if (shape.platform != p) continue;
      std::string error;
      shapes.push_back({Regex::compile(shape.pattern, {.caseless = p == Platform::windows}, error), shape.reason});
    }
    return shapes;
  };
  static const std::vector<CompiledShape> posix = build(Platform::posix);
  static const std::vector<CompiledShape> windows = build(Platform::windows);
  return platform == Platform::windows ? windows : posix;
}

std::string unquote(std::string_view text) {
  // Strips one pair of matching quotes only, so 'a" is kept as it is.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

// Every occurrence splits and empty pieces are kept: "a&&&&b" with "&&" gives "a", "" and "b".
std::vector<std::string> split_on(const std::string& text, std::string_view sep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, start)) {
    pieces.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

std::optional<std::string> cd_target(std::string_view piece, Platform platform) {
  if (platform == Platform::windows) {
    static const auto regex = [] {
      std::string error;
      // Group 1 captures an optional opening quote, which must close the target; group 2 is the
      // target, so cd "C:\My Dir" yields C:\My Dir.
      return Regex::compile(R"(^(?:Set-Location|sl|cd|chdir)\s+(["']?)(.+?)\1\s*$)", {.caseless = true}, error);
    }();
    std::string target;
    if (regex->capture(piece, 2, target)) return target;
    return std::nullopt;
  }
  // Only a piece that starts exactly with "cd " counts; a bare cd, or ls; cd x on POSIX, yields
  // nothing.
  if (piece.rfind("cd ", 0) != 0) return std::nullopt;
  return unquote(common::trim(piece.substr(3)));
}

std::string cut_for_model(const std::string& output) {
  const std::size_t length = common::utf8_length(output);
  // Length and cut points are in code points, so a multibyte character is never split.
  if (length <= MODEL_TEXT_LIMIT) return output;
  return std::string(common::utf8_prefix(output, MODEL_TEXT_HEAD)) + "\n\n... truncated (" + std::to_string(length) +
         " chars total) ...\n\n" + std::string(common::utf8_suffix(output, MODEL_TEXT_TAIL));
}

std::string trimmed_or_placeholder(std::string_view text) {
  const std::string_view trimmed = common::trim(text);
  // The placeholder keeps the model from getting an empty result.
  return trimmed.empty() ? "(no output)" : std::string(trimmed);
}

}  // namespace

std::optional<std::string> blocked_command_reason(const std::string& command, Platform platform) {
  for (const CompiledShape& shape : compiled_shapes(platform)) {
    if (shape.regex && shape.regex->matches(command)) return std::string(shape.reason);
  }
  return std::nullopt;
}

std::vector<std::string> shell_argv(const std::string& command, Platform platform) {
  if (platform == Platform::windows) return {"powershell", "-NoProfile", "-NonInteractive", "-Command", command};
  // The model is told it has bash; Debian's /bin/sh is not bash.
  const char* shell = ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
  return {shell, "-c", command};
}

std::optional<fs::path> tracked_directory(const std::string& command, const fs::path& start, Platform platform) {
  // Each cd is taken from where the previous one left the shell, as the shell itself does:
  // "cd a && cd b" ends in a/b, and the tool must run the next command there too.
  std::optional<fs::path> result;
  // Windows pieces are split on ";" and POSIX pieces on "&&"; other separators stay inside a
  // piece.
  for (const std::string& raw : split_on(command, platform == Platform::windows ? ";" : "&&")) {
    const auto target = cd_target(common::trim(raw), platform);
    if (!target) continue;
    // A relative target is joined to the previous result and an absolute one replaces it: from /w,
    // "cd a && cd ../b" gives /w/a and then /w/b.
    fs::path candidate = (result.value_or(start) / expand_home(*target)).lexically_normal();
    // lexically_normal can leave a trailing separator (an empty filename); dropping it stores /w
    // rather than /w/, while the root itself is kept.
    if (!candidate.has_filename() && candidate != candidate.root_path()) candidate = candidate.parent_path();
    std::error_code ec;
    // The check runs after the command has finished, so mkdir x && cd x resolves; a target that
    // does not exist keeps the previous result.
    if (fs::is_directory(candidate, ec)) result = candidate;
  }
  return result;
}

BashTool::BashTool(BashToolOptions options) : options_(std::move(options)), cwd_(options_.cwd) {}

std::string BashTool::description() const {
  const std::string shells = options_.platform == Platform::windows ? " (PowerShell on Windows, bash on Unix)" : "";
  return "Execute a shell command" + shells +
         ". Returns stdout, stderr, and exit code. Use this for running tests, installing packages, git operations, "
         "etc.";
}

nlohmann::json BashTool::parameters() const {
  const char* command_text =
      options_.platform == Platform::windows ? "The PowerShell command to run" : "The shell command to run";
  return {{"type", "object"},
          {"properties",
           {{"command", {{"type", "string"}, {"description", command_text}}},
            {"timeout", {{"type", "integer"}, {"description", "Timeout in seconds (default 120)"}}}}},
          {"required", {"command"}}};
}

fs::path BashTool::current_directory() const {
  std::lock_guard lock(cwd_mutex_);
  // The process directory is read on first use and then kept, so later changes to it do not move
  // the tool.
  if (!cwd_) cwd_ = fs::current_path();
  return *cwd_;
}

ToolResult BashTool::execute(const nlohmann::json& arguments, const ToolCallContext& context) {
  const std::string command = required_string_argument(arguments, "command");
  const std::int64_t timeout = integer_argument(arguments, "timeout").value_or(DEFAULT_TIMEOUT_SECONDS);
  // Refused patterns are checked before the guard, and this result carries no metadata.
  if (auto reason = blocked_command_reason(command, options_.platform)) {
    return ToolResult("⚠ Blocked: " + *reason + "\nCommand: " + command +
                      "\nIf intentional, modify the command to be more specific.");
  }
  // The guard sees the configured workspace, not the tracked directory.
  if (auto refusal = options_.command_guard->check(command, options_.session_id, options_.cwd)) {
    ToolResult result(refusal->message);
    result.full_content = refusal->message;
    result.metadata = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json{
        {"status", refusal->status}, {"provider_id", refusal->provider_id}, {"session_id", options_.session_id}});
    return result;
  }
  // Checked after both refusals and before any process starts.
  if (context.cancelled()) throw ChatAborted();

  const fs::path start = current_directory();
  common::SubprocessOptions run;
  run.argv = shell_argv(command, options_.platform);
  run.cwd = start;
  run.env = common::environment_with(options_.env_overlay);
  // Negative timeouts become 0, and each second is scaled by timeout_unit: 30 gives 30000 ms by
  // default.
  run.timeout = options_.timeout_unit * std::clamp<std::int64_t>(timeout, 0, MAX_TIMEOUT_SECONDS);
  run.should_cancel = context.should_cancel;
  run.output_cap = options_.output_cap;
  common::SubprocessResult done;
  try {
    // Failures to start the process become an error result rather than propagating.
    done = common::run_subprocess(run);
  } catch (const std::exception& e) {
    return ToolResult(std::string("Error running command: ") + e.what());
  }
  if (done.cancelled) throw ChatAborted();
  // The message reports the requested seconds, not the clamped value.
  if (done.timed_out) return ToolResult("Error: timed out after " + std::to_string(timeout) + "s");

  // Only a zero exit moves the directory, so cd x && false leaves it unchanged.
  if (done.exit_code == 0) {
    if (auto moved = tracked_directory(command, start, options_.platform)) {
      std::lock_guard lock(cwd_mutex_);
      cwd_ = *moved;
    }
  }
  std::string output = common::utf8_sanitize(done.out.text);
  const std::string errors = common::utf8_sanitize(done.err.text);
  if (!errors.empty()) output += "\n[stderr]\n" + errors;
  // The exit code is appended only when it is nonzero.
  if (done.exit_code != 0) output += "\n[exit code: " + std::to_string(done.exit_code) + "]";

  // Trimming happens after the cut; full_content keeps the untruncated text.
  ToolResult result(trimmed_or_placeholder(cut_for_model(output)));
  result.full_content = trimmed_or_placeholder(output);
  return result;
}

}  // namespace corvane
