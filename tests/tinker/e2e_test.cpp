// The real tinker executable as a child process: command-line forms, exit statuses and JSON lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/support/temp_home.hpp"
#include "tests/tinker/child_process.hpp"

namespace {

using Json = nlohmann::json;
using tinker_test::ProcessResult;
using tinker_test::run_process;

class TinkerE2e : public testsupport::TempHomeTest {
 protected:
  ProcessResult tinker(std::vector<std::string> args, const std::optional<std::string>& stdin_text = {},
                       const std::optional<std::filesystem::path>& cwd = {}) {
    args.insert(args.begin(), TINKER_EXE);
    return run_process(args, stdin_text, cwd);
  }
};

TEST_F(TinkerE2e, CalculatorForms) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"--name", "calculator", "--arg", "ADD", "--arg", "2", "--arg", "3"},
       0,
       "{\"result\": 5, \"operation\": \"add\", \"a\": 2.0, \"b\": 3.0}\n"},
      {{"--args", R"(["add", "1", "2"])", "--name", "calculator"},
       0,
       "{\"result\": 3, \"operation\": \"add\", \"a\": 1.0, \"b\": 2.0}\n"},
      {{"--name", "calculator", "--args", R"(["add", "1e20", "0"])"},
       0,
       "{\"result\": 100000000000000000000, \"operation\": \"add\", \"a\": 1e+20, \"b\": 0.0}\n"},
      {{"--name", "calculator", "--args", R"(["div", "1", "0"])"}, 1, "{\"error\": \"Division by zero\"}\n"},
      {{"--name", "calculator", "--args", R"({"op": "add"})"}, 1, "{\"error\": \"--args must be a JSON array\"}\n"},
      {{"--name", "calculator", "--arg", "x", "--args", "[]"}, 2, ""},
      {{"--arg", "x"}, 2, ""},
      {{"--name", "calculator", "--unknown"}, 2, ""},
  };
  for (const Case& c : cases) {
    const ProcessResult r = tinker(c.args);
    EXPECT_EQ(r.exit_status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err.empty(), c.status != 2) << r.err;
  }
}

