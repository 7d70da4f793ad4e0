// Start-up of the tinker process and gov_format on a long document, in process and as a whole run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/builtin_skill_runtime/docx_writer.hpp"
#include "src/builtin_skill_runtime/skills/gov_format/gov_document.hpp"
#include "tests/support/build_paths.hpp"

// posix_spawn is handed this environment, so tinker runs with the same variables as the benchmark.
extern char** environ;

namespace {

constexpr int PARAGRAPHS = 2000;

// Runs tinker with its output sent to /dev/null and returns the exit status.
int run_tinker(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::tinker_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawn wants a null-terminated array of char*. These pointers point into the strings of
  // argv, so argv has to stay alive until the spawn returns.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout is replaced by /dev/null, so tinker's output is not printed. stderr is
  // left as it is.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn gives -1, the same as a run killed by a signal, so callers can treat any
  // nonzero result as failure.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The text is front matter, a title, then PARAGRAPHS body lines. A level-2 heading comes before
// every 50th paragraph and a level-3 heading before every 10th. With 2000 paragraphs that makes 40
// level-2 headings, numbered 1 to 40, and 200 level-3 headings.
std::string long_markdown() {
  std::string text =
      "---\ntitle: 基准文档\nrecipients: [各区人民政府, 市政府各部门]\nattachments: [方案, 名单]\n"
      "signer: 某某办公室\ndate: 2026年12月15日\n---\n# 关于开展\"基准测试\"工作的通知\n";
  for (int i = 0; i < PARAGRAPHS; ++i) {
    if (i % 50 == 0) text += "## 一、第" + std::to_string(i / 50 + 1) + "部分\n";
    if (i % 10 == 0) text += "### （一）小节\n";
    text += "第" + std::to_string(i) +
            "段：各单位要按照\"统一部署、分级负责\"的原则，认真做好各项工作，确保按期完成任务。\n";
  }
  return text;
}

void BM_CalculatorProcess(benchmark::State& state) {
  for (auto _ : state) {
    if (run_tinker({"--name", "calculator", "--arg", "add", "--arg", "2", "--arg", "3"}) != 0) {
      // After SkipWithError the loop must be left by hand, so break stops further runs from being
      // timed.
      state.SkipWithError("tinker failed");
      break;
    }
  }
}
BENCHMARK(BM_CalculatorProcess)->Unit(benchmark::kMillisecond);

void BM_GovFormatInProcess(benchmark::State& state) {
  const std::string text = long_markdown();
  std::size_t size = 0;
  for (auto _ : state) {
    // Each iteration times the whole pipeline: parsing the markdown, building the document model
    // and serialising it to docx bytes.
    const std::string bytes = tinker::docx::build_docx(tinker::gov::build_document(tinker::gov::load_markdown(text)));
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["docx_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_GovFormatInProcess)->Unit(benchmark::kMillisecond);

void BM_GovFormatProcess(benchmark::State& state) {
  // The process id in the directory name keeps benchmark processes that run at the same time from
  // sharing files.
  const auto dir = std::filesystem::temp_directory_path() / ("tinker-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "long.md";
  const auto output = dir / "long.docx";
  // The input is written once, before the loop, so only tinker's own run is timed.
  std::ofstream(input, std::ios::binary) << long_markdown();
  for (auto _ : state) {
    if (run_tinker({"--name", "gov_format", "--arg", "generate_markdown", "--arg", input.string(), "--arg",
                    output.string()}) != 0) {
      state.SkipWithError("gov_format failed");
      break;
    }
  }
  // This reads the size of the docx left by the last iteration.
  state.counters["docx_bytes"] = static_cast<double>(std::filesystem::file_size(output));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GovFormatProcess)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
