// The real tinker executable as a child process: command-line forms, exit statuses and JSON lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/build_paths.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/tinker/child_process.hpp"

namespace {

using Json = nlohmann::json;
using tinker_test::ProcessResult;
using tinker_test::run_process;

// Every test here runs with HOME set to a fresh temporary directory and no session bus named;
// tinker() puts the built executable's path in front of the given arguments.
class TinkerE2e : public testsupport::TempHomeTest {
 protected:
  ProcessResult tinker(std::vector<std::string> args, const std::optional<std::string>& stdin_text = {},
                       const std::optional<std::filesystem::path>& cwd = {}) {
    args.insert(args.begin(), testsupport::tinker_exe());
    return run_process(args, stdin_text, cwd);
  }
};

// Status 2 marks a command-line error, reported on stderr with nothing on stdout; statuses 0 and 1
// answer on stdout and leave stderr empty, which the last check in the loop ties together.
TEST_F(TinkerE2e, CalculatorForms) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The cases show several rules. An upper-case operation is accepted, and --args and --name may
  // come in either order. A 1e20 sum prints as a full integer while the operands print as floats.
  // Mixing --arg with --args or omitting --name is a usage error, and an object in --args gives an
  // error line with status 1.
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
  // An unknown name gives status 1, and the error line lists the six skill names, alphabetical in
  // the expected text.
  const ProcessResult r = tinker({"--name", "nosuch"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "{\"error\": \"Unknown skill 'nosuch'\", \"available\": [\"calculator\", \"example_skill\", "
            "\"generate_docx\", \"generate_mindmap\", \"gov_format\", \"image_analysis\"]}\n");
}

TEST_F(TinkerE2e, HelpIgnoresTheArguments) {
  // --help succeeds even though the --args value that follows it is malformed JSON.
  const ProcessResult r = tinker({"--name", "calculator", "--help", "--args", "{broken"});
  EXPECT_EQ(r.exit_status, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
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
  // The second file names an input and an output below the not-yet-existing directory o. The input
  // is 15 bytes: a, space, quote, quoted (6), quote, space, 值 (3 in UTF-8) and the newline.
  testsupport::write_text(file, Json::array({input.string(), (home() / "o" / "out.txt").string()}).dump());
  r = tinker({"--name", "example_skill", "--args-file", file.string()});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(Json::parse(r.out)["bytes"], 15);

  // The file begins with [ and a quote, so the invalid byte sits at offset 2, as the message
  // states.
  testsupport::write_text(file, "[\"\xc3\x28\"]");
  r = tinker({"--name", "calculator", "--args-file", file.string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "{\"error\": \"'utf-8' codec can't decode byte 0xc3 in position 2: invalid continuation byte\"}\n");
}

TEST_F(TinkerE2e, UnavailableSkillsExitOne) {
  // Both names appear in the skill list, yet each answers status 1 with the not-available message,
  // even for an empty argument list.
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
  // The spec text must equal the golden file byte for byte, as read from the source tree.
  EXPECT_EQ(result["spec"],
            testsupport::read_text((testsupport::source_root() / "tests/tinker/golden") / "FINANCE_REPORT.txt"));
  EXPECT_EQ(r.out.find("\\u"), std::string::npos) << "non-ASCII must be written as is";
}

// Every entry below `root` with its type, size, device and modification time, so a test can show that
// a refused run changed nothing.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> entries;
  // The iterator and lstat only read metadata, so the FIFO and the device are recorded without
  // being opened, where a read could block.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // Keys are paths relative to root; equal snapshots mean no entry was added, removed, resized,
    // retyped or touched.
    entries[std::filesystem::relative(entry.path(), root).string()] =
        std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_rdev) + "/" +
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return entries;
}

// Each case must end within 10 s with status 1 and a single line. That line holds a JSON object
// whose only key is error and whose message contains the expected text, and the directory tree
// must be left unchanged.
TEST_F(TinkerE2e, HostileInputsAndOutputsEndInTheErrorLine) {
  const auto dir = home();
  testsupport::write_text(dir / "in.txt", "text\n");
  // Nothing writes to this FIFO, so a run that read or wrote it would block; the time-out turns
  // such a hang into a failure.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "d");
  // A character device like /dev/full where the run may make one; a FIFO stands in otherwise.
  const auto device = dir / "d" / "full";
  if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) != 0) {
    ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0);
  }
  // 30001 opening brackets and no closing ones, far past the 128-level limit that the expected
  // message names.
  testsupport::write_text(dir / "deep_args.json", std::string(30001, '['));
  testsupport::write_text(dir / "bom_args.json", "\xEF\xBB\xBF[\"add\", \"1\", \"2\"]");
  // The brackets are balanced, so the body is valid JSON and only its depth can be refused.
  testsupport::write_text(dir / "deep.json",
                          "{\"title\": \"x\", \"body\": " + std::string(70000, '[') + std::string(70000, ']') + "}");
  // Sparse, so the file costs no disk while being past the documents' size cap.
  const auto large = dir / "large.txt";
  testsupport::write_text(large, "");
  // (64 << 20) + 1 is 67108865 bytes, one byte past 64 MiB.
  std::filesystem::resize_file(large, (64u << 20) + 1);

  const std::string deep_args = std::string(60000, '[') + std::string(60000, ']');
  const std::string too_deep = "nested deeper than 128 levels";
  const std::string not_regular = "not a regular file: ";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string error_part;
  };
  // Paths are relative to dir, the child's working directory, and messages repeat them as given;
  // the exception is the document output, which is reported as an absolute path. The new/../d/full
  // case names a directory that does not exist, and the snapshot shows it was not made.
  const Case cases[] = {
      {"args file nested 30001 deep", {"--name", "calculator", "--args-file", "deep_args.json"}, too_deep},
      {"--args nested 60000 deep", {"--name", "calculator", "--args", deep_args}, too_deep},
      {"document body nested 70000 deep",
       {"--name", "gov_format", "--arg", "generate_json", "--arg", "deep.json", "--arg", "out.docx"},
       too_deep},
      {"/dev/zero as input",
       {"--name", "example_skill", "--arg", "/dev/zero", "--arg", "copy.txt"},
       not_regular + "/dev/zero"},
      {"FIFO as text input", {"--name", "example_skill", "--arg", "fifo", "--arg", "copy.txt"}, not_regular + "fifo"},
      {"FIFO as document input",
       {"--name", "gov_format", "--arg", "generate_markdown", "--arg", "fifo", "--arg", "out.docx"},
       not_regular + "fifo"},
      {"FIFO as args file", {"--name", "calculator", "--args-file", "fifo"}, not_regular + "fifo"},
      {"input past the size cap",
       {"--name", "example_skill", "--arg", "large.txt", "--arg", "copy.txt"},
       "larger than 64 MiB: large.txt"},
      {"device as text output",
       {"--name", "example_skill", "--arg", "in.txt", "--arg", "d/full"},
       not_regular + "d/full"},
      {"FIFO as text output", {"--name", "example_skill", "--arg", "in.txt", "--arg", "fifo"}, not_regular + "fifo"},
      {"device behind a directory still to be made",
       {"--name", "example_skill", "--arg", "in.txt", "--arg", "new/../d/full"},
       not_regular + "new/../d/full"},
      {"device as document output",
       {"--name", "gov_format", "--arg", "generate_markdown", "--arg", "in.txt", "--arg", "d/full"},
       not_regular + (dir / "d" / "full").string()},
      {"byte-order mark in the args file",
       {"--name", "calculator", "--args-file", "bom_args.json"},
       "--args must be a valid JSON array: Unexpected UTF-8 BOM"},
  };
  for (const Case& c : cases) {
    const auto before = tree_snapshot(dir);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), testsupport::tinker_exe());
    // 10 s instead of the default 120, so a blocked FIFO read fails fast.
    const ProcessResult r = run_process(argv, {}, dir, std::chrono::seconds(10));
    if (r.timed_out) {
      ADD_FAILURE() << c.what << ": still running after 10 s";
      continue;
    }
    EXPECT_EQ(r.exit_status, 1) << c.what;
    // Exactly one newline: the error line and nothing else.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.what;
    // With a null callback and exceptions off, bad JSON yields a discarded value instead of
    // throwing, so the next check reports it.
    const Json error = Json::parse(r.out, nullptr, false);
    if (!error.is_object() || error.size() != 1 || !error.contains("error")) {
      ADD_FAILURE() << c.what << ": not the error line: " << r.out;
      continue;
    }
    EXPECT_NE(error["error"].get<std::string>().find(c.error_part), std::string::npos) << c.what << ": " << r.out;
    EXPECT_EQ(tree_snapshot(dir), before) << c.what;
  }
}

