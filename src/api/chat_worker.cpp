#include "src/api/chat_worker.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/exception_type.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "src/agent/agent.hpp"
#include "src/chat_aborted.hpp"
#include "src/config.hpp"
#include "src/llm.hpp"
#include "src/logging.hpp"
#include "src/path_mapping.hpp"
#include "src/prompt_log.hpp"
#include "src/session.hpp"
#include "src/skills_v1/skill_tool.hpp"

namespace corvane::worker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

const common::Logger& log() {
  static const common::Logger logger = get_logger("api.chat_worker");
  return logger;
}

constexpr std::string_view SUB_AGENT_PREFIX = "[sub-agent:";

// One chat job as the server hands it over.
struct ChatJob {
  std::string session_id;
  std::string run_id;
  fs::path stage_dir;
  std::string workspace;
  std::string access_token;
  std::string model;
  std::optional<std::string> base_url;
  common::HttpHeaders extra_headers;
  double temperature = 0.0;
  std::int64_t max_tokens = 65536;
  std::int64_t max_context_tokens = 131072;
  std::string user_input;
  json extra_params;  // an object or null
  std::string recalled_memory;
  std::string skills_summary;
};

std::string text_field(const json& job, const char* name, const std::string& fallback = {}) {
  const auto it = job.find(name);
  if (it == job.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw std::invalid_argument(std::string("worker job field `") + name + "` must be text");
  return it->get<std::string>();
}

std::string required_text(const json& job, const char* name) {
  std::string value = text_field(job, name);
  if (value.empty()) throw std::invalid_argument(std::string("worker job field `") + name + "` is missing");
  return value;
}

template <typename Number>
Number number_field(const json& job, const char* name, Number fallback) {
  const auto it = job.find(name);
  if (it == job.end() || it->is_null()) return fallback;
  if (!it->is_number()) throw std::invalid_argument(std::string("worker job field `") + name + "` must be a number");
  return it->get<Number>();
}

common::HttpHeaders header_list(const json& job) {
  common::HttpHeaders headers;
  const auto it = job.find("extra_headers");
  if (it == job.end() || !it->is_object()) return headers;
  for (const auto& [name, value] : it->items()) {
    headers.emplace_back(name, value.is_string() ? value.get<std::string>() : common::dump_json(value));
  }
  return headers;
}

ChatJob parse_job(const json& job) {
  ChatJob parsed;
  // The id names the session's skill state and prompt log: refuse one that could point elsewhere.
  parsed.session_id = validate_session_id(required_text(job, "session_id"));
  parsed.run_id = required_text(job, "run_id");
  parsed.stage_dir = required_text(job, "stage_dir");
  if (!parsed.stage_dir.is_absolute()) throw std::invalid_argument("worker job field `stage_dir` must be absolute");
  parsed.workspace = required_text(job, "workspace");
  parsed.access_token = text_field(job, "access_token");
  parsed.model = required_text(job, "model");
  const std::string base_url = text_field(job, "base_url");
  if (!base_url.empty()) parsed.base_url = base_url;
  parsed.extra_headers = header_list(job);
  parsed.temperature = number_field<double>(job, "temperature", 0.0);
  parsed.max_tokens = number_field<std::int64_t>(job, "max_tokens", 65536);
  parsed.max_context_tokens = number_field<std::int64_t>(job, "max_context_tokens", 131072);
  parsed.user_input = text_field(job, "user_input");
  if (const auto it = job.find("extra_params"); it != job.end() && it->is_object()) parsed.extra_params = *it;
  parsed.recalled_memory = text_field(job, "recalled_memory");
  parsed.skills_summary = text_field(job, "available_skills_summary");
  if (parsed.skills_summary.empty()) parsed.skills_summary = text_field(job, "mounted_connector_skills_summary");
  return parsed;
}

// The worker's agent saves into the staging copy only; the server's session store is the one writer
// of the canonical session files and merges the staged logs after the worker has exited.
class StagingSessionSaver final : public SessionSaver {
 public:
  explicit StagingSessionSaver(fs::path stage_dir) : stage_dir_(std::move(stage_dir)) {}
  void save(const ContextRecords& events, const ContextRecords& operations, const std::string&, const std::string&,
            const std::optional<std::string>&) override {
    // Unflushed: after a system crash the run is uncommitted and the next server start removes the
    // staging copy; until then the server reads these files from the page cache. A kill -9 of the
    // worker loses nothing that was written.
    const common::WriteDurabilityScope scratch(common::WriteDurabilityScope::Mode::unflushed);
    write_context_log(stage_dir_ / "transcript.jsonl", events);
    write_context_log(stage_dir_ / "operations.jsonl", operations);
  }

 private:
  fs::path stage_dir_;
};

// The server computed the skills summary for this run; the skill service still answers which skills
// are available, so loaded-skill reconciliation and the trace behave as in any other turn.
class FixedSummarySkills final : public SkillServicePort {
 public:
  explicit FixedSummarySkills(std::string summary) : summary_(std::move(summary)) {}
  AvailableSkillsSnapshot available_skills(const std::optional<std::string>& session_id,
                                           const std::optional<std::string>& workspace) override {
    return service_.available_skills(session_id, workspace);
  }
  std::string skills_summary(const std::optional<std::string>&, const std::optional<std::string>&,
                             const AvailableSkillsSnapshot&) override {
    return summary_;
  }
  void append_trace(const std::string& session_id, const json& event) override {
    service_.append_trace(session_id, event);
  }

 private:
  std::string summary_;
  SkillServiceAdapter service_;
};

ordered_json error_message(const std::string& code, const std::string& message, const std::string& type) {
  return {{"kind", "error"},
          {"code", code},
          {"message", message},
          {"traceback", "Traceback (chat worker):\n  " + type + ": " + message + "\n"}};
}

bool is_blank(const std::string& text) {
  return common::trim(text).empty();
}

std::string read_all(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return data;
    }
  }
}

