// Official-document input parsing and layout, checked on the document model before any XML is written.
#include "src/builtin_skill_runtime/skills/gov_format/gov_document.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;
using namespace tinker::gov;
using tinker::docx::Alignment;
using tinker::docx::Paragraph;

// The expected object traces each parsing rule. A leading byte-order mark before the opening
// marker is skipped, and the comment line is dropped. Quotes around values are removed. The inline
// list loses its empty item. The indented "  - 名单" joins the same flat list, and the blank "- "
// adds nothing. A line without a colon closes the list, so the stray item after it is dropped. The
// empty key is ignored, and the date's trailing space is trimmed.
TEST(FrontMatter, KeysListsAndInlineLists) {
  const auto [meta, body] = parse_simple_front_matter(
      "\xEF\xBB\xBF---\n"
      "# a comment\n"
      "title: \"通知\"\n"
      "recipients: [ '甲' , \"\", 乙 ]\n"
      "附件:\n"
      "- 方案\n"
      "  - 名单\n"
      "- \n"
      "no colon here\n"
      "- stray item after a closed list\n"
      ": empty key\n"
      "date: 2026年1月1日 \n"
      "---\n"
      "正文\n"
      "第二行");
  EXPECT_EQ(meta, Json::parse(R"({"title": "通知", "recipients": ["甲", "乙"], "附件": ["方案", "名单"],
                                   "date": "2026年1月1日"})"));
  // The body is everything after the closing marker, with its inner line breaks kept as written.
  EXPECT_EQ(body, "正文\n第二行");
}

// Front matter is recognised only when the opening marker is followed by "\n". With "\r\n" the
// input comes back whole as the body and no keys are read.
TEST(FrontMatter, RecognisedOnlyWithLineFeedAfterTheOpeningMarker) {
  const char* crlf = "---\r\ntitle: x\r\n---\r\n正文\r\n";
  auto [meta, body] = parse_simple_front_matter(crlf);
  EXPECT_TRUE(meta.empty());
  EXPECT_EQ(body, crlf);

  // A bare opening marker with nothing after it yields no keys and an empty body.
  std::tie(meta, body) = parse_simple_front_matter("---");
  EXPECT_TRUE(meta.empty());
  EXPECT_EQ(body, "");

  // An unclosed block still yields its keys. The rest of the text is taken as front matter, so the
  // body comes back empty.
  std::tie(meta, body) = parse_simple_front_matter("---\ntitle: never closed\n正文");
  EXPECT_EQ(meta["title"], "never closed");
  EXPECT_EQ(body, "");
}

TEST(BodyBlocks, OneBlockPerLine) {
  // One to five leading '#' followed by text make h1 to h5, and the space after them is optional
  // ("####x" gives h4 "x"). Six '#', or a '#' with no text, stays a paragraph holding the whole
  // line. Blank lines are dropped and texts are trimmed.
  const Json blocks = parse_body_blocks("# 标题\n\n##   二级  \n###### 六个\n#\n####x\n  正文  \n#####  五级");
  EXPECT_EQ(blocks, Json::parse(R"([{"type": "h1", "text": "标题"}, {"type": "h2", "text": "二级"},
      {"type": "p", "text": "###### 六个"}, {"type": "p", "text": "#"}, {"type": "h4", "text": "x"},
      {"type": "p", "text": "正文"}, {"type": "h5", "text": "五级"}])"));
}

TEST(Normalize, AliasesAndSignerFallback) {
  // "org" becomes the issuer ahead of "发文机关" when both are given. The missing signer falls back to
  // the issuer. "主送机关" and "日期" map to recipients and date, and an empty "type" leaves doc_type
  // null.
  Json data = normalize_input_data(Json::parse(
      R"({"type": "", "doc_type": null, "org": "机关", "发文机关": "别名", "主送机关": ["甲"], "日期": "今天"})"));
  EXPECT_EQ(data["issuer"], "机关");
  EXPECT_EQ(data["signer"], "机关");
  EXPECT_EQ(data["recipients"], Json::array({"甲"}));
  EXPECT_EQ(data["date"], "今天");
  EXPECT_TRUE(data["doc_type"].is_null());
  // Normalizing an already normalized value changes nothing, so the function may be applied twice.
  EXPECT_EQ(normalize_input_data(data), data);

  // An explicitly empty signer is kept as "" rather than replaced by the issuer.
  data = normalize_input_data(Json::parse(R"({"issuer": "机关", "signer": ""})"));
  EXPECT_EQ(data["signer"], "");
}

