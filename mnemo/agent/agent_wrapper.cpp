/*
 * Runs the agent-framework wrapper. Options are merged from three layers: configuration, the
 * setter defaults (a shared object guarded by a mutex) and the call's own. Session ids are then
 * resolved from resume, fork and given ids. Each run builds a fresh tool set and a system prompt
 * with any skills, drives the reasoning-and-acting loop, may ask once more for structured output,
 * and saves the whole conversation in the session directory. Expired session files are pruned at
 * most once per wrapper, on its first run.
 */
#include "mnemo/agent/agent_wrapper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/ids.hpp"
#include "common/strings.hpp"
#include "mnemo/agent/agent_session.hpp"
#include "mnemo/agent/agent_tools.hpp"
#include "mnemo/agent/react_agent.hpp"
#include "mnemo/components/as_llm/as_llm.hpp"
#include "mnemo/core/application.hpp"
#include "mnemo/core/registry.hpp"
#include "mnemo/utils/uuid.hpp"

namespace mnemo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view DEFAULT_SYSTEM_PROMPT = "You are a helpful assistant.";
constexpr std::string_view FRAMEWORK_DIR = "agent_framework";

// Accepts one string or an array of them. Empty strings and non-string items are dropped, and any
// other value gives an empty list: ["a", 3, ""] gives ["a"].
std::vector<std::string> string_list(const json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    if (!value.get<std::string>().empty()) out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string() && !item.get<std::string>().empty()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// A given session id option as a canonical UUID; empty when absent. Throws for anything else.
std::string uuid_option(const json& options, const char* field) {
  const auto it = options.find(field);
  if (it == options.end() || it->is_null()) return {};
  // A non-string value is checked as its JSON text, so a number goes through the same canonical
  // check as a string. An empty string counts as absent.
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  if (text.empty()) return {};
  const auto canonical = canonical_uuid(text);
  if (!canonical) throw std::runtime_error(fmt::format("{} must be a valid UUID: '{}'", field, text));
  return *canonical;
}

// The skills the agent may read: "all" offers the workspace's skills directory, names offer
// skills/<name>. Listed in the system prompt; the agent reads them with its file tools.
std::string skills_section(const fs::path& workspace, const json& option) {
  const fs::path root = workspace / "skills";
  std::vector<std::string> lines;
  std::error_code ec;
  const auto names = string_list(option);
  // "all" means everything only when it is the sole entry: ["all", "x"] treats "all" as a skill
  // name.
  if (names.size() == 1 && names[0] == "all") {
    if (!fs::is_directory(root, ec)) return {};
    // Iterating with an error code stops at the first failure rather than throwing, so an
    // unreadable entry only shortens the list.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && fs::is_regular_file(it->path() / "SKILL.md", ec)) {
        lines.push_back("- skills/" + it->path().filename().string() + "/SKILL.md");
      }
    }
  } else {
    for (const auto& name : names) {
      // Skipping names with a slash or dot components keeps each entry one directory directly
      // under skills.
      if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
      if (fs::is_regular_file(root / name / "SKILL.md", ec)) lines.push_back("- skills/" + name + "/SKILL.md");
    }
  }
  if (lines.empty()) return {};
  // Sorting makes the prompt text independent of directory order and of the order the names were
  // given in.
  std::sort(lines.begin(), lines.end());
  std::string out = "\n\nSkills you may use (read the file first):\n";
  for (const auto& line : lines) out += line + "\n";
  return out;
}

json input_message(const json& input) {
  if (input.is_string()) return make_message("user", "user", input.get<std::string>());
  if (input.is_object()) {
    // A mapping may set name and role, both defaulting to "user". String content becomes a single
    // text block and an array is kept as given; other content stays as make_message built it.
    json message = make_message(input.value("name", "user"), input.value("role", "user"), "");
    const auto content = input.find("content");
    if (content != input.end() && content->is_string()) {
      message["content"] = json::array({{{"type", "text"}, {"text", content->get<std::string>()}}});
    } else if (content != input.end() && content->is_array()) {
      message["content"] = *content;
    }
    return message;
  }
  throw std::runtime_error("agent input must be a text or a message mapping");
}

}  // namespace

