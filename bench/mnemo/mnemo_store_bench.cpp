// mnemo_bench: start-up scan, recall, an edit and a reload of the memory file store at 10,000
// notes, each measured beside SQLite FTS5 doing the same work in the same process.
//   mnemo_bench [--notes N] [--runs R] [--questions Q]
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/mnemo/corpus.hpp"
#include "mnemo/components/store_components.hpp"
#include "mnemo/config/app_config.hpp"
#include "mnemo/mnemo.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Milliseconds elapsed since `start`, as a double.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy and sorts it. The index is p·(n−1), truncated: with 1,000 samples, p = 0.95 picks
// index 949 and p = 0.5 picks index 499. An empty vector returns 0 before anything is sorted.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Drops index_init and index_watch so the application does not index on its own. It then adds two
// jobs. "scan" runs init_changes_step over the daily, digest and resource dirs for .md files and
// hands the changes to update_index_step. "apply" runs update_index_step alone on the changes it
// is given. Engine logging is limited to errors.
std::unique_ptr<mnemo::Application> make_app(const fs::path& workspace) {
  json overrides = {
      {"workspace_dir", workspace.string()}, {"enable_logo", false}, {"log_to_console", false}, {"log_to_file", false}};
  json config = mnemo::resolve_app_config(overrides);
  config["jobs"].erase("index_init");
  config["jobs"].erase("index_watch");
  config["jobs"]["scan"] = {{"backend", "base"},
                            {"steps", json::array({{{"backend", "init_changes_step"},
                                                    {"monitor_type", "file_store"},
                                                    {"watch_dirs", {"daily_dir", "digest_dir", "resource_dir"}},
                                                    {"watch_suffixes", {"md"}},
                                                    {"dispatch_steps", {"update_index_step"}}}})}};
  config["jobs"]["apply"] = {{"backend", "base"}, {"steps", json::array({{{"backend", "update_index_step"}}})}};
  mnemo::engine_log_tree().set_level(common::LogLevel::Error);
  return std::make_unique<mnemo::Application>(config);
}

