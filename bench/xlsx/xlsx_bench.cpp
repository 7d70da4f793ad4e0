// inspect_excel, query_excel (filter and sort) and write_excel over 100,000 rows x 10 columns, beside
// openpyxl's read-only iteration and write-only mode on the same data. Each run happens in a child
// process so its peak resident memory is its own; times are the child's own, reported as manual time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "src/tools/xlsx/sheet_query.hpp"
#include "src/tools/xlsx/writer.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int ROWS = 100000;
constexpr const char* PYTHON = "/usr/bin/python3";

// ok is false by default, so returning {} on a pipe failure reports a failed run.
struct ChildRun {
  double seconds = 0;
  double peak_rss_mb = 0;
  bool ok = false;
};

// Runs `work` in a child; the child times it and sends the seconds back through a pipe.
ChildRun in_child(const std::function<void()>& work) {
  // The pipe carries the child's elapsed seconds back to the parent as raw double bytes.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    }
    // The time covers only work(), not fork or exit. Exceptions are caught first so the time is
    // still sent, with exit status 1.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // _exit ends the child without running the parent's atexit handlers or static destructors.
    if (::write(fds[1], &seconds, sizeof seconds) != sizeof seconds) status = 1;
    ::_exit(status);
  }
  ::close(fds[1]);
  ChildRun run;
  // The parent has already closed its write end. If the child dies before writing, read returns 0
  // at end of file instead of blocking, and got becomes false.
  const bool got = ::read(fds[0], &run.seconds, sizeof run.seconds) == sizeof run.seconds;
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes. wait4 reports this
  // child's own peak, not the benchmark process's.
  run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// A program run to its end: its wall time and peak memory.
