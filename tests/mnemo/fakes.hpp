#pragma once
// Small components and steps that stand in for the real store and search while testing the framework.
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mnemo/mnemo.hpp"

namespace mnemo_test {

// What the fakes did, in order; shared by every fake of one test.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};
Trace& trace();

class FakeGraph : public mnemo::BaseComponent {
 public:
  static constexpr mnemo::ComponentEnum component_type = mnemo::ComponentEnum::file_graph;
  FakeGraph(const mnemo::ComponentConfig& config, mnemo::ApplicationContext* context)
      : BaseComponent(config, context, "FakeGraph") {
    peer_ = bind<FakeGraph>("peer", take_string("peer"), {}, false);
    fail_start_ = take_bool("fail_start", false);
  }
  mnemo::ComponentEnum type() const override { return component_type; }

 protected:
  void start_impl() override;
  void close_impl() override { trace().add("close " + name()); }

 private:
  mnemo::Dep<FakeGraph> peer_;
  bool fail_start_ = false;
};

// A store whose chunks are the `notes` setting; `search` answers the notes containing the query.
class FakeStore : public mnemo::BaseComponent {
 public:
  static constexpr mnemo::ComponentEnum component_type = mnemo::ComponentEnum::file_store;
  FakeStore(const mnemo::ComponentConfig& config, mnemo::ApplicationContext* context)
      : BaseComponent(config, context, "FakeStore") {
    graph_ = bind<FakeGraph>("file_graph", take_string("file_graph"), {}, take_bool("graph_optional", false));
    if (const auto* notes = take("notes")) notes_ = notes->get<std::vector<std::string>>();
    label_ = take_string("label");
  }
  mnemo::ComponentEnum type() const override { return component_type; }
  bool set_attribute(std::string_view attribute, const nlohmann::json& value) override {
    if (attribute != "label") return false;
    label_ = value.get<std::string>();
    return true;
  }
  std::vector<std::string> search(const std::string& query) const;
  mnemo::Dep<FakeGraph>& graph() { return graph_; }
  const std::string& label() const { return label_; }
  std::atomic<int> searches{0};

 protected:
  void start_impl() override { trace().add("start " + name()); }
  void close_impl() override { trace().add("close " + name()); }

 private:
  mnemo::Dep<FakeGraph> graph_;
  std::vector<std::string> notes_;
  std::string label_;
};

// Appends its `tag` to the context's "trace" list; throws when `fail` is set.
class RecordStep : public mnemo::BaseStep {
 public:
  RecordStep(const mnemo::ComponentConfig& config, mnemo::ApplicationContext* context)
      : BaseStep(config, context, "RecordStep") {
    tag_ = take_string("tag", "step");
    fail_ = take_bool("fail", false);
  }

 protected:
  void execute() override;

 private:
  std::string tag_;
  bool fail_ = false;
};

// Answers the store's matches for `query`, joined by blank lines, or `answer` when set.
class FakeSearchStep : public mnemo::BaseStep {
 public:
  FakeSearchStep(const mnemo::ComponentConfig& config, mnemo::ApplicationContext* context)
      : BaseStep(config, context, "FakeSearchStep") {}

 protected:
  void execute() override;
};

// Registers the fakes (idempotent) next to the built-ins.
void register_fakes();

}  // namespace mnemo_test