// Moves standard output to a private descriptor (closed in children) and points fd 1 at standard
// error. Returns the protocol descriptor, or -1 when the descriptors could not be arranged.
// A preamble holds a whole environment; anything near this size is not one.
constexpr std::size_t MAX_PREAMBLE_BYTES = 8u << 20;

// Takes on the run's environment and working directory from a warm worker's preamble, exactly as a
// worker started for the run would have them. Runs before any thread exists, as setenv and chdir
// are not safe beside other threads.
bool enter_run(std::string_view line) {
  const json preamble = common::parse_json_or_discarded(line, 4, MAX_PREAMBLE_BYTES);
  const auto cwd = preamble.is_object() ? preamble.find("cwd") : preamble.end();
  const auto env = preamble.is_object() ? preamble.find("env") : preamble.end();
  if (!preamble.is_object() || cwd == preamble.end() || !cwd->is_string() || env == preamble.end() ||
      !env->is_array()) {
    std::fputs("chat worker: invalid run preamble\n", stderr);
    return false;
  }
  ::clearenv();
  for (const auto& item : *env) {
    if (!item.is_string()) continue;
    const std::string entry = item.get<std::string>();
    const auto equals = entry.find('=');
    if (equals == 0 || equals == std::string::npos) continue;
    ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
  const std::string dir = cwd->get<std::string>();
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
    std::fputs("chat worker: cannot enter the run's working directory\n", stderr);
    return false;
  }
  // The locale and time zone were read from the environment this worker was started with.
  std::setlocale(LC_CTYPE, "");
  ::tzset();
  return true;
}

int isolate_protocol_stream() {
  const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0) return -1;
  std::fflush(stdout);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(protocol_fd);
    return -1;
  }
  return protocol_fd;
}

