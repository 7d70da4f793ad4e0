// Changing an existing workbook: only the parts a change touches are rewritten (the sheet; for a
// new sheet also the workbook, its relationships and the content types), every other part is
// copied still compressed, so styles, drawings and other sheets stay exactly as they were.
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "common/files.hpp"
#include "src/tools/xlsx/package.hpp"
#include "src/tools/xlsx/workbook.hpp"
#include "src/tools/xlsx/writer.hpp"

namespace corvane::xlsx {
namespace {

namespace fs = std::filesystem;

// Relationship type written on the new entry in the workbook's relationships part when a sheet is
// added.
constexpr const char* WORKSHEET_REL_TYPE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
// Content type given to the new sheet's Override entry in [Content_Types].xml.
constexpr const char* WORKSHEET_CONTENT_TYPE =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
// The namespace of the r:id attribute on sheet elements; relationship_prefix looks for the prefix
// bound to it.
constexpr const char* RELATIONSHIPS_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* CONTENT_TYPES_PART = "[Content_Types].xml";

// Returns the prefix including its colon, so "x:sheetData" gives "x:" and "sheetData" gives "".
// New elements are built with it to match the prefix the part already uses.
std::string prefix_of(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? std::string(name, static_cast<std::size_t>(colon - name + 1)) : std::string();
}

// Serializes without indentation, in UTF-8. The XML declaration is written only if the document
// holds a declaration node, which load keeps through parse_declaration.
std::string xml_text(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// A small part loaded for editing, written back only when changed.
struct EditablePart {
  std::string name;
  pugi::xml_document doc;
  bool changed = false;

  // read_small applies the small-part size limit and refuses a DOCTYPE before anything is parsed.
  void load(Package& package, const std::string& part) {
    name = part;
    parse_small_xml(doc, package.read_small(part), part, pugi::parse_default | pugi::parse_declaration);
  }
};

// A tag of the sheet's raw XML found by its local name.
struct Tag {
  std::size_t start = std::string::npos;  // at '<'
  std::size_t end = 0;                    // past '>'
  bool closing = false;
  bool self_closing = false;
  std::string prefix;
};

// Finds a tag by scanning the text rather than parsing it, so a large sheet is never turned into a
// tree. Example: for "sheetData" in "<x:sheetData>", the match walks back over "x:" to the '<',
// giving prefix "x:" and start at the '<'. Returns a Tag with start npos when no tag matches.
Tag find_tag(const std::string& xml, std::string_view local, std::size_t from = 0) {
  for (std::size_t at = xml.find(local, from); at != std::string::npos; at = xml.find(local, at + 1)) {
    const std::size_t after = at + local.size();
    // The character after the match must end the name, so "sheetDataX" is skipped, and so is a
    // match that reaches the end of the text.
    if (after >= xml.size() || (xml[after] != ' ' && xml[after] != '>' && xml[after] != '/' && xml[after] != '\t' &&
                                xml[after] != '\n' && xml[after] != '\r')) {
      continue;
    }
    std::size_t begin = at;
    // Walks back over name characters to take in any prefix before the local name.
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(xml[begin - 1])) || xml[begin - 1] == ':' ||
                         xml[begin - 1] == '_' || xml[begin - 1] == '-' || xml[begin - 1] == '.')) {
      --begin;
    }
    const std::string name = xml.substr(begin, at - begin);
    // A non-empty run without a trailing colon means the match is only the tail of a longer name,
    // as in "mysheetData".
    if (!name.empty() && name.back() != ':') continue;
    Tag tag;
    tag.prefix = name;
    // Only a match preceded by "<" or "</" is a tag; the same word in text or in an attribute
    // value is skipped.
    if (begin >= 1 && xml[begin - 1] == '<') {
      tag.start = begin - 1;
    } else if (begin >= 2 && xml[begin - 1] == '/' && xml[begin - 2] == '<') {
      tag.start = begin - 2;
      tag.closing = true;
    } else {
      continue;
    }
    tag.end = xml.find('>', after);
    if (tag.end == std::string::npos) throw XlsxError("a sheet part is not valid XML");
    // "<sheetData/>" is self-closing because the character before its '>' is '/'.
    tag.self_closing = xml[tag.end - 1] == '/';
    ++tag.end;
    return tag;
  }
  return {};
}

