// The memory agent: its loop, job tools, confinement, sessions, structured output and the model adapters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "mnemo/agent/agent_tools.hpp"
#include "mnemo/agent/agent_wrapper.hpp"
#include "mnemo/components/as_llm/as_llm.hpp"
#include "mnemo/mnemo.hpp"
#include "tests/mnemo/fake_chat_model.hpp"
#include "tests/mnemo/fakes.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using mnemo_test::ScriptedChatModel;
using mnemo_test::text_reply;
using mnemo_test::tool_reply;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test builds a Mnemo app with an agent wrapper and two jobs, then points its as_llm
// component at a scripted chat model.
class AgentTest : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Registers the test fakes before any app is built in the test.
    mnemo_test::register_fakes();
    workspace_ = home() / "ws";
  }

  // An application with the agent and two jobs: `ok_job` answers its tag, `bad_job` fails.
  void build(std::vector<ScriptedChatModel::Reply> script, json wrapper = json::object(), std::string tag = "done") {
    // The backend is forced to agent_framework whatever options the caller passes in wrapper.
    wrapper["backend"] = "agent_framework";
    // ok_job runs one record_step that yields tag and takes an object with a string x. bad_job's
    // only step is marked to fail.
    const json jobs = {
        {"ok_job",
         {{"backend", "base"},
          {"description", "does it"},
          {"parameters", {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}},
          {"steps", json::array({{{"backend", "record_step"}, {"tag", tag}}})}}},
        {"bad_job",
         {{"backend", "base"}, {"steps", json::array({{{"backend", "record_step"}, {"tag", "b"}, {"fail", true}}})}}}};
    app_ = std::make_unique<mnemo::Mnemo>(json{{"workspace_dir", workspace_.string()},
                                               {"enable_logo", false},
                                               {"service", {{"backend", "http"}}},
                                               {"components",
                                                {{"as_llm", {{"default", {{"backend", "openai"}, {"model", "m"}}}}},
                                                 {"agent_wrapper", {{"default", wrapper}}}}},
                                               {"jobs", jobs}});
    // After start, the scripted model replaces the as_llm component's model. Its requests record
    // everything the agent sent.
    app_->start();
    model_ = std::make_shared<ScriptedChatModel>(std::move(script));
    llm()->set_model(model_);
  }
  mnemo::BaseAsLLM* llm() {
    // dynamic_cast yields null if the component is missing or of another type; llm() does not
    // check for that.
    return dynamic_cast<mnemo::BaseAsLLM*>(app_->context().find_component(mnemo::ComponentEnum::as_llm, "default"));
  }
  // The cast is dereferenced without a null check, so a missing agent_wrapper component is
  // undefined behaviour.
  mnemo::AsAgentWrapper& agent() {
    return *dynamic_cast<mnemo::AsAgentWrapper*>(
        app_->context().find_component(mnemo::ComponentEnum::agent_wrapper, "default"));
  }
  // Every fixture reply uses the same user message, "please".
  mnemo::AgentReply reply(const json& options) { return agent().reply("please", options, {}); }

  fs::path workspace_;
  std::unique_ptr<mnemo::Mnemo> app_;
  std::shared_ptr<ScriptedChatModel> model_;
};

