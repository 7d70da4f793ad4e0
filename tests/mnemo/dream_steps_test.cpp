// The nightly dream over a real workspace, with a scripted memory agent in place of the model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "mnemo/agent/agent_wrapper.hpp"
#include "mnemo/config/app_config.hpp"
#include "mnemo/core/registry.hpp"
#include "mnemo/mnemo.hpp"
#include "mnemo/steps/dream/dream_support.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testsupport::read_text;
using testsupport::write_text;

// What the scripted agent was asked, and the replies it gives, in order; shared by one test.
struct Script {
  std::deque<std::string> replies;
  std::vector<json> calls;  // {input, system_prompt, job_tools}
};
// The registry builds the agent from config and context alone, so the script reaches it through
// this global, set in SetUp and cleared in TearDown.
Script* g_script = nullptr;

class ScriptedAgent : public mnemo::BaseAgentWrapper {
 public:
  ScriptedAgent(const mnemo::ComponentConfig& config, mnemo::ApplicationContext* context)
      : BaseAgentWrapper(config, context, "ScriptedAgent") {}
  // Logs every call, then hands out the next reply in order; running out throws, so an unexpected
  // extra agent call fails the job.
  mnemo::AgentReply reply(const json& input, const json& options, std::stop_token) override {
    g_script->calls.push_back({{"input", input},
                               {"system_prompt", options.value("system_prompt", "")},
                               {"job_tools", options.value("job_tools", json::array())}});
    if (g_script->replies.empty()) throw std::runtime_error("no scripted reply left");
    mnemo::AgentReply out;
    out.result = g_script->replies.front();
    g_script->replies.pop_front();
    return out;
  }
  // The chunk sink is ignored; the whole scripted reply is returned at once.
  mnemo::AgentReply reply_stream(const json& input, const json& options, const mnemo::ChunkSink&,
                                 std::stop_token cancel) override {
    return reply(input, options, cancel);
  }
};

class DreamTest : public ::testing::Test {
 protected:
  // Registers the built-in backends plus the "scripted" agent, then writes one note on each of two
  // days.
  void SetUp() override {
    mnemo::register_builtins();
    mnemo::registry().add<ScriptedAgent>("scripted");
    g_script = &script_;
    write_text(root() / "daily/2024-05-01/tea.md", "---\nname: tea\ndescription: tea\n---\n\nThe user brews oolong at 90C.\n");
    write_text(root() / "daily/2024-05-02/trip.md",
        "---\nname: trip\ndescription: trip\n---\n\nTrain to Hangzhou on Friday.\n");
  }
  // The application is closed before the global is cleared, so no agent call can reach a null
  // script.
  void TearDown() override {
    if (app_) app_->close();
    g_script = nullptr;
  }

  fs::path root() const { return dir_.path(); }
  void start(const json& extra = json::object()) {
    json overrides = {{"workspace_dir", dir_.path().string()},
                      {"enable_logo", false},
                      {"log_to_console", false},
                      {"log_to_file", false}};
    // Every step's default agent wrapper becomes the scripted agent, and the three index and watch
    // jobs use the base backend.
    overrides["components"]["agent_wrapper"]["default"] = {{"backend", "scripted"}};
    overrides["jobs"]["index_init"] = {{"backend", "base"}};
    overrides["jobs"]["index_watch"] = {{"backend", "base"}};
    overrides["jobs"]["resource_watch"] = {{"backend", "base"}};
    // `merge_patch` lets a test replace whole entries, such as the auto_dream step list.
    overrides.merge_patch(extra);
    app_ = std::make_unique<mnemo::Application>(mnemo::resolve_app_config(overrides));
    app_->start();
  }
  mnemo::Response dream() { return app_->run_job("auto_dream", {{"date", "2024-05-02"}}); }

  testsupport::TempDir dir_;
  Script script_;
  std::unique_ptr<mnemo::Application> app_;
};

// The reply puts YAML in a fenced block after prose; the tests below expect "Wiki" to come out as
// "wiki", the absolute path and the unit citing a note outside the material to be dropped, and the
// keywords trimmed with the empty one gone.
const char* kExtract = R"(Here you go:
```yaml
units:
  - name: tea-habit
    bucket: Wiki
    summary: Brews oolong at 90C.
    paths: [daily/2024-05-01/tea.md, /etc/passwd]
  - name: trip-plan
    bucket: personal
    summary: Goes to Hangzhou by train on Friday.
    paths: [daily/2024-05-02/trip.md]
  - name: invented
    bucket: wiki
    summary: Cites nothing it was given.
    paths: [daily/2024-04-01/old.md]
topics:
  - title: Oolong brewing
    reason: brews daily
    keywords: [" tea ", ""]
    paths: [daily/2024-05-01/tea.md]
```)";

