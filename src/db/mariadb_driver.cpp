// MySQL and MariaDB handles through MariaDB Connector/C: fields passed as they are, no multi-statements,
// no LOCAL INFILE, results streamed with mysql_use_result; a cancel is a KILL QUERY from a second handle.
#include <mysql.h>

#include <cstdlib>
#include <cstring>

#include "src/chat_aborted.hpp"
#include "src/db/driver_plugin.hpp"

namespace corvane::db {
namespace {

constexpr unsigned BINARY_CHARSET = 63;
constexpr unsigned STATEMENT_TIMEOUT_ERROR = 1969;  // ER_STATEMENT_TIMEOUT

// A new handle for `record`, or null. Never reads option files: only what the record says is used.
MYSQL* connect_handle(const DbRecord& record) {
  // Each call makes a new handle, whether for a statement connection or for interrupt's one-off
  // kill handle.
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql) return nullptr;
  unsigned timeout = static_cast<unsigned>(kConnectTimeout.count());
  unsigned no_local_files = 0;  // the server must never read files of this machine
  mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // An empty user name or password is passed as null.
  auto field = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
  if (!mysql_real_connect(mysql, record.host.c_str(), field(record.username), field(record.password),
                          record.database.c_str(), static_cast<unsigned>(record.port.value_or(0)), nullptr, 0)) {
    mysql_close(mysql);
    return nullptr;
  }
  return mysql;
}

bool is_integer_type(enum_field_types type) {
  return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_LONG ||
         type == MYSQL_TYPE_LONGLONG || type == MYSQL_TYPE_INT24 || type == MYSQL_TYPE_YEAR;
}

bool is_byte_type(enum_field_types type) {
  return type == MYSQL_TYPE_TINY_BLOB || type == MYSQL_TYPE_MEDIUM_BLOB || type == MYSQL_TYPE_LONG_BLOB ||
         type == MYSQL_TYPE_BLOB || type == MYSQL_TYPE_STRING || type == MYSQL_TYPE_VAR_STRING ||
         type == MYSQL_TYPE_VARCHAR || type == MYSQL_TYPE_BIT || type == MYSQL_TYPE_GEOMETRY;
}

// A null data pointer is SQL NULL. For other cells the field type picks the conversion, and
// anything not matched falls back to UTF-8 text.
Value cell(const MYSQL_FIELD& field, const char* data, unsigned long size) {
  if (!data) return std::monostate{};
  if (is_integer_type(field.type)) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(data, &end, 10);
    // Catches overflow, such as an unsigned BIGINT above the int64 maximum, and any trailing
    // characters. Either way the cell is returned as its text.
    if (errno != 0 || end != data + size) return std::string(data, size);  // beyond 64 bits: as text
    return static_cast<std::int64_t>(value);
  }
  if (field.type == MYSQL_TYPE_FLOAT || field.type == MYSQL_TYPE_DOUBLE) {
    return detail::float_value(std::strtod(std::string(data, size).c_str(), nullptr));
  }
  // Only binary-charset byte types and BIT become "\x" hex; CHAR and BLOB-family fields with a
  // real charset stay text.
  if (is_byte_type(field.type) && (field.charsetnr == BINARY_CHARSET || field.type == MYSQL_TYPE_BIT)) {
    return detail::hex_bytes(data, size);
  }
  return detail::text_value(data, size);
}

class MariadbConnection final : public Connection {
 public:
  // Takes ownership of `mysql`; `record` opens the second handle that cancels.
  MariadbConnection(MYSQL* mysql, DbRecord record) : mysql_(mysql), record_(std::move(record)) {}
  ~MariadbConnection() override { mysql_close(mysql_); }

  bool alive() override { return mysql_ping(mysql_) == 0; }
  bool reusable() const override { return reusable_; }

  // Opens a separate handle with the same record and kills the running query by thread id. If that
  // connect fails, it returns silently.
  void interrupt() override {
    MYSQL* killer = connect_handle(record_);
    if (!killer) return;
    const std::string kill = "KILL QUERY " + std::to_string(mysql_thread_id(mysql_));
    mysql_real_query(killer, kill.data(), kill.size());
    mysql_close(killer);
  }