json AgentReply::to_json() const {
  json out = {{"session_id", session_id}, {"last_message", *last_message}, {"result", result}};
  if (!structured_output->is_null()) out["structured_output"] = *structured_output;
  return out;
}

BaseAgentWrapper::BaseAgentWrapper(const ComponentConfig& config, ApplicationContext* app_context,
                                   std::string class_name)
    : BaseComponent(config, app_context, std::move(class_name)), defaults_(json::object()) {}

void BaseAgentWrapper::set_system_prompt(std::string prompt) {
  std::lock_guard lock(defaults_mutex_);
  (*defaults_)["system_prompt"] = std::move(prompt);
}

void BaseAgentWrapper::add_job_tools(const std::vector<std::string>& names) {
  std::lock_guard lock(defaults_mutex_);
  json& tools = (*defaults_)["job_tools"];
  if (!tools.is_array()) tools = json::array();
  for (const auto& name : names) tools.push_back(name);
}

void BaseAgentWrapper::add_skills(const std::vector<std::string>& names) {
  std::lock_guard lock(defaults_mutex_);
  json& skills = (*defaults_)["skills"];
  // A string default becomes a one-item array before appending: after "all", add_skills({"x"})
  // gives ["all", "x"], which skills_section then reads as two names, not as "all".
  if (!skills.is_array()) skills = skills.is_string() ? json::array({skills}) : json::array();
  for (const auto& name : names) skills.push_back(name);
}

void BaseAgentWrapper::set_output_schema(const json& schema) {
  std::lock_guard lock(defaults_mutex_);
  (*defaults_)["output_schema"] = schema;
}

json BaseAgentWrapper::merged_options(const json& call) const {
  json options = *extra_config();
  {
    std::lock_guard lock(defaults_mutex_);
    // Later layers replace whole top-level keys with no deep merge: a call's job_tools replaces
    // the default list, it does not extend it.
    for (const auto& [key, value] : defaults_->items()) options[key] = value;
  }
  if (call.is_object()) {
    for (const auto& [key, value] : call.items()) options[key] = value;
  }
  return options;
}

AsAgentWrapper::AsAgentWrapper(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseAgentWrapper(config, app_context, "AsAgentWrapper") {
  llm_ = bind<BaseAsLLM>("as_llm", take_string("as_llm", "default"), {}, false);
  retention_days_ = take_number("session_retention_days", 10);
  max_rounds_ = static_cast<int>(take_int("max_rounds", 20));
  // A zero or negative max_rounds falls back to 20.
  if (max_rounds_ <= 0) max_rounds_ = 20;
  if (const auto* tools = take("builtin_tools")) builtin_tools_ = string_list(*tools);
  // Checked now so a typo fails the start, not the first reply.
  workspace_write_tools(WorkspaceJail{}, builtin_tools_, {});
}

fs::path AsAgentWrapper::session_directory() const {
  // Falls back to "mem_session" when there is no application context or its setting is empty.
  const std::string dir = app_context() ? app_context()->app_config.mem_session_dir : "mem_session";
  return workspace_path() / (dir.empty() ? "mem_session" : dir) / FRAMEWORK_DIR;
}

void AsAgentWrapper::prune_sessions_once() {
  // exchange lets only the first caller prune, even when runs start together. The flag is set even
  // when retention is zero or negative, which disables pruning.
  if (pruned_.exchange(true) || retention_days_ <= 0) return;
  try {
    // Days become seconds as a double: 10 days is 864000 seconds.
    const auto max_age = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(retention_days_ * 86400.0));
    const int removed = AgentSessionFiles(session_directory()).prune(max_age);
    if (removed > 0) logger().info("removed {} expired agent session file(s)", removed);
  } catch (const std::exception& error) {
    logger().warning("agent session pruning failed: {}", error.what());
  }
}

AgentReply AsAgentWrapper::reply(const json& input, const json& options, std::stop_token cancel) {
  // The unstreamed reply is the same run with no sink.
  return run(input, options, nullptr, cancel);
}

AgentReply AsAgentWrapper::reply_stream(const json& input, const json& options, const ChunkSink& sink,
                                        std::stop_token cancel) {
  return run(input, options, &sink, cancel);
}

