#pragma once
// The boundary of the spreadsheet plug-in `lib/corvane-xlsx.so`: the engine of inspect_excel,
// query_excel and write_excel, which links libzip, expat, pugixml and libxlsxwriter.
#include <filesystem>
#include <functional>
#include <string>

#include "src/tools/xlsx/sheet_query.hpp"

namespace corvane::xlsx {

// What the spreadsheet plug-in offers: the three answers the tools give. Each throws as its engine
// function does (XlsxError, std::system_error) and never keeps anything between calls.
class Engine {
 public:
  virtual ~Engine() = default;
  // As inspect_workbook.
  virtual std::string inspect(const std::filesystem::path& path, int sample_rows,
                              const std::function<bool()>& should_stop) const = 0;
  // As query_workbook.
  virtual std::string query(const std::filesystem::path& path, const SheetQuery& query,
                            const std::function<bool()>& should_stop) const = 0;
  // As write_workbook.
  virtual std::string write(const std::filesystem::path& path, const std::string& sheet_name,
                            const std::string& rows_json, const std::string& mode) const = 0;
};

// The engine, loaded on first use. Throws std::runtime_error "Spreadsheet engine is not available: <reason>".
const Engine& engine();

}  // namespace corvane::xlsx

// The plug-in's factory: a process-wide instance that lives until the process ends.
extern "C" const corvane::xlsx::Engine* corvane_xlsx_plugin();
