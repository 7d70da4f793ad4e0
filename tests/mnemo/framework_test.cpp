// The application frame: building, start order, lifecycle, jobs, steps and prompts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mnemo/components/as_llm/as_llm.hpp"
#include "tests/mnemo/fakes.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture for the application tests. SetUp registers the fakes, and each test gets a fresh
// temporary directory as its workspace. events() returns only what the fakes traced after this
// test's SetUp, and config() builds a complete application config from component and job sections.
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mnemo_test::register_fakes();
    // The trace is read through a shared accessor, so its current size is kept as a baseline.
    // Anything logged earlier, including during registration, is then left out of events().
    trace_before_ = mnemo_test::trace().snapshot().size();
  }
  // The fakes' events of this test only.
  std::vector<std::string> events() {
    auto all = mnemo_test::trace().snapshot();
    // The recorded size is used as an offset. Example: with 5 entries at SetUp and 8 now, this
    // returns the last 3.
    return {all.begin() + static_cast<long>(trace_before_), all.end()};
  }
  json config(json components, json jobs = json::object()) {
    // Every config gets the temp workspace, no logo and an http service backend. The construction
    // test erases "service" from this result to check that the key is required.
    return json{{"workspace_dir", dir_.path().string()},
                {"enable_logo", false},
                {"service", {{"backend", "http"}}},
                {"components", std::move(components)},
                {"jobs", std::move(jobs)}};
  }

  testsupport::TempDir dir_;
  std::size_t trace_before_ = 0;
};

// file_store:default needs file_graph:zzz through its "file_graph" key. as_llm:default has no
// dependency and still comes first, so type and then name order the components that are not tied
// by dependencies.
TEST_F(FrameworkTest, ComponentsStartByDependencyThenByTypeAndNameAndCloseInReverse) {
  mnemo::Application app(config({
      {"file_store", {{"default", {{"backend", "fake"}, {"file_graph", "zzz"}}}}},
      {"file_graph", {{"zzz", {{"backend", "fake"}}}}},
      {"as_llm", {{"default", {{"backend", "openai"}, {"model", "m1"}}}}},
  }));
  std::vector<std::string> order;
  // The order is read before start(), so it follows from the config alone.
  for (auto* component : app.component_start_order()) {
    order.push_back(std::string(mnemo::to_string(component->type())) + ":" + component->name());
  }
  EXPECT_THAT(order, ElementsAre("as_llm:default", "file_graph:zzz", "file_store:default"));
  app.start();
  auto* store =
      dynamic_cast<mnemo_test::FakeStore*>(app.context().find_component(mnemo::ComponentEnum::file_store, "default"));
  ASSERT_NE(store, nullptr);
  // After start the store's dependency resolves to the graph whose name the config gave.
  EXPECT_EQ(store->graph()->name(), "zzz");
  app.close();
  // The openai as_llm traces nothing, so only the two fakes appear, and close runs in the reverse
  // of the start order.
  EXPECT_THAT(events(), ElementsAre("start zzz", "start default", "close default", "close zzz"));
}

