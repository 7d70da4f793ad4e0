// The database plug-in's entry: the driver of each kind.
#include "src/db/driver_plugin.hpp"

namespace corvane::db {
namespace {

// The plug-in's single implementation, returned by the factory below.
class Drivers final : public DriverPlugin {
 public:
  // Dispatches on the normalised kind; each driver opens and tests its own handle.
  std::unique_ptr<Connection> open(const DbRecord& record) const override {
    if (record.db_type == "sqlite") return open_sqlite(record);
    if (record.db_type == "postgresql") return open_postgres(record);
    if (record.db_type == "mysql") return open_mariadb(record);
    throw DbError("Unsupported db_type '" + record.db_type + "'.");
  }
};

}  // namespace
}  // namespace corvane::db

// A function-local static, built once on first call and never destroyed before the process ends.
extern "C" const corvane::db::DriverPlugin* corvane_db_plugin() {
  static const corvane::db::Drivers drivers;
  return &drivers;
}
