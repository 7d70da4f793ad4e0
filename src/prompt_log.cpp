/*
 * Renders each model request as readable text and appends it to a per-session log file when the
 * environment switch is on. install_prompt_log registers a hook with the model client; the hook
 * numbers the call and passes it to dump_prompt_call. dump_prompt_call renders the block with
 * render_prompt_call outside the lock, then creates the directory and appends under a process-wide
 * mutex. Rendering walks the messages with render_message, which hands non-empty system messages
 * to render_system to show them split at their Markdown headings. Exceptions derived from
 * std::exception during a dump are logged at debug level instead of propagating.
 */
#include "src/prompt_log.hpp"

#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "src/llm.hpp"
#include "src/logging.hpp"

namespace corvane {
namespace {

// Shown in the header for an absent session or run id.
constexpr const char* kMissingId = "none";

// Missing keys and null give empty text. Numbers, arrays and objects are shown as their JSON dump,
// so a multi-part content array appears as JSON.
std::string text_of(const nlohmann::json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return common::dump_json(*it);
}

// A count of zero or less gives empty text.
std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// One to three '#' followed by a space: "# A" and "### A" qualify, while "#### A", "#A" and a lone
// "#" do not.
bool is_heading_line(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  return hashes >= 1 && hashes <= 3 && hashes < line.size() && line[hashes] == ' ';
}

// Splits before every heading line; each section keeps its own line ends.
std::vector<std::string> split_sections(const std::string& text) {
  // Text before the first heading forms its own section, and a heading on the first line starts no
  // empty one. For example, "intro\n# A\nx\n# B" gives "intro\n", "# A\nx\n" and "# B"; a last
  // line without a newline is kept.
  std::vector<std::string> sections;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
    if (is_heading_line(line) && !current.empty()) {
      sections.push_back(std::move(current));
      current.clear();
    }
    current.append(text, pos, next - pos);
    pos = next;
  }
  if (!current.empty()) sections.push_back(std::move(current));
  return sections;
}

// The header counts the UTF-8 characters of the whole content and the number of sections. Each
// section is labelled by its heading, or by a fixed label when it opens without one. Its size
// counts line ends, while its body has trailing newlines stripped and each line indented by two
// spaces and right-trimmed.
void render_system(std::string& out, const std::string& content, std::size_t index, std::size_t total) {
  const auto sections = split_sections(content);
  out += "[" + std::to_string(index) + "/" + std::to_string(total) + "] system（" +
         std::to_string(common::utf8_length(content)) + " 字符 · " + std::to_string(sections.size()) + " 小节）\n";
  for (const auto& section : sections) {
    std::string_view body = section;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    const std::size_t first_end = body.find('\n');
    const std::string_view first_line = body.substr(0, first_end);
    const std::string label = is_heading_line(first_line) ? std::string(first_line) : "开头（角色与环境）";
    out += "  ── " + label + "（" + std::to_string(common::utf8_length(section)) + " 字符）──\n";
    for (const auto& line : common::split(body, '\n')) out += "  " + std::string(common::trim_right(line)) + "\n";
    out += "\n";
  }
}

// A system message with empty content falls through to the generic layout below.
void render_message(std::string& out, const nlohmann::json& message, std::size_t index, std::size_t total) {
  const std::string role = text_of(message, "role");
  const std::string content = text_of(message, "content");
  if (role == "system" && !content.empty()) {
    render_system(out, content, index, total);
    return;
  }
  const std::string reasoning = text_of(message, "reasoning_content");
  // Only a non-empty tool_calls array is shown; any other value under that key is ignored.
  const nlohmann::json* calls = nullptr;
  if (message.is_object() && message.contains("tool_calls") && message["tool_calls"].is_array() &&
      !message["tool_calls"].empty()) {
    calls = &message["tool_calls"];
  }
  out += "[" + std::to_string(index) + "/" + std::to_string(total) + "] " + role;
  // Tool-call names and the reasoning length go into the header only for the assistant role. The
  // body below still shows reasoning and calls for any role that carries them.
  if (role == "assistant" && calls) {
    std::vector<std::string> names;
    for (const auto& call : *calls) {
      std::string name;
      if (call.is_object() && call.contains("function") && call["function"].is_object())
        name = text_of(call["function"], "name");
      // A call without a function name is listed as "?", so the list has one entry per call.
      names.push_back(name.empty() ? "?" : name);
    }
    out += " | tool_calls: " + common::join(names, ", ");
  }
  if (role == "assistant" && !reasoning.empty()) {
    out += " | reasoning " + std::to_string(common::utf8_length(reasoning)) + " 字符";
  }
  if (role == "tool") out += " | tool_call_id: " + text_of(message, "tool_call_id");
  if (!content.empty()) out += " | （" + std::to_string(common::utf8_length(content)) + " 字符）";
  out += "\n";
  const std::string separator = repeat("─", 30) + "\n";
  bool shown = false;
  if (!reasoning.empty()) {
    out += separator + "[reasoning_content]\n" + reasoning + "\n";
    shown = true;
  }
  if (calls) {
    out += separator + common::dump_json(*calls, 2) + "\n";
    shown = true;
  }
  if (!content.empty()) {
    // The separator goes before the content only when reasoning or calls were printed above it.
    if (shown) out += separator;
    out += content + "\n";
  }
}

}  // namespace

