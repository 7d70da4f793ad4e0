#pragma once
// Random access to the parts of an .xlsx package (a zip archive), with caps on inflated bytes.
#include <zip.h>

#include <filesystem>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "src/tools/xlsx/cell.hpp"

namespace corvane::xlsx {

// An opened package. Reads count inflated bytes against the limits; every failure is XlsxError.
class Package {
 public:
  // Opens `path` read-only; it must be a regular file within the file-size limit.
  Package(const std::filesystem::path& path, const ReadLimits& limits);
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  bool has(std::string_view part) const;
  // The inflated size the archive claims for `part` (reading still checks it), capped to the limit.
  std::uint64_t claimed_size(std::string_view part) const;
  // The whole part, at most max_small_part_bytes; refused when it declares a DOCTYPE.
  std::string read_small(std::string_view part);
  // Feeds the inflated part to `sink` in chunks; the sink may throw to stop.
  void stream(std::string_view part, const std::function<void(const char*, std::size_t)>& sink);

  zip_t* archive() const { return zip_; }
  const ReadLimits& limits() const { return limits_; }

 private:
  zip_int64_t locate(std::string_view part) const;
  zip_file_t* open_part(std::string_view part, std::uint64_t cap);
  void stream_capped(std::string_view part, std::uint64_t cap,
                     const std::function<void(const char*, std::size_t)>& sink);

  zip_t* zip_ = nullptr;
  ReadLimits limits_;
  std::uint64_t inflated_ = 0;
};

// XML bodies may not declare a document type: entity declarations are how XML bombs and
// external-entity reads start, and no spreadsheet part needs one.
void refuse_doctype(std::string_view xml, std::string_view part);

// The part that `target` of a relationship in `source_part` names ("/xl/a.xml" or "../a.xml").
std::string resolve_part_target(std::string_view source_part, std::string_view target);

// The relationships part of `part` ("xl/workbook.xml" -> "xl/_rels/workbook.xml.rels").
std::string rels_part_of(std::string_view part);

// Element and attribute names without their namespace prefix: some writers prefix every element.
std::string_view local_name(const char* name);
pugi::xml_node xml_child(const pugi::xml_node& node, std::string_view local);
pugi::xml_attribute xml_attr(const pugi::xml_node& node, std::string_view local);
// Parses a small part read by read_small; XlsxError when it is not XML.
void parse_small_xml(pugi::xml_document& doc, const std::string& text, std::string_view part,
                     unsigned options = pugi::parse_default);

}  // namespace corvane::xlsx
