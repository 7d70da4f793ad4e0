// Peak memory and time of one `sql` call with limit 100 over a 1,000,000-row table, each in a fresh
// process, against the same call with LIMIT 101 written into the SQL (the least a client can hold).
// Usage: db_bench [rows]   (prints one line per kind; nothing here is pass/fail)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "src/db/db_manager.hpp"
#include "src/db/sql_tool.hpp"
#include "tests/db/db_servers.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::db::DBInfo;
using corvane::db::DbManager;

// Builds what the manager registers for one kind. For sqlite this is only the file path, with the
// database fixed to "main". The server kinds copy host, port and credentials from the started test
// server, so `server` must be non-null for them.
DBInfo info_for(const std::string& kind, const dbtest::DbServer* server, const fs::path& sqlite_file) {
  DBInfo info;
  info.db_type = kind;
  if (kind == "sqlite") {
    info.path = sqlite_file.string();
    info.database = "main";
    return info;
  }
  info.host = "127.0.0.1";
  info.port = server->port;
  info.database = server->database;
  info.username = server->username;
  info.password = server->password;
  return info;
}

// Returns one INSERT ... SELECT that makes the rows inside the database, so none of them cross the
// client. For rows = 3, postgresql reads generate_series(1, 3), mysql selects from seq_1_to_3, and
// sqlite counts x up to 3 with a recursive CTE, hex-encoding 16 random bytes as the payload.
std::string fill_sql(const std::string& kind, long rows) {
  const std::string n = std::to_string(rows);
  if (kind == "postgresql") {
    return "INSERT INTO big SELECT g, md5(g::text) FROM generate_series(1, " + n + ") g";
  }
  if (kind == "mysql") return "INSERT INTO big SELECT seq, md5(seq) FROM seq_1_to_" + n;  // the Sequence engine
  return "INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + n +
         ") SELECT x, hex(randomblob(16)) FROM c";
}

// The child: one call, then its own peak RSS (KiB) and wall time (ms) on standard output.
int child(const std::string& key, const std::string& sql) {
  // The clock starts before the tool is made, so the time includes tool setup as well as the
  // query.
  const auto start = std::chrono::steady_clock::now();
  auto tool = corvane::db::make_sql_tool();
  // Here 100 is a tool argument; the SQL carries a LIMIT only when the parent wrote one into it.
  const std::string answer = corvane::run_tool(*tool, {{"connection_key", key}, {"sql", sql}, {"limit", 100}}).content;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Ok only when the answer is a JSON object (it starts with "{") that reports exactly 100 rows;
  // an error message fails the first test.
  const bool ok = answer.rfind("{", 0) == 0 && answer.find("\"row_count\": 100") != std::string::npos;
  // On Linux ru_maxrss is in KiB. measure() parses these three space-separated fields back.
  std::printf("%ld %.1f %d\n", usage.ru_maxrss, ms, ok ? 1 : 0);
  return ok ? 0 : 1;
}

struct Measure {
  long rss_kib = 0;
  double ms = 0;
  bool ok = false;
};

// Runs this same executable again with --child, in a fresh process whose HOME is the temporary
// home, so the child sees the connection the parent registered. If the output does not yield all
// three fields, the zeroed Measure with ok false comes back.
Measure measure(const fs::path& home, const std::string& key, const std::string& sql) {
  const testsupport::ProcessResult result = testsupport::run_process(
      common::executable_path().string(), {"--child", key, sql}, {"HOME=" + home.string()}, home);
  Measure m;
  int ok = 0;
  if (std::sscanf(result.out.c_str(), "%ld %lf %d", &m.rss_kib, &m.ms, &ok) == 3) m.ok = ok == 1;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // Only exactly three arguments after the program name, with --child first, take the child path.
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  testsupport::TempDir home;
  // The manager and the children read the same home; nothing here touches the real one.
  DbManager manager(home.path() / ".corvane" / "db");
  std::printf("%-10s %8s %14s %14s %7s %10s %10s\n", "kind", "rows", "rss_limit100", "rss_LIMIT101", "ratio", "ms_tool",
              "ms_LIMIT");
  for (const std::string kind : {"sqlite", "postgresql", "mysql"}) {
    const dbtest::DbServer* server = nullptr;
    if (kind != "sqlite") {
      std::string absent;
      try {
        // A server that fails to start throws, and a kind that cannot be run returns null with the
        // reason in `absent`; both skip to the next kind.
        server = dbtest::database_server(kind, absent);
      } catch (const std::exception& error) {
        std::printf("%-10s server failed to start: %s\n", kind.c_str(), error.what());
        continue;
      }
      if (!server) {
        std::printf("%-10s skipped: %s\n", kind.c_str(), absent.c_str());
        continue;
      }
    }
    // Children get only this key, and they resolve it through the same home.
    const std::string key = manager.connect(info_for(kind, server, home.path() / "big.db"));
    auto tool = corvane::db::make_sql_tool({&manager});
    for (const char* sql : {"DROP TABLE IF EXISTS big", "CREATE TABLE big (id integer PRIMARY KEY, payload text)"}) {
      corvane::run_tool(*tool, {{"connection_key", key}, {"sql", sql}});
    }
    const std::string filled =
        corvane::run_tool(*tool, {{"connection_key", key}, {"sql", fill_sql(kind, rows)}}).content;
    // Any answer without the "SQL executed" prefix counts as a failed fill, and the kind is
    // skipped.
    if (filled.rfind("SQL executed", 0) != 0) {
      std::printf("%-10s fill failed: %s\n", kind.c_str(), filled.c_str());
      continue;
    }
    Measure tool_m, limit_m;
    // The run kept is the one with the smallest RSS, so the ms and ok printed come from that run,
    // not from the fastest one.
    for (int pair = 0; pair < 3; ++pair) {  // interleaved; the smallest of each is kept
      const Measure a = measure(home.path(), key, "SELECT * FROM big");
      const Measure b = measure(home.path(), key, "SELECT * FROM big LIMIT 101");
      if (pair == 0 || a.rss_kib < tool_m.rss_kib) tool_m = a;
      if (pair == 0 || b.rss_kib < limit_m.rss_kib) limit_m = b;
    }
    std::printf("%-10s %8ld %11ld KiB %11ld KiB %7.2f %10.1f %10.1f%s\n", kind.c_str(), rows, tool_m.rss_kib,
                limit_m.rss_kib, limit_m.rss_kib ? static_cast<double>(tool_m.rss_kib) / limit_m.rss_kib : 0.0,
                tool_m.ms, limit_m.ms, tool_m.ok && limit_m.ok ? "" : "  (a call failed)");
  }
  return 0;
}