// An unset variable is tested as empty text.
bool prompt_log_enabled() { return common::is_truthy(common::get_env("KESTREL_PROMPT_LOG").value_or("")); }

std::filesystem::path prompt_log_dir() {
  if (auto dir = common::get_env_nonempty("KESTREL_PROMPT_LOG_DIR")) return *dir;
  return common::home_dir() / ".corvane" / "logs" / "prompts";
}

// Every byte outside letters, digits, '.', '_' and '-' becomes '_', so ids such as "a/b" and "a:b"
// share the file "a_b.log". Without an id, the process id names the file, giving one file per
// process.
std::string prompt_log_file_name(const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return "noid-" + std::to_string(::getpid()) + ".log";
  std::string name;
  for (char c : *session_id) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    name += safe ? c : '_';
  }
  return name + ".log";
}

std::string render_prompt_call(const PromptCallInfo& info, const nlohmann::json& messages,
                               const nlohmann::json& tools) {
  std::size_t estimate = 0;
  const std::size_t total = messages.is_array() ? messages.size() : 0;
  // A rough token count: each message's UTF-8 content length divided by three, rounded down per
  // message. For example, contents of 10 and 5 characters add 3 and 1, for 4. A non-array messages
  // value gives zero, and no messages are listed.
  for (std::size_t i = 0; i < total; ++i) estimate += common::utf8_length(text_of(messages[i], "content")) / 3;
  std::string out = "===== LLM 调用 #" + std::to_string(info.call_number) +
                    " | session=" + info.session_id.value_or(kMissingId) + " | run=" + info.run_id.value_or(kMissingId) +
                    " | model=" + info.model + " | " + common::local_time_text() + " | 约 " + std::to_string(estimate) +
                    " tokens =====\n\n";
  for (std::size_t i = 0; i < total; ++i) {
    render_message(out, messages[i], i + 1, total);
    out += "\n";
  }
  // Tool names are listed in order; a tool without a function name leaves an empty entry in the
  // list.
  if (tools.is_array() && !tools.empty()) {
    std::vector<std::string> names;
    for (const auto& tool : tools) {
      std::string name;
      if (tool.is_object() && tool.contains("function") && tool["function"].is_object())
        name = text_of(tool["function"], "name");
      names.push_back(name);
    }
    out += "tools 共 " + std::to_string(tools.size()) + " 个：" + common::join(names, ", ") + "\n";
  }
  // The closing rule of 70 '=' plus a blank line separates consecutive blocks in the file.
  out += std::string(70, '=') + "\n\n";
  return out;
}

void dump_prompt_call(const PromptCallInfo& info, const nlohmann::json& messages, const nlohmann::json& tools) {
  // The switch is read again here, so a direct call also does nothing while logging is off.
  if (!prompt_log_enabled()) return;
  // One process-wide lock: sub-agents share a client and may log from several threads.
  static std::mutex log_mutex;
  try {
    // Rendered before taking the lock, so threads wait on each other only for directory creation
    // and the file append.
    const std::string block = render_prompt_call(info, messages, tools);
    std::lock_guard guard(log_mutex);
    const auto dir = prompt_log_dir();
    common::ensure_directory(dir);
    const auto path = dir / prompt_log_file_name(info.session_id);
    // The block carries its own line ends; append it as one piece.
    std::string_view piece = block;
    // Only one final newline is dropped; since the block ends with a blank line, one newline
    // remains.
    if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    common::append_line(path, piece);
  } catch (const std::exception& e) {
    get_logger("prompt_log").debug("prompt dump failed — error={}", e.what());
  }
}

void install_prompt_log() {
  set_prompt_log_hook([](const LLM& llm, const nlohmann::json& messages, const nlohmann::json& tools) {
    // Checked before the counter moves, so requests made while logging is off use up no call
    // numbers.
    if (!prompt_log_enabled()) return;
    // The call counter is bookkeeping of the log, not state of the client's requests.
    const auto number = static_cast<std::int64_t>(const_cast<LLM&>(llm).next_prompt_call_number());
    // Fields in declaration order: model, session id, run id, call number.
    dump_prompt_call({llm.model(), llm.session_id(), llm.run_id(), number}, messages, tools);
  });
}

}  // namespace corvane