TEST_F(AgentTest, JobToolsRunAndEveryFailureComesBackAsAnErrorResult) {
  // A tool call whose arguments are a JSON string instead of an object.
  mnemo::ChatResult not_an_object;
  not_an_object.tool_calls.push_back({"c9", "ok_job", json("text")});
  // Round one calls three tools; round two returns the call with bad arguments; round three is
  // text padded with spaces.
  build({tool_reply({{"ok_job", {{"x", "1"}}}, {"bad_job", json::object()}, {"no_such_tool", json::object()}}),
         [=](const json&) { return not_an_object; }, text_reply("  filed it  ")});
  const auto result = reply({{"job_tools", {"ok_job", "bad_job"}}, {"system_prompt", "be brief"}});
  // The final text is trimmed.
  EXPECT_EQ(result.result, "filed it");
  ASSERT_EQ(model_->requests.size(), 3u);
  EXPECT_EQ(model_->requests[0]["messages"][0], json({{"role", "system"}, {"content", "be brief"}}));
  // By default the tools are the three read-only workspace tools and then the listed jobs, in
  // their listed order.
  EXPECT_THAT(model_->tool_names(0), ElementsAre("glob", "grep", "read_file", "ok_job", "bad_job"))
      << "no shell, no free writes by default";
  // The next request carries the tool results in call order. Each failure is turned into an
  // "Error: " result rather than stopping the run.
  const auto first = mnemo_test::tool_results(model_->requests[1]);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], "done");
  EXPECT_EQ(first[1], "Error: step b failed");
  EXPECT_EQ(first[2], "Error: unknown tool 'no_such_tool'");
  EXPECT_EQ(mnemo_test::tool_results(model_->requests[2]).back(), "Error: tool arguments must be a JSON object");
  // Naming a job that is not configured in job_tools throws.
  EXPECT_THROW(reply({{"job_tools", {"missing_job"}}}), std::runtime_error);
}

TEST_F(AgentTest, RepliesStopAfterTwentyRoundsAndLongToolResultsAreCut) {
  // The tag is 60000 characters long, so ok_job's result is larger than the cut-off.
  build({tool_reply({{"ok_job", json::object()}})}, json::object(), std::string(60000, 'x'));
  std::vector<mnemo::StreamChunk> chunks;
  const auto result = agent().reply_stream("go", json{{"job_tools", {"ok_job"}}},
                                           [&](const mnemo::StreamChunk& chunk) {
                                             chunks.push_back(chunk);
                                             return true;
                                           },
                                           {});
  EXPECT_EQ(model_->requests.size(), 20u);
  EXPECT_EQ(result.result, "Exceeded max iterations (20 rounds)");
  const std::string seen = mnemo_test::tool_results(model_->requests[1]).at(0);
  // The cut result stays below 51200 bytes plus 400 bytes of room for the truncation notice.
  EXPECT_LT(seen.size(), 51200u + 400u);
  EXPECT_THAT(seen, HasSubstr("<<TRUNCATION_NOTICE>>"));
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().chunk_type, mnemo::ChunkEnum::reply_start);
  EXPECT_EQ(chunks.back().chunk_type, mnemo::ChunkEnum::reply_end);
  bool error_chunk = false;
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk.session_id.value_or(""), result.session_id);
    // The error chunk carries the message without the round count, unlike result.result.
    if (chunk.chunk_type == mnemo::ChunkEnum::error) error_chunk = *chunk.chunk == "Exceeded max iterations";
  }
  EXPECT_TRUE(error_chunk);
}

TEST_F(AgentTest, StreamChunksFollowTheRun) {
  build({tool_reply({{"ok_job", json::object()}}), text_reply("all done")});
  std::vector<std::string> kinds;
  agent().reply_stream("go", json{{"job_tools", {"ok_job"}}},
                       [&](const mnemo::StreamChunk& chunk) {
                         kinds.push_back(std::string(mnemo::to_string(chunk.chunk_type)) + ":" +
                                         (chunk.chunk->is_string() ? chunk.chunk->get<std::string>() : ""));
                         return true;
                       },
                       {});
  // The order of stream chunks: start, usage, the tool call in fragments, the tool result, usage,
  // content, usage and end.
  EXPECT_THAT(kinds, ElementsAre("reply_start:", "usage:", HasSubstr("usage:{\"input_tokens\""),
                                 "tool_call:{\"id\":\"call_1\",\"name\":\"ok_job\"}", "tool_call:{}",
                                 "tool_call:", "tool_result:", "tool_result:done",
                                 "tool_result:", "usage:", "content:all done", HasSubstr("usage:"), "reply_end:"));
}