ordered_json run_turn(const ChatJob& job, ProtocolWriter& writer) {
  const json request_params = {{"temperature", job.temperature}, {"max_tokens", job.max_tokens}};
  LLMTransportOptions transport;
  transport.first_byte_timeout = std::chrono::seconds(std::max<std::int64_t>(0, first_byte_timeout_setting()));
  auto llm = std::make_shared<LLM>(job.model, job.access_token, job.base_url, job.session_id, job.run_id,
                                   job.extra_headers, request_params, transport);
  AgentOptions options;
  options.session_id = job.session_id;
  options.tools = make_agent_tools(fs::path(job.workspace), job.session_id, job.run_id);
  options.max_context_tokens = job.max_context_tokens;
  options.session_dir = job.stage_dir;
  // Staged events keep pointing at the session's canonical artifacts and sub-agent directories.
  options.source_session_dir = session_dir(job.session_id);
  options.workspace = job.workspace;
  options.skills = std::make_shared<FixedSummarySkills>(job.skills_summary);
  options.saver = std::make_shared<StagingSessionSaver>(job.stage_dir);
  Agent agent(llm, std::move(options));
  agent.set_recalled_memory(job.recalled_memory);
  const json* extra_params = job.extra_params.is_object() ? &job.extra_params : nullptr;
  const std::string answer = agent.chat(job.user_input, protocol_callbacks(writer), extra_params);
  return {{"kind", "result"}, {"response", answer}};
}

}  // namespace

void ProtocolWriter::write(const ordered_json& message) {
  std::string line(PROTOCOL_PREFIX);
  line += common::dump_json(message);
  line += '\n';
  std::lock_guard guard(mutex_);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

std::pair<std::string, std::string> split_tool_name(const std::string& name) {
  if (name.rfind(SUB_AGENT_PREFIX, 0) == 0) {
    const std::size_t close = name.find(']', SUB_AGENT_PREFIX.size());
    if (close != std::string::npos && name.compare(close, 2, "] ") == 0) {
      return {name.substr(SUB_AGENT_PREFIX.size(), close - SUB_AGENT_PREFIX.size()), name.substr(close + 2)};
    }
  }
  return {"master", name};
}

ordered_json tool_detail(const json& arguments) {
  ordered_json detail = ordered_json::object();
  if (!arguments.is_object()) return detail;
  for (const auto& [name, value] : arguments.items()) {
    const std::string printed = common::dump_json(value);
    if (common::utf8_length(printed) > TOOL_DETAIL_MAX_CHARS) {
      detail[name] = std::string(common::utf8_prefix(printed, TOOL_DETAIL_MAX_CHARS)) + "...";
    } else {
      detail[name] = printed;
    }
  }
  return detail;
}

AgentCallbacks protocol_callbacks(ProtocolWriter& writer) {
  AgentCallbacks callbacks;
  auto event = [&writer](ordered_json body) { writer.write({{"kind", "event"}, {"event", std::move(body)}}); };
  callbacks.on_token = [event](const std::string& text, const std::string& agent_id) {
    event({{"type", "token"}, {"delta", text}, {"agent_id", agent_id.empty() ? "master" : agent_id}});
  };
  callbacks.on_thinking = [event](const std::string& text, const std::string& agent_id) {
    event({{"type", "thinking"}, {"delta", text}, {"agent_id", agent_id.empty() ? "master" : agent_id}});
  };
  callbacks.on_tool = [event](const std::string& full_name, const json& arguments, const std::string& status,
                              const std::string& tool_call_id) {
    auto [agent_id, name] = split_tool_name(full_name);
    if (name == "report_files") return;
    event({{"type", "tool"},
           {"name", name},
           {"status", status},
           {"detail", status == "start" ? tool_detail(arguments) : ordered_json(nullptr)},
           {"agent_id", agent_id},
           {"tool_call_id", tool_call_id}});
  };
  callbacks.on_agent_start = [event](const std::string& agent_id, const std::string& task,
                                     const std::string& parent_tool_call_id) {
    event({{"type", "agent_start"},
           {"agent_id", agent_id},
           {"task", task},
           {"parent_tool_call_id", parent_tool_call_id}});
  };
  callbacks.on_agent_end = [event](const std::string& agent_id, const std::string& parent_tool_call_id) {
    event({{"type", "agent_end"}, {"agent_id", agent_id}, {"parent_tool_call_id", parent_tool_call_id}});
  };
  callbacks.on_file_report = [event](const std::vector<std::string>& paths, const std::string& description) {
    event({{"type", "file_report"},
           {"files", wsl_paths_to_windows(paths)},
           {"description", description},
           {"agent_id", "master"}});
  };
  callbacks.on_assistant_message = [&writer](const std::string& text, const std::string& agent_id) {
    if (is_blank(text)) return;
    writer.write(
        {{"kind", "history_event"},
         {"event", {{"type", "assistant"}, {"content", text}, {"agent_id", agent_id.empty() ? "master" : agent_id}}}});
  };
  return callbacks;
}

ordered_json failure_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ChatAborted& e) {
    return {{"kind", "aborted"}, {"reason", e.reason}, {"partial_content", e.partial_content}};
  } catch (const AuthenticationFailed& e) {
    return error_message("authentication_failed", e.what(), common::current_exception_type());
  } catch (const CreditsInsufficient& e) {
    return error_message("credits_insufficient", e.what(), common::current_exception_type());
  } catch (const NetworkError& e) {
    return error_message("network_error", e.what(), common::current_exception_type());
  } catch (const ProviderError& e) {
    return error_message("provider_error", e.what(), common::current_exception_type());
  } catch (const std::exception& e) {
    return error_message("chat_error", e.what(), common::current_exception_type());
  } catch (...) {
    return error_message("chat_error", "unknown failure", common::current_exception_type());
  }
}