ChildRun run_program(const std::vector<std::string>& argv) {
  // The timer runs in the parent, so the time includes process start-up, such as the Python
  // interpreter's start.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    // execv takes char* const[]. The strings are not changed, so the const_cast only fits that
    // signature.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

const fs::path& work_dir() {
  // The directory is created once, on first use. A failing mkdtemp aborts, because every output
  // path depends on it.
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "xlsx-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

// The sheet of every reading benchmark, made by openpyxl's write-only mode (itself measured).
const std::string OPENPYXL_WRITE =
    "import sys, datetime, openpyxl\n"
    "wb = openpyxl.Workbook(write_only=True)\n"
    "ws = wb.create_sheet('Data')\n"
    "ws.append(['id', 'name', 'city', 'amount', 'qty', 'price', 'day', 'ok', 'code', 'note'])\n"
    "cities = ['Paris', 'Berlin', 'Tokyo', 'Lima', 'Oslo', 'Cairo', 'Quito', 'Perth']\n"
    "base = datetime.datetime(2020, 1, 1)\n"
    "for i in range(int(sys.argv[2])):\n"
    "    ws.append([i, 'name-%d' % (i % 5000), cities[i % 8], (i * 37 % 10000) / 4, i % 97, i * 1.25,\n"
    "               base + datetime.timedelta(hours=i), i % 3 == 0, 'C%06d' % i, 'row %d of the sheet' % i])\n"
    "wb.save(sys.argv[1])\n";

const fs::path& sheet_file() {
  static const fs::path path = work_dir() / "data.xlsx";
  return path;
}

// Being static, the script runs once. Both BM_OpenpyxlWriteOnly and have_sheet reuse that one
// result, so whichever benchmark calls first creates the sheet.
ChildRun& openpyxl_write_run() {
  static ChildRun run = run_program({PYTHON, "-c", OPENPYXL_WRITE, sheet_file().string(), std::to_string(ROWS)});
  return run;
}

void report(benchmark::State& state, const ChildRun& run) {
  if (!run.ok) {
    state.SkipWithError("the run failed");
    return;
  }
  // All these benchmarks use UseManualTime, so the child's measured seconds replace the
  // benchmark's own timer.
  state.SetIterationTime(run.seconds);
  state.counters["peak_rss_mb"] = run.peak_rss_mb;
}

bool have_sheet(benchmark::State& state) {
  if (!openpyxl_write_run().ok) {
    state.SkipWithError("openpyxl could not make the sheet (/usr/bin/python3 with python3-openpyxl)");
    return false;
  }
  return true;
}

void BM_OpenpyxlWriteOnly(benchmark::State& state) {
  for (auto _ : state) report(state, openpyxl_write_run());
}
// The run is cached, so more iterations would only repeat the same figure.
BENCHMARK(BM_OpenpyxlWriteOnly)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_OpenpyxlReadOnlyIteration(benchmark::State& state) {
  if (!have_sheet(state)) return;
  const std::string script =
      "import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)\n"
      "n = 0\n"
      "for row in wb['Data'].iter_rows(values_only=True):\n"
      "    n += 1\n";
  // The loop only counts rows, so the time measures openpyxl's read-only iteration plus
  // interpreter start-up.
  for (auto _ : state) report(state, run_program({PYTHON, "-c", script, sheet_file().string()}));
}
BENCHMARK(BM_OpenpyxlReadOnlyIteration)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_InspectExcel(benchmark::State& state) {
  if (!have_sheet(state)) return;
  for (auto _ : state) {
    report(state, in_child([] { benchmark::DoNotOptimize(corvane::xlsx::inspect_workbook(sheet_file(), 5)); }));
  }
}
BENCHMARK(BM_InspectExcel)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_QueryExcelFilterSort(benchmark::State& state) {
  if (!have_sheet(state)) return;
  corvane::xlsx::SheetQuery query;
  // The filter combines a numeric test, a membership test and a date comparison. The rows are
  // sorted by amount, descending, and the first 50 are kept.
  query.filter = "amount > 1000 and city in ['Paris', 'Tokyo'] and day >= '2022-01-01'";
  query.sort_by = "amount";
  query.ascending = false;
  query.limit = 50;
  for (auto _ : state) {
    report(state, in_child([&] { benchmark::DoNotOptimize(corvane::xlsx::query_workbook(sheet_file(), query)); }));
  }
}
BENCHMARK(BM_QueryExcelFilterSort)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The rows use the same formulas as the openpyxl script, except that day is a fixed string. For
// example, row 4 has amount (4*37 % 10000)/4 = 37. The first row gets no leading comma.
std::string rows_json() {
  static const char* cities[] = {"Paris", "Berlin", "Tokyo", "Lima", "Oslo", "Cairo", "Quito", "Perth"};
  std::string out = "[";
  char buffer[512];
  for (int i = 0; i < ROWS; ++i) {
    std::snprintf(buffer, sizeof buffer,
                  "%s{\"id\":%d,\"name\":\"name-%d\",\"city\":\"%s\",\"amount\":%g,\"qty\":%d,\"price\":%g,"
                  "\"day\":\"2020-01-01\",\"ok\":%s,\"code\":\"C%06d\",\"note\":\"row %d of the sheet\"}",
                  i ? "," : "", i, i % 5000, cities[i % 8], (i * 37 % 10000) / 4.0, i % 97, i * 1.25,
                  i % 3 == 0 ? "true" : "false", i, i);
    out += buffer;
  }
  return out + "]";
}

void BM_WriteExcelNewWorkbook(benchmark::State& state) {
  const std::string json = rows_json();
  int n = 0;
  for (auto _ : state) {
    // Each iteration writes to a new file name, so "replace" always creates a new workbook.
    const fs::path target = work_dir() / ("written-" + std::to_string(n++) + ".xlsx");
    report(state, in_child([&] { corvane::xlsx::write_workbook(target, "Data", json, "replace"); }));
  }
}
BENCHMARK(BM_WriteExcelNewWorkbook)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_WriteExcelAppendToLargeSheet(benchmark::State& state) {
  if (!have_sheet(state)) return;
  const std::string json = R"([{"id": 1, "name": "appended"}])";
  for (auto _ : state) {
    const fs::path target = work_dir() / "append.xlsx";
    // A fresh copy before each iteration means the append always starts from the full sheet. The
    // copy happens outside the child, so it is not timed.
    fs::copy_file(sheet_file(), target, fs::copy_options::overwrite_existing);
    report(state, in_child([&] { corvane::xlsx::write_workbook(target, "Data", json, "append"); }));
  }
}
BENCHMARK(BM_WriteExcelAppendToLargeSheet)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

// This custom main removes the work directory after all benchmarks run. The error_code overload
// keeps a failed removal from throwing.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
