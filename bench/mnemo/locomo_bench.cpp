// locomo_bench: recall@5 and @10 of the keyword search on the LoCoMo conversations, per question
// category, for the `regex` and `segment` tokenizers beside SQLite FTS5 over the very same chunks.
//   locomo_bench --data ../shared/bench-data/locomo10.json
// The data set is read from where it lies and never copied into the repository.
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/json_util.hpp"
#include "mnemo/components/store_components.hpp"
#include "mnemo/config/app_config.hpp"
#include "mnemo/mnemo.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// "1:56 pm on 8 May, 2023" -> "2023-05-08".
std::string session_date(const std::string& text) {
  // Splits on spaces and commas, then looks for a month name that has a word before it and a word
  // after it. The day is taken from before and the year from after; the last match wins, and
  // missing parts default to 2000-01-01. "1:56 pm on 8 May, 2023" splits into 1:56, pm, on, 8,
  // May, 2023, giving 2023-05-08.
  static const std::vector<std::string> months = {"January",   "February", "March",    "April",
                                                  "May",       "June",     "July",     "August",
                                                  "September", "October",  "November", "December"};
  int day = 1, year = 2000, month = 1;
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == ',') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  for (std::size_t i = 0; i + 2 < words.size() + 1 && i < words.size(); ++i) {
    for (std::size_t m = 0; m < months.size(); ++m) {
      if (words[i] == months[m] && i > 0 && i + 1 < words.size()) {
        month = static_cast<int>(m) + 1;
        day = std::atoi(words[i - 1].c_str());
        year = std::atoi(words[i + 1].c_str());
      }
    }
  }
  return fmt::format("{:04d}-{:02d}-{:02d}", year, month, day);
}