// FTS5 over the chunk texts as our tokenizer emits them (tokens joined by spaces).
class Fts {
 public:
  // An in-memory database with one FTS5 table using the unicode61 tokenizer. The texts it stores
  // are already tokenized and space-joined.
  Fts() {
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_, "CREATE VIRTUAL TABLE chunks USING fts5(body, tokenize='unicode61')", nullptr, nullptr, nullptr);
  }
  ~Fts() { sqlite3_close(db_); }
  // All inserts share one transaction and one prepared statement, reset between rows.
  // SQLITE_STATIC means SQLite does not copy the text, which holds because each row is stepped
  // before the loop moves on.
  void insert_all(const std::vector<std::string>& texts) {
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO chunks(body) VALUES (?)", -1, &stmt, nullptr);
    for (const auto& text : texts) {
      sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Tokens are bound as quoted phrases: a query can never change what the SQL does.
  std::size_t query(const std::vector<std::string>& tokens) {
    // Each token becomes a quoted phrase with embedded quotes doubled, and the phrases are joined
    // with OR. Tokens {tea, a"b} give "tea" OR "a""b".
    std::string match;
    for (const auto& token : tokens) {
      std::string quoted = "\"";
      for (char c : token) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      match += (match.empty() ? "" : " OR ") + quoted + "\"";
    }
    // With no tokens, it returns 0 without preparing a statement.
    if (match.empty()) return 0;
    sqlite3_stmt* stmt = nullptr;
    // Ranked by FTS5's rank and capped at 25, the same count passed to retrieve below. Only the
    // rows are counted; their ids are not read.
    sqlite3_prepare_v2(db_, "SELECT rowid FROM chunks WHERE chunks MATCH ? ORDER BY rank LIMIT 25", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    std::size_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// On Linux, ru_maxrss is in kilobytes, so dividing by 1024 gives whole megabytes, rounded down.
long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

// Flags are read in pairs; an unknown flag and its value are skipped.
int main(int argc, char** argv) {
  std::size_t notes = 10000;
  int runs = 3;
  std::size_t question_count = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--notes") notes = std::stoul(argv[i + 1]);
    if (arg == "--runs") runs = std::stoi(argv[i + 1]);
    if (arg == "--questions") question_count = std::stoul(argv[i + 1]);
  }
  mnemo::register_builtins();
  const fs::path root = fs::temp_directory_path() / ("mnemo-bench-" + std::to_string(::getpid()));
  // The corpus is generated once. Each run copies it into a fresh workspace, so every scan starts
  // from the same files and from metadata left by no earlier run.
  const auto corpus = mnemo_bench::generate_corpus(root / "corpus", notes);
  std::printf("corpus: %zu notes, %.1f MB, %zu planted questions\n", corpus.notes, corpus.bytes / 1e6,
              corpus.questions.size());
  std::vector<double> scan_ms, fts_insert_ms, p50, p95, fts_p50, fts_p95, retrieve_p50, retrieve_p95, edit_ms, load_ms;
  double hits_at5 = 0;
  long engine_rss_mb = 0;
  for (int run = 0; run < runs; ++run) {
    const fs::path workspace = root / ("run" + std::to_string(run));
    fs::remove_all(workspace);
    fs::create_directories(workspace);
    fs::copy(root / "corpus", workspace, fs::copy_options::recursive);
    auto app = make_app(workspace);
    app->start();
    auto start = Clock::now();
    // Times one full scan job over the copied corpus.
    app->run_job("scan", json::object());
    scan_ms.push_back(ms_since(start));
    // Before the FTS5 copy and the benchmark's own buffers exist: the engine's peak after a scan.
    if (run == 0) engine_rss_mb = peak_rss_mb();

    auto* store = dynamic_cast<mnemo::LocalFileStore*>(
        app->context().find_component(mnemo::ComponentEnum::file_store, "default"));
    auto* index =
        dynamic_cast<mnemo::BM25Index*>(app->context().find_component(mnemo::ComponentEnum::keyword_index, "default"));
    auto* tokenizer = dynamic_cast<mnemo::TokenizerComponent*>(
        app->context().find_component(mnemo::ComponentEnum::tokenizer, "default"));
    // Re-tokenizes every chunk of every node and joins the tokens with spaces, leaving a trailing
    // space. FTS5 thus indexes the same tokens the engine's index sees.
    std::vector<std::string> texts;
    for (const auto& node : store->store().get_nodes()) {
      for (const auto& id : node.chunk_ids) {
        if (auto chunk = store->store().get_chunk(id)) {
          std::string joined;
          for (const auto& token : tokenizer->tokenizer().tokenize(chunk->text)) joined += token + " ";
          texts.push_back(std::move(joined));
        }
      }
    }
    Fts fts;
    start = Clock::now();
    fts.insert_all(texts);
    fts_insert_ms.push_back(ms_since(start));

    std::vector<double> ours, theirs, retrieve;
    std::size_t hits = 0;
    // Spreads the sample over the planted questions. With 3,000 questions and 1,000 requested, the
    // step is 3 (questions 0, 3, 6, …). With fewer questions than requested, integer division
    // gives 0, so max forces a step of 1.
    const std::size_t step = std::max<std::size_t>(1, corpus.questions.size() / question_count);
    for (std::size_t q = 0; q < corpus.questions.size() && ours.size() < question_count; q += step) {
      const auto& question = corpus.questions[q];
      start = Clock::now();
      const auto response = app->run_job("search", {{"query", question.question}, {"limit", 5}});
      ours.push_back(ms_since(start));
      // A hit means the search answer contains the header line for the planted note's path.
      if (response.answer_text().find("========== " + question.path + ":") != std::string::npos) ++hits;
      const auto tokens = tokenizer->tokenizer().tokenize(question.question);
      start = Clock::now();
      // FTS5 gets the engine's own tokens for the question, and its rows are counted but not
      // checked.
      fts.query(tokens);
      theirs.push_back(ms_since(start));
      start = Clock::now();
      // Times the index's retrieve on the raw question, without the search job around it.
      index->core().retrieve(question.question, 25);
      retrieve.push_back(ms_since(start));
    }
    p50.push_back(percentile(ours, 0.5));
    p95.push_back(percentile(ours, 0.95));
    fts_p50.push_back(percentile(theirs, 0.5));
    fts_p95.push_back(percentile(theirs, 0.95));
    retrieve_p50.push_back(percentile(retrieve, 0.5));
    retrieve_p95.push_back(percentile(retrieve, 0.95));
    // Overwritten every run, so only the last run's hit rate is reported.
    hits_at5 = static_cast<double>(hits) / static_cast<double>(ours.size());

    // Appends a line to the first planted note and applies it as a single modified change, timing
    // only the job.
    const fs::path edited = workspace / corpus.questions.front().path;
    std::ofstream(edited, std::ios::app) << "\nAn edit: the lighthouse keeper moved to Tuesday.\n";
    start = Clock::now();
    app->run_job("apply", {{"changes", json::array({{{"change", "modified"}, {"path", edited.string()}}})}});
    edit_ms.push_back(ms_since(start));
    // The first application is closed and destroyed before the reload starts, so the timed start
    // is the only one running.
    app->close();
    app.reset();

    // Load time covers building the application and starting it over the saved workspace.
    start = Clock::now();
    auto reloaded = make_app(workspace);
    reloaded->start();
    load_ms.push_back(ms_since(start));
    reloaded->close();
    fs::remove_all(workspace);
  }
  fs::remove_all(root);
  // Reports the minimum and the sorted value at index n/2: with 3 runs, that is the middle value.
  auto report = [](const char* label, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("%-34s min %9.3f  median %9.3f %s\n", label, values.front(), values[values.size() / 2], unit);
  };
  std::vector<double> files_per_s, mb_per_s, ratio;
  for (std::size_t i = 0; i < scan_ms.size(); ++i) {
    // Example: 10,000 notes scanned in 2,000 ms gives 5,000 files per second.
    files_per_s.push_back(static_cast<double>(corpus.notes) / (scan_ms[i] / 1000));
    mb_per_s.push_back(static_cast<double>(corpus.bytes) / 1e6 / (scan_ms[i] / 1000));
    // A ratio above 1 means the scan took longer than the FTS5 insert of the same chunks in that
    // run.
    ratio.push_back(scan_ms[i] / fts_insert_ms[i]);
  }
  report("scan into empty metadata", scan_ms, "ms");
  report("scan files/s", files_per_s, "");
  report("scan MB/s", mb_per_s, "");
  report("FTS5 insert of the chunk texts", fts_insert_ms, "ms");
  report("scan / FTS5 insert", ratio, "x");
  report("recall p50 (search job)", p50, "ms");
  report("recall p95 (search job)", p95, "ms");
  report("retrieve p50", retrieve_p50, "ms");
  report("retrieve p95", retrieve_p95, "ms");
  report("FTS5 p50", fts_p50, "ms");
  report("FTS5 p95", fts_p95, "ms");
  report("edited note applied and dumped", edit_ms, "ms");
  report("load of saved state (start)", load_ms, "ms");
  std::printf("%-34s %.3f\n", "planted note in top 5 (last run)", hits_at5);
  std::printf("%-34s %ld MB\n", "peak RSS after the first scan", engine_rss_mb);
  std::printf("%-34s %ld MB\n", "peak RSS of the whole benchmark", peak_rss_mb());
  return 0;
}
