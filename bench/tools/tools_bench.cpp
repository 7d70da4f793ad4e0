// decode_text on 10 MB of UTF-8 and of GBK text; grep over 5,000 files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "src/tools/search_tools.hpp"
#include "src/tools/text_codec.hpp"

namespace {

namespace fs = std::filesystem;

// 10 MiB is 10,485,760 bytes.
constexpr std::size_t TEN_MB = 10 * 1024 * 1024;

const std::string LINE =
    "第一章 总则：为了规范数据处理活动，保障数据安全，促进数据开发利用。Mixed ASCII text 12345, tabs\tand more.\n";

// Whole LINE copies are appended until the size reaches TEN_MB. The text overshoots slightly and
// ends on a line break, so no multibyte character is ever cut.
std::string utf8_text() {
  std::string text;
  while (text.size() < TEN_MB) text += LINE;
  return text;
}

void BM_DecodeUtf8(benchmark::State& state) {
  const std::string bytes = utf8_text();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::decode_text(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeUtf8)->Unit(benchmark::kMillisecond);

void BM_DecodeGbk(benchmark::State& state) {
  std::string bytes;
  // The same text is encoded strictly as GBK. If any character has no GBK form, encode_strict
  // returns false and the benchmark is skipped.
  if (!corvane::encode_strict(utf8_text(), "gbk", bytes)) {
    state.SkipWithError("GBK encoding failed");
    return;
  }
  for (auto _ : state) {
    const corvane::DecodedText decoded = corvane::decode_text(bytes);
    // GBK input is expected to be reported as gb18030. Any other label marks the run as errored,
    // but the loop keeps timing.
    if (decoded.encoding != "gb18030") state.SkipWithError("not read as GB 18030");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeGbk)->Unit(benchmark::kMillisecond);

// 5,000 source-like files of 40 lines in 50 directories; one line in ten files matches.
class GrepTree {
 public:
  GrepTree() {
    std::string templ = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    for (int i = 0; i < 5000; ++i) {
      const fs::path dir = root_ / ("pkg" + std::to_string(i % 50));
      fs::create_directories(dir);
      std::ofstream out(dir / ("mod" + std::to_string(i) + ".py"));
      for (int line = 0; line < 40; ++line) {
        out << "def function_" << line << "(value):\n";
        if (i % 10 == 0 && line == 20) out << "    # TODO: handle the special case " << i << "\n";
      }
    }
  }
  ~GrepTree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_GrepFiveThousandFiles(benchmark::State& state) {
  // Because the tree is static, it is built once per process on the first run and removed when the
  // program exits.
  static const GrepTree tree;
  corvane::SearchToolOptions options;
  options.cwd = tree.root();
  corvane::GrepTool grep(options);
  const nlohmann::json args{{"pattern", "TODO: handle the special case \\d+9\\d\\b"}};
  for (auto _ : state) benchmark::DoNotOptimize(grep.execute(args, {}));
}
BENCHMARK(BM_GrepFiveThousandFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