// Rows added below the used ones, the header first when the sheet is empty; the dimension kept true.
std::string append_to_sheet_xml(std::string xml, const RowsJson& table, const SheetExtent& extent) {
  refuse_doctype(xml, "sheet");
  // Reads a 1×1 extent with no value in A1 as a sheet without values; the header row is then
  // written first, at row 1.
  const bool empty = extent.max_row == 1 && extent.max_column == 1 && !extent.a1_has_value;
  const Tag open = find_tag(xml, "sheetData");
  if (open.start == std::string::npos || open.closing) throw XlsxError("the sheet has no sheetData element");
  const std::string& p = open.prefix;
  // Starts below whichever is lower: the last row with values or the last row element. Example:
  // max_row 10 and last_row_element 12 give first_row 13.
  const std::uint32_t first_row = empty ? 1 : std::max(extent.max_row, extent.last_row_element) + 1;
  // An empty sheet holds the header plus the data: 3 rows fill rows 1 to 4. Otherwise the data
  // alone: 3 rows from row 13 end at 15.
  const std::uint64_t last_row = first_row + table.row_count() - (empty ? 0 : 1);
  if (last_row > MAX_ROWS) throw XlsxError("the sheet would have more rows than a sheet holds");
  // The rows get the sheetData prefix so that the new row and cell elements match the sheet's own.
  const std::string rows = rows_xml(table, empty, first_row, p);
  // For a self-closing sheetData there is no end tag, so both ends sit just past the opening tag.
  std::size_t close_start = open.end, close_end = open.end;
  if (!open.self_closing) {
    const Tag close = find_tag(xml, "sheetData", open.end);
    if (close.start == std::string::npos || !close.closing) throw XlsxError("the sheet has no sheetData end");
    close_start = close.start;
    close_end = close.end;
  }
  const std::string opening = "<" + p + "sheetData>";
  const std::string closing = "</" + p + "sheetData>";
  if (empty) {
    // Only empty (styled) cells were there; they give way to the table.
    xml.replace(open.start, close_end - open.start, opening + rows + closing);
  } else if (open.self_closing) {
    // A self-closing "<sheetData/>" is replaced by an opening and closing pair with the rows
    // between them.
    xml.replace(open.start, open.end - open.start, opening + rows + closing);
  } else {
    // Inserting just before the end tag keeps every existing row and puts the new ones after them.
    xml.insert(close_start, rows);
  }
  // The dimension is searched for after the edit, so its offsets refer to the changed text.
  const Tag dimension = find_tag(xml, "dimension");
  if (dimension.start != std::string::npos && !dimension.closing) {
    const std::size_t ref = xml.find("ref=\"", dimension.start);
    // The ref attribute must lie inside the dimension tag itself; a later element's ref is left
    // alone.
    if (ref != std::string::npos && ref < dimension.end) {
      const std::size_t value = ref + 5;
      const std::size_t quote = xml.find('"', value);
      // The width is at least the table's column count, and the sheet's own width is kept when it
      // is wider. The last row is last_row from above.
      const std::uint32_t columns =
          std::max<std::uint32_t>(empty ? 1 : extent.max_column, static_cast<std::uint32_t>(table.columns().size()));
      xml.replace(value, quote - value, "A1:" + column_name(columns - 1) + std::to_string(last_row));
    }
  }
  return xml;
}

// A sheet to append to, with room for the rows, so the insert does not copy a large sheet again.
std::string read_part(Package& package, const std::string& part) {
  // Reserves the claimed size, capped at 256 MiB, plus 1 MiB of room for the appended rows.
  std::string out;
  // The claim is only a hint: reading checks it, and the reservation stays modest whatever it says.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(package.claimed_size(part), 256u << 20)) + (1u << 20));
  package.stream(part, [&](const char* data, std::size_t size) { out.append(data, size); });
  return out;
}

