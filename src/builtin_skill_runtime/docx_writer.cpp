/*
 * Turns a Document into the parts of a .docx package and zips them. document_parts builds each
 * part as its own pugixml tree and serialises it: the main document with its paragraphs and single
 * section, an optional footer, fixed styles and settings, the content-type list and two
 * relationship lists. Every paragraph goes through add_paragraph, which checks each run's text and
 * then writes properties before content. The footer shows up in three places that must agree, all
 * keyed on a non-empty footer: the content-type override, the third document relationship and the
 * section's footer reference.
 */
#include "src/builtin_skill_runtime/docx_writer.hpp"

#include <cmath>
#include <cstdio>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

namespace tinker::docx {
namespace {

constexpr const char* NS_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* NS_R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* NS_PKG_RELS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* REL_BASE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr const char* CT_BASE = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
constexpr const char* FOOTER_REL_ID = "rId3";

std::string twips(double pt) {
  return std::to_string(std::lround(pt * 20));
}
// Word sizes fonts in half-points, so 10.5pt gives "21" and 12pt gives "24".
std::string half_points(double pt) {
  return std::to_string(std::lround(pt * 2));
}

// Formats the code as at least four upper-case hex digits, so 0x1B reads "U+001B"; the eight-byte
// buffer holds any value passed here.
[[noreturn]] void refuse_character(unsigned code_point) {
  char code[8];
  std::snprintf(code, sizeof code, "%04X", code_point);
  throw std::invalid_argument(std::string("Text contains the control character U+") + code +
                              ", which a Word document cannot hold");
}

// XML 1.0 cannot carry C0 controls other than tab, line feed and carriage return, nor U+FFFE/U+FFFF;
// word processors reject a part that holds them, so they are refused before anything is written.
void check_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up belong to multi-byte UTF-8 sequences and pass; only single-byte controls
    // are refused here.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') refuse_character(c);
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8. substr yields an empty view at the end
    // of the text instead of reading past it, so a trailing EF or EF BF is passed over.
    if (c == 0xEF && text.substr(i + 1, 1) == "\xBF" &&
        (text.substr(i + 2, 1) == "\xBE" || text.substr(i + 2, 1) == "\xBF")) {
      refuse_character(text[i + 2] == '\xBE' ? 0xFFFE : 0xFFFF);
    }
  }
}

// The declaration is written by hand with standalone="yes", and pugixml's own is suppressed. Raw
// format adds no indentation, so no whitespace enters text nodes and the same tree always gives
// the same bytes.
std::string serialise(const pugi::xml_document& doc) {
  std::ostringstream out;
  out << R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      << "\n";
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

pugi::xml_node add(pugi::xml_node parent, const char* name) {
  return parent.append_child(name);
}

void set(pugi::xml_node node, const char* attr, const std::string& value) {
  node.append_attribute(attr).set_value(value.c_str());
}

// Justify maps to the OOXML value "both"; the trailing return covers a value outside the four
// enumerators.
const char* alignment_value(Alignment alignment) {
  switch (alignment) {
    case Alignment::Left:
      return "left";
    case Alignment::Center:
      return "center";
    case Alignment::Right:
      return "right";
    case Alignment::Justify:
      return "both";
  }
  return "left";
}

// Children follow the schema's sequence: fonts, then bold, then size. Bold and size are written on
// every run, "0" included, so the run's own value always applies. The font fills all four script
// slots, and only when one is given.
void add_run_properties(pugi::xml_node run, const Run& r) {
  auto props = add(run, "w:rPr");
  if (!r.font.empty()) {
    auto fonts = add(props, "w:rFonts");
    for (const char* slot : {"w:ascii", "w:hAnsi", "w:eastAsia", "w:cs"}) set(fonts, slot, r.font);
  }
  set(add(props, "w:b"), "w:val", r.bold ? "1" : "0");
  set(add(props, "w:bCs"), "w:val", r.bold ? "1" : "0");
  set(add(props, "w:sz"), "w:val", half_points(r.size_pt));
  set(add(props, "w:szCs"), "w:val", half_points(r.size_pt));
}

// Tabs and line breaks inside a run become their own elements, as word processors expect.
void add_text(pugi::xml_node run, std::string_view text) {
  // Gathers the text between tabs and breaks and writes it as one w:t with xml:space="preserve",
  // so leading and trailing spaces survive.
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    auto t = add(run, "w:t");
    set(t, "xml:space", "preserve");
    t.text().set(pending.c_str());
    pending.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') {
      flush();
      add(run, c == '\t' ? "w:tab" : "w:br");
      // A CR LF pair makes one break, and a lone CR or LF makes one each: "a\tb\r\nc" becomes t
      // "a", tab, t "b", br, t "c".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      pending.push_back(c);
    }
  }
  flush();
}

