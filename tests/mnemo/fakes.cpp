/*
 * Gives the fakes declared in the header their behaviour: a process-wide trace that graphs and
 * stores append start and close events to, a substring search over a store's notes, and two steps
 * that work on the request context. register_fakes adds all four to the registry once, after the
 * built-ins.
 */
#include "tests/mnemo/fakes.hpp"

#include <stdexcept>

namespace mnemo_test {

// A function-local static, so it is built on first call and every fake in the process appends to
// the same Trace.
Trace& trace() {
  static Trace instance;
  return instance;
}

void FakeGraph::start_impl() {
  if (fail_start_) throw std::runtime_error("graph " + name() + " cannot start");
  trace().add("start " + name());
}

std::vector<std::string> FakeStore::search(const std::string& query) const {
  std::vector<std::string> hits;
  for (const auto& note : notes_) {
    if (note.find(query) != std::string::npos) hits.push_back(note);
  }
  return hits;
}

void RecordStep::execute() {
  auto seen = context().get("trace", nlohmann::json::array());
  seen.push_back(tag_);
  context().set("trace", seen);
  // The tag is stored in the context's trace before the failure check, so a failing step still
  // shows up there.
  if (fail_) throw std::runtime_error("step " + tag_ + " failed");
  context().response.set_answer(tag_);
  dispatch_steps(*configured_dispatch_steps(), nlohmann::json::object());
}

void FakeSearchStep::execute() {
  auto* store = component<FakeStore>("file_store");
  ++store->searches;
  const auto query = context().get_string("query");
  std::string answer;
  for (const auto& hit : store->search(query)) answer += (answer.empty() ? "" : "\n\n") + hit;
  context().response.set_answer(answer);
  context().response.metadata->emplace("limit", context().get("limit", nullptr));
}

void register_fakes() {
  static std::once_flag once;
  // call_once makes repeated calls harmless, so the same name is never added to the registry
  // twice.
  std::call_once(once, [] {
    mnemo::register_builtins();
    auto& registry = mnemo::registry();
    registry.add<FakeGraph>("fake");
    registry.add<FakeStore>("fake");
    registry.add_step<RecordStep>("record_step");
    registry.add_step<FakeSearchStep>("fake_search_step");
  });
}

}  // namespace mnemo_test
