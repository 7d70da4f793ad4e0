// mnemo_files_bench: the file layer's costs. A 10 KB note through the write job beside a plain
// write, fsync and rename of the same bytes in the same run; the day index of a day with 200 notes;
// the dream's extract scan over two days holding 10,000 notes.
//   mnemo_files_bench [--runs R] [--notes N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mnemo/config/app_config.hpp"
#include "mnemo/mnemo.hpp"
#include "mnemo/utils/day_index.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void plain_replace(const fs::path& path, const std::string& bytes) {
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".plain.tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::perror("plain write");
    std::exit(1);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) std::exit(1);
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::unique_ptr<mnemo::Application> make_app(const fs::path& workspace) {
  json overrides = {
      {"workspace_dir", workspace.string()}, {"enable_logo", false}, {"log_to_console", false}, {"log_to_file", false}};
  json config = mnemo::resolve_app_config(overrides);
  for (const char* job : {"index_init", "index_watch", "resource_watch"}) config["jobs"].erase(job);
  // The scan alone: no model, so the extract step stops after comparing disk and catalog.
  config["jobs"]["extract_scan"] = {
      {"backend", "base"}, {"steps", json::array({{{"backend", "dream_extract_step"}, {"agent_wrapper", "absent"}}})}};
  return std::make_unique<mnemo::Application>(config);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  int notes = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--notes") == 0) notes = std::atoi(argv[i + 1]);
  }
  mnemo::register_builtins();
  const fs::path workspace = fs::temp_directory_path() / ("mnemo_files_bench_" + std::to_string(::getpid()));
  fs::create_directories(workspace);
  auto app = make_app(workspace);
  app->start();

  // 1. write_step of a 10 KB note against the plain replace of the same bytes, interleaved.
  std::string body;
  while (body.size() < 10 * 1024) body += "The harpsichord tuning moved to Friday; bring the felt wedges. ";
  body.resize(10 * 1024);
  std::vector<double> step_ms;
  std::vector<double> plain_ms;
  const fs::path plain_target = workspace / "notes/plain.md";
  fs::create_directories(plain_target.parent_path());
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    const auto response = app->run_job(
        "write", {{"path", "notes/bench.md"}, {"content", body}, {"name", "bench"}, {"description", "a 10 KB note"}});
    step_ms.push_back(ms_since(start));
    if (!response.success) {
      std::fprintf(stderr, "write failed: %s\n", response.answer_text().c_str());
      return 1;
    }
    const std::string bytes = "---\nname: bench\ndescription: a 10 KB note\n---\n\n" + body + "\n";
    start = Clock::now();
    plain_replace(plain_target, bytes);
    plain_ms.push_back(ms_since(start));
  }
  std::printf("write_step 10KB: median %.3f ms; plain write+fsync+rename: median %.3f ms; ratio %.2f (%d runs)\n",
              median(step_ms), median(plain_ms), median(step_ms) / median(plain_ms), runs);

  // 2. The day index of a day with 200 notes, one note changing between refreshes.
  for (int i = 0; i < 200; ++i) {
    put(workspace / "daily/2024-05-01" / ("note-" + std::to_string(i) + ".md"),
        "---\nname: note-" + std::to_string(i) + "\ndescription: note number " + std::to_string(i) +
            "\ntopic: music\n---\n\nBody of note " + std::to_string(i) + ".\n");
  }
  std::vector<double> index_ms;
  for (int i = 0; i < 20; ++i) {
    put(workspace / "daily/2024-05-01/note-0.md",
        "---\nname: note-0\ndescription: revision " + std::to_string(i) + "\n---\n\nchanged\n");
    const auto start = Clock::now();
    mnemo::refresh_day_index(workspace, "daily", "2024-05-01");
    index_ms.push_back(ms_since(start));
  }
  std::printf("day index, 200 notes: median %.2f ms (20 refreshes)\n", median(index_ms));

  // 3. The extract scan over two days holding `notes` notes between them.
  for (int i = 0; i < notes; ++i) {
    const std::string day = i % 2 == 0 ? "2024-06-01" : "2024-06-02";
    put(workspace / "daily" / day / ("n" + std::to_string(i) + ".md"),
        "---\nname: n" + std::to_string(i) + "\ndescription: d\n---\n\nshort note\n");
  }
  std::vector<double> scan_ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    app->run_job("extract_scan", {{"date", "2024-06-02"}, {"scan_days", 2}});
    scan_ms.push_back(ms_since(start));
  }
  std::printf("dream extract scan, 2 days, %d notes: median %.1f ms (5 runs, day indexes refreshed each time)\n", notes,
              median(scan_ms));
  app->close();
  fs::remove_all(workspace);
  return 0;
}