TEST_F(FrameworkTest, DependencyErrorsFailTheStartAndLeaveNothingStarted) {
  struct Case {
    const char* name;
    json components;
    const char* message;
  };
  // One case has two graphs that name each other as "peer", the other names a graph that is not
  // configured. The messages are compared exactly, including the sorted list in the cycle message.
  const std::vector<Case> cases = {
      {"cycle",
       {{"file_graph", {{"a", {{"backend", "fake"}, {"peer", "b"}}}, {"b", {{"backend", "fake"}, {"peer", "a"}}}}}},
       "Circular dependency detected among: ['file_graph:a', 'file_graph:b']"},
      {"missing required",
       {{"file_store", {{"default", {{"backend", "fake"}, {"file_graph", "gone"}}}}}},
       "Component file_store:default depends on unregistered file_graph:gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mnemo::Application app(config(c.components));
    try {
      app.start();
      ADD_FAILURE() << "start succeeded";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_FALSE(app.is_started());
    // Every component built in the context is checked, not just the application flag.
    for (const auto& [type, group] : app.context().components) {
      for (const auto& [name, component] : group) EXPECT_FALSE(component->is_started()) << name;
    }
  }
}

TEST_F(FrameworkTest, AFailedStartClosesWhatStartedInReverse) {
  mnemo::Application app(config({
      {"file_graph",
       {{"a", {{"backend", "fake"}}},
        {"b", {{"backend", "fake"}}},
        {"c", {{"backend", "fake"}, {"fail_start", true}}}}},
  }));
  // Graphs a, b and c start in name order and c throws. The expected trace has no "close c": only
  // components whose start succeeded are closed, in reverse.
  EXPECT_THROW(app.start(), std::runtime_error);
  EXPECT_THAT(events(), ElementsAre("start a", "start b", "close b", "close a"));
}

TEST_F(FrameworkTest, ConstructionErrorsNameTheEntry) {
  struct Case {
    const char* name;
    json components;
    json jobs;
    const char* message;
  };
  // All of these throw from the constructor, before any start(), and each message names the
  // offending component or job entry.
  const std::vector<Case> cases = {
      {"missing backend",
       {{"file_store", {{"default", json::object()}}}},
       json::object(),
       "Component 'default' is missing the required 'backend' field"},
      {"unknown backend",
       {{"file_store", {{"default", {{"backend", "nope"}}}}}},
       json::object(),
       "Unregistered backend 'nope' for Component 'default'"},
      {"unknown job backend",
       json::object(),
       {{"search", {{"backend", "nope"}}}},
       "Unregistered backend 'nope' for Job 'search'"},
      {"unknown type",
       {{"gadget", {{"x", {{"backend", "fake"}}}}}},
       json::object(),
       "config field 'components': unknown component type 'gadget'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      mnemo::Application app(config(c.components, c.jobs));
      ADD_FAILURE() << "built";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  json no_service = config(json::object());
  no_service.erase("service");
  // A config without a "service" section is rejected with invalid_argument rather than a runtime
  // error.
  EXPECT_THROW({ mnemo::Application app(no_service); }, std::invalid_argument);
}

TEST_F(FrameworkTest, ADependencyReadBeforeStartSaysSo) {
  mnemo::Application app(config({{"file_store", {{"default", {{"backend", "fake"}, {"file_graph", "g"}}}}},
                                 {"file_graph", {{"g", {{"backend", "fake"}}}}}}));
  auto* store =
      dynamic_cast<mnemo_test::FakeStore*>(app.context().find_component(mnemo::ComponentEnum::file_store, "default"));
  // Before start the dependency exists only as a placeholder. Its describe() says it is
  // unresolved, and dereferencing it throws logic_error naming both the target and the attribute.
  ASSERT_EQ(store->dependencies().size(), 1u);
  EXPECT_EQ(store->dependencies()[0]->describe(), "<unresolved file_graph:g>");
  try {
    store->graph().get();
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Dependency file_graph:g accessed before start() (attribute 'file_graph')");
  }
}

TEST_F(FrameworkTest, UpdateComponentSetsAttributesInOrderWithoutRestarting) {
  mnemo::Application app(config({{"as_llm", {{"default", {{"backend", "openai"}, {"model", "m1"}}}}},
                                 {"file_store", {{"default", {{"backend", "fake"}, {"label", "old"}}}}}}));
  app.start();
  // update_component returns the live component, which stays started after the model name changes.
  auto& llm = dynamic_cast<mnemo::OpenAIAsLLM&>(app.update_component("as_llm", "default", {{"model", json("m2")}}));
  EXPECT_EQ(llm.model_name(), "m2");
  EXPECT_TRUE(llm.is_started());
  const auto before = events().size();
  try {
    // "label" comes before the unknown "colour". The store keeps "new" after the throw, so
    // attributes are applied one by one and earlier ones are not rolled back.
    app.update_component("file_store", "default", {{"label", json("new")}, {"colour", json("red")}});
    ADD_FAILURE() << "unknown attribute accepted";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Component file_store:default has no attribute 'colour'");
  }
  auto* store =
      dynamic_cast<mnemo_test::FakeStore*>(app.context().find_component(mnemo::ComponentEnum::file_store, "default"));
  EXPECT_EQ(store->label(), "new");
  // No fake traced a start or close during the update, so nothing was restarted.
  EXPECT_EQ(events().size(), before) << "nothing restarted";
  // An unknown name gives out_of_range, while an unknown component type gives invalid_argument.
  EXPECT_THROW(app.update_component("file_store", "other", {}), std::out_of_range);
  EXPECT_THROW(app.update_component("gadget", "default", {}), std::invalid_argument);
}

TEST_F(FrameworkTest, AFailingStepEndsTheJobWithItsErrorAndLaterStepsDoNotRun) {
  // steps3 has a middle step set to fail. "mapped" renames input q to query and output trace to
  // seen, and dispatches a further record_step.
  mnemo::Application app(
      config(json::object(), {{"steps3",
                               {{"backend", "base"},
                                {"steps", json::array({{{"backend", "record_step"}, {"tag", "one"}},
                                                       {{"backend", "record_step"}, {"tag", "two"}, {"fail", true}},
                                                       {{"backend", "record_step"}, {"tag", "three"}}})}}},
                              {"mapped",
                               {{"backend", "base"},
                                {"steps", json::array({{{"backend", "record_step"},
                                                        {"tag", "outer"},
                                                        {"input_mapping", {{"q", "query"}}},
                                                        {"output_mapping", {{"trace", "seen"}}},
                                                        {"dispatch_steps", json::array({"record_step"})}}})}}}}));
  app.start();
  auto failed = app.run_job("steps3", json::object());
  EXPECT_FALSE(failed.success);
  // A failing step does not throw out of run_job; the result is unsuccessful and the step's error
  // becomes the answer text.
  EXPECT_EQ(failed.answer_text(), "step two failed");
  auto mapped = app.run_job("mapped", {{"q", "hello"}});
  EXPECT_TRUE(mapped.success);
  // The answer comes from whichever step ran last, here the dispatched one.
  EXPECT_EQ(mapped.answer_text(), "step") << "the dispatched step answered last";
  try {
    app.run_job("nope", json::object());
    ADD_FAILURE();
  } catch (const std::exception& error) {
    // An unknown job name does throw, unlike a step failure.
    EXPECT_STREQ(error.what(), "Job 'nope' not found");
  }
}

TEST_F(FrameworkTest, AJobNamingAnUnregisteredStepFailsToStart) {
  mnemo::Application app(config(
      json::object(), {{"search", {{"backend", "base"}, {"steps", json::array({{{"backend", "search_nowhere"}}})}}}}));
  try {
    app.start();
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Unregistered backend 'search_nowhere' of type 'step'");
  }
}

TEST_F(FrameworkTest, StreamJobsEndWithOneDoneChunkAlsoAfterAnError) {
  mnemo::Application app(config(
      json::object(), {{"ok", {{"backend", "stream"}, {"steps", json::array({{{"backend", "record_step"}}})}}},
                       {"bad",
                        {{"backend", "stream"},
                         {"steps", json::array({{{"backend", "record_step"}, {"fail", true}, {"tag", "x"}}})}}}}));
  app.start();
  std::vector<std::string> kinds;
  // The failing stream job still reports through the callback rather than by throwing. It delivers
  // one error chunk and then a single final chunk marked done.
  app.run_stream_job("bad", json::object(), [&](const mnemo::StreamChunk& chunk) {
    kinds.push_back(std::string(mnemo::to_string(chunk.chunk_type)) + (chunk.done ? "!" : ""));
    return true;
  });
  EXPECT_THAT(kinds, ElementsAre("error", "done!"));
  kinds.clear();
  app.run_stream_job("ok", json::object(), [&](const mnemo::StreamChunk& chunk) {
    kinds.push_back(std::string(mnemo::to_string(chunk.chunk_type)) + (chunk.done ? "!" : ""));
    return true;
  });
  // A successful record_step sends no chunks of its own, so only the done chunk arrives.
  EXPECT_THAT(kinds, ElementsAre("done!"));

  // The final chunk becomes the literal [DONE] frame. Any other chunk becomes "data:" followed by
  // its JSON and a blank line.
  EXPECT_EQ(mnemo::to_sse_frame(mnemo::StreamChunk::final_chunk()), "data:[DONE]\n\n");
  const std::string frame = mnemo::to_sse_frame(mnemo::StreamChunk::text(mnemo::ChunkEnum::content, "hé"));
  ASSERT_TRUE(frame.starts_with("data:{") && frame.ends_with("}\n\n")) << frame;
  // substr(5) drops the five characters of "data:"; the JSON parser accepts the trailing newlines
  // as whitespace.
  const json body = json::parse(frame.substr(5));
  EXPECT_EQ(body["chunk_type"], "content");
  EXPECT_EQ(body["chunk"], "hé");
  EXPECT_EQ(body["done"], false);
  // The non-ASCII text survives the round trip, and a chunk without a session carries a null
  // session_id.
  EXPECT_TRUE(body["session_id"].is_null());
}

TEST_F(FrameworkTest, StepsResolveComponentReferencesByName) {
  mnemo::Application app(config(
      {{"file_store",
        {{"default", {{"backend", "fake"}, {"graph_optional", true}, {"notes", {"alpha note", "beta note"}}}},
         {"other", {{"backend", "fake"}, {"graph_optional", true}, {"notes", {"gamma note"}}}}}}},
      {{"search", {{"backend", "base"}, {"steps", json::array({{{"backend", "fake_search_step"}}})}}},
       {"search_other",
        {{"backend", "base"}, {"steps", json::array({{{"backend", "fake_search_step"}, {"file_store", "other"}}})}}},
       {"search_missing",
        {{"backend", "base"}, {"steps", json::array({{{"backend", "fake_search_step"}, {"file_store", "gone"}}})}}}}));
  app.start();
  // A step with no file_store key uses the store named "default"; a key names another store.
  EXPECT_EQ(app.run_job("search", {{"query", "beta"}}).answer_text(), "beta note");
  EXPECT_EQ(app.run_job("search_other", {{"query", "note"}}).answer_text(), "gamma note");
  auto missing = app.run_job("search_missing", {{"query", "x"}});
  EXPECT_FALSE(missing.success);
  // An unknown store name makes the job fail with that message; it does not throw.
  EXPECT_EQ(missing.answer_text(), "Component 'gone' not found in file_store");
}

TEST_F(FrameworkTest, ASecondApplicationOnTheWorkspaceDoesNotWriteState) {
  mnemo::Application first(config(json::object()));
  // Both applications share the same workspace directory.
  mnemo::Application second(config(json::object()));
  first.start();
  second.start();
  EXPECT_TRUE(first.context().state_writable);
  // Only the first to start may write state. After both close the lock is free, and the same
  // application starts again and takes it.
  EXPECT_FALSE(second.context().state_writable);
  first.close();
  second.close();
  second.start();
  EXPECT_TRUE(second.context().state_writable) << "the lock is free once the first closed";
}

// A component used without an application makes its dependencies from their default factories and
// starts and closes them with itself.
class OwnerComponent : public mnemo::BaseComponent {
 public:
  static constexpr mnemo::ComponentEnum component_type = mnemo::ComponentEnum::file_store;
  // The null second argument is the missing application context. graph_ has a factory that makes
  // its own graph, optional_ has no factory, and none_ has an empty name.
  explicit OwnerComponent(const mnemo::ComponentConfig& config) : BaseComponent(config, nullptr, "OwnerComponent") {
    graph_ = bind<mnemo_test::FakeGraph>("file_graph", "own", [] {
      return std::make_shared<mnemo_test::FakeGraph>(mnemo::ComponentConfig(json{{"name", "own"}}), nullptr);
    });
    optional_ = bind<mnemo_test::FakeGraph>("optional_graph", "none");
    none_ = bind<mnemo_test::FakeGraph>("unnamed", "");
  }
  mnemo::ComponentEnum type() const override { return component_type; }
  mnemo::Dep<mnemo_test::FakeGraph> graph_, optional_, none_;
};

TEST_F(FrameworkTest, AComponentOnItsOwnOwnsWhatItsFactoriesMake) {
  OwnerComponent owner(mnemo::ComponentConfig(json{{"name", "owner"}}));
  // Only graph_ and optional_ count as dependencies; the empty name leaves none_ unbound.
  EXPECT_EQ(owner.dependencies().size(), 2u) << "an empty name declares no dependency";
  EXPECT_FALSE(owner.none_.bound());
  owner.start();
  // The second start() adds no trace event, so starting an already started component does nothing.
  owner.start();
  ASSERT_TRUE(owner.graph_);
  EXPECT_EQ(owner.graph_->name(), "own");
  // Without an application and without a factory, the dependency stays null after start.
  EXPECT_EQ(owner.optional_.get(), nullptr);
  // restart() closes and then starts the factory-made graph again, giving the middle pair of
  // events.
  owner.restart();
  owner.close();
  EXPECT_THAT(events(), ElementsAre("start own", "close own", "start own", "close own"));
  // With no application workspace, the metadata path is built from the current directory plus
  // "metadata" and the type name.
  EXPECT_EQ(owner.component_metadata_path(), std::filesystem::current_path() / "metadata" / "file_store");
}

TEST(RegistryTest, KeysAreRegisteredOverwrittenAndRemoved) {
  mnemo::ComponentRegistry registry;
  registry.add<mnemo_test::FakeGraph>("g");
  // Adding a key twice keeps a single entry; keys() still lists "g" once.
  registry.add<mnemo_test::FakeGraph>("g");  // overwritten with a warning
  registry.add_step<mnemo_test::RecordStep>("s");
  EXPECT_THAT(registry.keys(mnemo::ComponentEnum::file_graph), ElementsAre("g"));
  EXPECT_THAT(registry.keys(mnemo::ComponentEnum::step), ElementsAre("s"));
  EXPECT_TRUE(registry.get(mnemo::ComponentEnum::file_graph, "g"));
  // Lookups are per type, so "g" under file_store is not found.
  EXPECT_FALSE(registry.get(mnemo::ComponentEnum::file_store, "g"));
  // An empty key is rejected.
  EXPECT_THROW(registry.add<mnemo_test::FakeGraph>(""), std::invalid_argument);
  EXPECT_TRUE(registry.unregister(mnemo::ComponentEnum::file_graph, "g"));
  // unregister reports whether a key was removed, so a second call on the same key returns false.
  EXPECT_FALSE(registry.unregister(mnemo::ComponentEnum::file_graph, "g"));
  EXPECT_TRUE(registry.unregister(mnemo::ComponentEnum::step, "s"));
  registry.add<mnemo_test::FakeGraph>("h");
  // clear() empties every type, shown by "h" having gone.
  registry.clear();
  EXPECT_TRUE(registry.keys(mnemo::ComponentEnum::file_graph).empty());
}

TEST(PromptTest, FlagsKeepOrDropMarkedLinesAndValuesFillPlaceholders) {
  // The handler set to "zh" looks up "<name>_zh" before "<name>", which is why the greeting comes
  // from the Chinese entry.
  mnemo::PromptHandler prompts("zh");
  prompts.add(json{{"greet", "  Hello {who} {{literal}}\n[verbose] details for {who}\nend  "},
                   {"greet_zh", "你好 {who}"},
                   {"plain", "[verbose][debug] both\nbody"}});
  EXPECT_EQ(prompts.format("greet", {{"who", "Ann"}}), "你好 Ann") << "the language variant wins";
  mnemo::PromptHandler english;
  english.add(json{{"greet", "Hello {who} {{literal}}\n[verbose] details for {who}\nend"}});
  // A line starting with a [flag] marker is dropped unless that flag is true; if kept, the marker
  // itself is removed. Doubled braces come out as single literal braces.
  EXPECT_EQ(english.format("greet", {{"who", "Ann"}, {"verbose", false}}), "Hello Ann {literal}\nend");
  EXPECT_EQ(english.format("greet", {{"who", "Ann"}, {"verbose", true}}), "Hello Ann {literal}\ndetails for Ann\nend");
  EXPECT_EQ(english.format("greet", {{"who", "Ann"}}), "Hello Ann {literal}\nend") << "a missing flag is false";
  // A line with two markers is kept when only one of them, here debug, is true.
  EXPECT_EQ(prompts.format("plain", {{"debug", true}}), "both\nbody");
  // A placeholder with no value among non-empty values throws out_of_range.
  EXPECT_THROW(english.format("greet", {{"other", "x"}}), std::out_of_range);
  // With an empty value object no substitution happens: placeholders and doubled braces stay as
  // stored, but the flagged line is still dropped.
  EXPECT_EQ(english.format("greet", json::object()), "Hello {who} {{literal}}\nend")
      << "without values placeholders stay as stored";
  try {
    english.get("nothing");
    ADD_FAILURE();
  } catch (const std::out_of_range& error) {
    // The not-found message lists the keys that are available.
    EXPECT_THAT(error.what(), HasSubstr("Prompt 'nothing' not found. Available: ['greet']"));
  }
}

}  // namespace
