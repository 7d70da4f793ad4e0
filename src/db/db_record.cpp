/*
 * Turns connection requests into normalised records, their keys and their public descriptions. Raw
 * requests come from JSON through info_from_json, which checks only the field types. normalize
 * then trims and lowercases the fields, checks the kind and the fields it requires, and makes
 * sqlite paths absolute. connection_key and describe work only on a normalised record. Every
 * rejection is a DbError whose text names a field, never a value a user typed.
 */
#include "src/db/db_record.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/strings.hpp"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;

// The text shown in the unsupported-kind error; it must list the same kinds that is_supported
// accepts.
constexpr const char* SUPPORTED = "mysql, oracle, postgresql, sqlite";

// Oracle passes here, but open_connection rejects it later, so an oracle record normalises and
// then fails only when it is opened.
bool is_supported(const std::string& kind) {
  return kind == "mysql" || kind == "oracle" || kind == "postgresql" || kind == "sqlite";
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(common::trim(*text)) : std::string();
}

// Expands a leading "~" or "~/" to the home directory, so "~/data/app.db" becomes
// home/"data/app.db". weakly_canonical resolves the existing part of the path, so the file does
// not have to exist yet.
std::string absolute_sqlite_path(const std::string& given) {
  fs::path path(given);
  if (given == "~" || given.rfind("~/", 0) == 0) path = common::home_dir() / given.substr(given.size() > 1 ? 2 : 1);
  return fs::weakly_canonical(fs::absolute(path)).string();
}

// An absent field and a JSON null both come back as nullopt; any other non-string value throws
// rather than being converted.
std::optional<std::string> text_field(const nlohmann::json& value, const char* name) {
  const auto it = value.find(name);
  if (it == value.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw DbError(std::string("Field '") + name + "' must be a string.");
  return it->get<std::string>();
}

// A JSON integer is returned unchecked, and normalize enforces the range. A string is trimmed and
// must be at most five digits: "5432" gives 5432, "  " gives absent, "65536" passes here but fails
// in normalize, and "-1" or "123456" throw.
std::optional<std::int64_t> port_field(const nlohmann::json& value) {
  const auto it = value.find("port");
  if (it == value.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    const std::string text(common::trim(it->get<std::string>()));
    if (text.empty()) return std::nullopt;
    if (text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) return std::stoll(text);
  }
  throw DbError("Field 'port' must be an integer.");
}

}  // namespace

NotConnected::NotConnected(const std::string& key) : DbError("Database connection '" + key + "' is not connected.") {}

// db_type is lowercased, so "PostgreSQL" is accepted. The user name and password are kept exactly
// as given, untrimmed, and an absent one becomes empty.
DbRecord normalize(const DBInfo& info) {
  DbRecord record;
  record.db_type = common::to_lower_ascii(trimmed(info.db_type));
  if (record.db_type.empty()) throw DbError("db_type is required.");
  if (!is_supported(record.db_type)) {
    throw DbError("Unsupported db_type '" + record.db_type + "'. Supported: " + SUPPORTED + ".");
  }
  record.database = trimmed(info.database);
  if (record.database.empty()) throw DbError("database is required.");
  record.username = info.username.value_or("");
  record.password = info.password.value_or("");
  record.read_only = info.read_only;
  // For sqlite the record returns early, so host and port are never set even when the request
  // carries them.
  if (record.db_type == "sqlite") {
    const std::string path = trimmed(info.path);
    if (path.empty()) throw DbError("path is required for sqlite connections.");
    record.path = path == ":memory:" ? path : absolute_sqlite_path(path);
    return record;
  }
  record.host = trimmed(info.host);
  if (record.host.empty()) throw DbError("host is required for non-sqlite connections.");
  // A port of 0 counts as no port, the same as an absent one.
  if (info.port && *info.port != 0) {
    if (*info.port < 1 || *info.port > 65535) throw DbError("port must be between 1 and 65535.");
    record.port = info.port;
  }
  return record;
}

// With no port the field stays empty but keeps its colons: postgresql on host "db.local" with
// database "sales" gives "postgresql:db.local::sales".
std::string connection_key(const DbRecord& record) {
  if (record.db_type == "sqlite") return "sqlite:" + record.path + ":" + record.database;
  return record.db_type + ":" + record.host + ":" + (record.port ? std::to_string(*record.port) : std::string()) + ":" +
         record.database;
}

// Empty host or path strings become absent fields. The user name and password are never copied
// here.
PublicDescription describe(const DbRecord& record) {
  PublicDescription description;
  description.connection_key = connection_key(record);
  description.db_type = record.db_type;
  description.database = record.database;
  if (!record.host.empty()) description.host = record.host;
  description.port = record.port;
  if (!record.path.empty()) description.path = record.path;
  description.read_only = record.read_only;
  return description;
}

// Only the type of each field is checked here; required fields and value ranges are left to
// normalize.
DBInfo info_from_json(const nlohmann::json& value) {
  if (!value.is_object()) throw DbError("A connection must be a JSON object.");
  DBInfo info;
  info.db_type = text_field(value, "db_type");
  info.username = text_field(value, "username");
  info.password = text_field(value, "password");
  info.host = text_field(value, "host");
  info.port = port_field(value);
  info.database = text_field(value, "database");
  info.path = text_field(value, "path");
  const auto read_only = value.find("read_only");
  if (read_only != value.end() && !read_only->is_null()) {
    if (!read_only->is_boolean()) throw DbError("Field 'read_only' must be a boolean.");
    info.read_only = read_only->get<bool>();
  }
  return info;
}

}  // namespace corvane::db
