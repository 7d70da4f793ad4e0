// The tool interface: schemas, argument checks, the tool set and path resolution.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/tools/path_resolution.hpp"
#include "src/tools/registry.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHomeTest;

// A tool whose schema forbids extra properties, and which fails on request.
class StrictTool final : public Tool {
 public:
  // The name shows up in every error text that run_tool produces for this tool.
  std::string name() const override { return "strict"; }
  std::string description() const override { return "d"; }
  // Only "a" is required. With additionalProperties false, any other key is reported as
  // unexpected.
  json parameters() const override {
    return {{"type", "object"},
            {"properties", {{"a", {{"type", "string"}}}, {"n", {{"type", "integer"}}}}},
            {"required", {"a"}},
            {"additionalProperties", false}};
  }
  // integer_argument rejects a present non-integer "n" but lets an absent one pass, since the
  // "explode" case reaches the throw. The thrown runtime_error is then turned into text by
  // run_tool.
  ToolResult execute(const json& arguments, const ToolCallContext&) override {
    integer_argument(arguments, "n");
    if (arguments.at("a") == "explode") throw std::runtime_error("boom");
    return ToolResult("ok");
  }
};

// Every tool's schema must have exactly the keys "type" and "function", and "function" exactly
// name, description and parameters, each equal to the tool's own accessor.
TEST(ToolSchema, EveryToolSendsTypeFunctionAndExactlyTheThreeFields) {
  for (const ToolPtr& tool : make_tools()) {
    const json schema = tool->schema();
    EXPECT_EQ(schema.size(), 2u) << tool->name();
    EXPECT_EQ(schema.at("type"), "function");
    const json& function = schema.at("function");
    EXPECT_EQ(function.size(), 3u);
    EXPECT_EQ(function.at("name"), tool->name());
    EXPECT_EQ(function.at("description"), tool->description());
    EXPECT_EQ(function.at("parameters"), tool->parameters());
    EXPECT_EQ(function.at("parameters").at("type"), "object");
  }
  // A schema's own additionalProperties must pass through schema() unchanged.
  StrictTool strict;
  EXPECT_EQ(strict.schema().at("function").at("parameters").at("additionalProperties"), false);
}

// Names, descriptions and parameter texts are pinned exactly, as is the order of all twelve tools.
TEST(ToolSchema, TheSetHasItsFixedOrderAndTexts) {
  const ToolSet tools = make_tools();
  std::vector<std::string> names;
  for (const ToolPtr& tool : tools) names.push_back(tool->name());
  EXPECT_EQ(names, (std::vector<std::string>{"bash", "read_file", "write_file", "edit_file", "glob", "grep", "sql",
                                             "inspect_excel", "query_excel", "write_excel", "tool_search",
                                             "defer_execute_tool"}));

  EXPECT_EQ(get_tool("read_file", tools)->description(),
            "Read a file's contents with line numbers. Always read a file before editing it.");
  EXPECT_EQ(get_tool("grep", tools)->parameters().at("properties").at("pattern").at("description"),
            "Regex pattern to search for");
  EXPECT_EQ(get_tool("edit_file", tools)->parameters().at("required"), (json{"file_path", "old_string", "new_string"}));
  EXPECT_EQ(get_tool("bash", tools)->description(),
            "Execute a shell command. Returns stdout, stderr, and exit code. Use this for running tests, installing "
            "packages, git operations, etc.");

  // With the Windows platform in the ports, bash describes itself and its command parameter in
  // terms of PowerShell.
  ToolSetPorts ports;
  ports.platform = Platform::windows;
  const ToolSet windows = make_tools(std::nullopt, std::nullopt, std::nullopt, ports);
  const ToolPtr bash = get_tool("bash", windows);
  EXPECT_EQ(bash->description(),
            "Execute a shell command (PowerShell on Windows, bash on Unix). Returns stdout, stderr, and exit code. Use "
            "this for running tests, installing packages, git operations, etc.");
  EXPECT_EQ(bash->parameters().at("properties").at("command").at("description"), "The PowerShell command to run");
  EXPECT_EQ(bash->parameters().at("properties").at("timeout").at("description"), "Timeout in seconds (default 120)");
}

