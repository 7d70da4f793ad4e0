// What a delegation costs: a turn whose `agent` call's sub-agent answers at once against the same
// three rounds with two `read_file` calls, the two durable meta.json writes on their own, and
// eight sub-agents each running eight commands at once.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "src/agent/agent.hpp"
#include "src/agent/bound_tools.hpp"
#include "src/tools/bash_tool.hpp"
#include "src/tools/file_tools.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each timed benchmark runs exactly this many iterations, and run_turns scripts a few turns more
// than that.
constexpr int kTurns = 40;

// One streamed tool call as the scripted model sends it; `arguments` travels as a JSON string, not
// as an object.
json call(int index, const std::string& id, const std::string& name, const json& arguments) {
  return {{"index", index}, {"id", id}, {"name", name}, {"arguments", arguments.dump()}};
}
// A model round whose single chunk carries every call in `list` at once and ends with
// finish_reason "tool_calls".
json calls(const std::vector<json>& list) {
  return {{"chunks", {{{"tool_calls", list}}}}, {"finish_reason", "tool_calls"}};
}
json text(const std::string& content) {
  return {{"chunks", {{{"content", content}}}}, {"finish_reason", "stop"}};
}

std::shared_ptr<corvane::LLM> client(const testsupport::FakeLlmServer& server) {
  return std::make_shared<corvane::LLM>("bench-model", "k", server.base_url(), std::nullopt, std::nullopt,
                                        common::HttpHeaders{}, json::object(), corvane::LLMTransportOptions{});
}

// The bash tool starts in the workspace, and read_file is given allow-all path policies for both
// of its policy slots, so the bench never hits a path refusal.
corvane::ToolSet tools_for(const fs::path& workspace) {
  corvane::BashToolOptions bash;
  bash.cwd = workspace;
  const corvane::FileToolOptions files{workspace, std::make_shared<corvane::AllowAllPaths>(),
                                       std::make_shared<corvane::AllowAllPaths>(), corvane::host_platform()};
  return {std::make_shared<corvane::BashTool>(bash), std::make_shared<corvane::ReadFileTool>(files)};
}

// One parent turn per iteration over a fresh session directory, three model rounds each.
void run_turns(benchmark::State& state, const json& one_turn, bool with_agent) {
  // Everything lives under a temporary directory: the workspace with a 2000-byte a.txt, one
  // session directory per iteration, and the fake server's files.
  testsupport::TempDir dir;
  const fs::path workspace = dir.path() / "ws";
  fs::create_directories(workspace);
  common::write_file_atomic(workspace / "a.txt", std::string(2000, 'x'));
  json responses = json::array();
  // The script is consumed in order across iterations, so it holds kTurns + 5 copies of one turn,
  // five spare beyond the kTurns iterations. With three responses per turn that is 135 entries.
  for (int i = 0; i < kTurns + 5; ++i) {
    for (const auto& response : one_turn) responses.push_back(response);
  }
  testsupport::FakeLlmServer server(dir.path(), json::object({{"responses", responses}}));
  const auto llm = client(server);
  int turn = 0;
  for (auto _ : state) {
    corvane::AgentOptions options;
    // A new session directory per turn (s0, s1, …), so no turn resumes another's session.
    options.session_dir = dir.path() / ("s" + std::to_string(turn++));
    options.workspace = workspace.string();
    options.tools = tools_for(workspace);
    if (with_agent) {
      // The factory captures the workspace by value and builds bash and read_file tools over the
      // same workspace for the sub-agent side.
      options.tools.push_back(std::make_shared<corvane::AgentTool>([workspace] { return tools_for(workspace); }));
    }
    corvane::Agent agent(llm, std::move(options));
    benchmark::DoNotOptimize(agent.chat("go"));
  }
}

void BM_TurnWithSubAgent(benchmark::State& state) {
  // Three rounds: the parent calls `agent`, the sub-agent's single round answers "sub answer",
  // then the parent answers.
  run_turns(state,
            json::array({calls({call(0, "p1", "agent", {{"task", "answer at once"}})}), text("sub answer"),
                         text("parent answer")}),
            true);
}
BENCHMARK(BM_TurnWithSubAgent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kTurns);

