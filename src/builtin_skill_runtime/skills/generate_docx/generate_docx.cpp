/*
 * Builds Chinese Word typesetting specifications. doc_types maps each document type to a template
 * name. build_spec finds the type, fetches the Template through template_named and has render
 * write the page, font, body, numbering and table sections, mapping logical font names to the
 * current platform's faces and size names to points. The skill answers the descriptor, list_types
 * or get_spec, upper-casing the type given to get_spec.
 */
#include "src/builtin_skill_runtime/skills/generate_docx/generate_docx.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "src/builtin_skill_runtime/json_line.hpp"
#include "src/builtin_skill_runtime/registry.hpp"
#include "src/builtin_skill_runtime/skills/generate_docx/templates.hpp"

namespace tinker {
namespace docspec {
namespace {

constexpr std::string_view HELP =
    R"(generate_docx：返回各类文档的中文排版规范（页面、字体字号、行距、缩进、标题编号、表格样式）。

命令：
  list_types               列出全部文档类型及其模板
    --name generate_docx --args '["list_types"]'
  get_spec <DOC_TYPE>      返回指定文档类型的排版规范
    --name generate_docx --args '["get_spec", "<DOC_TYPE>"]'

示例：
  --name generate_docx --args '["get_spec", "FINANCE_REPORT"]')";

// Appended to both get_spec errors so the caller learns how to list the valid types.
constexpr std::string_view LIST_TYPES_HINT = R"(可用类型见: --args '["list_types"]')";

// Chinese size names in points; whole sizes are kept whole so they are written without a decimal.
struct CnSize {
  std::string_view name;
  double points;
};
// Looked up by linear scan in size_points, keyed on the exact name string.
constexpr CnSize CN_PT[] = {{"初号", 42}, {"小初", 36}, {"一号", 26}, {"小一", 24}, {"二号", 22},   {"小二", 18},
                            {"三号", 16}, {"小三", 15}, {"四号", 14}, {"小四", 12}, {"五号", 10.5}, {"小五", 9}};
constexpr double UNKNOWN_SIZE_PT = 12;

double size_points(std::string_view name) {
  for (const CnSize& size : CN_PT) {
    if (size.name == name) return size.points;
  }
  // An unknown size name shows as 12pt instead of failing; the name itself is still printed.
  return UNKNOWN_SIZE_PT;
}

// A number as written in the text: whole values of whole-number quantities without a decimal point,
// fractional quantities (margins, factors, 2 × 10.5) in shortest form with at least one decimal.
std::string number(double value, bool fractional_quantity) {
  // The cast truncates, so the test is true only for whole values: number(28, false) gives "28",
  // while number(1.5, true) and number(3.0, true) go to format_float.
  if (!fractional_quantity && value == static_cast<long>(value)) return std::to_string(static_cast<long>(value));
  return format_float(value);
}

std::string points(double value) {
  // Fractional only when the value has a fraction: 16 gives "16", and 10.5 goes to format_float.
  return number(value, value != static_cast<long>(value));
}

struct FontFaces {
  std::string_view logical, windows, macos, linux;
};
// Each row gives a logical name, then its faces on Windows, macOS and Linux.
constexpr FontFaces FONT_PLATFORM[] = {
    {"宋体", "宋体", "宋体-简", "Noto Serif CJK SC"},
    {"黑体", "黑体", "黑体-简", "Noto Sans CJK SC"},
    {"楷体", "楷体", "楷体-简", "AR PL UKai CN"},
    {"仿宋", "仿宋", "仿宋-简", "AR PL UMing HK"},
    {"微软雅黑", "微软雅黑", "PingFang SC", "Noto Sans CJK SC"},
    {"TNR", "Times New Roman", "Times New Roman", "Liberation Serif"},
    {"Calibri", "Calibri", "Helvetica Neue", "DejaVu Sans"},
};

// For Other the switch breaks and the scan goes on. No later row has the same logical name, so the
// logical name is returned, as it is for a name absent from the table.
std::string face(std::string_view logical, Platform platform) {
  for (const FontFaces& f : FONT_PLATFORM) {
    if (f.logical != logical) continue;
    switch (platform) {
      case Platform::Windows:
        return std::string(f.windows);
      case Platform::MacOS:
        return std::string(f.macos);
      case Platform::Linux:
        return std::string(f.linux);
      case Platform::Other:
        break;
    }
  }
  return std::string(logical);
}

std::string quoted(const std::string& name) {
  return "'" + name + "'";
}

// Codes 'C', 'R' and 'J' are mapped; any other, including 'L', reads as left-aligned.
std::string alignment_word(char align) {
  switch (align) {
    case 'C':
      return "居中";
    case 'R':
      return "右对齐";
    case 'J':
      return "两端对齐";
    default:
      return "左对齐";
  }
}

// Parts are joined with a full-width comma. render passes a Western font only for the title;
// headings get an empty one and no Western part.
std::string style_line(const TextStyle& s, Platform platform, std::string_view western) {
  std::vector<std::string> parts = {
      std::string(s.size) + "（" + points(size_points(s.size)) + "pt）",
      s.bold ? "加粗" : "不加粗",
      alignment_word(s.align),
      "中文字体: " + quoted(face(s.font, platform)),
  };
  if (!western.empty()) parts.push_back("西文字体: " + quoted(face(western, platform)));
  parts.push_back("段前" + std::to_string(s.space_before) + "pt 段后" + std::to_string(s.space_after) + "pt");
  return common::join(parts, "，");
}

std::string body_lines(const Template& t, Platform platform) {
  const double size = size_points(t.body_size);
  std::string out = "- 正文（body）：" + std::string(t.body_size) + "（" + points(size) + "pt），中文字体 " +
                    quoted(face(t.body_font, platform)) + "，西文字体 " + quoted(face(t.western_font, platform)) + "\n";
  // Exact spacing reads as a whole-number quantity ("固定行距 28pt"); a multiple reads as a factor
  // with a decimal ("1.5倍行距").
  const std::string spacing = t.line_spacing.exact ? "固定行距 " + number(t.line_spacing.value, false) + "pt"
                                                   : number(t.line_spacing.value, true) + "倍行距";
  // Twice a fractional size stays a fraction (10.5 gives 21.0); twice a whole size stays whole.
  const bool fractional_size = size != static_cast<long>(size);
  // The indent is twice the body size: 小四 at 12pt gives "24pt（2字符）". With first_line_indent false
  // it reads "0pt（无）".
  const std::string indent = t.first_line_indent ? number(size * 2, fractional_size) + "pt（2字符）" : "0pt（无）";
  out += "  " + spacing + "，首行缩进 " + indent + "\n";
  // Body paragraph spacing is printed as zero for every template.
  out += "  段前0pt 段后0pt\n";
  return out;
}

// Fixed python-docx instructions appended unchanged to every specification.
constexpr std::string_view GUIDANCE = R"(## python-docx 关键操作
- 中文字体：除 run.font.name（西文字体）外，还须设置东亚字体，否则中文不生效：
  run.font.name = '西文字体'
  run._element.get_or_add_rPr().get_or_add_rFonts().set(qn('w:eastAsia'), '中文字体')
- 固定行距（以 28pt 为例）：
  paragraph.paragraph_format.line_spacing_rule = WD_LINE_SPACING.EXACTLY
  paragraph.paragraph_format.line_spacing = Pt(28)
- 多倍行距（以 1.5 倍为例）：
  paragraph.paragraph_format.line_spacing = 1.5
- 首行缩进 2 字符 = 字号的两倍：
  paragraph.paragraph_format.first_line_indent = Pt(正文字号pt * 2)
- 页边距：
  section = document.sections[0]
  section.top_margin = Cm(上); section.bottom_margin = Cm(下)
  section.left_margin = Cm(左); section.right_margin = Cm(右)
)";

std::string render(const DocTypeInfo& info, const Template& t, Platform platform) {
  std::string out;
  out += "文档类型：" + std::string(info.doc_type) + "（" + std::string(info.description) + "）\n";
  out += "使用模板：" + std::string(t.name) + "\n\n";
  out += "## 页面设置\n";
  // Margins are fractional quantities, so a whole margin such as 3.0 keeps its decimal.
  out += "A4（21×29.7cm），页边距：上" + number(t.margin_top, true) + "cm 下" + number(t.margin_bottom, true) +
         "cm 左" + number(t.margin_left, true) + "cm 右" + number(t.margin_right, true) + "cm\n";
  out += t.no_number_on_first_page ? "首页不显示页码\n\n" : "所有页显示页码\n\n";
  out += "## 字体与样式\n";
  out += "- 标题（title）：" + style_line(t.title, platform, t.western_font) + "\n";
  static constexpr std::string_view HEADING_LABELS[] = {"- 一级标题（h1）：", "- 二级标题（h2）：",
                                                        "- 三级标题（h3）：", "- 四级标题（h4）："};
  // Each template's headings hold h1 to h4 in order; index i pairs with the matching label.
  for (int i = 0; i < 4; ++i) out += std::string(HEADING_LABELS[i]) + style_line(t.headings[i], platform, {}) + "\n";
  out += body_lines(t, platform) + "\n";
  out += "## 标题编号风格\n";
  static constexpr std::string_view LEVEL_LABELS[] = {"- 一级：", "- 二级：", "- 三级：", "- 四级："};
  const auto& numbering = numbering_lines(t.numbering);
  for (int i = 0; i < 4; ++i) out += std::string(LEVEL_LABELS[i]) + std::string(numbering[i]) + "\n";
  out += "\n## 表格样式\n";
  // Border widths are held in eighths of a point and divided by 8 for display.
  out += "表头背景色 #" + std::string(t.table_header_color) + "（白色文字），外框线 " +
         format_float(TABLE_BORDER_OUTER_EIGHTHS / 8.0) + "pt，内框线 " +
         format_float(TABLE_BORDER_INNER_EIGHTHS / 8.0) + "pt\n\n";
  out += GUIDANCE;
  return out;
}

const Template& template_named(std::string_view name) {
  const auto& all = templates();
  auto it = std::find_if(all.begin(), all.end(), [&](const Template& t) { return t.name == name; });
  // An unmatched name falls back to GENERAL_DOC. Every template_name in doc_types does appear in
  // the templates table.
  return it != all.end() ? *it : template_named("GENERAL_DOC");
}

}  // namespace