void add_run(pugi::xml_node paragraph, const Run& r) {
  auto run = add(paragraph, "w:r");
  add_run_properties(run, r);
  // Field runs carry only a fldChar or an instrText. The text of begin, separator and end runs is
  // never written, though add_paragraph still checks it.
  switch (r.kind) {
    case RunKind::Text:
      add_text(run, r.text);
      break;
    case RunKind::FieldBegin:
      set(add(run, "w:fldChar"), "w:fldCharType", "begin");
      break;
    case RunKind::FieldSeparator:
      set(add(run, "w:fldChar"), "w:fldCharType", "separate");
      break;
    case RunKind::FieldEnd:
      set(add(run, "w:fldChar"), "w:fldCharType", "end");
      break;
    case RunKind::FieldInstruction: {
      auto instr = add(run, "w:instrText");
      set(instr, "xml:space", "preserve");
      instr.text().set(r.text.c_str());
      break;
    }
  }
}

// Spacing is always written, zero included; w:ind and w:jc appear only when a value is set. The
// children keep the schema order spacing, ind, jc.
void add_paragraph(pugi::xml_node parent, const Paragraph& p) {
  auto para = add(parent, "w:p");
  auto props = add(para, "w:pPr");
  const ParagraphFormat& f = p.format;
  auto spacing = add(props, "w:spacing");
  set(spacing, "w:before", twips(f.space_before_pt));
  set(spacing, "w:after", twips(f.space_after_pt));
  // An exact 14pt line gives w:line="280" with lineRule "exact"; when unset, no line attribute is
  // written.
  if (f.exact_line_spacing_pt) {
    set(spacing, "w:line", twips(*f.exact_line_spacing_pt));
    set(spacing, "w:lineRule", "exact");
  }
  if (f.first_line_indent_pt || f.left_indent_pt) {
    auto ind = add(props, "w:ind");
    if (f.left_indent_pt) set(ind, "w:left", twips(*f.left_indent_pt));
    if (f.first_line_indent_pt) set(ind, "w:firstLine", twips(*f.first_line_indent_pt));
  }
  if (f.alignment) set(add(props, "w:jc"), "w:val", alignment_value(*f.alignment));
  // Each run is checked just before it is added. A refusal throws out of the whole part builder,
  // so no part is returned.
  for (const Run& r : p.runs) {
    check_text(r.text);
    add_run(para, r);
  }
}

// Every WordprocessingML root declares both prefixes: w for elements, and r for the relationship
// id in footerReference.
pugi::xml_node word_root(pugi::xml_document& doc, const char* name) {
  auto root = doc.append_child(name);
  set(root, "xmlns:w", NS_W);
  set(root, "xmlns:r", NS_R);
  return root;
}

std::string document_xml(const Document& d) {
  pugi::xml_document doc;
  // sectPr must be the body's last child, so it is added after all paragraphs.
  auto body = add(word_root(doc, "w:document"), "w:body");
  for (const Paragraph& p : d.body) add_paragraph(body, p);
  auto section = add(body, "w:sectPr");
  if (!d.footer.empty()) {
    // rId3 is the id relationships_xml gives the footer, because the footer is third in the list
    // built in document_parts.
    auto ref = add(section, "w:footerReference");
    set(ref, "w:type", "default");
    set(ref, "r:id", FOOTER_REL_ID);
  }
  // With the A4 defaults, 21cm gives 11906 twips wide and 29.7cm gives 16838 high.
  auto size = add(section, "w:pgSz");
  set(size, "w:w", std::to_string(cm_to_twips(d.page.width_cm)));
  set(size, "w:h", std::to_string(cm_to_twips(d.page.height_cm)));
  // Margins come from PageSetup, with 3.17cm giving 1797 twips; header and footer distances are
  // fixed at 720 twips (half an inch).
  auto margins = add(section, "w:pgMar");
  set(margins, "w:top", std::to_string(cm_to_twips(d.page.top_cm)));
  set(margins, "w:right", std::to_string(cm_to_twips(d.page.right_cm)));
  set(margins, "w:bottom", std::to_string(cm_to_twips(d.page.bottom_cm)));
  set(margins, "w:left", std::to_string(cm_to_twips(d.page.left_cm)));
  set(margins, "w:header", "720");
  set(margins, "w:footer", "720");
  set(margins, "w:gutter", "0");
  return serialise(doc);
}

std::string footer_xml(const Document& d) {
  pugi::xml_document doc;
  auto root = word_root(doc, "w:ftr");
  for (const Paragraph& p : d.footer) add_paragraph(root, p);
  return serialise(doc);
}