TEST(Markdown, FirstLevelOneHeadingBecomesTheTitle) {
  // The first h1 overrides the front matter's title. Blocks still counts three, so that heading
  // stays among the blocks next to "正文" and the second h1.
  const Json data = load_markdown("---\ntitle: 前言标题\n---\n# 正式标题\n正文\n# 第二个一级");
  EXPECT_EQ(data["title"], "正式标题");
  EXPECT_EQ(data["blocks"].size(), 3u);

  // Saved with CRLF, the front matter is not recognised: its lines, markers included, are body text.
  const Json crlf = load_markdown("---\r\ntitle: x\r\n---\r\n正文\r\n");
  EXPECT_FALSE(crlf.contains("title"));
  EXPECT_EQ(crlf["blocks"], Json::parse(R"([{"type": "p", "text": "---"}, {"type": "p", "text": "title: x"},
      {"type": "p", "text": "---"}, {"type": "p", "text": "正文"}])"));
}

TEST(Json, LoadingFailures) {
  // A top-level array, truncated text and a leading byte-order mark each raise invalid_argument.
  // String values are returned untrimmed.
  EXPECT_THROW(load_json("[1, 2]"), std::invalid_argument);
  EXPECT_THROW(load_json("{"), std::invalid_argument);
  EXPECT_THROW(load_json("\xEF\xBB\xBF{\"title\": \"x\"}"), std::invalid_argument);
  EXPECT_EQ(load_json(R"({"title": " x "})")["title"], " x ");
}

TEST(Quotes, PairsOnOneLineBecomeChineseQuotes) {
  // ASCII quotes are paired left to right on one line. The odd third quote stays ASCII, a pair
  // split by a newline is left alone, and an empty pair still converts.
  EXPECT_EQ(normalize_quotes(R"(关于"张三"和"李四"的"通知)"), "关于“张三”和“李四”的\"通知");
  EXPECT_EQ(normalize_quotes("\"a\nb\""), "\"a\nb\"");
  EXPECT_EQ(normalize_quotes("\"\""), "“”");
}

TEST(ChooseFont, NumberedParagraphs) {
  // With surrounding blanks allowed, numerals of one or two characters before "、" or inside "（）"
  // are recognised. Three-character numerals and Arabic "1." fall back to the body font.
  EXPECT_EQ(choose_font_for_paragraph("一、总体要求"), LEVEL1_FONT);
  EXPECT_EQ(choose_font_for_paragraph("  十二、其他"), LEVEL1_FONT);
  EXPECT_EQ(choose_font_for_paragraph("十二三、太远"), BODY_FONT);
  EXPECT_EQ(choose_font_for_paragraph("（一）目标"), SUBTITLE_FONT);
  EXPECT_EQ(choose_font_for_paragraph("（十一）目标"), SUBTITLE_FONT);
  EXPECT_EQ(choose_font_for_paragraph("（一百一）太远"), BODY_FONT);
  EXPECT_EQ(choose_font_for_paragraph("1. 任务"), BODY_FONT);
}

// The texts of the body paragraphs, blank ones as "".
std::vector<std::string> texts(const tinker::docx::Document& doc) {
  std::vector<std::string> out;
  // Only the first run is read, so each paragraph is identified by its leading text.
  for (const Paragraph& p : doc.body) out.push_back(p.runs.empty() ? "" : p.runs[0].text);
  return out;
}

// Returns the first paragraph whose first run matches. A missing text throws, so the test fails
// instead of reading a paragraph that does not exist.
const Paragraph& find(const tinker::docx::Document& doc, const std::string& text) {
  for (const Paragraph& p : doc.body) {
    if (!p.runs.empty() && p.runs[0].text == text) return p;
  }
  throw std::runtime_error("no paragraph " + text);
}

