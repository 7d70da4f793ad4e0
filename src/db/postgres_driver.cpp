// PostgreSQL handles through libpq: parameters passed as fields (never a conninfo built from user text),
// the statement sent through the extended protocol (which refuses a second statement) in single-row mode,
// so at most the kept rows are held while the rest of the result streams past.
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/strings.hpp"
#include "src/chat_aborted.hpp"
#include "src/db/driver_plugin.hpp"

namespace corvane::db {
namespace {

// Type oids of the built-in types that become JSON numbers or booleans.
constexpr Oid BOOL_OID = 16;
constexpr Oid BYTEA_OID = 17;
constexpr Oid INT8_OID = 20;
constexpr Oid INT2_OID = 21;
constexpr Oid INT4_OID = 23;
constexpr Oid OID_OID = 26;
constexpr Oid FLOAT4_OID = 700;
constexpr Oid FLOAT8_OID = 701;
constexpr const char* QUERY_CANCELED = "57014";  // a statement time-out or a cancel request

// Installed as the notice processor, so server NOTICE and WARNING texts go nowhere.
void ignore_notice(void*, const char*) {}

// A null message becomes an empty string, so callers can always test the result with empty().
std::string trimmed_message(const char* message) {
  return std::string(common::trim(message ? message : ""));
}

// Parses the whole cell as a base-10 integer, or keeps the text when it overflows (errno set) or
// has characters left after the number. For example, "42" becomes 42, while a value past the
// 64-bit range stays as its text.
Value integer_cell(const char* text, std::size_t size) {
  // strtoll only writes errno on failure, so a leftover nonzero value from an earlier call must be
  // cleared first.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end != text + size) return std::string(text, size);
  return static_cast<std::int64_t>(value);
}

// Reads row 0 because, in single-row mode, each PGresult carries one row. Values arrive in text
// format (resultFormat 0 in PQsendQueryParams), so every case parses text.
Value cell(const PGresult* res, int column) {
  if (PQgetisnull(res, 0, column)) return std::monostate{};
  const char* text = PQgetvalue(res, 0, column);
  const auto size = static_cast<std::size_t>(PQgetlength(res, 0, column));
  switch (PQftype(res, column)) {
    case INT2_OID:
    case INT4_OID:
    case INT8_OID:
    case OID_OID:
      return integer_cell(text, size);
    case FLOAT4_OID:
    case FLOAT8_OID: {
      const std::string_view view(text, size);
      // strtod would turn these spellings into non-finite doubles, so they are returned as the
      // strings themselves.
      if (view == "NaN" || view == "Infinity" || view == "-Infinity") return std::string(view);
      return detail::float_value(std::strtod(text, nullptr));
    }
    case BOOL_OID:
      // The text form of a boolean is "t" or "f", so any other text reads as false.
      return size == 1 && text[0] == 't';
    case BYTEA_OID: {
      std::size_t length = 0;
      // Decodes the text-format bytea into a buffer that libpq allocates and PQfreemem releases.
      // If decoding fails, the cell keeps its escaped text.
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
      if (!bytes) return std::string(text, size);
      std::string hex = detail::hex_bytes(bytes, length);
      PQfreemem(bytes);
      return hex;
    }
    default:
      return detail::text_value(text, size);
  }
}

// Owns one libpq connection and its cancel object, and runs each statement inside its own
// transaction: BEGIN (READ ONLY when set_read_only was given true), a transaction-local time-out,
// the statement, then COMMIT, or ROLLBACK on any failure.
class PostgresConnection final : public Connection {
 public:
  // Takes ownership of `conn`.
  explicit PostgresConnection(PGconn* conn) : conn_(conn), cancel_(PQgetCancel(conn)) {
    PQsetNoticeProcessor(conn_, ignore_notice, nullptr);  // server notices are driver texts: never logged
  }
  ~PostgresConnection() override {
    if (cancel_) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  // Sends an empty query as a round trip: a working connection answers PGRES_EMPTY_QUERY, and
  // anything else counts as dead.
  bool alive() override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    PGresult* res = PQexec(conn_, "");
    const bool ok = PQresultStatus(res) == PGRES_EMPTY_QUERY;
    PQclear(res);
    return ok;
  }

  // A cancel request is delivered on its own connection and may land late: a handle that sent one is not
  // lent again, so a stale cancel never reaches someone else's statement.
  bool reusable() const override {
    return !cancel_sent_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

  void interrupt() override {
    char error[256];
    // Marked before the request goes out, and even when cancel_ is null, so this handle is never
    // lent again. PQcancel writes any failure text into error, which is not read.
    cancel_sent_ = true;
    if (cancel_) PQcancel(cancel_, error, sizeof error);
  }

  StatementResult run(const std::string& sql, const StatementOptions& options) override {
    exec_own(read_only_ ? "BEGIN READ ONLY" : "BEGIN");
    // options.timeout.count() is sent as a bare number, which PostgreSQL reads as milliseconds.
    // SET LOCAL makes the limit end with this transaction, so it never carries over to the next
    // borrower.
    exec_own("SET LOCAL statement_timeout = " + std::to_string(options.timeout.count()));
    // Created after BEGIN and SET, so a cancel can only reach the user's statement and never the
    // setup commands.
    detail::CancelWatch watch(options.should_cancel, [this] { interrupt(); });
    StatementResult result;
    std::string error;
    std::string state;
    // Sent with no parameters and text results. The extended protocol rejects a string that holds
    // more than one statement, and the server's error then comes back through PQerrorMessage.
    if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      error = trimmed_message(PQerrorMessage(conn_));
    } else {
      // Must be called right after the send and before the first PQgetResult, or libpq ignores it
      // and buffers the whole result.
      PQsetSingleRowMode(conn_);
      read_results(options, result, error, state);
    }
    const bool cancelled = watch.stop();
    if (cancelled) {
      // Every failure path rolls back before it throws, so the handle never returns to the pool
      // inside an open transaction.
      rollback();
      throw ChatAborted();
    }
    if (!error.empty()) {
      rollback();
      // The kept rows were all there and only the drain ran out of time: the answer stands.
      if (state == QUERY_CANCELED && result.returns_rows && result.rows.size() >= options.keep_rows) return result;
      throw StatementError(error);
    }
    exec_own("COMMIT");
    return result;
  }

