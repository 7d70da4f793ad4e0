// SQLite handles: a 5 s busy time-out, extensions off, the statement's tail checked so one call runs one
// statement, and a progress handler for the statement time-out.
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "src/chat_aborted.hpp"
#include "src/db/driver_plugin.hpp"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr int PROGRESS_STEPS = 10000;  // VM instructions between time checks

// True when `tail` holds nothing but blanks, semicolons and comments.
bool only_blanks_and_comments(const char* tail) {
  const std::string_view text(tail ? tail : "");
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (text.compare(i, 2, "--") == 0) {
      const std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// What the progress handler reads while a statement runs.
struct Deadline {
  Clock::time_point at;
  bool rows_complete = false;  // the kept rows are all there: the rest is drained, never timed out
  bool expired = false;
};

// SQLite calls this every PROGRESS_STEPS instructions, and a nonzero return interrupts the
// statement. Once rows_complete is set, it never stops the statement, so the remaining rows drain
// whatever the time.
int check_deadline(void* data) {
  auto* deadline = static_cast<Deadline*>(data);
  if (deadline->rows_complete || Clock::now() < deadline->at) return 0;
  deadline->expired = true;
  return 1;
}

// Owns one SQLite handle and runs each statement in its own transaction: BEGIN, the statement
// under a progress-handler deadline, then COMMIT. Any failure rolls back, and a failed BEGIN or
// ROLLBACK marks the handle as not reusable.
class SqliteConnection final : public Connection {
 public:
  // Takes ownership of `db`.
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  // Reports true without touching the database.
  bool alive() override { return true; }
  bool reusable() const override { return reusable_; }
  void interrupt() override { sqlite3_interrupt(db_); }

  StatementResult run(const std::string& sql, const StatementOptions& options) override {
    exec_own("BEGIN");
    Deadline deadline{Clock::now() + options.timeout};
    // The handler keeps a pointer to the local deadline, which is why it is removed again before
    // run returns or throws.
    sqlite3_progress_handler(db_, PROGRESS_STEPS, check_deadline, &deadline);
    detail::CancelWatch watch(options.should_cancel, [this] { interrupt(); });
    StatementResult result;
    std::string error;
    try {
      result = run_statement(sql, options, deadline);
    } catch (const StatementError& failure) {
      error = failure.what();
    }
    const bool cancelled = watch.stop();
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    if (cancelled) {
      rollback();
      throw ChatAborted();
    }
    if (!error.empty()) {
      rollback();
      // When the deadline fired, the caller gets kTimedOut rather than SQLite's interrupt message.
      throw StatementError(deadline.expired ? kTimedOut : error);
    }
    // A statement that ended the transaction itself (COMMIT, ROLLBACK) leaves nothing to commit.
    if (!sqlite3_get_autocommit(db_) && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      const std::string message = sqlite3_errmsg(db_);
      rollback();
      throw StatementError(message);
    }
    return result;
  }

  std::vector<std::string> list_tables() override {
    return detail::first_column_texts(
        *this,
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "ORDER BY name");
  }

 private:
  void exec_own(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      reusable_ = false;
      throw StatementError(sqlite3_errmsg(db_));
    }
  }

  // Autocommit on means no transaction is open. If ROLLBACK itself fails, the handle is not lent
  // again.
  void rollback() {
    if (sqlite3_get_autocommit(db_)) return;
    if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) reusable_ = false;
  }

  // Prepares the first statement of `sql`, refusing a tail that holds another one.
  sqlite3_stmt* prepare(const std::string& sql) {
    const char* start = sql.c_str();
    const char* tail = nullptr;
    sqlite3_stmt* stmt = nullptr;
    // Leading semicolons and comments prepare to nothing: move on to the statement after them.
    while (true) {
      if (sqlite3_prepare_v2(db_, start, -1, &stmt, &tail) != SQLITE_OK) throw StatementError(sqlite3_errmsg(db_));
      // Stops when a statement was prepared or nothing is left. The check tail == start guards
      // against a pass that made no progress, which would otherwise loop forever.
      if (stmt || !tail || *tail == '\0' || tail == start) break;
      start = tail;
    }
    if (!only_blanks_and_comments(tail)) {
      // Finalizing a null statement is a no-op in SQLite, so this also covers a text with nothing
      // to prepare.
      sqlite3_finalize(stmt);
      throw StatementError(kOneStatement);
    }
    return stmt;
  }

  StatementResult run_statement(const std::string& sql, const StatementOptions& options, Deadline& deadline) {
    StatementResult result;
    sqlite3_stmt* stmt = prepare(sql);
    if (!stmt) return result;  // nothing but comments: nothing ran
    const int count = sqlite3_column_count(stmt);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
      names.emplace_back(sqlite3_column_name(stmt, i) ? sqlite3_column_name(stmt, i) : "");
    result.returns_rows = count > 0;
    result.columns = detail::unique_column_names(names);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Rows past keep_rows are stepped through without being converted, and from then on the
      // deadline can no longer fire.
      if (result.rows.size() >= options.keep_rows) {
        deadline.rows_complete = true;
        continue;
      }
      std::vector<Value> row;
      row.reserve(count);
      for (int i = 0; i < count; ++i) row.push_back(cell(stmt, i));
      result.rows.push_back(std::move(row));
    }
    // Any step error, including the interrupt raised by the progress handler or by interrupt(),
    // ends here. The message is copied before finalize, which may change the handle's error state.
    if (rc != SQLITE_DONE) {
      const std::string message = sqlite3_errmsg(db_);
      sqlite3_finalize(stmt);
      throw StatementError(message);
    }
    // Only statements without result columns report sqlite3_changes64.
    if (!result.returns_rows) result.affected = sqlite3_changes64(db_);
    sqlite3_finalize(stmt);
    return result;
  }

  // Converts by the storage class of this value, not by the column's declared type, so one column
  // can give mixed types. SQLite NULL, and any type not handled above, becomes monostate.
  static Value cell(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT:
        return detail::float_value(sqlite3_column_double(stmt, i));
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return detail::text_value(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
      case SQLITE_BLOB: {
        const void* data = sqlite3_column_blob(stmt, i);
        return detail::hex_bytes(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
      default:
        return std::monostate{};
    }
  }

  sqlite3* db_;
  bool reusable_ = true;
};

}  // namespace

// A read-only record opens with SQLITE_OPEN_READONLY and adds query_only. A writable record may
// create the file, and its parent directories are made first. The ":memory:" path is left alone.
std::unique_ptr<Connection> open_sqlite(const DbRecord& record) {
  int flags = SQLITE_OPEN_NOMUTEX;
  if (record.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (record.path != ":memory:") {
      // A failure here is ignored; if the directory is missing, sqlite3_open_v2 reports it below.
      std::error_code ignored;
      fs::create_directories(fs::path(record.path).parent_path(), ignored);
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(record.path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 may return a handle even when it fails, and that handle must be closed.
    sqlite3_close_v2(db);
    detail::fail_connect(record);
  }
  // Turns off loading extensions and turns on defensive mode before any statement runs.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  auto connection = std::make_unique<SqliteConnection>(db);
  // Its return code is not checked.
  if (record.read_only) sqlite3_exec(db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
  // Reading the schema, not only SELECT 1: a file that is not a database fails here, not at the first query.
  return detail::proven(std::move(connection), record, "SELECT count(*) FROM sqlite_master");
}

}  // namespace corvane::db