TEST_F(TinkerE2e, UnknownSkillListsAllSix) {
  const ProcessResult r = tinker({"--name", "nosuch"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "{\"error\": \"Unknown skill 'nosuch'\", \"available\": [\"calculator\", \"example_skill\", "
            "\"generate_docx\", \"generate_mindmap\", \"gov_format\", \"image_analysis\"]}\n");
}

TEST_F(TinkerE2e, HelpIgnoresTheArguments) {
  const ProcessResult r = tinker({"--name", "calculator", "--help", "--args", "{broken"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.rfind("calculator：基础数学计算 skill，支持加、减、乘、除。\n", 0), 0u) << r.out;
}

TEST_F(TinkerE2e, ArgsFileCarriesQuotesAndNonUtf8IsAnError) {
  const auto file = home() / "args.json";
  testsupport::write_text(file, R"([1, 2.5, true, null, {"k": "值"}])");
  // example_skill insists on two arguments, so its usage error shows the conversion did not fail.
  ProcessResult r = tinker({"--name", "example_skill", "--args-file", file.string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Usage: --name example_skill"), std::string::npos) << r.out;

  const auto input = home() / "in.txt";
  testsupport::write_text(input, "a \"quoted\" 值\n");
  testsupport::write_text(file, Json::array({input.string(), (home() / "o" / "out.txt").string()}).dump());
  r = tinker({"--name", "example_skill", "--args-file", file.string()});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(Json::parse(r.out)["bytes"], 15);

  testsupport::write_text(file, "[\"\xc3\x28\"]");
  r = tinker({"--name", "calculator", "--args-file", file.string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "{\"error\": \"'utf-8' codec can't decode byte 0xc3 in position 2: invalid continuation byte\"}\n");
}

TEST_F(TinkerE2e, UnavailableSkillsExitOne) {
  for (const char* name : {"generate_mindmap", "image_analysis"}) {
    const ProcessResult r = tinker({"--name", name, "--args", "[]"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, std::string("{\"error\": \"Skill '") + name + "' is not available in this build.\"}\n");
  }
}

TEST_F(TinkerE2e, GetSpecMatchesGoldenOnThisPlatform) {
  const ProcessResult r = tinker({"--name", "generate_docx", "--arg", "get_spec", "--arg", "finance_report"});
  ASSERT_EQ(r.exit_status, 0);
  const Json result = Json::parse(r.out);
  EXPECT_EQ(result["doc_type"], "FINANCE_REPORT");
  EXPECT_EQ(result["spec"], testsupport::read_text(std::filesystem::path(TINKER_GOLDEN_DIR) / "FINANCE_REPORT.txt"));
  EXPECT_EQ(r.out.find("\\u"), std::string::npos) << "non-ASCII must be written as is";
}

constexpr const char* MARKDOWN = "---\ntitle: 标题\nrecipients: 各单位\n---\n# 关于\"测试\"的通知\n正文\n";

TEST_F(TinkerE2e, GovFormatWritesBesideTheInputAndReplacesAtomically) {
  const auto input = home() / "doc.md";
  testsupport::write_text(input, MARKDOWN);
  ProcessResult r = tinker({"--name", "gov_format", "--args", R"(["generate", "MARKDOWN", "doc.md"])"}, {}, home());
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const Json result = Json::parse(r.out);
  EXPECT_EQ(result["output"], (home() / "doc.docx").string());
  EXPECT_EQ(result["title"], "关于\"测试\"的通知");
  EXPECT_EQ(result["source_type"], "markdown");
  EXPECT_EQ(result["input"], "doc.md");
  const std::string first = testsupport::read_text(home() / "doc.docx");
  EXPECT_EQ(first.substr(0, 2), "PK");

  ::chmod((home() / "doc.docx").c_str(), 0640);
  r = tinker({"--name", "gov_format", "--args", R"(["generate_markdown", "doc.md"])"}, {}, home());
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(testsupport::read_text(home() / "doc.docx"), first) << "same input, same bytes";
  struct stat st {};
  ::stat((home() / "doc.docx").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its mode";
  for (const auto& entry : std::filesystem::directory_iterator(home())) {
    EXPECT_EQ(entry.path().filename().string().find(".doc.docx."), std::string::npos) << "temporary left behind";
  }
}

TEST_F(TinkerE2e, GovFormatStdinDefaultsUnderTheApplicationRoot) {
  // A private application root: the executable copied into resources/builtin-runtime of a new tree.
  testsupport::TempDir app;
  const auto runtime = app.path() / "resources" / "builtin-runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::copy_file(TINKER_EXE, runtime / "tinker");
  const ProcessResult r =
      run_process({(runtime / "tinker").string(), "--name", "gov_format", "--args", R"(["generate_json", "-"])"},
                  R"({"title": "标准输入", "body": ["正文"]})", home());
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const auto expected = app.path() / "outputs" / "gov_format_output.docx";
  EXPECT_EQ(Json::parse(r.out)["output"], expected.string());
  EXPECT_TRUE(std::filesystem::exists(expected));
}

TEST_F(TinkerE2e, GovFormatFailuresLeaveNoTrace) {
  struct Case {
    std::string args;
    std::string input_text;  // written to in.x unless empty
    std::string error_start;
  };
  const Case cases[] = {
      {R"(["generate_json", "missing.json", "out/x.docx"])", "", "cannot open"},
      {R"(["generate_json", "in.x", "out/x.docx"])", "[1, 2]", "JSON input must be an object"},
      {R"(["generate_json", "in.x", "out/x.docx"])", "{\"title\": ", "[json.exception.parse_error"},
      {R"(["generate_markdown", "in.x", "out/x.docx"])", "\xff", "'utf-8' codec can't decode byte 0xff"},
      {R"(["generate_json", "in.x", "out/x.docx"])", "{\"title\": \"bell\\u0007\"}", "Text contains the control"},
      {R"(["generate", "html", "in.x"])", "", "generate mode must be 'markdown' or 'json'"},
      {R"(["generate", "json"])", "", "Usage: --name gov_format --args '[\"generate\", \"markdown|json\""},
      {R"(["generate_markdown"])", "", "Usage: --name gov_format --args '[\"generate_markdown\""},
      {R"(["generate_json", "a", "b", "c"])", "", "Usage: --name gov_format --args '[\"generate_json\""},
      {R"(["convert", "a"])", "", "Unsupported command. Use one of: help, generate_markdown, generate_json"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(home() / "in.x");
    if (!c.input_text.empty()) testsupport::write_text(home() / "in.x", c.input_text);
    const ProcessResult r = tinker({"--name", "gov_format", "--args", c.args}, {}, home());
    EXPECT_EQ(r.exit_status, 1) << c.args;
    const Json error = Json::parse(r.out);
    EXPECT_EQ(error.size(), 1u);
    EXPECT_EQ(error["error"].get<std::string>().rfind(c.error_start, 0), 0u) << error["error"];
    EXPECT_FALSE(std::filesystem::exists(home() / "out")) << c.args;
  }
}

TEST_F(TinkerE2e, GovFormatDescriptor) {
  for (const char* args : {"[]", "[\"help\"]"}) {
    const ProcessResult r = tinker({"--name", "gov_format", "--args", args});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out,
              "{\"skill\": \"gov_format\", \"mode\": \"ready\", \"summary\": \"Generate a gov format .docx from "
              "controlled Markdown or JSON input.\", \"supported_commands\": [[\"generate_markdown\", "
              "\"<input.md>\", \"<output.docx?>\"], [\"generate_json\", \"<input.json>\", \"<output.docx?>\"], "
              "[\"generate\", \"markdown\", \"<input.md>\", \"<output.docx?>\"], [\"generate\", \"json\", "
              "\"<input.json>\", \"<output.docx?>\"]]}\n");
  }
}

}  // namespace
