// The `agent` tool: one sub-agent per call, with its own context directory under the parent's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "src/agent/agent.hpp"
#include "src/agent/bound_tools.hpp"
#include "src/chat_aborted.hpp"
#include "src/logging.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// meta.json files larger than this are ignored by kept_created_at and never parsed.
constexpr std::size_t kMaxMetaBytes = 4 * 1024 * 1024;
// mkdir tries on existing names before claim_place gives up.
constexpr int kIdAttempts = 16;

const common::Logger& log() {
  static const common::Logger logger = get_logger("agent");
  return logger;
}

// An absent value is written as JSON null, so the key is always present in the record.
ojson optional_text(const std::optional<std::string>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

// Where a sub-agent keeps its context; no directory when the parent keeps its own only in memory.
struct SubAgentPlace {
  std::string id;
  std::optional<fs::path> dir;
  // Relative form of dir, "agents/<id>". It is set only together with dir.
  std::optional<std::string> context_ref;
};

// The id is drawn until `mkdir` makes a directory nobody else has: two sub-agents never share one.
SubAgentPlace claim_place(const std::optional<fs::path>& parent_dir) {
  // A parent that keeps its context only in memory gives an id and no directory.
  if (!parent_dir) return {common::random_hex(8), std::nullopt, std::nullopt};
  const fs::path agents = *parent_dir / "agents";
  common::ensure_directory(agents);
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    const std::string id = common::random_hex(8);
    const fs::path dir = agents / id;
    // mkdir either creates a new directory or fails, so success means the id is free. EEXIST draws
    // again, and any other errno is thrown.
    if (::mkdir(dir.c_str(), 0777) == 0) return {id, dir, "agents/" + id};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "sub-agent directory " + dir.string());
  }
  throw std::runtime_error("no free sub-agent id under " + agents.string());
}

void touch(const fs::path& path) {
  // Creates the file if it is missing and leaves existing content alone. O_NOFOLLOW refuses a
  // symlink as the last component.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  ::close(fd);
}

// `created_at` of an earlier record in the directory, when there is a sane one.
std::optional<std::string> kept_created_at(const fs::path& meta_path) {
  std::error_code ec;
  // symlink_status does not follow links, so only a real regular file under the size cap is read.
  const auto status = fs::symlink_status(meta_path, ec);
  if (ec || !fs::is_regular_file(status) || fs::file_size(meta_path, ec) > kMaxMetaBytes || ec) return std::nullopt;
  const auto text = common::read_file_if_exists(meta_path);
  if (!text) return std::nullopt;
  // Unparseable text gives a non-object result and so nullopt.
  const ojson meta = common::parse_ordered_json_or_discarded(*text);
  if (!meta.is_object() || !meta.contains("created_at") || !meta["created_at"].is_string()) return std::nullopt;
  return meta["created_at"].get<std::string>();
}

// The transcript and operations files exist before meta.json is written, and meta.json is replaced
// atomically.
void write_meta(const fs::path& dir, ojson& record) {
  common::ensure_directory(dir);
  touch(dir / "transcript.jsonl");
  touch(dir / "operations.jsonl");
  const fs::path meta_path = dir / "meta.json";
  // An earlier record's created_at wins over the new one, while saved_at is always refreshed.
  if (auto kept = kept_created_at(meta_path)) record["created_at"] = *kept;
  record["saved_at"] = common::local_time_iso();
  common::write_file_atomic(meta_path, common::dump_json(record, 2));
}

// All must hold: catalog_changed is boolean true, skill_ref is a string, and action is create,
// delete or modify. An action of "rename" makes it false.
bool is_mutation(const ojson& metadata) {
  if (!metadata.is_object()) return false;
  const auto changed = metadata.find("catalog_changed");
  const auto ref = metadata.find("skill_ref");
  const auto action = metadata.find("action");
  return changed != metadata.end() && changed->is_boolean() && changed->get<bool>() && ref != metadata.end() &&
         ref->is_string() && action != metadata.end() && action->is_string() &&
         (*action == "create" || *action == "delete" || *action == "modify");
}