TEST_F(DreamTest, FailedUnitsComeBackNextTimeAndTheRestIsCheckpointed) {
  start();
  // Replies are consumed in order: extraction, one integration reply per kept unit (the first has
  // a broken line before its fields), then topic selection.
  script_.replies = {kExtract,
                     "Done. I refined it: [not yaml\naction: REFINE\ntarget_path: digest/wiki/tea.md\nnote: temp",
                     "action: UPDATE\ntarget_path: digest/personal/trip.md", R"({"topics": []})"};
  auto response = dream();
  // One unit's integration failed, so the whole dream reports failure.
  EXPECT_FALSE(response.success);
  const json state = (*response.metadata)["dream"];
  EXPECT_EQ(state["units"].size(), 2u);
  EXPECT_EQ(state["units"][0]["bucket"], "wiki");
  EXPECT_EQ(state["units"][0]["paths"], json({"daily/2024-05-01/tea.md"}));
  EXPECT_EQ(state["integrate_results"][0]["action"], "REFINE");
  EXPECT_EQ(state["failed_paths"], json({"daily/2024-05-02/trip.md"}));
  // Tool sets differ by step: extraction may only read, integration may search and write, and
  // topic selection gets none.
  EXPECT_EQ(script_.calls[0]["job_tools"], json({"read"}));
  EXPECT_EQ(script_.calls[1]["job_tools"],
            json({"node_search", "read", "frontmatter_read", "write", "edit", "frontmatter_update"}));
  EXPECT_EQ(script_.calls[3]["job_tools"], json::array());
  // The agent's topic reply was empty, so the candidate is kept, cleaned.
  EXPECT_EQ(read_text(root() / "daily/2024-05-02/interests.yaml"),
            "date: \"2024-05-02\"\ntopic_count: 1\ndiversity_days: 7\ntopics:\n  - title: Oolong brewing\n    reason: "
            "brews daily\n    evidence: \"\"\n    keywords:\n      - tea\n    paths:\n      - "
            "daily/2024-05-01/tea.md\n");
  const std::string summary = response.answer_text();
  EXPECT_NE(summary.find("- Integrated: 1 ok, 1 failed"), std::string::npos) << summary;
  EXPECT_NE(summary.find("- [digest/wiki/tea.md][REFINE]: temp"), std::string::npos) << summary;
  EXPECT_NE(summary.find("- Failed paths: daily/2024-05-02/trip.md"), std::string::npos) << summary;

  // Next night: only the failed note is material again.
  script_.replies = {"units: []\ntopics: []"};
  script_.calls.clear();
  response = dream();
  EXPECT_TRUE(response.success) << response.answer_text();
  EXPECT_EQ((*response.metadata)["dream"]["changed_paths"], json({"daily/2024-05-02/trip.md"}));
  ASSERT_EQ(script_.calls.size(), 1u);
  EXPECT_EQ(script_.calls[0]["input"].get<std::string>().find("tea.md"), std::string::npos);

  // Then nothing changed; a deleted note leaves the catalog.
  response = dream();
  EXPECT_EQ(response.answer_text(),
            "AutoDream completed\n\n- Date: 2024-05-02\n- Scan window: 2024-05-01, 2024-05-02\n"
            "- Files: 4 scanned, 0 changed, 4 unchanged, 0 deleted\n- Extracted: 0 unit(s), 0 "
            "topic candidate(s)\n- Integrated: 0 ok, 0 failed\n- Topics: 1 written to "
            "daily/2024-05-02/interests.yaml\n- Catalog: "
            "checkpointed 0 changed path(s)");
  // Removing a catalogued note shows up in deleted_paths on the next dream.
  fs::remove(root() / "daily/2024-05-01/tea.md");
  script_.replies = {"units: []\ntopics: []"};
  response = dream();
  EXPECT_EQ((*response.metadata)["dream"]["deleted_paths"], json({"daily/2024-05-01/tea.md"}));
}

TEST_F(DreamTest, WithoutAModelNothingIsCheckpointed) {
  // Steps that name a wrapper nobody configured have no language model.
  json steps = json::array();
  // "absent" names a wrapper that no configuration defines, so every step runs without a model.
  for (const char* step : {"dream_extract_step", "dream_integrate_step", "dream_topics_step", "dream_finish_step"}) {
    steps.push_back({{"backend", step}, {"agent_wrapper", "absent"}});
  }
  start({{"jobs", {{"auto_dream", {{"steps", steps}}}}}});
  auto response = dream();
  EXPECT_FALSE(response.success);
  EXPECT_NE(response.answer_text().find("- Errors: no llm configured; dream extract requires an LLM"),
            std::string::npos);
  // Nothing reached a model, so no path is checkpointed and both notes are offered again.
  EXPECT_EQ((*response.metadata)["dream"]["checkpoint_paths"], json::array());
  // The day indexes were recorded; the notes no model has seen are offered again.
  response = dream();
  EXPECT_EQ((*response.metadata)["dream"]["changed_paths"],
            json({"daily/2024-05-01/tea.md", "daily/2024-05-02/trip.md"}));
}