TEST(BuildDocument, OrderOfPartsFromMarkdown) {
  // The front matter title "不用" is overridden by the first h1. The empty recipient is dropped from
  // the list.
  const Json data = load_markdown(
      "---\ntitle: 不用\nred_header: 红头\nissue_number: 文号\nrecipients: [甲, \"\", 乙]\n"
      "attachments: [方案, 名单]\nsigner: 签发\ndate: 日期\n---\n"
      "# 标题\n## 一级\n### 二级\n#### 三级\n##### 四级\n正文\n# 又一个");
  const auto doc = build_document(data);
  // The order is: red header, issue number, blank, title, blank, recipients joined by "、" and
  // ended with "：", heading levels and body text, the second h1 as plain text, blank, attachments,
  // blank, signer, date. Only the first attachment carries "附件：", and later ones are indented by
  // four spaces.
  EXPECT_EQ(texts(doc),
            (std::vector<std::string>{"红头", "文号", "", "标题", "", "甲、乙：", "一级", "二级", "三级", "四级",
                                      "正文", "又一个", "", "附件：1. 方案", "    2. 名单", "", "签发", "日期"}));
  // An empty optional means the layout leaves that property unset in the paragraph format.
  struct Expect {
    std::string text;
    std::string_view font;
    double size;
    std::optional<Alignment> alignment;
    std::optional<double> first_line;
    std::optional<double> left;
    bool bold;
  };
  // h2 takes the level-one font and h3 the bold subtitle font, while h4 and h5 use the body font.
  // All headings are left aligned with a 32 pt first-line indent, and plain text is justified. The
  // second h1 gets no alignment. The attachment uses a 32 pt left indent instead of a first-line
  // indent.
  const Expect expected[] = {
      {"红头", TITLE_FONT, 22, Alignment::Center, {}, {}, false},
      {"文号", BODY_FONT, 16, Alignment::Center, {}, {}, false},
      {"标题", TITLE_FONT, 22, Alignment::Center, {}, {}, false},
      {"甲、乙：", BODY_FONT, 16, Alignment::Left, {}, {}, false},
      {"一级", LEVEL1_FONT, 16, Alignment::Left, 32, {}, false},
      {"二级", SUBTITLE_FONT, 16, Alignment::Left, 32, {}, true},
      {"三级", BODY_FONT, 16, Alignment::Left, 32, {}, false},
      {"四级", BODY_FONT, 16, Alignment::Left, 32, {}, false},
      {"正文", BODY_FONT, 16, Alignment::Justify, 32, {}, false},
      {"又一个", BODY_FONT, 16, {}, 32, {}, false},
      {"附件：1. 方案", BODY_FONT, 16, {}, {}, 32, false},
      {"签发", BODY_FONT, 16, Alignment::Right, {}, {}, false},
  };
  for (const Expect& e : expected) {
    const Paragraph& p = find(doc, e.text);
    EXPECT_EQ(p.runs[0].font, e.font) << e.text;
    EXPECT_EQ(p.runs[0].size_pt, e.size) << e.text;
    EXPECT_EQ(p.runs[0].bold, e.bold) << e.text;
    EXPECT_EQ(p.format.alignment, e.alignment) << e.text;
    EXPECT_EQ(p.format.first_line_indent_pt, e.first_line) << e.text;
    EXPECT_EQ(p.format.left_indent_pt, e.left) << e.text;
  }
  // Every body paragraph, blanks included, shares exact 29 pt line spacing with no space before or
  // after.
  for (const Paragraph& p : doc.body) {
    EXPECT_EQ(p.format.exact_line_spacing_pt, 29);
    EXPECT_EQ(p.format.space_before_pt, 0);
    EXPECT_EQ(p.format.space_after_pt, 0);
  }
  EXPECT_EQ(doc.page.top_cm, 3.7);
  EXPECT_EQ(doc.page.bottom_cm, 3.5);
  EXPECT_EQ(doc.page.left_cm, 2.5);
  EXPECT_EQ(doc.page.right_cm, 2.5);
}

TEST(BuildDocument, PlainBodyChoosesFontsAndSignsWithTheIssuer) {
  // The body string is split into lines. The blank line is dropped, and "  （一）目标  \r" is trimmed
  // of spaces and the carriage return. Recipients are trimmed and emptied ones dropped. The lone
  // attachment string gets no number. The empty signer gives way to the issuer.
  const auto doc = build_document(Json::parse(
      R"({"title": "标题", "issuer": "机关", "signer": "", "date": "日期", "body": "一、总体\n\n  （一）目标  \r\n1. 任务",
          "attachments": "唯一附件", "recipients": [" 甲 ", "", "乙"]})"));
  EXPECT_EQ(texts(doc), (std::vector<std::string>{"标题", "", "甲、乙：", "一、总体", "（一）目标", "1. 任务", "",
                                                  "附件：唯一附件", "", "机关", "日期"}));
  // Fonts come from the paragraph's numbering, since plain body text has no heading levels. A
  // numbered level-one line is left aligned, while "1. 任务" stays justified like ordinary text.
  EXPECT_EQ(find(doc, "一、总体").runs[0].font, LEVEL1_FONT);
  EXPECT_EQ(find(doc, "一、总体").format.alignment, Alignment::Left);
  EXPECT_TRUE(find(doc, "（一）目标").runs[0].bold);
  EXPECT_EQ(find(doc, "1. 任务").format.alignment, Alignment::Justify);
  EXPECT_EQ(find(doc, "机关").format.alignment, Alignment::Right);
}

