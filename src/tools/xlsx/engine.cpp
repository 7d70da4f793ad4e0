// The spreadsheet plug-in's entry: the engine functions behind the tools' interface.
#include "src/tools/xlsx/engine.hpp"

#include "src/tools/xlsx/writer.hpp"

namespace corvane::xlsx {
namespace {

// Each method forwards to the matching free engine function and keeps no state, so one shared
// const instance serves every call.
class WorkbookEngine final : public Engine {
 public:
  std::string inspect(const std::filesystem::path& path, int sample_rows,
                      const std::function<bool()>& should_stop) const override {
    return inspect_workbook(path, sample_rows, should_stop);
  }
  std::string query(const std::filesystem::path& path, const SheetQuery& query,
                    const std::function<bool()>& should_stop) const override {
    return query_workbook(path, query, should_stop);
  }
  std::string write(const std::filesystem::path& path, const std::string& sheet_name, const std::string& rows_json,
                    const std::string& mode) const override {
    return write_workbook(path, sheet_name, rows_json, mode);
  }
};

}  // namespace
}  // namespace corvane::xlsx

// Has C linkage so it can be found by name. The function-local static is built once on first call
// and lives until the process ends, so the returned pointer stays valid.
extern "C" const corvane::xlsx::Engine* corvane_xlsx_plugin() {
  static const corvane::xlsx::WorkbookEngine engine;
  return &engine;
}
