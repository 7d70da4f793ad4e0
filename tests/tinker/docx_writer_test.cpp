// The .docx writer's parts, read back as XML, and the zip they are packed into.
#include "src/builtin_skill_runtime/docx_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <map>
#include <pugixml.hpp>

namespace {

using namespace tinker::docx;

// Keyed by part name; if two parts shared a name, only the last one's data would be kept.
std::map<std::string, std::string> parts_by_name(const Document& doc) {
  std::map<std::string, std::string> parts;
  for (const auto& entry : document_parts(doc)) parts[entry.name] = entry.data;
  return parts;
}

// A parse failure is only a non-fatal expectation; the returned document is then empty, so later
// lookups find empty nodes and fail their own checks.
pugi::xml_document parse(const std::string& xml) {
  pugi::xml_document doc;
  const auto result = doc.load_string(xml.c_str());
  EXPECT_TRUE(result) << result.description();
  return doc;
}

Document sample() {
  Document doc;
  doc.page.top_cm = 3.7;
  doc.page.left_cm = 2.5;
  Paragraph p;
  p.format.alignment = Alignment::Justify;
  p.format.first_line_indent_pt = 32;
  p.format.left_indent_pt = 16;
  p.format.exact_line_spacing_pt = 29;
  // The tab, newline and trailing space are what the writer must turn into w:tab, w:br and a kept
  // space.
  p.runs.push_back({"正文\t甲\n乙 ", "仿宋_GB2312", 16, true, RunKind::Text});
  doc.body = {p, Paragraph{}};
  Paragraph footer;
  footer.runs = {{"— ", "宋体", 14, false, RunKind::Text},
                 {"", "宋体", 14, false, RunKind::FieldBegin},
                 {" PAGE ", "宋体", 14, false, RunKind::FieldInstruction},
                 {"", "宋体", 14, false, RunKind::FieldEnd}};
  doc.footer = {footer};
  return doc;
}

TEST(DocxParts, ParagraphAndRunFormats) {
  const auto parts = parts_by_name(sample());
  const auto xml = parse(parts.at("word/document.xml"));
  const auto body = xml.child("w:document").child("w:body");
  const auto p = body.child("w:p");
  const auto ppr = p.child("w:pPr");
  // Point values become twentieths of a point: 29pt exact spacing gives 580, the 32pt first-line
  // indent gives 640 and the 16pt left indent gives 320.
  EXPECT_STREQ(ppr.child("w:spacing").attribute("w:line").value(), "580");
  EXPECT_STREQ(ppr.child("w:spacing").attribute("w:lineRule").value(), "exact");
  EXPECT_STREQ(ppr.child("w:spacing").attribute("w:before").value(), "0");
  EXPECT_STREQ(ppr.child("w:ind").attribute("w:firstLine").value(), "640");
  EXPECT_STREQ(ppr.child("w:ind").attribute("w:left").value(), "320");
  EXPECT_STREQ(ppr.child("w:jc").attribute("w:val").value(), "both");

  const auto run = p.child("w:r");
  const auto fonts = run.child("w:rPr").child("w:rFonts");
  for (const char* slot : {"w:ascii", "w:hAnsi", "w:eastAsia"})
    EXPECT_STREQ(fonts.attribute(slot).value(), "仿宋_GB2312");
  // w:sz counts half-points, so 16pt is written as 32.
  EXPECT_STREQ(run.child("w:rPr").child("w:sz").attribute("w:val").value(), "32");
  EXPECT_STREQ(run.child("w:rPr").child("w:b").attribute("w:val").value(), "1");
  std::vector<std::string> pieces;
  for (auto child : run.children()) {
    const std::string name = child.name();
    if (name == "w:t") pieces.push_back(child.text().get());
    if (name == "w:tab" || name == "w:br") pieces.push_back(name);
  }
  // The order shows that the tab and the line break split the text into separate w:t pieces at
  // their places.
  EXPECT_EQ(pieces, (std::vector<std::string>{"正文", "w:tab", "甲", "w:br", "乙 "}));

  const auto blank = p.next_sibling("w:p");
  // A default paragraph writes neither an alignment nor any run.
  EXPECT_TRUE(blank.child("w:pPr").child("w:jc").empty());
  EXPECT_TRUE(blank.child("w:r").empty());

  const auto section = body.child("w:sectPr");
  // The page size was not set, so these are the defaults; 11906 is 21.0 cm by the conversion
  // tested below.
  EXPECT_STREQ(section.child("w:pgSz").attribute("w:w").value(), "11906");
  EXPECT_STREQ(section.child("w:pgSz").attribute("w:h").value(), "16838");
  // 3.7 cm × 1440 / 2.54 ≈ 2097.6 rounds to 2098; 2.5 cm ≈ 1417.3 rounds to 1417.
  EXPECT_STREQ(section.child("w:pgMar").attribute("w:top").value(), "2098");
  EXPECT_STREQ(section.child("w:pgMar").attribute("w:left").value(), "1417");
  EXPECT_STREQ(section.child("w:footerReference").attribute("w:type").value(), "default");
}

TEST(DocxParts, FooterFieldRelationshipsAndLanguage) {
  const auto parts = parts_by_name(sample());
  const auto footer = parse(parts.at("word/footer1.xml"));
  const auto instr = footer.select_node("//w:instrText").node();
  EXPECT_STREQ(instr.text().get(), " PAGE ");
  EXPECT_STREQ(instr.attribute("xml:space").value(), "preserve");
  // Two fldChar elements match the begin and end runs; the instruction run adds none.
  EXPECT_EQ(footer.select_nodes("//w:fldChar").size(), 2u);

  const auto document = parse(parts.at("word/document.xml"));
  const std::string footer_id = document.select_node("//w:footerReference").node().attribute("r:id").value();
  const auto rels = parse(parts.at("word/_rels/document.xml.rels"));
  // The relationship is looked up by the id the document actually uses, so no particular id value
  // is assumed.
  const auto rel = rels.find_node([&](pugi::xml_node n) { return footer_id == n.attribute("Id").value(); });
  ASSERT_TRUE(rel);
  EXPECT_STREQ(rel.attribute("Target").value(), "footer1.xml");

  const auto types = parse(parts.at("[Content_Types].xml"));
  EXPECT_TRUE(types.find_node(
      [](pugi::xml_node n) { return std::string(n.attribute("PartName").value()) == "/word/footer1.xml"; }));
  const auto styles = parse(parts.at("word/styles.xml"));
  EXPECT_STREQ(styles.select_node("//w:rPrDefault//w:lang").node().attribute("w:eastAsia").value(), "zh-CN");
}

TEST(DocxParts, NoFooterMeansNoFooterPart) {
  Document doc;
  const auto parts = parts_by_name(doc);
  EXPECT_EQ(parts.count("word/footer1.xml"), 0u);
  // A default Document has no footer paragraphs, so neither the part nor a reference to it may
  // appear.
  EXPECT_EQ(parts.at("word/document.xml").find("footerReference"), std::string::npos);
}

TEST(DocxParts, ControlCharactersAreRefused) {
  Document doc = sample();
  for (const char* bad : {"bad\x0b text", "nul\x01", "not a character \xEF\xBF\xBF", "\xEF\xBF\xBE"}) {
    doc.body[0].runs[0].text = bad;
    EXPECT_THROW(document_parts(doc), std::invalid_argument) << bad;
  }
  // Tab, carriage return and line feed are allowed, while the rejected strings above show that
  // other control bytes are not.
  doc.body[0].runs[0].text = "tab\tand\r\nbreaks, \xEF\xBF\xBD replacement";
  EXPECT_NO_THROW(document_parts(doc));
}

TEST(DocxFile, SameDocumentSameBytesAndReadableZip) {
  const std::string first = build_docx(sample());
  // Two builds of the same Document must give identical bytes.
  EXPECT_EQ(first, build_docx(sample()));

  // The deleter frees the reader on every exit, including a failed ASSERT.
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(reader.get());
  ASSERT_EQ(archive_read_open_memory(reader.get(), first.data(), first.size()), ARCHIVE_OK);
  std::vector<std::string> names;
  archive_entry* entry = nullptr;
  std::string document_xml;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    names.push_back(archive_entry_pathname(entry));
    std::string data;
    char buffer[4096];
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0)
      data.append(buffer, static_cast<std::size_t>(n));
    if (names.back() == "word/document.xml") document_xml = data;
  }
  EXPECT_EQ(names.front(), "[Content_Types].xml");
  // Seven entries for this document, with the content-types part first.
  EXPECT_EQ(names.size(), 7u);
  // The unpacked document.xml must equal the part exactly.
  EXPECT_EQ(document_xml, parts_by_name(sample()).at("word/document.xml"));
}

TEST(Units, CentimetresToTwips) {
  EXPECT_EQ(cm_to_twips(2.54), 1440);
  EXPECT_EQ(cm_to_twips(21.0), 11906);
  // 2.54 cm is one inch, 1440 twips; 3.5 cm ≈ 1984.25 rounds down to 1984.
  EXPECT_EQ(cm_to_twips(3.5), 1984);
}

}  // namespace
