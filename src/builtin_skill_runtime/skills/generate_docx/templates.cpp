/*
 * Holds the 14 typesetting templates as a function-local static table, plus the four-level heading
 * numbering schemes. Each Template row is initialised by position, so its values must follow the
 * Template declaration's field order; B, N, exact and multiple keep the rows short. Template names
 * must match the template_name entries of the doc_types catalogue, and GENERAL_DOC must stay
 * because template_named falls back to it.
 */
#include "src/builtin_skill_runtime/skills/generate_docx/templates.hpp"

namespace tinker::docspec {
namespace {

// B and N fill the third field of each style tuple.
constexpr bool B = true;   // bold
constexpr bool N = false;  // not bold
// Spacing fixed at pt points; render prints it as "固定行距 <pt>pt".
constexpr LineSpacing exact(double pt) {
  return {true, pt};
}
// Spacing as a multiple of single spacing; render prints the factor with a decimal, e.g. 1.25.
constexpr LineSpacing multiple(double factor) {
  return {false, factor};
}

}  // namespace

// Columns: name, margins top/bottom/left/right (cm), no page number on page 1, title style, Western font,
// h1-h4 styles, body font and size, line spacing, first-line indent, footer size, table header colour,
// numbering. Styles: font, size, bold, alignment, space before/after (pt).
const std::vector<Template>& templates() {
  using enum Numbering;
  // clang-format off
  static const std::vector<Template> table = {
      {"GOV_DOC", 3.7, 3.5, 2.8, 2.6, true, {"宋体", "二号", N, 'C', 24, 12}, "TNR",
       {{"黑体", "三号", B, 'L', 14, 6}, {"楷体", "三号", B, 'L', 8, 4}, {"仿宋", "三号", B, 'L', 4, 2},
        {"仿宋", "三号", N, 'L', 2, 1}},
       "仿宋", "三号", exact(28), true, "四号", "404040", Chinese},
      {"GOV_JUDICIAL", 2.54, 2.54, 3.17, 3.17, false, {"黑体", "三号", B, 'C', 18, 9}, "TNR",
       {{"黑体", "三号", B, 'L', 12, 6}, {"宋体", "小四", N, 'L', 8, 4}, {"仿宋", "小四", N, 'L', 4, 2},
        {"仿宋", "小四", N, 'L', 2, 1}},
       "宋体", "四号", exact(28), true, "五号", "1F3864", Chinese},
      {"BUSINESS_CONTRACT", 2.5, 2.5, 3.0, 2.5, false, {"黑体", "三号", B, 'C', 18, 9}, "TNR",
       {{"黑体", "小四", B, 'L', 12, 6}, {"楷体", "小四", B, 'L', 8, 4}, {"宋体", "小四", N, 'L', 4, 2},
        {"宋体", "小四", N, 'L', 2, 1}},
       "宋体", "小四", multiple(1.5), true, "小五", "1F3864", Chinese},
      {"BUSINESS_TENDER", 2.6, 2.2, 2.5, 2.5, false, {"黑体", "三号", B, 'C', 18, 9}, "Calibri",
       {{"微软雅黑", "小四", B, 'L', 12, 6}, {"宋体", "小四", B, 'L', 8, 4}, {"宋体", "五号", N, 'L', 4, 2},
        {"宋体", "五号", N, 'L', 2, 1}},
       "宋体", "小四", multiple(1.5), true, "小五", "2F5496", Chinese},
      {"BUSINESS_PLAN", 2.5, 2.2, 3.0, 2.5, false, {"黑体", "小初", B, 'C', 36, 12}, "Calibri",
       {{"黑体", "小四", B, 'L', 14, 6}, {"宋体", "小四", B, 'L', 8, 4}, {"宋体", "小四", N, 'L', 4, 2},
        {"宋体", "小四", N, 'L', 2, 1}},
       "宋体", "小四", multiple(1.5), true, "小五", "2F5496", Chinese},
      {"ACADEMIC_PAPER", 2.5, 2.5, 3.1, 3.2, false, {"仿宋", "三号", N, 'C', 48, 30}, "TNR",
       {{"黑体", "四号", B, 'L', 16, 8}, {"楷体", "小四", N, 'L', 8, 4}, {"宋体", "五号", N, 'L', 4, 2},
        {"宋体", "五号", N, 'L', 2, 1}},
       "宋体", "五号", multiple(1.25), true, "五号", "404040", Chinese},
      {"ACADEMIC_LESSON", 2.54, 2.54, 3.17, 3.17, false, {"黑体", "三号", B, 'C', 18, 9}, "Calibri",
       {{"黑体", "四号", B, 'L', 14, 6}, {"宋体", "小四", B, 'L', 8, 4}, {"宋体", "小四", N, 'L', 4, 2},
        {"宋体", "小四", N, 'L', 2, 1}},
       "宋体", "小四", exact(24), true, "小五", "1A5276", Chinese},
      {"TECH_MANUAL", 2.5, 2.5, 2.5, 2.5, false, {"黑体", "四号", B, 'C', 24, 12}, "Calibri",
       {{"黑体", "三号", B, 'C', 12, 6}, {"楷体", "四号", N, 'L', 8, 4}, {"宋体", "五号", N, 'L', 4, 2},
        {"宋体", "五号", N, 'L', 2, 1}},
       "宋体", "五号", multiple(1.25), false, "五号", "0070C0", Decimal},
      {"MEDICAL_DOC", 2.54, 2.54, 3.17, 3.17, false, {"黑体", "三号", B, 'C', 18, 9}, "TNR",
       {{"黑体", "三号", B, 'L', 12, 6}, {"宋体", "小四", N, 'L', 8, 4}, {"仿宋", "小四", N, 'L', 4, 2},
        {"仿宋", "小四", N, 'L', 2, 1}},
       "仿宋", "四号", exact(28), true, "小五", "117A65", Chinese},
      {"MARKETING_DOC", 2.5, 2.2, 3.0, 2.5, false, {"黑体", "小初", B, 'C', 36, 12}, "Calibri",
       {{"黑体", "小四", B, 'L', 14, 6}, {"宋体", "小四", B, 'L', 8, 4}, {"宋体", "小四", N, 'L', 4, 2},
        {"宋体", "小四", N, 'L', 2, 1}},
       "宋体", "小四", multiple(1.5), true, "小五", "2F5496", Chinese},
      {"LEGAL_DOC", 2.54, 2.54, 3.17, 3.17, false, {"黑体", "三号", B, 'C', 18, 9}, "TNR",
       {{"黑体", "小四", B, 'L', 12, 6}, {"楷体", "小四", B, 'L', 8, 4}, {"宋体", "小四", N, 'L', 4, 2},
        {"仿宋", "小四", N, 'L', 2, 1}},
       "宋体", "小四", multiple(1.5), true, "小五", "1F3864", Chinese},
      {"FINANCE_REPORT", 2.54, 2.54, 3.17, 3.17, false, {"黑体", "三号", B, 'C', 18, 9}, "TNR",
       {{"黑体", "四号", B, 'L', 12, 6}, {"楷体", "小四", B, 'L', 8, 4}, {"宋体", "小四", N, 'L', 4, 2},
        {"宋体", "小四", N, 'L', 2, 1}},
       "宋体", "四号", exact(28), true, "五号", "2F5496", Chinese},
      {"ENGINEERING_DOC", 2.54, 2.54, 3.17, 3.17, false, {"黑体", "三号", B, 'C', 18, 9}, "Calibri",
       {{"黑体", "四号", B, 'C', 12, 6}, {"楷体", "小四", B, 'L', 8, 4}, {"宋体", "小四", N, 'L', 4, 2},
        {"宋体", "小四", N, 'L', 2, 1}},
       "宋体", "小四", multiple(1.25), false, "小五", "1A5276", Engineering},
      {"GENERAL_DOC", 2.5, 2.5, 3.0, 2.5, false, {"黑体", "三号", B, 'C', 24, 12}, "Calibri",
       {{"黑体", "四号", B, 'L', 12, 6}, {"宋体", "小四", B, 'L', 8, 4}, {"宋体", "小四", N, 'L', 4, 2},
        {"宋体", "小四", N, 'L', 2, 1}},
       "宋体", "小四", multiple(1.5), true, "小五", "2F5496", Chinese},
  };
  // clang-format on
  return table;
}

// Returns the four level texts of a scheme, h1 first, as static arrays that outlive the call.
const std::array<std::string_view, 4>& numbering_lines(Numbering numbering) {
  static constexpr std::array<std::string_view, 4> CHINESE = {"一、二、三、", "（一）（二）（三）", "1. 2. 3.",
                                                              "（1）（2）（3）"};
  static constexpr std::array<std::string_view, 4> DECIMAL = {"1.", "1.1", "1.1.1", "1.1.1.1"};
  // Engineering numbers the first two levels decimally and the lower two like the Chinese scheme.
  static constexpr std::array<std::string_view, 4> ENGINEERING = {"1.", "1.1", "1. 2. 3.", "（1）（2）（3）"};
  switch (numbering) {
    case Numbering::Decimal:
      return DECIMAL;
    case Numbering::Engineering:
      return ENGINEERING;
    case Numbering::Chinese:
      break;
  }
  // Chinese is also what any value outside the three named cases gets, since the switch only
  // returns for the other two.
  return CHINESE;
}

}  // namespace tinker::docspec
