// gov_format's output checked by outside readers: LibreOffice renders it, poppler reads the PDF, and
// python-docx reads back the formats the layout fixes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/temp_home.hpp"
#include "tests/tinker/child_process.hpp"
#include "tests/support/build_paths.hpp"

namespace {

using Json = nlohmann::json;
using tinker_test::run_process;

// The title's ASCII quotes must come out as Chinese quotes. The recipients, attachments and
// heading levels exercise every part of the layout.
constexpr const char* DOCUMENT = R"(---
red_header: 某某市人民政府办公室
issue_number: 某政办发〔2026〕7号
recipients: [各区人民政府, 市政府各部门]
attachments:
  - 实施方案
  - 责任分工表
signer: 某某市人民政府办公室
date: 2026年12月15日
---
# 关于做好年终"安全生产"工作的通知
## 一、总体要求
### （一）工作目标
#### 1. 具体任务
各单位要按照要求，认真做好各项工作。
)";

// Reads the document with python-docx and prints the facts the test checks as one JSON object.
constexpr const char* READER = R"(import json, sys
import docx
d = docx.Document(sys.argv[1])
s = d.sections[0]
def para(p):
    f = p.paragraph_format
    r = p.runs[0] if p.runs else None
    east = None
    if r is not None and r._element.rPr is not None and r._element.rPr.rFonts is not None:
        east = r._element.rPr.rFonts.get('{http://schemas.openxmlformats.org/wordprocessingml/2006/main}eastAsia')
    return {'text': p.text, 'align': str(p.alignment), 'line': f.line_spacing.pt if f.line_spacing else None,
            'rule': str(f.line_spacing_rule), 'before': f.space_before.pt if f.space_before is not None else None,
            'after': f.space_after.pt if f.space_after is not None else None,
            'first': f.first_line_indent.pt if f.first_line_indent is not None else None,
            'left': f.left_indent.pt if f.left_indent is not None else None,
            'font': r.font.name if r else None, 'east': east, 'size': r.font.size.pt if r and r.font.size else None,
            'bold': r.bold if r else None}
print(json.dumps({'margins': [s.top_margin.cm, s.bottom_margin.cm, s.left_margin.cm, s.right_margin.cm],
                  'page': [s.page_width.cm, s.page_height.cm],
                  'paragraphs': [para(p) for p in d.paragraphs],
                  'footer': [para(p) for p in s.footer.paragraphs],
                  'footer_xml': s.footer.paragraphs[0]._p.xml}))
)";

class GovFormatValidate : public testsupport::TempHomeTest {
 protected:
  // Runs the built executable as a child process with generate_markdown. The "out" directory is
  // left for the skill to create. EXPECT_EQ lets the test go on to show a failure's details.
  std::filesystem::path generate() {
    testsupport::write_text(home() / "notice.md", DOCUMENT);
    const auto r = run_process({testsupport::tinker_exe(), "--name", "gov_format", "--arg", "generate_markdown", "--arg",
                                (home() / "notice.md").string(), "--arg", (home() / "out" / "notice.docx").string()});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    return home() / "out" / "notice.docx";
  }
};

// Finds a paragraph in the reader's JSON by its full text, and throws when none matches.
const Json& paragraph(const Json& all, const std::string& text) {
  for (const Json& p : all) {
    if (p["text"] == text) return p;
  }
  throw std::runtime_error("no paragraph " + text);
}