TEST(ToolLookup, FindsByNameAndAnswersNoneForUnknown) {
  const ToolSet first = make_tools(), second = make_tools();
  // grep is at index 5 in the fixed order (bash, read_file, write_file, edit_file, glob, grep), so
  // lookup returns that very pointer.
  EXPECT_EQ(get_tool("grep", first), first[5]);
  EXPECT_EQ(get_tool("no_such_tool", first), nullptr);
  // Two calls to make_tools give separate tool objects, and separate deferred contexts, while
  // tool_search and defer_execute_tool of one set share a single context.
  EXPECT_NE(get_tool("bash", first), get_tool("bash", second));  // each agent gets its own tools
  // ... and its own deferred context, shared by the two bridge tools of its set.
  ASSERT_NE(get_tool("tool_search", first)->deferred_context(), nullptr);
  EXPECT_EQ(get_tool("tool_search", first)->deferred_context(),
            get_tool("defer_execute_tool", first)->deferred_context());
  EXPECT_NE(get_tool("tool_search", first)->deferred_context(), get_tool("tool_search", second)->deferred_context());
  // The one-argument get_tool looks in the process-wide ALL_TOOLS(), which returns the same object
  // each time.
  EXPECT_EQ(get_tool("glob"), get_tool("glob"));                 // the process-wide set is built once
  EXPECT_EQ(&ALL_TOOLS(), &ALL_TOOLS());
}

// Argument faults become "Error: bad arguments for strict: ...", covering a missing or extra key,
// a non-object, and a non-integer "n". The float 3.0 passes as an integer here while 2.5 does not.
// An exception from execute becomes "Error executing strict: ...".
TEST(ToolArguments, BadArgumentsAreReportedAsTextAndOtherFailuresAsExecutionErrors) {
  StrictTool tool;
  const struct {
    json arguments;
    std::string expected;
  } cases[] = {
      {json::object(), "Error: bad arguments for strict: missing required argument 'a'"},
      {{{"a", "x"}, {"b", 1}}, "Error: bad arguments for strict: unexpected argument 'b'"},
      {json::array(), "Error: bad arguments for strict: arguments must be a JSON object"},
      {{{"a", "x"}, {"n", "three"}}, "Error: bad arguments for strict: argument 'n' must be an integer"},
      {{{"a", "x"}, {"n", 2.5}}, "Error: bad arguments for strict: argument 'n' must be an integer"},
      {{{"a", "x"}, {"n", 3.0}}, "ok"},
      {{{"a", "explode"}}, "Error executing strict: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_tool(tool, c.arguments).content, c.expected) << c.arguments.dump();
}

// A file_path of the wrong JSON type is refused with the same bad-arguments wording.
TEST(ToolArguments, FileToolsRefuseWronglyTypedArguments) {
  const ToolPtr read = get_tool("read_file", make_tools());
  EXPECT_EQ(run_tool(*read, {{"file_path", 7}}).content,
            "Error: bad arguments for read_file: argument 'file_path' must be a string");
}

// TempHomeTest supplies the home() that "~" expands to.
class PathResolution : public TempHomeTest {};

// Relative paths are joined to the working directory, "." and ".." are removed, and symlinks are
// resolved. "~" and "~/..." expand to home(), and absolute paths are only canonicalised.
TEST_F(PathResolution, MapsExpandsJoinsAndCanonicalises) {
  TempDir work;
  fs::create_directories(work.path() / "real" / "deep");
  fs::create_symlink(work.path() / "real", work.path() / "link");
  const struct {
    std::string given;
    fs::path expected;
  } cases[] = {
      {"notes.txt", work.path() / "notes.txt"},
      {"real/../real/deep/./f", work.path() / "real" / "deep" / "f"},
      {"link/deep", work.path() / "real" / "deep"},  // symlinks followed
      {"~/a.txt", home() / "a.txt"},
      {"~", home()},
      {"/etc/../etc/hostname", "/etc/hostname"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tool_path(c.given, work.path()), c.expected) << c.given;
}

// Without the variable, a drive-letter path is just a relative name joined to "/". With it on,
// "C:\..." becomes "/mnt/c/..." with forward slashes. ScopedEnv limits the setting to the rest of
// this test.
TEST_F(PathResolution, WindowsPathsAreMappedOnlyWhenSwitchedOn) {
  EXPECT_EQ(resolve_tool_path("C:\\Users\\a\\b.txt", fs::path("/")), fs::path("/C:\\Users\\a\\b.txt"));
  ScopedEnv mapping("KESTREL_WINDOWS_WSL_PATH_MAPPING", "on");
  EXPECT_EQ(resolve_tool_path("C:\\Users\\a\\b.txt", fs::path("/")), fs::path("/mnt/c/Users/a/b.txt"));
}

TEST_F(PathResolution, WithoutWorkingDirectoryARelativePathStaysRelativeToTheProcess) {
  // weakly_canonical is used because x/y.txt need not exist.
  EXPECT_EQ(resolve_tool_path("x/y.txt", std::nullopt), fs::weakly_canonical(fs::current_path() / "x/y.txt"));
}

}  // namespace
}  // namespace corvane