// Decided at compile time from the target's predefined macros, not at run time.
Platform current_platform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::MacOS;
#elif defined(__linux__)
  return Platform::Linux;
#else
  return Platform::Other;
#endif
}

const std::vector<DocTypeInfo>& doc_types() {
  // Built once on first call. Several types share a template; the description notes which template
  // they use.
  static const std::vector<DocTypeInfo> catalogue = {
      {"GOV_DOC", "党政机关公文（GB/T 9704-2012）", "GOV_DOC"},
      {"GOV_JUDICIAL", "司法文书", "GOV_JUDICIAL"},
      {"GOV_DIPLOMATIC", "外交文书（同 GOV_JUDICIAL 模板）", "GOV_JUDICIAL"},
      {"BUSINESS_CONTRACT", "商业合同/协议", "BUSINESS_CONTRACT"},
      {"BUSINESS_TENDER", "标书/投标文件", "BUSINESS_TENDER"},
      {"BUSINESS_PLAN", "商业计划书/创业计划书", "BUSINESS_PLAN"},
      {"ACADEMIC_PAPER", "学术论文/研究报告", "ACADEMIC_PAPER"},
      {"ACADEMIC_LESSON", "教案/教学大纲", "ACADEMIC_LESSON"},
      {"TECH_SRS", "软件需求规格说明书（同 TECH_MANUAL 模板）", "TECH_MANUAL"},
      {"TECH_MANUAL", "技术文档/用户手册", "TECH_MANUAL"},
      {"MEDICAL_RECORD", "病历文书（同 MEDICAL_DOC 模板）", "MEDICAL_DOC"},
      {"MEDICAL_DRUG", "药品说明书（同 MEDICAL_DOC 模板）", "MEDICAL_DOC"},
      {"MARKETING_PLAN", "营销策划（同 MARKETING_DOC 模板）", "MARKETING_DOC"},
      {"MARKETING_ANALYSIS", "市场分析报告（同 MARKETING_DOC 模板）", "MARKETING_DOC"},
      {"LEGAL_OPINION", "法律意见书（同 LEGAL_DOC 模板）", "LEGAL_DOC"},
      {"LEGAL_LITIGATION", "诉讼文书（同 LEGAL_DOC 模板）", "LEGAL_DOC"},
      {"FINANCE_REPORT", "金融/财务报告", "FINANCE_REPORT"},
      {"ENGINEERING_DOC", "工程文档", "ENGINEERING_DOC"},
      {"GENERAL_DOC", "通用商务文档（兜底类型）", "GENERAL_DOC"},
  };
  return catalogue;
}