// Mutations keep event-log order, each reduced to those three keys.
ojson collect_skill_mutations(const ContextRecords& events) {
  ojson mutations = ojson::array();
  for (const auto& event : events) {
    const auto metadata = event.find("metadata");
    if (metadata == event.end() || !is_mutation(*metadata)) continue;
    mutations.push_back(
        {{"catalog_changed", true}, {"skill_ref", (*metadata)["skill_ref"]}, {"action", (*metadata)["action"]}});
  }
  return mutations;
}

std::string reference_line(const SubAgentPlace& place) {
  return "context_ref: " + place.context_ref.value_or("(in-memory only)");
}

// One sub-agent call from set-up to its final record.
class SubAgentRun {
 public:
  // Holds the callbacks and call context by reference, so it must not outlive execute. Start time
  // and creation time are taken at construction.
  SubAgentRun(Agent& parent, const AgentCallbacks& callbacks, const ToolCallContext& call, std::string task)
      : parent_(parent), callbacks_(callbacks), call_(call), task_(std::move(task)) {}

  // Claims a place, builds the sub-agent from the parent's settings, saves a "running" record,
  // runs the chat, and closes through finish on every exit.
  ToolResult run(const AgentTool& tool) {
    place_ = claim_place(parent_.context().session_dir());
    AgentOptions options;
    options.tools = tool.make_sub_agent_tools();
    options.max_context_tokens = parent_.max_context_tokens();
    options.session_dir = place_.dir;
    options.max_rounds = SUB_AGENT_MAX_ROUNDS;
    options.workspace = parent_.workspace();
    // execute refuses parents at depth 1 or more, so only depth-0 agents spawn, and their
    // sub-agents sit at depth 1.
    options.depth = parent_.depth() + 1;
    options.agent_id = place_.id;
    Agent sub_agent(parent_.shared_llm(), std::move(options));
    sub_agent.set_recalled_memory(parent_.recalled_memory());

    if (callbacks_.on_agent_start) callbacks_.on_agent_start(place_.id, task_, call_.tool_call_id);
    ojson running = base_record("running");
    save(running);
    std::string answer;
    try {
      answer = sub_agent.chat(task_, sub_callbacks());
    } catch (const ChatAborted&) {
      finish(sub_agent, "aborted", std::nullopt);
      throw;
    } catch (const std::exception& e) {
      ojson record = finish(sub_agent, "error", std::string(e.what()));
      ToolResult result("Sub-agent error\nagent_id: " + place_.id + "\n" + reference_line(place_) +
                        "\nerror: " + e.what());
      result.metadata = std::make_shared<const ojson>(ojson{{"sub_agent", std::move(record)}});
      return result;
    }
    const std::string shown = cut_sub_agent_answer(answer);
    ojson record = finish(sub_agent, "completed", std::nullopt);
    ojson metadata = {{"sub_agent", std::move(record)}};
    // Skill changes made inside the sub-agent are copied to the top level of the metadata, beside
    // sub_agent.
    ojson mutations = collect_skill_mutations(sub_agent.context().event_log());
    if (!mutations.empty()) {
      metadata["catalog_changed"] = true;
      metadata["skill_mutations"] = std::move(mutations);
    }
    ToolResult result("[Sub-agent completed]\nagent_id: " + place_.id + "\n" + reference_line(place_) + "\n\n" + shown);
    result.metadata = std::make_shared<const ojson>(std::move(metadata));
    return result;
  }

 private:
  // created_at and saved_at both start at creation time, and save replaces saved_at.
  ojson base_record(const std::string& status) const {
    return {{"agent_id", place_.id},
            {"parent_session_id", optional_text(parent_.session_id())},
            {"parent_tool_call_id", call_.tool_call_id},
            {"task", task_},
            {"status", status},
            {"created_at", created_at_},
            {"saved_at", created_at_},
            {"workspace", optional_text(parent_.workspace())},
            {"context_ref", optional_text(place_.context_ref)}};
  }

  void save(ojson& record) {
    // Without a directory only saved_at is updated, and nothing is written.
    if (!place_.dir) {
      record["saved_at"] = common::local_time_iso();
      return;
    }
    write_meta(*place_.dir, record);
  }