// The bytes of a new archive: the old entries in order, replaced or copied still compressed, then
// the added ones.
std::string rebuild_archive(zip_t* old, const std::map<std::string, std::string>& replaced,
                            const std::set<std::string>& dropped,
                            const std::vector<std::pair<std::string, std::string>>& added) {
  // The archive is built in a memory buffer and read back as a string once zip_close has written
  // it.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw XlsxError("out of memory");
  // Keeps an extra reference so that the buffer outlives zip_close and can be read back.
  // BufferOwner releases that reference when the function leaves.
  zip_source_keep(buffer);
  struct BufferOwner {
    zip_source_t* source;
    ~BufferOwner() { zip_source_free(source); }
  } owner{buffer};
  // ZIP_TRUNCATE starts an empty archive inside the buffer.
  zip_t* out = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!out) {
    zip_source_free(buffer);
    throw XlsxError(std::string("cannot build the workbook: ") + zip_error_strerror(&error));
  }
  // Takes libzip's message before zip_discard, since out is gone after that call. Discarding
  // leaves the buffer unwritten.
  auto fail = [&](const char* what) {
    const std::string message = std::string("cannot build the workbook (") + what + "): " + zip_strerror(out);
    zip_discard(out);
    throw XlsxError(message);
  };
  // The source borrows the string's bytes without copying them, so the strings in replaced and
  // added must live until zip_close, which the caller's containers ensure. Each entry is deflated
  // at level 6.
  auto add_bytes = [&](const std::string& name, const std::string& data) {
    zip_source_t* source = zip_source_buffer(out, data.data(), data.size(), 0);
    if (!source) fail("buffer");
    const zip_int64_t index = zip_file_add(out, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      fail("add");
    }
    zip_set_file_compression(out, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  };
  // The old entries are walked in index order, so the new archive keeps their order.
  const zip_int64_t count = zip_get_num_entries(old, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // Raw names are used both as the keys for replaced and dropped and when a copied entry is
    // added again, so the name bytes pass through unchanged.
    const char* raw_name = zip_get_name(old, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw_name) fail("name");
    const std::string name = raw_name;
    // A dropped part is skipped even if it also appears in replaced.
    if (dropped.count(name)) continue;
    if (const auto it = replaced.find(name); it != replaced.end()) {
      add_bytes(name, it->second);
      continue;
    }
    // ZIP_FL_COMPRESSED copies the stored compressed data as it is, without inflating or
    // recompressing it.
    zip_source_t* source = zip_source_zip(out, old, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED, 0, -1);
    if (!source) fail("copy");
    if (zip_file_add(out, name.c_str(), source, ZIP_FL_ENC_RAW) < 0) {
      zip_source_free(source);
      fail("copy");
    }
  }
  // New parts go after all the old ones.
  for (const auto& [name, data] : added) add_bytes(name, data);
  // The archive is written into the buffer only here; a failure discards it.
  if (zip_close(out) != 0) fail("close");

  // The size comes from stat of the finished buffer, and a short read is an error.
  if (zip_source_open(buffer) != 0) throw XlsxError("cannot read the built workbook");
  zip_stat_t st;
  zip_stat_init(&st);
  zip_source_stat(buffer, &st);
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  if (n != static_cast<zip_int64_t>(bytes.size())) throw XlsxError("cannot read the built workbook");
  return bytes;
}

// Where the stored results of formulas cannot be trusted any more, Excel and Calc recalculate.
void request_recalculation(pugi::xml_node workbook) {
  // When calcPr is missing, a new one is placed after definedNames, or after sheets when
  // definedNames is absent, and it takes the workbook element's prefix.
  pugi::xml_node calc = xml_child(workbook, "calcPr");
  if (!calc) {
    const std::string p = prefix_of(workbook.name());
    pugi::xml_node after = xml_child(workbook, "definedNames");
    if (!after) after = xml_child(workbook, "sheets");
    calc = workbook.insert_child_after((p + "calcPr").c_str(), after);
  }
  // fullCalcOnLoad="1" asks the application to recalculate every formula when it opens the file;
  // an existing attribute is overwritten.
  pugi::xml_attribute full = xml_attr(calc, "fullCalcOnLoad");
  if (!full) full = calc.append_attribute("fullCalcOnLoad");
  full.set_value("1");
}

// The prefix the workbook part binds to the relationships namespace, declared when missing.
std::string relationship_prefix(pugi::xml_node root) {
  // Any xmlns:x declaration bound to the relationships namespace gives "x:".
  for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (name.substr(0, 6) == "xmlns:" && std::string_view(a.value()) == RELATIONSHIPS_NS) {
      return std::string(name.substr(6)) + ":";
    }
  }
  // When there is none, the namespace is declared as xmlns:r on the root.
  root.append_attribute("xmlns:r").set_value(RELATIONSHIPS_NS);
  return "r:";
}