AgentReply AsAgentWrapper::run(const json& input, const json& call_options, const ChunkSink* sink,
                               std::stop_token cancel) {
  const json options = merged_options(call_options);
  std::shared_ptr<ChatModel> model = llm_ ? llm_->model() : nullptr;
  if (!model) throw std::runtime_error("AsAgentWrapper requires a bound as_llm component with a valid model.");
  // The model check comes first, so pruning never happens for a wrapper that cannot reply.
  prune_sessions_once();

  // Session ids are checked before anything is sent to the model.
  const std::string resume = uuid_option(options, "resume");
  std::string session_id = uuid_option(options, "session_id");
  const bool fork = options.value("fork_session", false);
  // Resume alone continues under the resumed id. Resume with fork gets the given id or a fresh
  // one. A session id without resume starts a new session under that id.
  if (!resume.empty() && !session_id.empty() && !fork) {
    throw std::runtime_error("session_id cannot be used with resume unless fork_session=True");
  }
  const AgentSessionFiles files(session_directory());
  json context = json::array();
  std::string summary;
  if (!resume.empty()) {
    // Loads the stored summary and earlier messages into context. A missing session throws before
    // the model is called.
    if (!files.load(resume, summary, context)) throw std::runtime_error(fmt::format("session not found: {}", resume));
    if (!fork) session_id = resume;
  }
  if (session_id.empty()) session_id = *canonical_uuid(common::random_hex(32));

  std::error_code ec;
  const fs::path root = fs::canonical(workspace_path(), ec);
  // When the workspace cannot be canonicalized, the jail uses the uncanonical path as its root.
  WorkspaceJail jail{ec ? workspace_path() : root,
                     app_context() ? app_context()->app_config.metadata_dir : std::string("metadata")};
  ReactRun run;
  run.model = model.get();
  // A system_prompt that is not a string is ignored in favour of the default.
  run.system_prompt = options.contains("system_prompt") && options["system_prompt"].is_string()
                          ? options["system_prompt"].get<std::string>()
                          : std::string(DEFAULT_SYSTEM_PROMPT);
  if (options.contains("skills")) run.system_prompt += skills_section(jail.root, options["skills"]);
  // Tools are built fresh for each run: read-only tools first, then the opted-in write tools, then
  // job tools.
  run.tools = workspace_read_tools(jail);
  if (!builtin_tools_.empty()) {
    // The workspace's .env reaches only the opted-in shell's environment, never this process's.
    for (auto& tool : workspace_write_tools(jail, builtin_tools_, read_workspace_dotenv(jail.root))) {
      run.tools.push_back(std::move(tool));
    }
  }
  const std::string tool_context_id = options.value("tool_context_id", std::string());
  const json tool_defaults = options.value("tool_defaults", json::object());
  // job_tools throws for an unknown job name, still before anything reaches the model.
  for (auto& tool : job_tools(app_context(), string_list(options.value("job_tools", json::array())), tool_context_id,
                              tool_defaults)) {
    run.tools.push_back(std::move(tool));
  }
  run.max_rounds = max_rounds_;
  run.cancel = cancel;
  run.sink = sink;
  run.session_id = session_id;

  // The new input follows any resumed history.
  context.push_back(input_message(input));
  const json last = run_react(run, context);
  AgentReply reply;
  reply.session_id = session_id;
  reply.result = std::string(common::trim(message_text(last)));
  const auto schema = options.find("output_schema");
  // An empty or non-object schema skips the extra structured-output request. When present, that
  // request reuses the same prompt and the full context.
  if (schema != options.end() && schema->is_object() && !schema->empty()) {
    reply.structured_output = request_structured_output(*model, run.system_prompt, context, *schema, cancel);
  }
  json saved_last = last;
  if (!reply.structured_output->is_null()) {
    saved_last["metadata"]["structured_output"] = *reply.structured_output;
    // The final context entry is replaced so the stored session carries the structured output in
    // the last message's metadata.
    context.back() = saved_last;
  }
  reply.last_message = saved_last;
  // The summary is saved as loaded, which is empty for a new session. The message count is the
  // full context length.
  files.save(session_id, summary, last.value("id", ""), static_cast<long long>(context.size()), context);
  return reply;
}

void register_builtin_agent(ComponentRegistry& registry) {
  // Registered under the backend key "agent_framework".
  registry.add<AsAgentWrapper>("agent_framework");
}

}  // namespace mnemo
