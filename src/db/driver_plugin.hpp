#pragma once
// The boundary of the database plug-in `lib/corvane-db.so`: the drivers, which link SQLite, libpq and
// MariaDB Connector/C, behind one function that opens a handle.
#include <memory>

#include "src/db/driver.hpp"

namespace corvane::db {

// What the database plug-in offers.
class DriverPlugin {
 public:
  virtual ~DriverPlugin() = default;
  // Opens and tests a handle of a supported kind ("sqlite", "postgresql", "mysql"); as open_connection.
  virtual std::unique_ptr<Connection> open(const DbRecord& record) const = 0;
};

// The drivers inside the plug-in.
std::unique_ptr<Connection> open_sqlite(const DbRecord& record);
std::unique_ptr<Connection> open_postgres(const DbRecord& record);
std::unique_ptr<Connection> open_mariadb(const DbRecord& record);

}  // namespace corvane::db

// The plug-in's factory: a process-wide instance that lives until the process ends.
extern "C" const corvane::db::DriverPlugin* corvane_db_plugin();