TEST_F(GovFormatValidate, LibreOfficeRendersAnA4PdfWithTitleAndPageNumber) {
  const auto docx = generate();
  const auto profile = home() / "lo-profile";
  // The UserInstallation option gives the conversion its own profile directory inside the
  // temporary home.
  const auto r = run_process({"/usr/bin/soffice", "-env:UserInstallation=file://" + profile.string(), "--headless",
                              "--convert-to", "pdf", "--outdir", home().string(), docx.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto pdf = home() / "notice.pdf";
  ASSERT_TRUE(std::filesystem::exists(pdf)) << r.out << r.err;

  const auto info = run_process({"/usr/bin/pdfinfo", pdf.string()});
  ASSERT_EQ(info.exit_status, 0);
  EXPECT_NE(info.out.find("(A4)"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Pages:           1"), std::string::npos) << info.out;

  const auto text = run_process({"/usr/bin/pdftotext", pdf.string(), "-"});
  ASSERT_EQ(text.exit_status, 0);
  // Spaces and newlines are dropped because the PDF text is broken by layout, hence "附件：1.实施方案"
  // without its space.
  std::string compact;
  for (char c : text.out) {
    if (c != ' ' && c != '\n') compact.push_back(c);
  }
  EXPECT_NE(compact.find("关于做好年终“安全生产”工作的通知"), std::string::npos) << text.out;
  EXPECT_NE(compact.find("各区人民政府、市政府各部门："), std::string::npos) << text.out;
  EXPECT_NE(compact.find("附件：1.实施方案"), std::string::npos) << text.out;
  // "—1—" shows the footer's page field rendered as page 1 between the dashes.
  EXPECT_NE(compact.find("—1—"), std::string::npos) << text.out;
}

TEST_F(GovFormatValidate, PythonDocxReadsBackTheFixedFormats) {
  const auto docx = generate();
  testsupport::write_text(home() / "read.py", READER);
  const auto r = run_process({"/usr/bin/python3", (home() / "read.py").string(), docx.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const Json doc = Json::parse(r.out);

  const double margins[] = {3.7, 3.5, 2.5, 2.5};
  // Margins and the A4 page size are compared within 0.01 cm, since the reader converts from the
  // file's units.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(doc["margins"][i].get<double>(), margins[i], 0.01);
  EXPECT_NEAR(doc["page"][0].get<double>(), 21.0, 0.01);
  EXPECT_NEAR(doc["page"][1].get<double>(), 29.7, 0.01);

  // Every paragraph, blank ones included, uses the EXACTLY rule at 29 pt with zero space before
  // and after.
  for (const Json& p : doc["paragraphs"]) {
    EXPECT_EQ(p["line"], 29.0) << p;
    EXPECT_EQ(p["rule"], "EXACTLY (4)") << p;
    EXPECT_EQ(p["before"], 0.0) << p;
    EXPECT_EQ(p["after"], 0.0) << p;
  }
  struct Expect {
    std::string text, align, font;
    double size;
    Json first, left;
    bool bold;
  };
  // Paragraphs with no alignment set read back as "None", as the attachment lines do. Both
  // attachment lines carry a 32 pt left indent and no first-line indent.
  const Expect expected[] = {
      {"某某市人民政府办公室", "CENTER (1)", "方正小标宋简体", 22, nullptr, nullptr, false},
      {"关于做好年终“安全生产”工作的通知", "CENTER (1)", "方正小标宋简体", 22, nullptr, nullptr, false},
      {"各区人民政府、市政府各部门：", "LEFT (0)", "仿宋_GB2312", 16, nullptr, nullptr, false},
      {"一、总体要求", "LEFT (0)", "黑体", 16, 32.0, nullptr, false},
      {"（一）工作目标", "LEFT (0)", "楷体_GB2312", 16, 32.0, nullptr, true},
      {"1. 具体任务", "LEFT (0)", "仿宋_GB2312", 16, 32.0, nullptr, false},
      {"各单位要按照要求，认真做好各项工作。", "JUSTIFY (3)", "仿宋_GB2312", 16, 32.0, nullptr, false},
      {"附件：1. 实施方案", "None", "仿宋_GB2312", 16, nullptr, 32.0, false},
      {"    2. 责任分工表", "None", "仿宋_GB2312", 16, nullptr, 32.0, false},
      {"2026年12月15日", "RIGHT (2)", "仿宋_GB2312", 16, nullptr, nullptr, false},
  };
  for (const Expect& e : expected) {
    const Json& p = paragraph(doc["paragraphs"], e.text);
    EXPECT_EQ(p["align"], e.align) << e.text;
    EXPECT_EQ(p["font"], e.font) << e.text;
    // The east-Asian font attribute must match the run's font name, so Chinese text uses the same
    // face.
    EXPECT_EQ(p["east"], e.font) << e.text;
    EXPECT_EQ(p["size"], e.size) << e.text;
    EXPECT_EQ(p["first"], e.first) << e.text;
    EXPECT_EQ(p["left"], e.left) << e.text;
    EXPECT_EQ(p["bold"], e.bold) << e.text;
  }

  const Json& footer = doc["footer"][0];
  EXPECT_EQ(footer["align"], "CENTER (1)");
  EXPECT_EQ(footer["font"], "宋体");
  EXPECT_EQ(footer["size"], 14.0);
  EXPECT_EQ(footer["line"], 29.0);
  // The footer XML must hold the " PAGE " field instruction, not a fixed number.
  EXPECT_NE(doc["footer_xml"].get<std::string>().find(" PAGE "), std::string::npos);
}

}  // namespace
