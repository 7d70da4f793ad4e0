// The command line, argument resolution, the registry and the main flow, driven in process.
#include "src/builtin_skill_runtime/runner.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/temp_home.hpp"

namespace {

using tinker::CommandLine;
using Args = std::vector<std::string>;

TEST(ParseCommandLine, AcceptsEachFormInAnyOrder) {
  // Repeated --arg values collect in order. Values that start with '-' or are empty are kept as
  // arguments, not read as flags.
  CommandLine cl = tinker::parse_command_line({"--arg", "add", "--name", "calculator", "--arg", "-1", "--arg", ""});
  EXPECT_EQ(cl.name, "calculator");
  ASSERT_TRUE(cl.arg_values);
  EXPECT_EQ(*cl.arg_values, (Args{"add", "-1", ""}));

  // The "--flag=value" form is accepted. --help is recorded without stopping the parse of the
  // other flags.
  cl = tinker::parse_command_line({"--args=[1]", "--name=x", "--help"});
  EXPECT_EQ(cl.name, "x");
  EXPECT_TRUE(cl.help);
  EXPECT_EQ(cl.args_json, "[1]");

  cl = tinker::parse_command_line({"--name", "x", "--args-file", "a.json"});
  EXPECT_EQ(cl.args_file, "a.json");
}

TEST(ParseCommandLine, RefusesWhatTheParserMustReject) {
  // Refused: no arguments, --help or --args without --name, --name without a value, an unknown
  // flag, a positional word, and any two of --arg, --args and --args-file together.
  const std::vector<Args> refused = {
      {},
      {"--help"},
      {"--args", "[]"},
      {"--name"},
      {"--name", "x", "--bogus"},
      {"--name", "x", "stray"},
      {"--name", "x", "--arg", "a", "--args", "[]"},
      {"--name", "x", "--args", "[]", "--args-file", "f"},
      {"--name", "x", "--args-file", "f", "--arg", "a"},
  };
  for (const Args& argv : refused) {
    EXPECT_THROW(tinker::parse_command_line(argv), tinker::UsageError) << ::testing::PrintToString(argv);
  }
}

class ResolveArguments : public testsupport::TempHomeTest {};

TEST_F(ResolveArguments, ArgAndArgsGiveTheSameList) {
  CommandLine by_arg;
  by_arg.arg_values = Args{"add", "1", "2"};
  CommandLine by_args;
  by_args.args_json = R"(["add", "1", "2"])";
  EXPECT_EQ(tinker::resolve_arguments(by_arg), tinker::resolve_arguments(by_args));
  // With no argument source given, the resolved list is empty.
  EXPECT_EQ(tinker::resolve_arguments(CommandLine{}), Args{});
}

TEST_F(ResolveArguments, ErrorsNameTheProblem) {
  struct Case {
    std::string args_json;
    std::string message_start;
  };
  // The nesting case builds 129 '[' and 129 ']', one level past the 128 cap, and expects the
  // parser's own error text after the prefix.
  const Case cases[] = {
      {R"({"a": 1})", "--args must be a JSON array"},
      {"\"text\"", "--args must be a JSON array"},
      {"[1,", "--args must be a valid JSON array: "},
      {"\xEF\xBB\xBF[\"add\"]",
       "--args must be a valid JSON array: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {std::string(129, '[') + std::string(129, ']'),
       "--args must be a valid JSON array: [json.exception.parse_error.101] parse error: JSON nested deeper than 128"},
  };
  for (const Case& c : cases) {
    CommandLine cl;
    cl.args_json = c.args_json;
    try {
      tinker::resolve_arguments(cl);
      ADD_FAILURE() << c.args_json;
    } catch (const tinker::SkillError& ex) {
      // rfind at position 0 only matches at the start, so this checks that the message begins with
      // the expected text.
      EXPECT_EQ(std::string(ex.what()).rfind(c.message_start, 0), 0u) << ex.what();
    }
  }
}

TEST_F(ResolveArguments, ArgsFileIsReadAsUtf8) {
  CommandLine cl;
  cl.args_file = (home() / "args.json").string();
  testsupport::write_text(*cl.args_file, "[\"多行\\n文本\", \"it's \\\"quoted\\\"\"]");
  EXPECT_EQ(tinker::resolve_arguments(cl), (Args{"多行\n文本", "it's \"quoted\""}));

  // In this file, position 2 counts the '[' and '"' before the bad byte.
  testsupport::write_text(*cl.args_file, "[\"\xff\"]");
  EXPECT_THROW(
      {
        try {
          tinker::resolve_arguments(cl);
        } catch (const tinker::SkillError& ex) {
          EXPECT_STREQ(ex.what(), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
          throw;
        }
      },
      tinker::SkillError);

  cl.args_file = (home() / "missing.json").string();
  EXPECT_THROW(tinker::resolve_arguments(cl), tinker::SkillError);
}

// A registry whose modules register on demand; "misnamed" registers a different name than it claims.
tinker::SkillManifest test_manifest(int& loads) {
  // A first argument "fail" makes the skill throw. Otherwise it returns ok with its arguments
  // echoed.
  struct Echo : tinker::Skill {
    std::string_view name() const override { return "echo"; }
    std::string help() const override { return "echo help"; }
    nlohmann::ordered_json run(const std::vector<std::string>& args) override {
      if (!args.empty() && args[0] == "fail") throw std::runtime_error("echo failed");
      return {{"ok", true}, {"args", args}};
    }
  };
  tinker::SkillManifest manifest;
  // The echo module counts its loads. The misnamed module registers "other", not the name its
  // manifest key suggests.
  manifest.modules = {
      {"skills.echo",
       [&loads](tinker::SkillRegistry& r) {
         ++loads;
         r.register_skill("Echo", "echo", [] { return std::make_unique<Echo>(); });
       }},
      {"skills.misnamed",
       [](tinker::SkillRegistry& r) { r.register_skill("Other", "other", [] { return std::make_unique<Echo>(); }); }},
  };
  // Maps each skill name to the module that should register it, so discovering one name loads only
  // that module.
  manifest.module_by_name = {{"echo", "skills.echo"}, {"misnamed", "skills.misnamed"}};
  return manifest;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the whole main flow in process and captures both streams and the status.
Outcome run(tinker::SkillRegistry& registry, const Args& argv) {
  std::ostringstream out, err;
  const int status = tinker::run_tinker(argv, registry, out, err);
  return {status, out.str(), err.str()};
}

TEST(Registry, LoadsModulesOnceAndRefusesBadRegistrations) {
  int loads = 0;
  tinker::SkillRegistry registry(test_manifest(loads));
  // Discovering echo twice and then all skills loads skills.echo only once. skill_names lists only
  // registered skills, while available names also include the manifest's "misnamed".
  registry.discover_skill("echo");
  registry.discover_skill("echo");
  registry.discover_skills();
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(registry.skill_names(), (Args{"echo", "other"}));
  EXPECT_EQ(registry.available_skill_names(), (Args{"echo", "misnamed", "other"}));

  // The factory returns null, which is enough because each registration here is refused before any
  // skill is built.
  auto factory = [] { return std::unique_ptr<tinker::Skill>(); };
  try {
    registry.register_skill("Nameless", "", factory);
    ADD_FAILURE();
  } catch (const tinker::SkillError& ex) {
    EXPECT_STREQ(ex.what(), "Nameless.name must be set");
  }
  try {
    registry.register_skill("Echo2", "echo", factory);
    ADD_FAILURE();
  } catch (const tinker::SkillError& ex) {
    EXPECT_STREQ(ex.what(), "Duplicate built-in skill registration: echo");
  }
}

TEST(RunTinker, StatusesAndPrintedObjects) {
  int loads = 0;
  tinker::SkillRegistry registry(test_manifest(loads));
  Outcome r = run(registry, {"--name", "echo", "--arg", "值", "--arg", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\": true, \"args\": [\"值\", \"2\"]}\n");
  EXPECT_EQ(r.err, "");

  // --help prints the skill's help and returns 0 without reading --args, so the invalid JSON there
  // is never parsed.
  r = run(registry, {"--name", "echo", "--help", "--args", "{not json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "echo help\n");

  // A skill that throws gives status 1 and an error object on standard output.
  r = run(registry, {"--name", "echo", "--args", "[\"fail\"]"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"error\": \"echo failed\"}\n");

  // The misnamed module never registers "misnamed", so the name is unknown. The reply lists the
  // available names with status 1.
  r = run(registry, {"--name", "misnamed"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"error\": \"Unknown skill 'misnamed'\", \"available\": [\"echo\", \"misnamed\", \"other\"]}\n");

  // A usage error gives status 2, with nothing on standard output and the usage text on standard
  // error.
  r = run(registry, {"--name", "echo", "--arg", "x", "--args", "[]"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("usage: tinker"), std::string::npos);
}

TEST(RunTinker, BuiltinManifestKnowsAllSixSkills) {
  tinker::SkillRegistry registry(tinker::builtin_manifest());
  const Args six = {"calculator", "example_skill", "generate_docx", "generate_mindmap", "gov_format", "image_analysis"};
  EXPECT_EQ(registry.available_skill_names(), six);
  registry.discover_skills();
  EXPECT_EQ(registry.skill_names(), six);
  // Each created skill reports the same name it was registered under.
  for (const std::string& name : six) EXPECT_EQ(registry.create_skill(name)->name(), name);
}

}  // namespace