  StatementResult run(const std::string& sql, const StatementOptions& options) override {
    const double seconds = static_cast<double>(options.timeout.count()) / 1000.0;
    // The last timeout set is cached, so the session variable is sent only when it changes. For
    // example, 600000 ms becomes 600.0 seconds and is sent as "600.000000".
    if (seconds != timeout_seconds_) {
      query_own("SET SESSION max_statement_time = " + std::to_string(seconds));
      timeout_seconds_ = seconds;
    }
    // Sent before every read-only statement. START TRANSACTION READ ONLY then opens the
    // transaction itself.
    if (record_.read_only) query_own("SET SESSION TRANSACTION READ ONLY");
    query_own(record_.read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
    detail::CancelWatch watch(options.should_cancel, [this] { interrupt(); });
    StatementResult result;
    std::string error;
    unsigned code = 0;
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      code = mysql_errno(mysql_);
      error = mysql_error(mysql_);
    } else {
      read_results(options, result, error, code);
    }
    // Cancellation is checked before any error, because a KILL QUERY also shows up as a query
    // error.
    if (watch.stop()) {
      reusable_ = false;  // a late KILL QUERY could reach the next statement: this handle is done
      rollback();
      throw ChatAborted();
    }
    if (!error.empty()) {
      rollback();
      // The server timed out while rows past keep_rows were being drained, and all kept rows were
      // already read. The transaction is rolled back and those rows are returned as the answer.
      if (code == STATEMENT_TIMEOUT_ERROR && result.returns_rows && result.rows.size() >= options.keep_rows) {
        return result;  // only the drain ran out of time
      }
      throw StatementError(error);
    }
    query_own("COMMIT");
    return result;
  }

  std::vector<std::string> list_tables() override {
    return detail::first_column_texts(
        *this,
        "SELECT CAST(table_name AS CHAR) FROM information_schema.tables WHERE table_schema = DATABASE() "
        "AND table_type = 'BASE TABLE' ORDER BY 1");
  }

 private:
  // Setup and COMMIT statements go through here. On failure the server message is taken first,
  // then the transaction is rolled back, so the message belongs to the failed statement.
  void query_own(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) == 0) return;
    const std::string message = mysql_error(mysql_);
    rollback();
    throw StatementError(message);
  }

  // If ROLLBACK itself fails, the session state is unknown and the handle is not reused.
  void rollback() {
    if (mysql_real_query(mysql_, "ROLLBACK", 8) != 0) reusable_ = false;
  }

  void read_results(const StatementOptions& options, StatementResult& result, std::string& error, unsigned& code) {
    // No fields means no result set. An affected count of (my_ulonglong)-1 is left absent.
    if (mysql_field_count(mysql_) == 0) {
      const my_ulonglong affected = mysql_affected_rows(mysql_);
      if (affected != static_cast<my_ulonglong>(-1)) result.affected = static_cast<std::int64_t>(affected);
    } else if (MYSQL_RES* res = mysql_use_result(mysql_)) {
      const unsigned count = mysql_num_fields(res);
      const MYSQL_FIELD* fields = mysql_fetch_fields(res);
      std::vector<std::string> names;
      for (unsigned i = 0; i < count; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
      result.columns = detail::unique_column_names(names);
      result.returns_rows = true;
      // With mysql_use_result every row must be fetched before the handle can run again, so rows
      // past keep_rows are read and thrown away.
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        if (result.rows.size() >= options.keep_rows) continue;  // drained, not kept
        const unsigned long* lengths = mysql_fetch_lengths(res);
        std::vector<Value> values;
        values.reserve(count);
        for (unsigned i = 0; i < count; ++i) values.push_back(cell(fields[i], row[i], lengths[i]));
        result.rows.push_back(std::move(values));
      }
      mysql_free_result(res);
    }
    // Read after the fetch loop, because a streaming error such as a timeout mid-result ends the
    // loop without any other sign.
    if (mysql_errno(mysql_) != 0) {
      code = mysql_errno(mysql_);
      error = mysql_error(mysql_);
    }
    // A procedure call may answer several results; the first is the answer, the others are drained.
    while (mysql_more_results(mysql_) && mysql_next_result(mysql_) == 0) {
      if (MYSQL_RES* more = mysql_use_result(mysql_)) {
        while (mysql_fetch_row(more)) {
        }
        mysql_free_result(more);
      }
    }
  }

  // Owned; closed in the destructor.
  MYSQL* mysql_;
  DbRecord record_;
  // A value no real timeout has, so the first run always sets max_statement_time.
  double timeout_seconds_ = -1;
  // Becomes false when a rollback fails or a statement is cancelled.
  bool reusable_ = true;
};

}  // namespace

// A failed connect gives the fixed failure text. proven then runs SELECT 1 on the new handle
// before returning it.
std::unique_ptr<Connection> open_mariadb(const DbRecord& record) {
  MYSQL* mysql = connect_handle(record);
  if (!mysql) detail::fail_connect(record);
  return detail::proven(std::make_unique<MariadbConnection>(mysql, record), record);
}

}  // namespace corvane::db