  std::vector<std::string> list_tables() override {
    return detail::first_column_texts(
        *this, "SELECT tablename::text FROM pg_catalog.pg_tables WHERE schemaname = current_schema() ORDER BY 1");
  }

  void set_read_only(bool read_only) { read_only_ = read_only; }

 private:
  // Runs one driver-issued command. Any status other than PGRES_COMMAND_OK counts as failure. The
  // error text is the primary message field, else the full result message, else the connection's
  // message.
  void exec_own(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    const char* primary = ok ? nullptr : PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const std::string message = ok ? std::string() : trimmed_message(primary ? primary : PQresultErrorMessage(res));
    PQclear(res);
    if (!ok) {
      // A failed BEGIN, SET or COMMIT is rolled back before the error reaches the caller.
      rollback();
      throw StatementError(message.empty() ? trimmed_message(PQerrorMessage(conn_)) : message);
    }
  }

  void rollback() {
    // With no transaction open there is nothing to undo. The ROLLBACK result is cleared without
    // being checked.
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    PQclear(PQexec(conn_, "ROLLBACK"));
  }

  // Drains PQgetResult until it returns null, which libpq requires before the connection can take
  // another command. Column names come from the first result that carries tuples, only the first
  // error's message and SQLSTATE are kept, and rows past keep_rows are freed without being
  // converted.
  void read_results(const StatementOptions& options, StatementResult& result, std::string& error, std::string& state) {
    bool have_columns = false;
    while (PGresult* res = PQgetResult(conn_)) {
      const ExecStatusType status = PQresultStatus(res);
      // In single-row mode the closing PGRES_TUPLES_OK has no rows but still describes the
      // columns, so a query that returns no rows still reports its column names.
      if ((status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) && !have_columns) {
        have_columns = true;
        const int count = PQnfields(res);
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.emplace_back(PQfname(res, i));
        result.columns = detail::unique_column_names(names);
        result.returns_rows = count > 0;
      }
      if (status == PGRES_SINGLE_TUPLE && result.rows.size() < options.keep_rows) {
        std::vector<Value> row;
        const int count = PQnfields(res);
        row.reserve(count);
        for (int i = 0; i < count; ++i) row.push_back(cell(res, i));
        result.rows.push_back(std::move(row));
      } else if (status == PGRES_COMMAND_OK) {
        // PQcmdTuples gives the affected count as text and an empty string when the command has
        // none, so affected stays unset in that case.
        const char* tuples = PQcmdTuples(res);
        if (tuples && *tuples) result.affected = std::strtoll(tuples, nullptr, 10);
      } else if (status == PGRES_TUPLES_OK && !result.returns_rows) {
        const char* tuples = PQcmdTuples(res);
        if (tuples && *tuples) result.affected = std::strtoll(tuples, nullptr, 10);
      } else if (status == PGRES_COPY_IN) {
        // Ends a COPY FROM STDIN with this message. The server then fails the statement, and that
        // failure arrives as an error result in a later pass of the loop.
        PQputCopyEnd(conn_, "COPY is not supported");
      } else if (status == PGRES_COPY_OUT) {
        char* buffer = nullptr;
        while (PQgetCopyData(conn_, &buffer, 0) > 0) PQfreemem(buffer);
        if (error.empty()) error = "COPY is not supported";
      } else if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
        if (error.empty()) {
          // The primary message alone: the full text repeats the severity ("ERROR:  ...").
          const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
          // The first error wins; later errors in the same drain do not overwrite its message or
          // its SQLSTATE.
          error = trimmed_message(primary ? primary : PQresultErrorMessage(res));
          const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
          state = code ? code : "";
        }
      }
      PQclear(res);
    }
  }

  PGconn* conn_;
  PGcancel* cancel_;
  bool read_only_ = false;
  // Atomic because interrupt writes it and reusable reads it.
  std::atomic<bool> cancel_sent_{false};
};

}  // namespace

// Passes each setting as a separate keyword and value. Empty values are skipped, so libpq applies
// its own default for that keyword.
std::unique_ptr<Connection> open_postgres(const DbRecord& record) {
  const std::string port = record.port ? std::to_string(*record.port) : std::string();
  const std::string timeout = std::to_string(kConnectTimeout.count());
  std::vector<const char*> keys;
  std::vector<const char*> values;
  // Stores pointers into strings that live until PQconnectdbParams returns: the record's fields
  // and the local port and timeout strings.
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  add("host", record.host);
  add("port", port);
  add("dbname", record.database);
  add("user", record.username);
  add("password", record.password);
  add("connect_timeout", timeout);
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back("application_name");
  values.push_back("corvane");
  // libpq reads both arrays up to these null terminators.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname 0: a database name is only ever a name, never a connection string.
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    // A failed attempt can still hand back a PGconn, and that object has to be finished.
    PQfinish(conn);
    detail::fail_connect(record);
  }
  auto connection = std::make_unique<PostgresConnection>(conn);
  // Stored here so every later run opens its transaction with BEGIN READ ONLY when the record is
  // read-only.
  connection->set_read_only(record.read_only);
  return detail::proven(std::move(connection), record);
}

}  // namespace corvane::db