TEST(BuildDocument, SignatureBlockOnlyForASignerOrADate) {
  struct Case {
    const char* input;
    std::vector<std::string> tail;  // the paragraphs after the body's "正文"
  };
  // Reading the cases in order: an empty signer with no date gives nothing. Adding a date brings
  // back the issuer. A missing signer key falls back to the issuer. A signer wins over the issuer.
  // Empty arrays count as absent. A date alone prints only the date. A blank paragraph precedes
  // any signature block.
  const Case cases[] = {
      {R"({"issuer": "机关", "signer": ""})", {}},
      {R"({"issuer": "机关", "signer": "", "date": "日期"})", {"", "机关", "日期"}},
      {R"({"issuer": "机关"})", {"", "机关"}},
      {R"({"signer": "签发", "issuer": "机关"})", {"", "签发"}},
      {R"({"signer": [], "date": []})", {}},
      {R"({"date": "日期"})", {"", "日期"}},
  };
  for (const Case& c : cases) {
    Json data = Json::parse(c.input);
    // The body is added after parsing, so every expected list starts with "正文".
    data["body"] = "正文";
    std::vector<std::string> expected{"正文"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(texts(build_document(data)), expected) << c.input;
  }
}

TEST(BuildDocument, BlankFrontMatterKeysLeaveNoListText) {
  // Keys with no value leave no "：" recipients line and no blank separators; only the body
  // remains.
  const Json data = load_markdown("---\ntitle:\nred_header:\nissue_number:\nrecipients:\nsigner:\ndate:\n---\n正文");
  EXPECT_EQ(texts(build_document(data)), (std::vector<std::string>{"正文"}));
}

TEST(Normalize, RefusesNestingBeyondTheCap) {
  Json deep = Json::array();
  Json* innermost = &deep;
  // Each step appends an array to the innermost one and descends into it. Levels 1 to 199 plus the
  // outer array give 200 levels without recursion.
  for (int level = 1; level < 200; ++level) innermost = &innermost->emplace_back(Json::array());
  Json data = {{"title", "x"}, {"body", std::move(deep)}};
  try {
    normalize_input_data(data);
    ADD_FAILURE() << "a value nested 200 deep was copied";
  } catch (const std::invalid_argument& ex) {
    EXPECT_STREQ(ex.what(), "JSON nested deeper than 128 levels");
  }
  // build_document refuses the same over-deep input with the same exception type.
  EXPECT_THROW(build_document(data), std::invalid_argument);
}

TEST(BuildDocument, FooterCarriesThePageNumberField) {
  // The footer is one centred paragraph of six runs. They are a dash, the field begin, the " PAGE
  // " instruction, the separator, the field end and a closing dash. This renders the page number
  // between em dashes, with every run in 宋体 at 14 pt.
  const auto doc = build_document(Json::parse(R"({"body": ["x"]})"));
  ASSERT_EQ(doc.footer.size(), 1u);
  const Paragraph& footer = doc.footer[0];
  EXPECT_EQ(footer.format.alignment, Alignment::Center);
  ASSERT_EQ(footer.runs.size(), 6u);
  EXPECT_EQ(footer.runs[0].text, "— ");
  EXPECT_EQ(footer.runs[1].kind, tinker::docx::RunKind::FieldBegin);
  EXPECT_EQ(footer.runs[2].text, " PAGE ");
  EXPECT_EQ(footer.runs[3].kind, tinker::docx::RunKind::FieldSeparator);
  EXPECT_EQ(footer.runs[4].kind, tinker::docx::RunKind::FieldEnd);
  EXPECT_EQ(footer.runs[5].text, " —");
  for (const auto& run : footer.runs) {
    EXPECT_EQ(run.font, "宋体");
    EXPECT_EQ(run.size_pt, 14);
  }
}

}  // namespace