TEST_F(DreamTest, MaterialBeyondTheBudgetWaitsForTheNextDream) {
  // 20 tokens of context: room for one file's block only.
  start({{"jobs",
          {{"auto_dream",
            {{"steps",
              {{{"backend", "dream_extract_step"}, {"context_size", 20}},
               {{"backend", "dream_integrate_step"}},
               {{"backend", "dream_topics_step"}},
               {{"backend", "dream_finish_step"}}}}}}}}});
  // Sets tea's access and modification times to 1000 s after the epoch, making it the oldest, so
  // it comes first.
  const struct timespec older[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "daily/2024-05-01/tea.md").c_str(), older, 0), 0);
  script_.replies = {"units: []\ntopics: []", "units: []\ntopics: []"};
  auto response = dream();
  json state = (*response.metadata)["dream"];
  EXPECT_EQ(state["changed_paths"][0], "daily/2024-05-01/tea.md");  // the oldest first
  // Every changed path except the first is deferred, and no deferred path is checkpointed.
  EXPECT_EQ(state["deferred_paths"].size(), state["changed_paths"].size() - 1);
  const json deferred = state["deferred_paths"];
  for (const auto& path : deferred) {
    EXPECT_EQ(std::count(state["checkpoint_paths"].begin(), state["checkpoint_paths"].end(), path), 0) << path;
  }
  response = dream();
  // The next dream starts from the first deferred path.
  EXPECT_EQ((*response.metadata)["dream"]["changed_paths"][0], deferred[0]);
}

TEST_F(DreamTest, SameDayTopicsWinAndRecentTitlesAreNotRepeated) {
  // An earlier day already used this title; normalised, it equals "train travel", so the new
  // candidate counts as a recent repeat.
  write_text(root() / "daily/2024-04-27/interests.yaml",
      "date: '2024-04-27'\ntopics:\n  - {title: 'Train, travel!', reason: r, paths: [a]}\n");
  start();
  script_.replies = {R"(units: []
topics:
  - {title: train travel, reason: again, paths: [daily/2024-05-02/trip.md]}
  - {title: Oolong, reason: r, paths: [daily/2024-05-01/tea.md]}
  - {title: Green tea, reason: r, paths: [daily/2024-05-01/tea.md]})",
                     "not a mapping"};
  // With `topic_count` 1, only Oolong is written, and the "not a mapping" topic reply changes
  // nothing.
  auto response = app_->run_job("auto_dream", {{"date", "2024-05-02"}, {"topic_count", 1}});
  EXPECT_NE(read_text(root() / "daily/2024-05-02/interests.yaml").find("title: Oolong"), std::string::npos);
  EXPECT_EQ(read_text(root() / "daily/2024-05-02/interests.yaml").find("train"), std::string::npos);
  // With the day full, a later dream keeps the same topic.
  write_text(root() / "daily/2024-05-02/more.md", "---\nname: more\n---\n\nmore\n");
  script_.replies = {"units: []\ntopics:\n  - {title: New, reason: r, paths: [daily/2024-05-02/more.md]}", "{}"};
  response = app_->run_job("auto_dream", {{"date", "2024-05-02"}, {"topic_count", 1}});
  EXPECT_NE(read_text(root() / "daily/2024-05-02/interests.yaml").find("title: Oolong"), std::string::npos);
  const auto proactive = app_->run_job("proactive", {{"date", "2024-05-02"}});
  EXPECT_EQ(proactive.answer_text(), "Read 1 proactive topic(s) from daily/2024-05-02/interests.yaml");
  // No interests file exists for that later date, so the proactive job reports skipped.
  EXPECT_TRUE(app_->run_job("proactive", {{"date", "2024-05-09"}}).metadata->at("skipped").get<bool>());
}

TEST(DreamReplies, StructuredReplyParsing) {
  struct Case {
    std::string reply;
    json expected;
  };
  // Cases: plain YAML, a fenced block with an upper-case JSON tag, a broken first line skipped
  // before the fields, and text with nothing structured, which gives an empty object.
  const std::vector<Case> cases{
      {"action: CREATE\ntarget_path: digest/wiki/a.md", {{"action", "CREATE"}, {"target_path", "digest/wiki/a.md"}}},
      {"Sure.\n```JSON\n{\"action\": \"CORRECT\", \"target_path\": \"x.md\"}\n```\n",
       {{"action", "CORRECT"}, {"target_path", "x.md"}}},
      {"Done [oops\naction: 'REFINE'\ntarget_path: digest/wiki/x.md",
       {{"action", "REFINE"}, {"target_path", "digest/wiki/x.md"}}},
      {"nothing structured here", json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(mnemo::parse_structured_reply(c.reply), c.expected) << c.reply;
  // Titles are trimmed, lower-cased and stripped of punctuation, while non-Latin words are kept.
  EXPECT_EQ(mnemo::normalise_topic_title("  Train, travel!  学习 "), "train travel 学习");
}

}  // namespace
