#pragma once
// Connection records: what a user asks to connect, its normalised form, its key, and what the API may show.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::db {

// A failure the caller may show: its text never holds a user name, a password or a driver's own message.
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key is not (or no longer) connected in this process nor in the cache file.
class NotConnected : public DbError {
 public:
  explicit NotConnected(const std::string& key);
};

// A connection request; every field may be absent.
struct DBInfo {
  std::optional<std::string> db_type;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> database;
  std::optional<std::string> path;
  bool read_only = false;  // `sql` then runs in read-only transactions
};

// A normalised record. Empty texts are absent values.
struct DbRecord {
  std::string db_type;  // "mysql", "oracle", "postgresql" or "sqlite"
  std::string database;
  std::string host;
  std::optional<std::int64_t> port;
  std::string path;  // sqlite: absolute and canonical, or ":memory:"
  std::string username;
  std::string password;      // in memory only; the cache file holds `password_ref`
  std::string password_ref;  // the stored secret's name, once it has one
  bool read_only = false;
};

// What the API shows of a connection: never the user name or the password.
struct PublicDescription {
  std::string connection_key;
  std::string db_type;
  std::string database;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> path;
  bool read_only = false;
};

// The request as a normalised record; throws DbError with the validation text.
DbRecord normalize(const DBInfo& info);

// "sqlite:<path>:<database>", else "<db_type>:<host>:<port>:<database>".
std::string connection_key(const DbRecord& record);

PublicDescription describe(const DbRecord& record);

// A request from JSON (the route body, a cache entry): absent or null fields stay absent; a port may be
// an integer or a text of digits. Throws DbError when a field has the wrong type.
DBInfo info_from_json(const nlohmann::json& value);

}  // namespace corvane::db