namespace {

// Maps in the pages of every loaded library's code and data now, while a waiting worker has nothing
// else to do: otherwise the job's first run through the code pays a page fault for each of them.
void map_in_library_pages() {
#ifdef MADV_POPULATE_READ
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        const long page = ::sysconf(_SC_PAGESIZE);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || segment.p_memsz == 0) continue;
          const auto start = (info->dlpi_addr + segment.p_vaddr) & ~static_cast<ElfW(Addr)>(page - 1);
          const auto end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
          // Advice only: a kernel without it, or a segment it refuses, is simply left as it is.
          ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
        }
        return 0;
      },
      nullptr);
#endif
}

}  // namespace

int run_chat_worker(int input_fd, bool warm) {
  const int protocol_fd = isolate_protocol_stream();
  if (protocol_fd < 0) {
    std::fputs("chat worker: cannot set up the protocol stream\n", stderr);
    return 1;
  }
  // The TLS library's start-up is the largest single step of a run's first request; a waiting
  // worker has it done before its job arrives. Nothing of the run's environment is read by it.
  if (warm) {
    common::http_prepare();
    map_in_library_pages();
  }
  std::string payload = read_all(input_fd);
  if (warm && !is_blank(payload)) {
    const auto line_end = payload.find('\n');
    if (line_end == std::string::npos || !enter_run(std::string_view(payload).substr(0, line_end))) return 127;
    payload.erase(0, line_end + 1);
  }
  if (is_blank(payload)) {
    std::fputs("missing worker payload\n", stderr);
    return 1;
  }
  json job;
  try {
    job = common::parse_json(payload);
  } catch (const std::exception&) {
    job = nullptr;
  }
  // The job carries a credential: never echo it, not even in part.
  if (!job.is_object()) {
    std::fputs("invalid worker payload: not a JSON object\n", stderr);
    return 1;
  }
  ProtocolWriter writer(protocol_fd);
  install_prompt_log();
  ordered_json final_line;
  try {
    final_line = run_turn(parse_job(job), writer);
  } catch (...) {
    final_line = failure_message(std::current_exception());
    if (final_line["kind"] == "error") {
      log().warning("chat worker turn failed — code={} error={}", final_line["code"].get<std::string>(),
                    final_line["message"].get<std::string>());
    }
  }
  writer.write(final_line);
  ::close(protocol_fd);
  return 0;
}

}  // namespace corvane::worker