// The same three model rounds with no delegation: two read_file calls in turn, then the answer, as
// the cost to compare against.
void BM_TurnWithTwoReads(benchmark::State& state) {
  run_turns(state,
            json::array({calls({call(0, "r1", "read_file", {{"file_path", "a.txt"}})}),
                         calls({call(0, "r2", "read_file", {{"file_path", "a.txt"}})}), text("parent answer")}),
            false);
}
BENCHMARK(BM_TurnWithTwoReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kTurns);

// The two meta.json writes of a sub-agent ("running", then the final record), durable each.
void BM_TwoMetaWrites(benchmark::State& state) {
  testsupport::TempDir dir;
  // About 250 bytes of pretty-printed JSON, written twice per iteration to the same path.
  const std::string record = json{{"agent_id", "0123abcd"}, {"task", std::string(200, 't')}}.dump(2);
  for (auto _ : state) {
    common::write_file_atomic(dir.path() / "meta.json", record);
    common::write_file_atomic(dir.path() / "meta.json", record);
  }
}
BENCHMARK(BM_TwoMetaWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kTurns);

// Counts entries not starting with '.', which drops "." and ".."; an unreadable directory counts
// as 0.
std::size_t entries(const char* path) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(path)) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// Child processes of this process still in the process table.
std::size_t children() {
  std::size_t count = 0;
  const std::string self = std::to_string(::getpid());
  // Entries of /proc that are not processes have no readable stat, so the extraction fails and
  // they are skipped; the fourth whitespace-separated field is the parent pid.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state, ppid;
    if (stat >> pid >> name >> state >> ppid && ppid == self) ++count;
  }
  return count;
}

// `agents` sub-agents at once, each running eight `sleep 0.2` at once. Every sub-agent asks for its
// commands before any has finished, so the first `agents` requests after the parent's are theirs.
void BM_ParallelSubAgents(benchmark::State& state) {
  const auto agents = static_cast<int>(state.range(0));
  testsupport::TempDir dir;
  const fs::path workspace = dir.path() / "ws";
  fs::create_directories(workspace);
  std::vector<json> sleeps, spawns;
  // Eight parallel bash calls, indices 0 to 7, each sleeping 0.2 s.
  for (int i = 0; i < 8; ++i) sleeps.push_back(call(i, "b" + std::to_string(i), "bash", {{"command", "sleep 0.2"}}));
  for (int i = 0; i < agents; ++i) spawns.push_back(call(i, "a" + std::to_string(i), "agent", {{"task", "sleep"}}));
  json responses = json::array();
  // Each turn takes 2 × agents + 2 responses: the parent's spawns, one round of sleeps per
  // sub-agent, one "slept" per sub-agent, then the parent's answer. With 8 agents that is 18 per
  // turn, and ten turns cover the five iterations.
  for (int turn = 0; turn < 10; ++turn) {
    responses.push_back(calls(spawns));
    for (int i = 0; i < agents; ++i) responses.push_back(calls(sleeps));
    for (int i = 0; i < agents; ++i) responses.push_back(text("slept"));
    responses.push_back(text("all slept"));
  }
  testsupport::FakeLlmServer server(dir.path(), json::object({{"responses", responses}}));
  const auto llm = client(server);
  // Baselines are taken once, before the loop, so the counters below report what all iterations
  // together left behind.
  const std::size_t threads_before = entries("/proc/self/task"), fds_before = entries("/proc/self/fd");
  const std::size_t children_before = children();  // the scripted model server
  int turn = 0;
  for (auto _ : state) {
    corvane::AgentOptions options;
    options.session_dir = dir.path() / ("s" + std::to_string(turn++));
    options.workspace = workspace.string();
    // The parent has only the agent tool; bash exists only in the sub-agents.
    options.tools = {std::make_shared<corvane::AgentTool>([workspace] { return tools_for(workspace); })};
    corvane::Agent agent(llm, std::move(options));
    benchmark::DoNotOptimize(agent.chat("go"));
  }
  // Differences of counts, so 0 means back to the baseline and a positive value means threads
  // still alive after the last turn.
  state.counters["threads_left"] =
      static_cast<double>(entries("/proc/self/task")) - static_cast<double>(threads_before);
  state.counters["fds_left"] = static_cast<double>(entries("/proc/self/fd")) - static_cast<double>(fds_before);
  state.counters["children_left"] = static_cast<double>(children()) - static_cast<double>(children_before);
}
BENCHMARK(BM_ParallelSubAgents)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
