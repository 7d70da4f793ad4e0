#pragma once
// One interface over the database client libraries: open a handle, run one statement in a transaction,
// list tables. A handle serves one thread at a time; only `interrupt` may be called from another thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/db/db_record.hpp"

namespace corvane::db {

// A cell: NULL, an integer, a float, a boolean, or text (decimals, dates, JSON, "\x"-hex for binary).
using Value = std::variant<std::monostate, std::int64_t, double, bool, std::string>;

// The statement failed; the text is the database's own message (it goes to the model, never to the API).
class StatementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kOneStatement = "only one statement per call is allowed";
inline constexpr const char* kTimedOut = "canceling statement due to statement timeout";
inline constexpr auto kStatementTimeout = std::chrono::seconds(600);
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);

struct StatementOptions {
  std::size_t keep_rows = 101;  // rows kept; later rows are read and dropped so the statement completes
  std::chrono::milliseconds timeout = kStatementTimeout;
  std::function<bool()> should_cancel;  // polled from a watcher thread while the statement runs
};

struct StatementResult {
  bool returns_rows = false;  // the result has columns (a query, or a write with RETURNING)
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;  // at most keep_rows
  std::optional<std::int64_t> affected;  // for statements without rows, when the driver gives a count
};

class Connection {
 public:
  virtual ~Connection() = default;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether the handle still reaches its server (a round trip for network kinds).
  virtual bool alive() = 0;
  // Runs `sql` as one statement in its own transaction: committed on success, rolled back on failure.
  // Throws StatementError, or ChatAborted after a cancellation (rolled back).
  virtual StatementResult run(const std::string& sql, const StatementOptions& options) = 0;
  // The table names of the default schema, sorted. Throws StatementError.
  virtual std::vector<std::string> list_tables() = 0;
  // Stops the running statement; safe from another thread, harmless when nothing runs.
  virtual void interrupt() = 0;
  // False once the handle may hold an unfinished transaction or a broken session: it is not reused.
  virtual bool reusable() const = 0;
};

// Opens and tests (SELECT 1) a handle through the drivers of the database plug-in (loaded on first
// use). Throws DbError with a text free of names, passwords and driver messages.
std::unique_ptr<Connection> open_connection(const DbRecord& record);

// The shared parts of the drivers.
namespace detail {

// Calls `interrupt` once when `should_cancel` turns true, from its own thread, until stopped.
class CancelWatch {
 public:
  CancelWatch(const std::function<bool()>& should_cancel, std::function<void()> interrupt);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  // Stops watching; true when the statement was cancelled.
  bool stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Column names made unique: a repeated "id" becomes "id_2", "id_3".
std::vector<std::string> unique_column_names(const std::vector<std::string>& names);

// "\x" followed by lower-case hexadecimal digits.
std::string hex_bytes(const void* data, std::size_t size);

// A float as JSON can hold it, or its text ("NaN", "Infinity", "-Infinity").
Value float_value(double value);

// Text with invalid UTF-8 replaced.
Value text_value(const char* data, std::size_t size);

// The texts of the first column of every row `sql` answers on `connection`.
std::vector<std::string> first_column_texts(Connection& connection, const std::string& sql);

// The fixed failure text of a connection.
[[noreturn]] void fail_connect(const DbRecord& record);

// `connection` once `probe` has run on it; a failing probe is the connection's fixed failure.
std::unique_ptr<Connection> proven(std::unique_ptr<Connection> connection, const DbRecord& record,
                                   const std::string& probe = "SELECT 1");

}  // namespace detail
}  // namespace corvane::db
