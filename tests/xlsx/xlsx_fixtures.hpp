#pragma once
// Small .xlsx workbooks written from hand-made XML parts, so each test shows the exact markup it
// reads (shared strings with phonetic runs, cached formula results, 1904 dates, DOCTYPEs).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace xlsxtest {

struct SheetSpec {
  SheetSpec(std::string n, std::string r, std::string h = {})
      : name(std::move(n)), rows(std::move(r)), head(std::move(h)) {}

  std::string name;
  std::string rows;  // the content of <sheetData>
  std::string head;  // elements before <sheetData>, e.g. <dimension ref="A1:C3"/>
};

struct BookSpec {
  std::vector<SheetSpec> sheets;
  std::vector<std::string> shared;  // <si> bodies, e.g. "<t>x</t>"
  bool date1904 = false;
  std::string sheet_prologue;  // put before <worksheet> (e.g. a DOCTYPE)
  bool calc_chain = false;     // a calculation chain, as Excel keeps one
};

// Cell styles of every fixture: 0 general, 1 a date (built-in 14), 2 a time ("h:mm:ss"), 3 bold.
std::string write_book(const std::filesystem::path& file, const BookSpec& spec);

// Cell markup: a number, an inline text, a shared string, a boolean, a styled number.
std::string num(const std::string& ref, const std::string& value, int style = 0);
std::string text(const std::string& ref, const std::string& value);
std::string shared(const std::string& ref, int index);
std::string boolean(const std::string& ref, bool value);
std::string row(int number, const std::string& cells);

// A part of a package, read raw.
std::string part_bytes(const std::filesystem::path& file, const std::string& part);
std::vector<std::string> part_names(const std::filesystem::path& file);

}  // namespace xlsxtest