TEST_F(AgentTest, SessionsAreCheckedSavedResumedAndForked) {
  build({text_reply("one"), text_reply("two"), text_reply("three")});
  // Three bad option sets each throw with an exact message, and none of them reaches the model.
  for (const auto& [options, message] :
       std::vector<std::pair<json, std::string>>{{{{"session_id", "abc"}}, "session_id must be a valid UUID: 'abc'"},
                                                 {{{"resume", "6f1c2b7e-0000-4000-8000-000000000001"},
                                                   {"session_id", "6f1c2b7e-0000-4000-8000-000000000002"}},
                                                  "session_id cannot be used with resume unless fork_session=True"},
                                                 {{{"resume", "6f1c2b7e-0000-4000-8000-000000000003"}},
                                                  "session not found: 6f1c2b7e-0000-4000-8000-000000000003"}}) {
    try {
      reply(options);
      ADD_FAILURE() << message;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  EXPECT_TRUE(model_->requests.empty()) << "nothing reached the model";

  // An upper-case UUID is accepted and stored in lower case.
  const std::string id = "6F1C2B7E-AAAA-4000-8000-00000000000A";
  const auto first = reply({{"session_id", id}});
  EXPECT_EQ(first.session_id, "6f1c2b7e-aaaa-4000-8000-00000000000a");
  // The session is saved as <id>.jsonl, and its first line is a record named __state__.
  const fs::path file = agent().session_directory() / (first.session_id + ".jsonl");
  ASSERT_TRUE(fs::exists(file));
  const std::string saved = common::read_file(file);
  EXPECT_EQ(json::parse(saved.substr(0, saved.find('\n')))["name"], "__state__");

  // Forking gives a new id and carries the earlier context, but leaves the original file
  // unchanged.
  const auto forked = agent().reply("again", json{{"resume", first.session_id}, {"fork_session", true}}, {});
  EXPECT_NE(forked.session_id, first.session_id);
  EXPECT_EQ(common::read_file(file), saved) << "the resumed session is left as it was";
  EXPECT_THAT(model_->requests[1]["messages"].dump(), HasSubstr("please")) << "the fork carries the context";

  // Resuming without a fork writes to the original file.
  agent().reply("third", json{{"resume", first.session_id}}, {});
  EXPECT_NE(common::read_file(file), saved);
}

TEST_F(AgentTest, OldSessionFilesArePrunedOnTheFirstReply) {
  build({text_reply("ok")});
  const fs::path dir = agent().session_directory();
  fs::create_directories(dir);
  for (const char* name : {"old.jsonl", "new.jsonl"}) std::ofstream(dir / name) << "{}\n";
  // Backdated 11 days; after the first reply the old file is gone and the fresh one stays.
  fs::last_write_time(dir / "old.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(24 * 11));
  reply(json::object());
  EXPECT_FALSE(fs::exists(dir / "old.jsonl"));
  EXPECT_TRUE(fs::exists(dir / "new.jsonl"));
}

TEST_F(AgentTest, StructuredOutputIsOneForcedToolCall) {
  // A plain text reply comes first. The next round is forced to the structured-output tool, whose
  // arguments become structured_output.
  build({text_reply("thinking done"), tool_reply({{"generate_structured_output", {{"action", "CREATE"}}}})});
  const json schema = {{"type", "object"}, {"properties", {{"action", {{"type", "string"}}}}}};
  const auto result = reply({{"output_schema", schema}});
  ASSERT_EQ(model_->requests.size(), 2u);
  EXPECT_EQ(model_->requests[1]["tool_choice"]["function"]["name"], "generate_structured_output");
  EXPECT_EQ(*result.structured_output, json({{"action", "CREATE"}}));
  EXPECT_EQ(result.to_json()["structured_output"]["action"], "CREATE");
}

TEST_F(AgentTest, WorkspaceToolsStayInsideAndRefuseSecrets) {
  fs::create_directories(workspace_ / "daily" / "2025-01-01");
  fs::create_directories(workspace_ / "metadata");
  fs::create_directories(home() / "outside");
  std::ofstream(workspace_ / "daily" / "2025-01-01" / "a.md") << "tea is good\n";
  std::ofstream(workspace_ / ".env") << "TOKEN=tea-secret\n";
  std::ofstream(workspace_ / "metadata" / "state.json") << "tea state\n";
  std::ofstream(home() / "outside" / "x.md") << "tea outside\n";
  fs::create_symlink(home() / "outside", workspace_ / "escape");
  // The jail's root is the canonical workspace, and "metadata" is the directory it blocks.
  const mnemo::WorkspaceJail jail{fs::canonical(workspace_), "metadata"};
  const auto tools = mnemo::workspace_read_tools(jail);
  const auto call = [&](const std::string& name, const json& arguments) {
    for (const auto& tool : tools) {
      if (tool.name == name) return tool.call(arguments, {});
    }
    return mnemo::ToolOutcome{"no tool", true};
  };
  struct Case {
    const char* name;
    std::string path;
    bool allowed;
  };
  // Paths to the note, relative or absolute, are allowed. A system file, "..", .env, the metadata
  // directory and a symlink that leads out are all refused.
  for (const auto& c : std::vector<Case>{{"note", "daily/2025-01-01/a.md", true},
                                         {"absolute inside", (workspace_ / "daily/2025-01-01/a.md").string(), true},
                                         {"system file", "/etc/passwd", false},
                                         {"dot dot", "../../x", false},
                                         {"env file", ".env", false},
                                         {"metadata", "metadata/state.json", false},
                                         {"symlink out", "escape/x.md", false}}) {
    const auto outcome = call("read_file", {{"file_path", c.path}});
    EXPECT_EQ(!outcome.is_error, c.allowed) << c.name << ": " << outcome.text;
    if (!c.allowed) {
      EXPECT_THAT(outcome.text, StartsWith("Error")) << c.name;
    }
  }
  // glob returns only the note: .env, metadata, the symlink and the directories themselves are all
  // left out.
  EXPECT_EQ(call("glob", {{"pattern", "**/*"}}).text, "daily/2025-01-01/a.md");
  // grep with ignore_case matches "TEA" and reports path:line: text.
  EXPECT_EQ(call("grep", {{"pattern", "TEA"}, {"ignore_case", true}}).text, "daily/2025-01-01/a.md:1: tea is good\n");
  EXPECT_TRUE(call("glob", {{"pattern", "*"}, {"path", "../outside"}}).is_error);
}

TEST_F(AgentTest, TheOptedInShellIsConfinedAndTimedOut) {
  fs::create_directories(workspace_);
  const mnemo::WorkspaceJail jail{fs::canonical(workspace_), "metadata"};
  // The variable is set in this process before the tools are made. Below, the process value wins
  // over the .env value, and the .env-only variable reaches just the child shell.
  testsupport::ScopedEnv set("MNEMO_TEST_KEPT", std::string("process"));
  const auto tools = mnemo::workspace_write_tools(jail, {"bash", "write_file"},
                                                  {{"MNEMO_TEST_KEPT", "dotenv"}, {"MNEMO_TEST_NEW", "fromenv"}},
                                                  std::chrono::milliseconds(300));
  ASSERT_EQ(tools.size(), 2u);
  const auto bash = [&](const std::string& command) { return tools[0].call({{"command", command}}, {}); };
  // The shell runs in the jail root, and its output begins with the exit code.
  EXPECT_EQ(bash("pwd").text, "exit code: 0\n" + jail.root.string() + "\n");
  EXPECT_EQ(bash("cat; echo end").text, "exit code: 0\nend\n") << "standard input is /dev/null";
  EXPECT_EQ(bash("echo $MNEMO_TEST_KEPT $MNEMO_TEST_NEW").text, "exit code: 0\nprocess fromenv\n");
  EXPECT_EQ(getenv("MNEMO_TEST_NEW"), nullptr) << "the .env never enters this process";
  // "sleep 5" runs past the 300 ms timeout and comes back as an error.
  const auto slow = bash("sleep 5");
  EXPECT_TRUE(slow.is_error);
  EXPECT_THAT(slow.text, HasSubstr("timed out"));
  EXPECT_TRUE(tools[1].call({{"file_path", "../x.md"}, {"content", "x"}}, {}).is_error);
  EXPECT_TRUE(tools[1].call({{"file_path", ".env"}, {"content", "x"}}, {}).is_error);
  EXPECT_FALSE(tools[1].call({{"file_path", "notes/new.md"}, {"content", "x"}}, {}).is_error);
  EXPECT_EQ(common::read_file(workspace_ / "notes/new.md"), "x");
  // Asking for a tool name that is not known throws.
  EXPECT_THROW(mnemo::workspace_write_tools(jail, {"rm"}, {}), std::runtime_error);
}

TEST_F(AgentTest, ProvidersDifferByEndpointAndThinkingSwitch) {
  struct Case {
    const char* backend;
    const char* base_url;
    json thinking_off;  // extra_body without chat_template_kwargs
  };
  // Each provider has its own default base URL and its own extra_body switch for turning thinking
  // off, next to the shared chat_template_kwargs.
  const std::vector<Case> cases = {
      {"openai", "https://api.openai.com/v1", json::object()},
      {"dashscope", "https://dashscope.aliyuncs.com/compatible-mode/v1", {{"enable_thinking", false}}},
      {"deepseek", "https://api.deepseek.com/v1", {{"thinking", {{"type", "disabled"}}}}},
      {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai", json::object()},
      {"moonshot", "https://api.moonshot.cn/v1", {{"thinking", {{"type", "disabled"}}}}},
      {"ollama", "http://127.0.0.1:11434/v1", {{"think", false}}},
      {"xai", "https://api.x.ai/v1", json::object()},
  };
  for (const auto& c : cases) {
    const auto settings = mnemo::make_chat_settings(
        c.backend, {{"model", "m"}, {"api_key", "sk-abcdefgh123"}, {"parameters", {{"max_tokens", 9}}}});
    EXPECT_EQ(settings.base_url, c.base_url) << c.backend;
    json extra = (*settings.request_params)["extra_body"];
    EXPECT_EQ(extra["chat_template_kwargs"], json({{"thinking", false}})) << c.backend;
    extra.erase("chat_template_kwargs");
    EXPECT_EQ(extra, c.thinking_off) << c.backend;
    EXPECT_EQ((*settings.request_params)["max_tokens"], 9);
    // describe() must not show the key past its prefix.
    EXPECT_EQ(settings.describe().find("abcdefgh123"), std::string::npos) << "the key is masked";
  }
  const auto custom = mnemo::make_chat_settings("openai", {{"base_url", "http://h/v1"}});
  EXPECT_EQ(custom.base_url, "http://h/v1");

  // The anthropic backend refuses to start and points to the openai backend, yet the check below
  // shows it is still registered.
  mnemo::AnthropicAsLLM anthropic(mnemo::ComponentConfig(json{{"backend", "anthropic"}}), nullptr);
  try {
    anthropic.start();
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("use backend openai"));
  }
  for (const char* backend : {"openai", "anthropic", "dashscope", "deepseek", "gemini", "moonshot", "ollama", "xai"}) {
    EXPECT_TRUE(mnemo::registry().get(mnemo::ComponentEnum::as_llm, backend)) << backend;
  }
}

TEST_F(AgentTest, AdaptersBuildTheirModelThroughTheInstalledFactory) {
  std::vector<std::string> built;
  // The previous factory is saved and restored at the end of the test.
  const auto previous = mnemo::chat_model_factory();
  mnemo::set_chat_model_factory([&](const mnemo::ChatModelSettings& settings) {
    built.push_back(settings.provider + ":" + settings.model);
    return std::make_shared<ScriptedChatModel>(std::vector<ScriptedChatModel::Reply>{}, settings.model);
  });
  mnemo::DeepSeekAsLLM llm(mnemo::ComponentConfig(json{{"backend", "deepseek"}, {"model", "d1"}}), nullptr);
  llm.start();
  // Changing the model attribute builds a second model through the installed factory, as the two
  // entries in built show.
  EXPECT_TRUE(llm.set_attribute("model", json("d2")));
  EXPECT_EQ(llm.model()->model_name(), "d2");
  EXPECT_EQ(built, (std::vector<std::string>{"deepseek:d1", "deepseek:d2"}));
  mnemo::set_chat_model_factory(previous);
}

}  // namespace
