// mnemo_memory_write_bench: `remember` on a 10,000-note workspace against an instant tools/fake_llm
// (model time measured around every call and excluded), and saving a turn into a transcript that
// already holds 1,000 messages.
//   mnemo_memory_write_bench [--notes N] [--turns T]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/mnemo/corpus.hpp"
#include "common/files.hpp"
#include "mnemo/agent/chat_model.hpp"
#include "mnemo/mnemo.hpp"
#include "mnemo/steps/memory/transcript.hpp"
#include "src/memory/mnemo_runtime.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Converts any steady_clock duration to fractional milliseconds, so a 1,500 µs span comes back as
// 1.5.
double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the samples by value so sorting leaves the caller's vector in order. The index is p·(n−1),
// truncated. With 30 samples, p = 0.5 picks index 14, p = 0.9 picks index 26 and p = 1.0 picks the
// maximum. An empty vector gives 0.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Adds the time spent inside the model to a shared total.
class TimedModel final : public mnemo::ChatModel {
 public:
  // The counter is shared through a shared_ptr, so the factory lambda, every wrapped model and the
  // benchmark loop all add to and read one total.
  TimedModel(std::shared_ptr<mnemo::ChatModel> inner, std::shared_ptr<std::atomic<long long>> spent_ns)
      : inner_(std::move(inner)), spent_ns_(std::move(spent_ns)) {}
  // Times only the inner call and passes its result through unchanged. The += on the atomic
  // counter is an atomic add, so overlapping calls each add their full duration.
  mnemo::ChatResult chat(const json& messages, const json& tools, const mnemo::ChatCallOptions& options) override {
    const auto start = Clock::now();
    auto result = inner_->chat(messages, tools, options);
    *spent_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return result;
  }
  std::string model_name() const override { return inner_->model_name(); }

 private:
  std::shared_ptr<mnemo::ChatModel> inner_;
  std::shared_ptr<std::atomic<long long>> spent_ns_;
};