  // The final record: written, announced through on_agent_end, and returned for the result.
  ojson finish(const Agent& sub_agent, const std::string& status, const std::optional<std::string>& error) {
    ojson record = base_record(status);
    // Paths are null when there is no directory.
    const auto path = [&](const char* name) {
      return place_.dir ? ojson((*place_.dir / name).string()) : ojson(nullptr);
    };
    record["session_dir"] = place_.dir ? ojson(place_.dir->string()) : ojson(nullptr);
    record["transcript"] = path("transcript.jsonl");
    record["operations"] = path("operations.jsonl");
    record["artifacts"] = path("artifacts");
    record["message_count"] = sub_agent.context().event_count();
    record["operation_count"] = sub_agent.context().operation_items().size();
    const TurnUsage& usage = sub_agent.last_turn_usage();
    record["rounds"] = usage.rounds;
    // Measured on the steady clock from construction, so wall-clock changes do not affect it.
    record["duration_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    record["prompt_tokens"] = usage.prompt_tokens;
    record["completion_tokens"] = usage.completion_tokens;
    if (error) record["error"] = *error;
    try {
      save(record);
    } catch (const std::exception& e) {
      // The answer still reaches the parent; only the record on disk is behind.
      log().warning("sub-agent meta write failed — agent_id={} error={}", place_.id, e.what());
    }
    if (callbacks_.on_agent_end) callbacks_.on_agent_end(place_.id, call_.tool_call_id);
    return record;
  }

  // The parent's callbacks as the sub-agent's: its tools tagged with its id, everything else as is.
  AgentCallbacks sub_callbacks() const {
    // on_agent_start and on_agent_end are not passed on to the sub-agent.
    AgentCallbacks sub;
    sub.on_token = callbacks_.on_token;
    sub.on_thinking = callbacks_.on_thinking;
    sub.on_assistant_message = callbacks_.on_assistant_message;
    sub.on_file_report = callbacks_.on_file_report;
    // The call's own cancel check is preferred, with the turn's as fallback.
    sub.should_cancel = call_.should_cancel ? call_.should_cancel : callbacks_.should_cancel;
    if (callbacks_.on_tool) {
      // Each tool event of the sub-agent reaches the parent's on_tool with its name prefixed by
      // "[sub-agent:<id>] ".
      sub.on_tool = [on_tool = callbacks_.on_tool, tag = "[sub-agent:" + place_.id + "] "](
                        const std::string& name, const nlohmann::json& arguments, const std::string& status,
                        const std::string& tool_call_id) { on_tool(tag + name, arguments, status, tool_call_id); };
    }
    return sub;
  }

  Agent& parent_;
  const AgentCallbacks& callbacks_;
  const ToolCallContext& call_;
  std::string task_;
  SubAgentPlace place_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::string created_at_ = common::local_time_iso();
};

}  // namespace

// An answer of 5000 code points comes back unchanged. One of 6000 becomes its first 2500 and last
// 2500 around the truncation marker.
std::string cut_sub_agent_answer(const std::string& answer) {
  if (common::utf8_length(answer) <= SUB_AGENT_ANSWER_LIMIT) return answer;
  return std::string(common::utf8_prefix(answer, SUB_AGENT_ANSWER_HALF)) + "\n...[truncated]...\n" +
         std::string(common::utf8_suffix(answer, SUB_AGENT_ANSWER_HALF));
}

std::string AgentTool::description() const {
  return "Spawn a sub-agent to handle a complex sub-task independently. The sub-agent has its own context and tool "
         "access. Use this for: researching a codebase, implementing a multi-step change in isolation, or any task "
         "that would benefit from a fresh context window.";
}

nlohmann::json AgentTool::parameters() const {
  return {{"type", "object"},
          {"properties", {{"task", {{"type", "string"}, {"description", "What the sub-agent should accomplish"}}}}},
          {"required", {"task"}}};
}

ToolResult AgentTool::execute(const nlohmann::json& arguments, const ToolCallContext& context) {
  if (!parent_) return ToolResult("Error: agent tool not initialized (no parent agent)");
  // Checked before the task is read, so at depth 1 or more the call gets this error text whatever
  // its arguments.
  if (parent_->depth() >= 1) return ToolResult("Error: sub-agents cannot spawn further sub-agents");
  std::string task = required_string_argument(arguments, "task");
  // A blank or whitespace-only task throws instead of returning error text.
  if (common::trim(task).empty()) throw ToolArgumentError("task must not be empty");
  // run holds references to this call's context and lives only for this call.
  SubAgentRun run(*parent_, callbacks_, context, std::move(task));
  return run.run(*this);
}

}  // namespace corvane