// The front matter gives a title, but the heading below it is what the result's title must be.
constexpr const char* MARKDOWN = "---\ntitle: 标题\nrecipients: 各单位\n---\n# 关于\"测试\"的通知\n正文\n";

TEST_F(TinkerE2e, GovFormatWritesBesideTheInputAndReplacesAtomically) {
  const auto input = home() / "doc.md";
  testsupport::write_text(input, MARKDOWN);
  // No output path is given, so the .docx goes beside the input and is reported with an absolute
  // path, while input echoes the argument as written; the upper-case MARKDOWN mode is accepted.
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
  // generate_markdown is the two-argument form of generate with MARKDOWN; it runs over the
  // existing file after that file's mode was changed to 0640.
  r = tinker({"--name", "gov_format", "--args", R"(["generate_markdown", "doc.md"])"}, {}, home());
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(testsupport::read_text(home() / "doc.docx"), first) << "same input, same bytes";
  struct stat st {};
  ::stat((home() / "doc.docx").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its mode";
  // Any name containing .doc.docx. would be a temporary copy left after the replacement.
  for (const auto& entry : std::filesystem::directory_iterator(home())) {
    EXPECT_EQ(entry.path().filename().string().find(".doc.docx."), std::string::npos) << "temporary left behind";
  }
}

TEST_F(TinkerE2e, GovFormatStdinDefaultsUnderTheApplicationRoot) {
  // A private application root: the executable copied into resources/builtin-runtime of a new tree.
  testsupport::TempDir app;
  const auto runtime = app.path() / "resources" / "builtin-runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::copy_file(testsupport::tinker_exe(), runtime / "tinker");
  const ProcessResult r =
      run_process({(runtime / "tinker").string(), "--name", "gov_format", "--args", R"(["generate_json", "-"])"},
                  R"({"title": "标准输入", "body": ["正文"]})", home());
  ASSERT_EQ(r.exit_status, 0) << r.out;
  // The root is two directories above the executable: tinker sits in resources/builtin-runtime, so
  // the file lands in outputs under app.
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
  // The cases cover input that is missing, of the wrong JSON type, cut short, not UTF-8, or
  // carrying a control character, plus an unknown mode, too few or too many arguments, and an
  // unknown command.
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
    // Cleared first so that cases with no input text run with no in.x at all; removing a missing
    // file is not an error.
    std::filesystem::remove(home() / "in.x");
    if (!c.input_text.empty()) testsupport::write_text(home() / "in.x", c.input_text);
    const ProcessResult r = tinker({"--name", "gov_format", "--args", c.args}, {}, home());
    EXPECT_EQ(r.exit_status, 1) << c.args;
    const Json error = Json::parse(r.out);
    EXPECT_EQ(error.size(), 1u);
    // The message must start with the expected text and be the object's only key.
    EXPECT_EQ(error["error"].get<std::string>().rfind(c.error_start, 0), 0u) << error["error"];
    // All outputs point into out, so its absence shows that a failure created neither the
    // directory nor the file.
    EXPECT_FALSE(std::filesystem::exists(home() / "out")) << c.args;
  }
}

TEST_F(TinkerE2e, GovFormatDescriptor) {
  // An empty argument list and help give the same descriptor line.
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