// tools/fake_llm with `script`; killed on destruction.
class FakeLlm {
 public:
  // Writes the script first; the temporary stream closes before the fork, so the child sees the
  // complete file. The child points stdout at the pipe and execs fake_llm. The parent reads its
  // first output line and takes the port from it. If exec fails, the child exits 127 and the
  // parent reads an empty line, so std::stoi throws.
  FakeLlm(const fs::path& dir, const json& script) {
    const fs::path script_path = dir / "script.json";
    std::ofstream(script_path) << script.dump();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl(testsupport::fake_llm_exe(), "fake_llm", "--script", script_path.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The line is read one byte at a time, so nothing after the first newline is taken from the
    // pipe.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // The port is whatever follows the last colon: a line ending in ":43017" gives 43017.
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
  }
  // SIGKILL stops the server however far its script has run, and waitpid reaps the child so no
  // zombie is left behind.
  ~FakeLlm() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Builds a corpus of `notes` notes and scripts the model to answer with one daily_write tool call,
// then plain text. Each turn is timed with and without the model's share.
void remember_bench(const fs::path& root, std::size_t notes, int turns) {
  const fs::path workspace = root / "memory";
  mnemo_bench::generate_corpus(workspace, notes);
  // A single streamed chunk carries the tool call. Its arguments are a JSON string (dump()) rather
  // than an object, the form tool-call arguments take in a chunk.
  const json write_call = {
      {"chunks",
       json::array(
           {{{"tool_calls",
              json::array({{{"index", 0},
                            {"id", "c1"},
                            {"name", "daily_write"},
                            {"arguments",
                             json({{"name", "Bench note"}, {"description", "d"}, {"content", "tea"}}).dump()}}})}}})},
      {"finish_reason", "tool_calls"}};
  const json text = {{"chunks", json::array({{{"content", "ok"}}})}, {"finish_reason", "stop"}};
  // With repeat_last, every call after the first two gets the "ok" text. Only the first remember
  // therefore writes the note, which matches the printed "first creates the note".
  FakeLlm model(root, json{{"responses", json::array({write_call, text})}, {"when_exhausted", "repeat_last"}});
  auto spent = std::make_shared<std::atomic<long long>>(0);
  corvane::memory::MnemoSettings settings;
  settings.workspace_dir = workspace;
  // The factory wraps each chat model the runtime builds in a TimedModel that feeds `spent`.
  corvane::memory::MnemoMemoryRuntime runtime(
      settings, corvane::memory::build_mnemo_app, [spent](const corvane::memory::MemoryModelConfig& config) {
        return std::make_shared<TimedModel>(corvane::memory::build_memory_chat_model(config), spent);
      });
  corvane::memory::MemoryModelConfig config;
  config.model = "bench";
  config.base_url = model.base_url();  // no key: no dream catch-up competes
  const auto started = Clock::now();
  runtime.start(config);
  std::printf("engine start over %zu notes: %.1f ms\n", notes, ms(Clock::now() - started));
  std::this_thread::sleep_for(std::chrono::seconds(5));  // let the start-up index scan settle
  std::atomic<bool> cancelled{false};
  std::vector<double> totals;
  std::vector<double> excluding_model;
  for (int turn = 0; turn < turns; ++turn) {
    *spent = 0;
    const auto start = Clock::now();
    // A failed remember stops the benchmark at that turn, before any summary is printed.
    if (!runtime.remember("bench-session", "I prefer tea, turn " + std::to_string(turn), "Noted.", config, cancelled)) {
      std::printf("remember failed at turn %d\n", turn);
      return;
    }
    const double total = ms(Clock::now() - start);
    totals.push_back(total);
    // `spent` is in nanoseconds, so dividing by 1e6 gives milliseconds. A 12.0 ms turn with
    // 4,000,000 ns inside the model records 8.0.
    excluding_model.push_back(total - static_cast<double>(spent->load()) / 1e6);
  }
  std::printf(
      "remember (%d turns, first creates the note): total median %.2f ms p90 %.2f ms; "
      "model time excluded median %.2f ms p90 %.2f ms max %.2f ms (target < 50 ms)\n",
      turns, percentile(totals, 0.5), percentile(totals, 0.9), percentile(excluding_model, 0.5),
      percentile(excluding_model, 0.9), percentile(excluding_model, 1.0));
  runtime.close();
}

// Seeds a transcript of 1,000 messages, each with 400 characters of text. Then, 30 times, it saves
// a one-message turn twice: the first save is timed as an append and the identical second save as
// unchanged.
void transcript_bench(const fs::path& root) {
  const fs::path file = root / "transcript.jsonl";
  json stored = json::array();
  for (int i = 0; i < 1000; ++i) {
    // Odd i gives an assistant message and even i a user message, so the roles alternate.
    stored.push_back({{"id", "m" + std::to_string(100000 + i)},
                      {"role", i % 2 ? "assistant" : "user"},
                      {"name", i % 2 ? "assistant" : "user"},
                      {"content", json::array({{{"type", "text"}, {"text", std::string(400, 'x')}}})},
                      {"created_at", "2025-01-01T00:00:00Z"}});
  }
  mnemo::save_transcript(file, stored);
  std::vector<double> append;
  std::vector<double> unchanged;
  for (int run = 0; run < 30; ++run) {
    const json turn = json::array({{{"id", "t" + std::to_string(run) + "a"},
                                    {"role", "user"},
                                    {"content", json::array({{{"type", "text"}, {"text", "hello"}}})},
                                    {"created_at", "2025-01-02T00:00:00Z"}}});
    auto start = Clock::now();
    // The turn's id includes `run`, so each run adds a message the file does not yet hold.
    mnemo::save_transcript(file, turn);
    append.push_back(ms(Clock::now() - start));
    start = Clock::now();
    // This saves the same turn again, so it measures saving when nothing is new.
    mnemo::save_transcript(file, turn);
    unchanged.push_back(ms(Clock::now() - start));
  }
  std::printf(
      "transcript save over 1,000+ stored messages: append median %.2f ms p90 %.2f ms; "
      "unchanged median %.2f ms\n",
      percentile(append, 0.5), percentile(append, 0.9), percentile(unchanged, 0.5));
}

}  // namespace

// Flags are read in pairs. An unknown flag is skipped along with its value, and a trailing flag
// with no value is ignored. A non-numeric value makes stoul or stoi throw.
int main(int argc, char** argv) {
  std::size_t notes = 10000;
  int turns = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--notes") == 0) notes = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--turns") == 0) turns = std::stoi(argv[i + 1]);
  }
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
  // string literal.
  char templ[] = "/tmp/mnemo-write-bench-XXXXXX";
  const fs::path root = ::mkdtemp(templ);
  transcript_bench(root);
  remember_bench(root, notes, turns);
  // Both benchmarks write under `root`, so one remove_all clears the corpus, the script file and
  // the transcript.
  fs::remove_all(root);
  return 0;
}