// Words are runs of ASCII letters and digits or bytes at or above 0x80, so multibyte UTF-8
// characters stay inside words; everything else separates them. "What's up?" gives What, s, up.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || (static_cast<unsigned char>(c) >= 0x80)) {
      word += c;
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// An in-memory FTS5 table using the given tokenizer. Each row's rowid is its index in the inserted
// vector, so query results index straight back into that vector.
class Fts {
 public:
  explicit Fts(const char* tokenizer) {
    sqlite3_open(":memory:", &db_);
    const std::string create = std::string("CREATE VIRTUAL TABLE c USING fts5(body, tokenize='") + tokenizer + "')";
    sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr);
  }
  ~Fts() { sqlite3_close(db_); }
  void insert(const std::vector<std::string>& texts) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO c(rowid, body) VALUES (?, ?)", -1, &stmt, nullptr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(i));
      // SQLITE_STATIC means SQLite does not copy the text, which is fine because `texts` outlives
      // each step.
      sqlite3_bind_text(stmt, 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
  }
  // Each word becomes an FTS5 string with inner quotes doubled, and the words are joined by OR, so
  // a chunk matching any word qualifies and rank orders the results. An empty word list returns no
  // rows without a query.
  std::vector<std::size_t> query(const std::vector<std::string>& words, int limit) {
    std::string match;
    for (const auto& w : words) {
      std::string quoted = "\"";
      for (char c : w) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      match += (match.empty() ? "" : " OR ") + quoted + "\"";
    }
    std::vector<std::size_t> rows;
    if (match.empty()) return rows;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "SELECT rowid FROM c WHERE c MATCH ? ORDER BY rank LIMIT ?", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    sqlite3_bind_int(stmt, 2, limit);
    while (sqlite3_step(stmt) == SQLITE_ROW) rows.push_back(static_cast<std::size_t>(sqlite3_column_int64(stmt, 0)));
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Tally {
  // by_category maps a category to hits at 5, hits at 10 and the question count.
  std::map<int, std::array<double, 3>> by_category;  // hits@5, hits@10, questions
  void add(int category, bool at5, bool at10) {
    auto& t = by_category[category];
    // A bool adds 0 or 1.
    t[0] += at5;
    t[1] += at10;
    t[2] += 1;
  }
};

// Each evidence string may hold several ids separated by semicolons, spaces or commas. A text
// holds the evidence if it contains any of them in brackets, the way the notes label turns: "a;b"
// checks for "[a]" and "[b]". Non-string items are skipped.
bool holds_evidence(const std::string& text, const json& evidence) {
  for (const auto& item : evidence) {
    if (!item.is_string()) continue;
    std::string list = item.get<std::string>();
    std::string id;
    for (char c : list + ";") {
      if (c == ';' || c == ' ' || c == ',') {
        if (!id.empty() && text.find("[" + id + "]") != std::string::npos) return true;
        id.clear();
      } else {
        id += c;
      }
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_path = "../shared/bench-data/locomo10.json";
  // Arguments are read in pairs, and only --data is recognized; the last --data wins.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--data") data_path = argv[i + 1];
  }
  std::ifstream in(data_path);
  if (!in) {
    std::fprintf(stderr, "locomo_bench: cannot read %s\n", data_path.c_str());
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The parser is given a 64 MiB size cap.
  const json data = common::parse_json(text, common::kMaxJsonDepth, std::size_t{64} << 20);
  mnemo::register_builtins();
  mnemo::engine_log_tree().set_level(common::LogLevel::Error);
  std::map<std::string, Tally> tallies;
  const fs::path root = fs::temp_directory_path() / ("locomo-bench-" + std::to_string(::getpid()));
  for (const auto& sample : data) {
    const std::string id = sample.value("sample_id", std::string("sample"));
    const json& conversation = sample["conversation"];
    std::vector<std::string> chunk_texts;  // from the segment run; the regex run cuts the same chunks
    std::size_t sessions = 0;
    while (conversation.contains("session_" + std::to_string(sessions + 1))) ++sessions;
    // Each tokenizer gets its own workspace, so the two indexes never share files.
    for (const std::string tokenizer : {"regex", "segment"}) {
      const fs::path workspace = root / (id + "-" + tokenizer);
      for (int n = 1; conversation.contains("session_" + std::to_string(n)); ++n) {
        const std::string key = "session_" + std::to_string(n);
        const std::string date = session_date(conversation.value(key + "_date_time", std::string()));
        std::string note = "# " + id + " session " + std::to_string(n) + "\n\n";
        for (const auto& turn : conversation[key]) {
          // Each turn is prefixed with its dia_id in brackets, which is the label holds_evidence
          // searches for.
          note += "[" + turn.value("dia_id", std::string()) + "] " + turn.value("speaker", std::string()) + ": " +
                  turn.value("text", std::string()) + "\n\n";
        }
        const fs::path file = workspace / "daily" / date / (id + "-s" + std::to_string(n) + ".md");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << note;
      }
      json overrides = {{"workspace_dir", workspace.string()},
                        {"enable_logo", false},
                        {"log_to_console", false},
                        {"log_to_file", false}};
      overrides["components"]["tokenizer"]["default"]["backend"] = tokenizer;
      // Both tokenizer runs use 600-character chunks, so they cut the same chunks.
      overrides["components"]["file_chunker"]["markdown"]["chunk_chars"] = 600;
      json config = mnemo::resolve_app_config(overrides);
      // Removing index_watch leaves only the initial indexing to fill the store.
      config["jobs"].erase("index_watch");
      mnemo::Application app(config);
      app.start();
      auto* store = dynamic_cast<mnemo::LocalFileStore*>(
          app.context().find_component(mnemo::ComponentEnum::file_store, "default"));
      // index_init runs in the background: wait until every session note is in.
      for (int i = 0; i < 3000 && store->store().get_nodes().size() < sessions; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Only the segment run collects chunk texts; both FTS5 variants index this list.
      if (tokenizer == "segment") {
        for (const auto& node : store->store().get_nodes()) {
          for (const auto& chunk_id : node.chunk_ids) {
            if (auto chunk = store->store().get_chunk(chunk_id)) chunk_texts.push_back(chunk->text);
          }
        }
      }
      for (const auto& qa : sample["qa"]) {
        const std::string question = qa.value("question", std::string());
        const auto hits = store->store().keyword_search(question, 10);
        bool at5 = false, at10 = false;
        for (std::size_t i = 0; i < hits.size(); ++i) {
          if (holds_evidence(hits[i].text, qa.value("evidence", json::array()))) {
            at10 = true;
            // A hit counts at 5 only when evidence appears among the first five results.
            at5 = at5 || i < 5;
          }
        }
        // Questions without a category are counted under 0.
        tallies[tokenizer].add(qa.value("category", 0), at5, at10);
      }
      app.close();
    }
    // Two FTS5 setups, plain unicode61 and unicode61 with porter stemming, over the very same
    // chunk list.
    for (const char* fts_tokenizer : {"unicode61", "porter unicode61"}) {
      Fts fts(fts_tokenizer);
      fts.insert(chunk_texts);
      for (const auto& qa : sample["qa"]) {
        const auto rows = fts.query(words_of(qa.value("question", std::string())), 10);
        bool at5 = false, at10 = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
          // rows[i] is a rowid, which is an index into chunk_texts.
          if (holds_evidence(chunk_texts[rows[i]], qa.value("evidence", json::array()))) {
            at10 = true;
            at5 = at5 || i < 5;
          }
        }
        tallies[std::string("fts5 ") + fts_tokenizer].add(qa.value("category", 0), at5, at10);
      }
    }
  }
  fs::remove_all(root);
  std::printf("%-26s %-9s %8s %8s %6s\n", "search", "category", "R@5", "R@10", "n");
  // Each category line divides hits by that category's questions. The "all" line pools the counts,
  // so each category weighs by its number of questions.
  for (const auto& [name, tally] : tallies) {
    double h5 = 0, h10 = 0, n = 0;
    for (const auto& [category, t] : tally.by_category) {
      std::printf("%-26s %-9d %8.4f %8.4f %6.0f\n", name.c_str(), category, t[0] / t[2], t[1] / t[2], t[2]);
      h5 += t[0];
      h10 += t[1];
      n += t[2];
    }
    std::printf("%-26s %-9s %8.4f %8.4f %6.0f\n", name.c_str(), "all", h5 / n, h10 / n, n);
  }
  return 0;
}