std::optional<std::string> build_spec(std::string_view doc_type, Platform platform) {
  const auto& all = doc_types();
  auto it = std::find_if(all.begin(), all.end(), [&](const DocTypeInfo& d) { return d.doc_type == doc_type; });
  // The match is exact and case-sensitive; get_spec upper-cases the type before calling.
  if (it == all.end()) return std::nullopt;
  return render(*it, template_named(it->template_name), platform);
}

namespace {

class GenerateDocx : public Skill {
 public:
  static constexpr std::string_view NAME = "generate_docx";
  std::string_view name() const override { return NAME; }
  std::string help() const override { return std::string(HELP); }
  nlohmann::ordered_json run(const std::vector<std::string>& args) override;
};

nlohmann::ordered_json list_types() {
  nlohmann::ordered_json types = nlohmann::ordered_json::array();
  for (const DocTypeInfo& info : doc_types()) {
    types.push_back({{"doc_type", info.doc_type}, {"description", info.description}, {"template", info.template_name}});
  }
  // The catalogue is listed in its own order, with doc_type, description and template for each
  // entry.
  return {{"ok", true}, {"doc_types", std::move(types)}};
}

nlohmann::ordered_json get_spec(const std::vector<std::string>& args) {
  // Only the second argument is used; any further arguments are ignored.
  if (args.size() < 2) {
    throw SkillError(std::string("get_spec 需要1个参数: DOC_TYPE\n") +
                     R"(示例: --args '["get_spec", "FINANCE_REPORT"]')" + "\n" + std::string(LIST_TYPES_HINT));
  }
  // "finance_report" is accepted, and the error message echoes the upper-cased form.
  const std::string doc_type = common::to_upper_ascii(args[1]);
  std::optional<std::string> spec = build_spec(doc_type, current_platform());
  if (!spec) throw SkillError("未知文档类型: '" + doc_type + "'\n" + std::string(LIST_TYPES_HINT));
  return {{"ok", true}, {"doc_type", doc_type}, {"spec", std::move(*spec)}};
}

nlohmann::ordered_json GenerateDocx::run(const std::vector<std::string>& args) {
  if (asks_for_descriptor(args)) return skill_descriptor(NAME, {{"list_types"}, {"get_spec", "<DOC_TYPE>"}});
  // args is non-empty from here on. Command names, unlike the type, are matched case-sensitively.
  if (args[0] == "list_types") return list_types();
  if (args[0] == "get_spec") return get_spec(args);
  throw SkillError("未知命令: '" + args[0] + "'\n支持的命令: list_types, get_spec");
}

}  // namespace
}  // namespace docspec

void register_generate_docx(SkillRegistry& registry) {
  registry.register_skill("GenerateDocxSkill", docspec::GenerateDocx::NAME,
                          [] { return std::make_unique<docspec::GenerateDocx>(); });
}

}  // namespace tinker
