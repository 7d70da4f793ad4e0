/*
 * Opens handles by checking the kind and then delegating to the database plug-in, and also holds
 * the helpers that each driver shares. CancelWatch runs a polling thread beside a statement and
 * calls the driver's interrupt once. The value helpers turn raw cells into JSON-friendly Values.
 * proven and fail_connect give every driver the same test query and the same failure text.
 */
#include "src/db/driver.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/utf8.hpp"
#include "common/plugin.hpp"
#include "src/db/driver_plugin.hpp"

// Defined only where the plug-in's static library is linked in.
extern "C" const corvane::db::DriverPlugin* corvane_db_plugin() __attribute__((weak));

namespace corvane::db {

std::unique_ptr<Connection> open_connection(const DbRecord& record) {
  // Oracle is rejected before the plug-in is loaded, with its own message.
  if (record.db_type == "oracle") throw DbError("Oracle client is not available in this build.");
  if (record.db_type != "sqlite" && record.db_type != "postgresql" && record.db_type != "mysql") {
    throw DbError("Unsupported db_type '" + record.db_type + "'.");
  }
  // Built once, on first use. It is given the weak symbol's address, which is null unless the
  // plug-in's static library is linked in.
  static common::plugin::Slot<DriverPlugin> drivers("db", "corvane_db_plugin", &corvane_db_plugin);
  std::string error;
  const DriverPlugin* plugin = drivers.get(error);
  if (!plugin) throw DbError("Database drivers are not available: " + error);
  return plugin->open(record);
}

namespace detail {

struct CancelWatch::State {
  std::mutex mutex;  // guards `stopping` and `cancelled`
  std::condition_variable wake;
  bool stopping = false;
  bool cancelled = false;
  std::thread thread;
};

CancelWatch::CancelWatch(const std::function<bool()>& should_cancel, std::function<void()> interrupt)
    : state_(std::make_shared<State>()) {
  // With no probe no thread starts, and stop() later simply reports false.
  if (!should_cancel) return;
  // The thread holds the state through a shared pointer, and the probe and interrupt are captured
  // by copy or move, so nothing depends on the caller's stack.
  state_->thread = std::thread([state = state_, should_cancel, interrupt = std::move(interrupt)] {
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
      // Wakes every 50 ms to poll; stop() notifies so the wait ends at once.
      state->wake.wait_for(lock, std::chrono::milliseconds(50));
      if (state->stopping) break;
      bool cancel = false;
      try {
        cancel = should_cancel();
      } catch (...) {
        cancel = false;  // a failing probe must not end the process from this thread
      }
      if (cancel) {
        state->cancelled = true;
        // The lock is dropped before interrupt, which may be slow, so stop() is not kept waiting
        // on the mutex. The thread then returns, so interrupt runs at most once.
        lock.unlock();
        interrupt();
        return;
      }
    }
  });
}

CancelWatch::~CancelWatch() {
  stop();
}

// Safe to call more than once: a later call finds the thread already joined and returns the same
// flag. Drivers call it and then the destructor calls it again.
bool CancelWatch::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

// A generated name must not clash with any name already taken or with any original name. For
// ["id","id","id_2"], the second "id" skips "id_2" because it is an original, giving
// ["id","id_3","id_2"].
std::vector<std::string> unique_column_names(const std::vector<std::string>& names) {
  std::vector<std::string> unique;
  unique.reserve(names.size());
  auto taken = [&](const std::string& name) {
    return std::find(unique.begin(), unique.end(), name) != unique.end() ||
           std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const std::string& name : names) {
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) {
      unique.push_back(name);
      continue;
    }
    int n = 2;
    while (taken(name + "_" + std::to_string(n))) ++n;
    unique.push_back(name + "_" + std::to_string(n));
  }
  return unique;
}

// For the bytes 0xAB and 0x01 this returns "\xab01". The high nibble is written first.
std::string hex_bytes(const void* data, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text = "\\x";
  text.reserve(2 + size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(DIGITS[bytes[i] >> 4]);
    text.push_back(DIGITS[bytes[i] & 0xf]);
  }
  return text;
}

Value float_value(double value) {
  if (std::isnan(value)) return std::string("NaN");
  if (std::isinf(value)) return std::string(value > 0 ? "Infinity" : "-Infinity");
  return value;
}

Value text_value(const char* data, std::size_t size) {
  const std::string_view text(data, size);
  // Valid input is copied unchanged; only invalid input goes through the sanitiser.
  if (common::is_valid_utf8(text)) return std::string(text);
  return common::utf8_sanitize(text);
}

std::vector<std::string> first_column_texts(Connection& connection, const std::string& sql) {
  StatementOptions options;
  // The largest size_t, so no row is dropped. A NULL or non-text first cell is skipped.
  options.keep_rows = static_cast<std::size_t>(-1);
  std::vector<std::string> texts;
  for (const auto& row : connection.run(sql, options).rows) {
    if (const auto* text = std::get_if<std::string>(&row.at(0))) texts.push_back(*text);
  }
  return texts;
}

// The message holds only the connection key: the kind, host, port and database, or the sqlite
// path. It never contains a user name, a password or a driver message.
void fail_connect(const DbRecord& record) {
  throw DbError("Could not connect to the database '" + connection_key(record) + "'.");
}

// Only a StatementError from the probe becomes the fixed failure; other exceptions pass through
// unchanged.
std::unique_ptr<Connection> proven(std::unique_ptr<Connection> connection, const DbRecord& record,
                                   const std::string& probe) {
  try {
    connection->run(probe, {});
  } catch (const StatementError&) {
    fail_connect(record);
  }
  return connection;
}

}  // namespace detail
}  // namespace corvane::db