// Writes document-wide language defaults, taking the East Asian tag from the Document, and one
// Normal paragraph style marked as the default.
std::string styles_xml(const Document& d) {
  pugi::xml_document doc;
  auto root = word_root(doc, "w:styles");
  auto defaults = add(root, "w:docDefaults");
  auto rpr = add(add(add(defaults, "w:rPrDefault"), "w:rPr"), "w:lang");
  set(rpr, "w:val", "en-US");
  set(rpr, "w:eastAsia", d.east_asian_language);
  set(rpr, "w:bidi", "ar-SA");
  add(add(defaults, "w:pPrDefault"), "w:pPr");
  auto normal = add(root, "w:style");
  set(normal, "w:type", "paragraph");
  set(normal, "w:default", "1");
  set(normal, "w:styleId", "Normal");
  set(add(normal, "w:name"), "w:val", "Normal");
  add(normal, "w:qFormat");
  return serialise(doc);
}

// The default tab stop is 420 twips (21pt). themeFontLang repeats the languages so that theme
// fonts resolve for the same East Asian language.
std::string settings_xml(const Document& d) {
  pugi::xml_document doc;
  auto root = word_root(doc, "w:settings");
  set(add(root, "w:defaultTabStop"), "w:val", "420");
  auto lang = add(root, "w:themeFontLang");
  set(lang, "w:val", "en-US");
  set(lang, "w:eastAsia", d.east_asian_language);
  return serialise(doc);
}

// The defaults cover every .rels and .xml part. Each word part then gets an override with its own
// content type, such as CT_BASE + "styles+xml". The footer's override exists only alongside the
// footer part.
std::string content_types_xml(bool with_footer) {
  pugi::xml_document doc;
  auto root = doc.append_child("Types");
  set(root, "xmlns", "http://schemas.openxmlformats.org/package/2006/content-types");
  auto add_default = [&](const char* ext, const char* type) {
    auto node = add(root, "Default");
    set(node, "Extension", ext);
    set(node, "ContentType", type);
  };
  add_default("rels", "application/vnd.openxmlformats-package.relationships+xml");
  add_default("xml", "application/xml");
  auto add_override = [&](const char* part, const std::string& type) {
    auto node = add(root, "Override");
    set(node, "PartName", part);
    set(node, "ContentType", CT_BASE + type);
  };
  add_override("/word/document.xml", "document.main+xml");
  add_override("/word/styles.xml", "styles+xml");
  add_override("/word/settings.xml", "settings+xml");
  if (with_footer) add_override("/word/footer1.xml", "footer+xml");
  return serialise(doc);
}

// Ids follow list position from rId1, so reordering the list renumbers them; doc_rels gives styles
// rId1, settings rId2 and footer rId3.
std::string relationships_xml(const std::vector<std::pair<std::string, std::string>>& rels) {
  pugi::xml_document doc;
  auto root = doc.append_child("Relationships");
  set(root, "xmlns", NS_PKG_RELS);
  int index = 1;
  for (const auto& [type, target] : rels) {
    auto node = add(root, "Relationship");
    set(node, "Id", "rId" + std::to_string(index++));
    set(node, "Type", REL_BASE + type);
    set(node, "Target", target);
  }
  return serialise(doc);
}

}  // namespace

// Uses 1440 twips per inch and 2.54cm per inch: 2.54cm gives 1440 and 1cm gives 567.
long cm_to_twips(double cm) {
  return std::lround(cm * 1440.0 / 2.54);
}

std::vector<common::ZipEntry> document_parts(const Document& d) {
  const bool with_footer = !d.footer.empty();
  std::vector<std::pair<std::string, std::string>> doc_rels = {{"styles", "styles.xml"}, {"settings", "settings.xml"}};
  if (with_footer) doc_rels.emplace_back("footer", "footer1.xml");  // rId3, FOOTER_REL_ID
  // Parts are listed in zip order with [Content_Types].xml first; the package relationship points
  // at word/document.xml.
  std::vector<common::ZipEntry> parts = {
      {"[Content_Types].xml", content_types_xml(with_footer)},
      {"_rels/.rels", relationships_xml({{"officeDocument", "word/document.xml"}})},
      {"word/document.xml", document_xml(d)},
      {"word/_rels/document.xml.rels", relationships_xml(doc_rels)},
      {"word/styles.xml", styles_xml(d)},
      {"word/settings.xml", settings_xml(d)},
  };
  // The footer part, when present, goes last.
  if (with_footer) parts.push_back({"word/footer1.xml", footer_xml(d)});
  return parts;
}

// Every part is built before zipping, so a refused character throws before any zip is made.
std::string build_docx(const Document& document) {
  return common::build_zip(document_parts(document));
}

}  // namespace tinker::docx