// Starts at one past the number of ids in use, then counts up to the first id not taken. Example:
// with rId1, rId2 and rId5 in use, rId4 is tried first and is free.
std::string unused_rel_id(pugi::xml_node relationships) {
  std::set<std::string> used;
  for (pugi::xml_node rel = relationships.first_child(); rel; rel = rel.next_sibling()) {
    used.insert(xml_attr(rel, "Id").value());
  }
  for (std::size_t n = used.size() + 1;; ++n) {
    const std::string id = "rId" + std::to_string(n);
    if (!used.count(id)) return id;
  }
}

}  // namespace

std::string write_workbook(const fs::path& path, const std::string& sheet_name, const std::string& rows_json,
                           const std::string& mode, const ReadLimits& limits) {
  // Parsing the rows first means bad JSON fails before any directory is created or any file is
  // touched.
  const RowsJson table(rows_json);
  check_sheet_name(sheet_name);
  if (path.has_parent_path()) common::ensure_directory(path.parent_path());
  const std::string count = std::to_string(table.row_count());
  const std::string appended = "Appended " + count + " rows to " + path.string() + " [" + sheet_name + "]";
  const std::string wrote =
      "Wrote " + count + " rows to " + path.string() + " [" + sheet_name + "] (mode=" + mode + ")";
  std::error_code ec;
  // A path that does not exist gets a whole new workbook; the rest of this function edits an
  // existing one.
  if (!fs::exists(path, ec)) {
    write_new_workbook(path, sheet_name, table);
    return mode == "append" ? appended : wrote;
  }

  Workbook book(path, limits);
  Package& package = book.package();
  const SheetEntry* target = nullptr;
  // When several sheets match, the last one wins.
  for (const auto& sheet : book.sheets()) {
    if (same_sheet_name(sheet.name, sheet_name)) target = &sheet;
  }
  bool rename = false;
  // Appending to a workbook whose only sheet is named "Sheet" fills that sheet and renames it,
  // instead of adding a second sheet.
  if (mode == "append" && !target && book.sheets().size() == 1 && book.sheets().front().name == "Sheet") {
    target = &book.sheets().front();
    rename = true;
  }
  // With any mode other than append or replace, an existing sheet of that name is an error; when
  // no sheet matches, every mode adds a new sheet.
  if (mode != "append" && mode != "replace" && target) throw XlsxError("sheet '" + sheet_name + "' already exists");

  std::map<std::string, std::string> replaced;
  std::set<std::string> dropped;
  std::vector<std::pair<std::string, std::string>> added;
  // The workbook and its relationships are always loaded. The content types are loaded only when
  // load_types first runs, and an empty name means they are not loaded yet.
  EditablePart workbook, rels, types;
  workbook.load(package, book.workbook_part());
  rels.load(package, rels_part_of(book.workbook_part()));
  pugi::xml_node workbook_root = xml_child(workbook.doc, "workbook");
  pugi::xml_node rels_root = xml_child(rels.doc, "Relationships");
  auto load_types = [&] {
    if (types.name.empty()) types.load(package, CONTENT_TYPES_PART);
    return xml_child(types.doc, "Types");
  };

  if (target && mode == "append") {
    // The row callback keeps nothing; only the returned extent is used, to place the appended
    // rows.
    const SheetExtent extent = book.read_rows(
        *target, [](std::uint32_t, std::vector<Cell>&) { return true; }, {}, 1);
    replaced[target->part] = append_to_sheet_xml(read_part(package, target->part), table, extent);
    if (rename) {
      for (pugi::xml_node sheet = xml_child(workbook_root, "sheets").first_child(); sheet;
           sheet = sheet.next_sibling()) {
        // Every sheets entry carrying the old name is renamed.
        if (std::string_view(xml_attr(sheet, "name").value()) == target->name)
          xml_attr(sheet, "name").set_value(sheet_name.c_str());
      }
      workbook.changed = true;
    }
  } else if (target) {
    // In replace mode the whole sheet is rebuilt from the table alone.
    replaced[target->part] = worksheet_xml(table);
    // The old sheet's comments, drawings and tables belonged to its old cells.
    const std::string sheet_rels = rels_part_of(target->part);
    if (package.has(sheet_rels)) dropped.insert(sheet_rels);
  } else {
    // The directory of the workbook part with its slash, e.g. "xl/workbook.xml" gives "xl/". With
    // 2 sheets the first name tried is "xl/worksheets/sheet3.xml", and higher numbers follow until
    // a name is unused.
    const std::string dir = book.workbook_part().substr(0, book.workbook_part().rfind('/') + 1);
    std::string part;
    for (std::size_t n = book.sheets().size() + 1;; ++n) {
      part = dir + "worksheets/sheet" + std::to_string(n) + ".xml";
      if (!package.has(part)) break;
    }
    added.emplace_back(part, worksheet_xml(table));
    const std::string rel_id = unused_rel_id(rels_root);
    pugi::xml_node rel = rels_root.append_child((prefix_of(rels_root.name()) + "Relationship").c_str());
    rel.append_attribute("Id").set_value(rel_id.c_str());
    rel.append_attribute("Type").set_value(WORKSHEET_REL_TYPE);
    // The target is relative to the workbook's directory, e.g. "worksheets/sheet3.xml".
    rel.append_attribute("Target").set_value(part.substr(dir.size()).c_str());
    rels.changed = true;

    pugi::xml_node sheets = xml_child(workbook_root, "sheets");
    if (!sheets) throw XlsxError("the workbook lists no sheets");
    // The new sheetId is one above the largest existing one; a missing sheetId counts as 0.
    unsigned max_id = 0;
    for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
      max_id = std::max(max_id, xml_attr(s, "sheetId").as_uint());
    }
    const std::string r = relationship_prefix(workbook_root);
    pugi::xml_node sheet = sheets.append_child((prefix_of(sheets.name()) + "sheet").c_str());
    sheet.append_attribute("name").set_value(sheet_name.c_str());
    sheet.append_attribute("sheetId").set_value(max_id + 1);
    sheet.append_attribute((r + "id").c_str()).set_value(rel_id.c_str());
    workbook.changed = true;

    pugi::xml_node type_root = load_types();
    pugi::xml_node override_node = type_root.append_child((prefix_of(type_root.name()) + "Override").c_str());
    // Content-type part names are absolute, hence the leading '/'.
    override_node.append_attribute("PartName").set_value(("/" + part).c_str());
    override_node.append_attribute("ContentType").set_value(WORKSHEET_CONTENT_TYPE);
    types.changed = true;
  }

  // The calculation chain lists formula cells by sheet; after a change it would point at cells
  // that moved or vanished, and Excel rebuilds it when it is missing.
  for (pugi::xml_node rel = rels_root.first_child(); rel;) {
    // The next sibling is read before rel may be removed, so the walk can go on after a removal.
    pugi::xml_node next = rel.next_sibling();
    if (std::string_view(xml_attr(rel, "Type").value()).ends_with("/calcChain")) {
      // The calcChain target is resolved against the workbook part, so "/" plus this name matches
      // the Override PartName below.
      const std::string part = resolve_part_target(book.workbook_part(), xml_attr(rel, "Target").value());
      dropped.insert(part);
      rels_root.remove_child(rel);
      rels.changed = true;
      pugi::xml_node type_root = load_types();
      for (pugi::xml_node o = type_root.first_child(); o;) {
        pugi::xml_node after = o.next_sibling();
        if (std::string_view(xml_attr(o, "PartName").value()) == "/" + part) {
          type_root.remove_child(o);
          types.changed = true;
        }
        o = after;
      }
    }
    rel = next;
  }
  // New formula cells have no stored results, so the workbook asks for recalculation.
  if (table.has_formula()) {
    request_recalculation(workbook_root);
    workbook.changed = true;
  }
  // Only edited parts are serialized; the unchanged ones are copied still compressed.
  for (EditablePart* part : {&workbook, &rels, &types}) {
    if (part->changed) replaced[part->name] = xml_text(part->doc);
  }
  // The whole new archive is built in memory from the still-open package before the file is
  // overwritten.
  const std::string bytes = rebuild_archive(package.archive(), replaced, dropped, added);
  common::overwrite_file(path, bytes);
  return mode == "append" ? appended : wrote;
}

}  // namespace corvane::xlsx
