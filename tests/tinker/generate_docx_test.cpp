// The typesetting-specification skill: every type against its golden text, and the answers around it.
#include "src/builtin_skill_runtime/skills/generate_docx/generate_docx.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/builtin_skill_runtime/registry.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/build_paths.hpp"

namespace {

using namespace tinker::docspec;
using Json = nlohmann::ordered_json;

// Each call builds a fresh registry from the built-in manifest with only generate_docx discovered,
// so tests share no skill state.
Json run(const std::vector<std::string>& args) {
  tinker::SkillRegistry registry(tinker::builtin_manifest());
  registry.discover_skill("generate_docx");
  return registry.create_skill("generate_docx")->run(args);
}

// Returns the SkillError message, or "no error" when the command succeeds; any other exception
// escapes and fails the test.
std::string error_of(const std::vector<std::string>& args) {
  try {
    run(args);
  } catch (const tinker::SkillError& ex) {
    return ex.what();
  }
  return "no error";
}

TEST(GenerateDocx, EveryTypeMatchesItsGoldenText) {
  // 19 catalogue types, each with a golden file named after its doc_type.
  ASSERT_EQ(doc_types().size(), 19u);
  for (const DocTypeInfo& info : doc_types()) {
    const std::string golden =
        testsupport::read_text((testsupport::source_root() / "tests/tinker/golden") / (std::string(info.doc_type) + ".txt"));
    // A missing golden file reads back as empty text; this makes that case fail by name instead of
    // as a text mismatch.
    ASSERT_FALSE(golden.empty()) << info.doc_type;
    EXPECT_EQ(build_spec(info.doc_type, Platform::Linux), golden) << info.doc_type;
  }
}

TEST(GenerateDocx, ListTypesInCatalogueOrder) {
  const Json result = run({"list_types"});
  EXPECT_EQ(result["ok"], true);
  ASSERT_EQ(result["doc_types"].size(), 19u);
  // Index 0 is GOV_DOC, index 8 is a type using the TECH_MANUAL template and index 18 is
  // GENERAL_DOC, so the catalogue order is fixed at both ends and inside.
  EXPECT_EQ(result["doc_types"][0],
            Json::parse(R"({"doc_type": "GOV_DOC", "description": "党政机关公文（GB/T 9704-2012）",
                                                    "template": "GOV_DOC"})"));
  EXPECT_EQ(result["doc_types"][8]["template"], "TECH_MANUAL");
  EXPECT_EQ(result["doc_types"][18]["doc_type"], "GENERAL_DOC");
}

TEST(GenerateDocx, LowerCaseTypeAndTemplateSpecifics) {
  // A lower-case type is accepted and answered with its upper-case name.
  const Json gov = run({"get_spec", "gov_doc"});
  EXPECT_EQ(gov["doc_type"], "GOV_DOC");
  const std::string spec = gov["spec"];
  EXPECT_NE(spec.find("首页不显示页码"), std::string::npos);
  EXPECT_NE(spec.find("- 正文（body）：三号（16pt）"), std::string::npos);
  EXPECT_NE(spec.find("固定行距 28pt"), std::string::npos);

  // TECH_SRS takes its layout from the TECH_MANUAL template, as the spec text states.
  const std::string srs = *build_spec("TECH_SRS", Platform::Linux);
  EXPECT_NE(srs.find("使用模板：TECH_MANUAL"), std::string::npos);
  EXPECT_NE(srs.find("首行缩进 0pt（无）"), std::string::npos);
  EXPECT_NE(srs.find("- 四级：1.1.1.1"), std::string::npos);

  const std::string paper = *build_spec("ACADEMIC_PAPER", Platform::Linux);
  EXPECT_NE(paper.find("五号（10.5pt），中文字体"), std::string::npos);
  EXPECT_NE(paper.find("首行缩进 21.0pt（2字符）"), std::string::npos);
}

TEST(GenerateDocx, PlatformsDifferOnlyInFaceNames) {
  std::string windows = *build_spec("GOV_DOC", Platform::Windows);
  const std::string linux_text = *build_spec("GOV_DOC", Platform::Linux);
  EXPECT_NE(windows, linux_text);
  const std::pair<const char*, const char*> faces[] = {{"'宋体'", "'Noto Serif CJK SC'"},
                                                       {"'黑体'", "'Noto Sans CJK SC'"},
                                                       {"'楷体'", "'AR PL UKai CN'"},
                                                       {"'仿宋'", "'AR PL UMing HK'"},
                                                       {"'Times New Roman'", "'Liberation Serif'"}};
  for (const auto& [win, lin] : faces) {
    // Each find starts over from the front; the loop ends because no replacement contains the name
    // it replaces.
    for (std::size_t pos; (pos = windows.find(win)) != std::string::npos;) windows.replace(pos, strlen(win), lin);
  }
  // After the five Windows faces are mapped to their Linux ones the texts are equal, so nothing
  // else differs.
  EXPECT_EQ(windows, linux_text);
  // Other and macOS are spot-checked for one face each.
  EXPECT_NE(build_spec("GOV_DOC", Platform::Other)->find("'TNR'"), std::string::npos);
  EXPECT_NE(build_spec("BUSINESS_TENDER", Platform::MacOS)->find("'PingFang SC'"), std::string::npos);
}

TEST(GenerateDocx, DescriptorAndErrors) {
  EXPECT_EQ(run({}), Json::parse(R"({"skill": "generate_docx", "supported_commands": [["list_types"],
                                      ["get_spec", "<DOC_TYPE>"]]})"));
  // help answers with the same descriptor as no arguments.
  EXPECT_EQ(run({"help"}), run({}));
  EXPECT_EQ(error_of({"get_spec"}),
            "get_spec 需要1个参数: DOC_TYPE\n示例: --args '[\"get_spec\", \"FINANCE_REPORT\"]'\n"
            "可用类型见: --args '[\"list_types\"]'");
  // The unknown type is echoed upper-cased, 'memo' as 'MEMO'.
  EXPECT_EQ(error_of({"get_spec", "memo"}), "未知文档类型: 'MEMO'\n可用类型见: --args '[\"list_types\"]'");
  EXPECT_EQ(error_of({"render"}), "未知命令: 'render'\n支持的命令: list_types, get_spec");
}

}  // namespace
