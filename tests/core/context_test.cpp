/*
 * Tests for ContextManager, which keeps a session's transcript events and compaction operations,
 * writes them as JSON lines when given a directory, and builds the model's message view from both.
 * Tool results past a size become artifact files with a preview, and maybe_compress runs its
 * stages in order, tool micro-compaction, span snip, phase collapse, and a hard summary node with
 * its boundary, each gated by a threshold on the projected token estimate and each recording the
 * estimate before and after. The tests build sessions with the helpers below, drive summaries
 * through a recording or a failing SummaryModel, and compare rendered texts, files on disk and
 * reloaded state. They also check that artifact and sub-agent references resolve only inside the
 * context directory, and the token estimate and JSON length helpers.
 */
#include "src/context.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_util.hpp"
#include "common/utf8.hpp"
#include "src/context_internal.hpp"
#include "src/token_estimate.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::ContextManager;
using nlohmann::ordered_json;
using testing::HasSubstr;
using testsupport::read_text;
using testsupport::write_text;

// Expected as the system message of every summary request.
constexpr const char* SUMMARY_PROMPT =
    "Compress these transcript events into a concise summary. Preserve: user intent, file paths, tool outcomes, "
    "decisions, errors, and current task state. Drop verbose output.";
// The text the view shows where transcript events were left out.
constexpr const char* BOUNDARY =
    "[Projected context boundary]\nIntermediate transcript events were omitted from the model view.";

// A text of `n` code points, mixing two-byte characters in so that bytes and characters differ.
std::string text_of(std::size_t n, char seed = 'a') {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // Every tenth code point is the two-byte é, so n code points take n + n/10 bytes: 7000 take
    // 7700.
    if (i % 10 == 9) {
      out += "\xC3\xA9";  // é
    } else {
      // The other code points cycle through seed and the six letters after it.
      out += static_cast<char>(seed + static_cast<char>(i % 7));
    }
  }
  return out;
}

// A tool call in the function-call shape with empty arguments.
ordered_json call(const std::string& id, const std::string& name) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}};
}

// An event as the transcript stores it; every helper event carries the same fixed timestamp.
ordered_json message_event(const std::string& id, const std::string& role, const std::string& content) {
  return {{"id", id}, {"timestamp", "2025-03-01T14:05:09"}, {"kind", "message"}, {"role", role}, {"content", content}};
}

// A tool result event; the tool name is always read_file.
ordered_json tool_event(const std::string& id, const std::string& call_id, const std::string& content) {
  return {{"id", id},
          {"timestamp", "2025-03-01T14:05:09"},
          {"kind", "tool_result"},
          {"content", content},
          {"tool_call_id", call_id},
          {"tool_name", "read_file"}};
}

// The kind of each operation in order, for comparing stage sequences.
std::vector<std::string> kinds_of(const corvane::ContextRecords& operations) {
  std::vector<std::string> kinds;
  for (const auto& operation : operations) kinds.push_back(operation["kind"].get<std::string>());
  return kinds;
}

class ContextTest : public testsupport::TempHomeTest {
 protected:
  // The context directory below the test home.
  fs::path dir() const { return home() / "ctx"; }
};

TEST_F(ContextTest, LogLinesAreWhatTheJsonHelperWrites) {
  // The logs write their lines themselves; each must be the helper's text to the byte, whatever
  // the strings hold: every ASCII byte, text in several scripts, and bytes that are not UTF-8 (a
  // truncated, an overlong, a surrogate and a stray continuation sequence, and one past U+10FFFF).
  std::string ascii;
  // All 128 ASCII bytes, control characters included, each of which must be escaped exactly as the
  // helper escapes it.
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  const std::vector<std::string> texts = {"",
                                          ascii,
                                          "数据 ✓ \xF0\x9F\x98\x80 é\n\"quoted\" \\ end",
                                          "ab\xE4\xBD",
                                          "\xC0\x80",
                                          "x\xED\xA0\x80y",
                                          "\x80",
                                          "\xF4\x90\x80\x80"};
  corvane::ContextRecords records;
  for (const auto& text : texts) {
    records.push_back(message_event("evt_1", "user", text));
    // The text is also used as a key, so keys get the same escaping; the numbers cover fraction,
    // exponent and sign formatting.
    records.push_back({{text.empty() ? "k" : text, ordered_json::array({text, 1, -2, 0.1, 1e300, true, nullptr})},
                       {"empty", ordered_json::object()},
                       {"none", ordered_json::array()}});
  }
  std::string expected;
  for (const auto& record : records) expected += common::dump_json(record) + "\n";
  fs::create_directories(dir());
  // The whole-list writer must give the helper's dump plus a newline per record.
  corvane::write_context_log(dir() / "whole.jsonl", records);
  EXPECT_EQ(read_text(dir() / "whole.jsonl"), expected);

  // The appending path must write the same bytes: each appended event's line equals its dump from
  // event_log.
  ContextManager context(72000, dir() / "appended");
  for (const auto& text : texts) context.append_message("assistant", text);
  std::string appended;
  for (const auto& event : context.event_log()) appended += common::dump_json(event) + "\n";
  EXPECT_EQ(read_text(dir() / "appended" / "transcript.jsonl"), appended);
}

// ---- Externalised results ----------------------------------------------------------------------

TEST_F(ContextTest, LongResultIsExternalizedWithPreviewAndResolvable) {
  ContextManager context(128000, dir());
  const std::string full = text_of(7000);
  // 7000 code points pass the 6000-character limit named in the operation's reason.
  const auto event = context.append_tool_result("call_1", full, "read_file");

  // The preview is the first 2400 code points, a marker with the full count, and the last 1200.
  const std::string expected_preview = std::string(common::utf8_prefix(full, 2400)) +
                                       "\n... (7000 chars externalized to artifact) ...\n" +
                                       std::string(common::utf8_suffix(full, 1200));
  EXPECT_EQ(event["content"], expected_preview);
  const auto& artifact = event["artifact"];
  EXPECT_EQ(artifact["chars"], 7000);
  EXPECT_EQ(artifact["tool_call_id"], "call_1");
  const std::string ref = artifact["ref"];
  // The name follows the fixed prefix; it holds the event id and the first 12 hex digits of the
  // SHA-256, and the file sits under artifacts/tool-results.
  const std::string name = ref.substr(std::string("artifact://tool-results/").size());
  EXPECT_EQ(ref.rfind("artifact://tool-results/", 0), 0u);
  EXPECT_THAT(name, HasSubstr("_" + event["id"].get<std::string>() + "_" +
                              artifact["sha256"].get<std::string>().substr(0, 12) + ".txt"));
  EXPECT_EQ(fs::path(artifact["path"].get<std::string>()), dir() / "artifacts" / "tool-results" / name);

  const auto operations = context.operation_items();
  ASSERT_EQ(kinds_of(operations), std::vector<std::string>{"tool_artifact"});
  EXPECT_EQ(operations[0]["reason"], "tool result exceeded 6000 chars");
  EXPECT_EQ(operations[0]["event_id"], event["id"]);
  // Before is 7000 code points over 3, which is 2333; after is the preview's estimate.
  EXPECT_EQ(operations[0]["token_estimate_before"], 7000 / 3);
  EXPECT_EQ(operations[0]["token_estimate_after"], corvane::estimate_tokens(expected_preview));

  // The ref gives back the full text, not the preview.
  EXPECT_EQ(context.resolve_artifact(ref), full);

  // Without a kept call, the block reaches the model as a preserved result.
  const auto messages = context.model_messages();
  ASSERT_EQ(messages.size(), 1u);
  // There is no assistant call for call_1, so the result is shown under the preserved label with
  // the artifact header before the preview.
  EXPECT_EQ(messages[0]["content"],
            "[Tool result preserved from transcript: call_1]\n[Tool result externalized]\nref: " + ref +
                "\npath: " + artifact["path"].get<std::string>() + "\noriginal_chars: 7000\nsha256: " +
                artifact["sha256"].get<std::string>() + "\n\npreview:\n" + expected_preview);
}

TEST_F(ContextTest, WhatIsKeptWhole) {
  struct Case {
    std::string tool;
    std::size_t chars;
    bool externalized;
  };
  // skill and skill_manage stay whole even at 20000; read_file is kept at exactly 6000 and
  // externalised at 6001; "skills" is externalised, so a name merely starting with skill is not
  // exempt.
  const std::vector<Case> cases = {
      {"skill", 20000, false},   {"skill_manage", 7000, false}, {"read_file", 6000, false},
      {"read_file", 6001, true}, {"skills", 6001, true},
  };
  ContextManager context(128000, dir());
  for (const auto& c : cases) {
    const std::string full = text_of(c.chars);
    const auto event = context.append_tool_result("call", full, c.tool);
    EXPECT_EQ(event.contains("artifact"), c.externalized) << c.tool << " " << c.chars;
    EXPECT_EQ(event["content"] == full, !c.externalized) << c.tool << " " << c.chars;
  }
}

TEST_F(ContextTest, FullContentIsWhatGetsExternalized) {
  ContextManager context(128000, dir());
  const std::string full = text_of(9000, 'k');
  // The fourth argument is the full content: the short text is what is shown, while the artifact
  // holds and counts all 9000 code points.
  const auto event = context.append_tool_result("c", "short shown text", "grep", full);
  EXPECT_EQ(event["artifact"]["chars"], 9000);
  EXPECT_EQ(context.resolve_artifact(event["artifact"]["ref"].get<std::string>()), full);
}

TEST_F(ContextTest, WithoutDirectoryNothingIsWrittenOrExternalized) {
  // With no directory there are no files: a 7000-character result stays whole, and compression
  // still records operations in memory.
  ContextManager context(1000);
  context.append_message("user", "hello");
  const auto event = context.append_tool_result("c", text_of(7000), "read_file");
  EXPECT_FALSE(event.contains("artifact"));
  EXPECT_EQ(common::utf8_length(event["content"].get<std::string>()), 7000u);
  // 30 results of 3000 code points on a 1000-token budget push the view past the thresholds.
  for (int i = 0; i < 30; ++i) context.append_tool_result("c" + std::to_string(i), text_of(3000), "read_file");
  EXPECT_TRUE(context.maybe_compress(nullptr));
  EXPECT_FALSE(context.operation_items().empty());
  // Nothing may have been written under the home.
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_FALSE(context.resolve_artifact("artifact://tool-results/x.txt"));
}

// ---- Projection texts ----------------------------------------------------------------------------

TEST_F(ContextTest, ProjectionRendersNotesPreservedResultsAndBoundaries) {
  // One session covering each rendering rule: evt_3 is covered by op_1, so its call becomes a
  // historical note; call_x has no function name and is listed as unknown_tool; evt_7 is a second
  // result for call_2; evt_8 has no call id; and the thinking event never reaches the view.
  ContextManager context;
  auto kept = message_event("evt_5", "assistant", "");
  kept["tool_calls"] = ordered_json::array({call("call_2", "grep")});
  kept["reasoning_content"] = "think";
  auto gone = message_event("evt_2", "assistant", "  Let me look.\n");
  gone["tool_calls"] = ordered_json::array({call("call_1", "read_file"), ordered_json{{"id", "call_x"}}});
  auto anonymous = tool_event("evt_8", "", "orphan");
  context.replace({message_event("evt_1", "user", "hi"),
                   gone,
                   tool_event("evt_3", "call_1", "body"),
                   message_event("evt_4", "assistant", "done"),
                   kept,
                   tool_event("evt_6", "call_2", "matches"),
                   tool_event("evt_7", "call_2", "again"),
                   anonymous,
                   {{"id", "evt_9"}, {"kind", "thinking"}, {"content", "hidden"}}},
                  {{{"id", "op_1"}, {"kind", "tool_microcompact"}, {"covers", {"evt_3"}}, {"summary", "S"}}});

  // The operation message comes right after the system message; the note keeps the preamble with
  // its surrounding whitespace trimmed; the boundary text precedes the kept call; only the first
  // result of call_2 is a tool message and the later one is a preserved block labelled with its
  // call, or unknown when there is none.
  const nlohmann::json expected = nlohmann::json::array({
      {{"role", "system"}, {"content", "SYS"}},
      {{"role", "user"},
       {"content",
        "[Tool result microcompact: op_1]\ncovers: 1 transcript events\nsource_events: evt_3\n"
        "reason: old tool results compacted\n\nS"}},
      {{"role", "user"}, {"content", "hi"}},
      {{"role", "user"},
       {"content",
        "[Historical assistant tool call omitted from model view]\ntools: read_file, unknown_tool\n"
        "The corresponding tool result was summarized or compacted earlier. Use the compacted context "
        "summaries for result details.\nOriginal assistant preamble:\nLet me look."}},
      {{"role", "assistant"}, {"content", "done"}},
      {{"role", "user"}, {"content", BOUNDARY}},
      {{"role", "assistant"},
       {"content", ""},
       {"tool_calls", nlohmann::json::array({call("call_2", "grep")})},
       {"reasoning_content", "think"}},
      {{"role", "tool"}, {"tool_call_id", "call_2"}, {"content", "matches"}},
      {{"role", "user"}, {"content", "[Tool result preserved from transcript: call_2]\nagain"}},
      {{"role", "user"}, {"content", "[Tool result preserved from transcript: unknown]\norphan"}},
  });
  EXPECT_EQ(context.model_messages("SYS"), expected);
  // The projected estimate is the estimate of exactly these messages.
  EXPECT_EQ(context.projected_tokens("SYS"), corvane::estimate_tokens(expected));

  // Without operations the covered result is back, but call_x never got one, so the note stays.
  const auto raw = context.raw_messages();
  EXPECT_EQ(raw[0], (nlohmann::json{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(raw[1], expected[3]);
  EXPECT_EQ(raw[2]["content"], "[Tool result preserved from transcript: call_1]\nbody");
}

TEST_F(ContextTest, EachOperationKindRendersItsText) {
  const ordered_json three = ordered_json::array({"evt_1", "evt_2", "evt_3"});
  struct Case {
    ordered_json operation;
    std::string expected;
  };
  // summary_node text cuts a 9000-character summary to 8000; three covered ids are shown as
  // first..last, one alone, none as "(none)"; snip_span uses a default reason unless one is given;
  // compact_boundary has no body.
  const std::vector<Case> cases = {
      {{{"id", "op_a"},
        {"kind", "summary_node"},
        {"level", "hard_collapse"},
        {"covers", three},
        {"boundary_after", "evt_3"},
        {"summary", std::string(9000, 's')}},
       "[Context summary_node: op_a]\nlevel: hard_collapse\ncovers: 3 transcript events\nsource_events: "
       "evt_1..evt_3\nboundary_after: evt_3\n\n" +
           std::string(8000, 's')},
      {{{"id", "op_b"},
        {"kind", "collapse_phase"},
        {"level", "phase"},
        {"covers", {"evt_1"}},
        {"boundary_after", "evt_1"},
        {"summary", "short"}},
       "[Context collapse_phase: op_b]\nlevel: phase\ncovers: 1 transcript events\nsource_events: evt_1\n"
       "boundary_after: evt_1\n\nshort"},
      {{{"id", "op_c"}, {"kind", "snip_span"}, {"covers", ordered_json::array()}, {"extract", "E"}},
       "[Transcript span snipped from model view: op_c]\ncovers: 0 transcript events\nsource_events: (none)\n"
       "reason: middle transcript span removed from projection\n\nE"},
      {{{"id", "op_d"}, {"kind", "snip_span"}, {"covers", three}, {"extract", "E"}, {"reason", "mine"}},
       "[Transcript span snipped from model view: op_d]\ncovers: 3 transcript events\nsource_events: "
       "evt_1..evt_3\nreason: mine\n\nE"},
      {{{"id", "op_e"}, {"kind", "tool_microcompact"}, {"covers", three}, {"summary", "M"}, {"reason", "R"}},
       "[Tool result microcompact: op_e]\ncovers: 3 transcript events\nsource_events: evt_1..evt_3\nreason: R\n\nM"},
      {{{"id", "op_f"},
        {"kind", "compact_boundary"},
        {"covers", three},
        {"summary_node_id", "op_a"},
        {"boundary_after", "evt_3"}},
       "[Compact boundary: op_f]\nsummary_node_id: op_a\nboundary_after: evt_3\ncovers: 3 transcript events"},
  };
  for (const auto& c : cases) {
    ContextManager context;
    context.replace({}, {c.operation});
    const auto messages = context.model_messages();
    ASSERT_EQ(messages.size(), 1u) << c.operation.dump();
    EXPECT_EQ(messages[0], (nlohmann::json{{"role", "user"}, {"content", c.expected}}));
  }
  ContextManager context;
  // A tool_artifact operation adds no message.
  context.replace({}, {{{"id", "op_g"}, {"kind", "tool_artifact"}, {"covers", {"evt_1"}}}});
  EXPECT_TRUE(context.model_messages().empty());
}

TEST_F(ContextTest, SubAgentResultRendersItsReferenceBlock) {
  // head and tail frame the block; operations shows "(unavailable)" because no operations path is
  // recorded.
  const std::string tail =
      "\n\nresult:\nAll found.\n\nThe detailed sub-agent context is externalized. Use the context_ref/path for exact "
      "transcript or operation details if the result is insufficient.";
  const std::string head =
      "[Sub-agent context reference]\nagent_id: ab12cd34\nstatus: completed\ncontext_ref: agents/ab12cd34\n"
      "transcript: /s/agents/ab12cd34/transcript.jsonl\noperations: (unavailable)\nmessage_count: 5\n"
      "operation_count: 0\n";
  struct Case {
    std::string task;
    std::string task_line;
  };
  // Whitespace runs in the task become single spaces, a 600-character task is cut to 500 plus
  // "...", and an empty task gives no task line.
  const std::vector<Case> cases = {
      {"Find\n  the files", "task: Find the files"},
      {std::string(600, 't'), "task: " + std::string(500, 't') + "..."},
      {"", ""},
  };
  for (const auto& c : cases) {
    ContextManager context;
    ordered_json sub_agent = {{"agent_id", "ab12cd34"},
                              {"status", "completed"},
                              {"context_ref", "agents/ab12cd34"},
                              {"transcript", "/s/agents/ab12cd34/transcript.jsonl"},
                              {"message_count", 5},
                              {"operation_count", 0},
                              {"task", c.task}};
    // The fifth argument adds fields to the result event; here the sub_agent record.
    context.append_tool_result("call_9", "All found.", "agent", std::nullopt, {{"sub_agent", sub_agent}});
    const std::string expected = "[Tool result preserved from transcript: call_9]\n" + head +
                                 (c.task_line.empty() ? std::string() : c.task_line + "\n") + tail.substr(1);
    EXPECT_EQ(context.model_messages()[0]["content"], expected);
  }
}

// ---- Compaction ------------------------------------------------------------------------------------

// Answers every summary request with a numbered text and keeps the requests.
class RecordingModel : public corvane::SummaryModel {
 public:
  // Each request is kept, and replies are numbered from 1, so a test can tell which stage got
  // which summary.
  std::string complete(const nlohmann::json& messages) override {
    requests.push_back(messages);
    return "SUMMARY-" + std::to_string(requests.size());
  }
  std::vector<nlohmann::json> requests;
};

class FailingModel : public corvane::SummaryModel {
 public:
  // Counts calls and always throws, so the key-information fallback is taken.
  std::string complete(const nlohmann::json&) override {
    ++calls;
    throw std::runtime_error("service down");
  }
  int calls = 0;
};

// A user request and 20 rounds of a tool call with long output; the first output is externalised.
void fill_long_session(ContextManager& context) {
  context.append_message("user", "Please fix src/app.py");
  for (int i = 0; i < 20; ++i) {
    const std::string id = "call_" + std::to_string(i);
    context.append_message("assistant", "step " + std::to_string(i), ordered_json::array({call(id, "shell")}));
    std::string output = "Traceback: error in module_" + std::to_string(i) + ".py\nWe decided to retry.\n";
    // Only the first output is over 6000 code points; the rest are 2000 each after the two header
    // lines.
    output += text_of(i == 0 ? 7000 : 2000);
    context.append_tool_result(id, output, "shell");
  }
}

TEST_F(ContextTest, OneCallRunsAllFourStagesAndSurvivesReload) {
  // A 1000-token budget puts the view past every threshold, so one call runs every stage.
  ContextManager context(1000, dir());
  fill_long_session(context);
  const auto before = context.projected_tokens("SYS");
  RecordingModel model;
  ASSERT_TRUE(context.maybe_compress(&model, "SYS"));

  const auto operations = context.operation_items();
  // tool_artifact comes from appending; the other five are the stages in the order they run.
  EXPECT_EQ(kinds_of(operations), (std::vector<std::string>{"tool_artifact", "tool_microcompact", "snip_span",
                                                            "collapse_phase", "summary_node", "compact_boundary"}));
  const auto& micro = operations[1];
  EXPECT_EQ(micro["level"], "tool_result");
  EXPECT_EQ(micro["reason"], "old verbose tool results compacted before conversation summarization");
  EXPECT_EQ(micro["covers"].size(), 16u);
  const std::string micro_summary = micro["summary"];
  EXPECT_EQ(std::count(micro_summary.begin(), micro_summary.end(), '\n'), 12) << "12 entries plus one artifact line";
  EXPECT_THAT(micro_summary, HasSubstr("\n  artifact: artifact://tool-results/"));
  // The first entry names the first result, event 2 after the user message and the first call,
  // with its newlines flattened into spaces.
  EXPECT_EQ(micro_summary.rfind("- shell result " + context.events()[2]["id"].get<std::string>() +
                                    ": Traceback: error "
                                    "in module_0.py We decided to retry. ",
                                0),
            0u);

  const auto& snip = operations[2];
  EXPECT_EQ(snip["level"], "span");
  EXPECT_EQ(snip["covers"].size(), 4u);
  EXPECT_EQ(snip["reason"], "middle transcript span removed from model projection");
  // The snip's text extract is capped at 1400 code points.
  EXPECT_LE(common::utf8_length(snip["extract"].get<std::string>()), 1400u);

  EXPECT_EQ(operations[3]["level"], "phase");
  EXPECT_EQ(operations[3]["covers"].size(), 11u);
  // The phase summary is the first model reply; the summary node gets the second.
  EXPECT_EQ(operations[3]["summary"], "SUMMARY-1");
  EXPECT_EQ(operations[3]["reason"], "completed old phase collapsed into a typed summary node");
  const auto& node = operations[4];
  const auto& boundary = operations[5];
  EXPECT_EQ(node["summary"], "SUMMARY-2");
  EXPECT_EQ(node["level"], "hard_collapse");
  EXPECT_EQ(node["reason"], "hard compact threshold reached");
  EXPECT_EQ(boundary["summary_node_id"], node["id"]);
  // The boundary mirrors the node's covered ids and falls after the last of them.
  EXPECT_EQ(boundary["covers"], node["covers"]);
  EXPECT_EQ(boundary["boundary_after"], node["covers"].back());
  EXPECT_EQ(boundary["reason"], "hard compact boundary after summary node");
  EXPECT_EQ(node["covers"].size(), 4u);

  // Each stage starts from the estimate its predecessor left.
  EXPECT_EQ(micro["token_estimate_before"], before);
  EXPECT_EQ(snip["token_estimate_before"], micro["token_estimate_after"]);
  EXPECT_EQ(boundary["token_estimate_after"], context.projected_tokens("SYS"));
  EXPECT_LT(context.projected_tokens("SYS"), before);

  ASSERT_EQ(model.requests.size(), 2u);
  // Each request is the system prompt followed by one user message.
  EXPECT_EQ(model.requests[0][0], (nlohmann::json{{"role", "system"}, {"content", SUMMARY_PROMPT}}));
  EXPECT_EQ(model.requests[0][1]["role"], "user");

  // The summary node retires the operations before it: what they said went into its request, and
  // the model sees the node and its boundary only.
  const std::string node_input = model.requests[1][1]["content"];
  EXPECT_THAT(
      node_input,
      HasSubstr("[operation:collapse_phase] [Context collapse_phase: " + operations[3]["id"].get<std::string>() + "]"));
  EXPECT_THAT(node_input, HasSubstr("[operation:tool_microcompact] [Tool result microcompact: "));
  EXPECT_THAT(node_input, HasSubstr("[operation:snip_span] [Transcript span snipped from model view: "));
  const auto view = context.model_messages("SYS");
  EXPECT_THAT(view[1]["content"].get<std::string>(), ::testing::StartsWith("[Context summary_node: "));
  EXPECT_THAT(view[2]["content"].get<std::string>(), ::testing::StartsWith("[Compact boundary: "));
  EXPECT_EQ(view.dump().find("[Tool result microcompact: "), std::string::npos);

  // Covered events are in no message; their ids resolve to the originals.
  const std::string projection = context.model_messages("SYS").dump();
  // In the dump newlines are written \n: the full text of module_0 is gone from the view while the
  // latest result, module_19, is still there.
  EXPECT_EQ(projection.find("module_0.py\\nWe"), std::string::npos);
  EXPECT_NE(projection.find("module_19.py\\nWe"), std::string::npos);
  EXPECT_EQ(context.resolve_operation_sources(node["id"]).size(), 4u);
  // The node's sources are its four covered events, in order.
  EXPECT_EQ(context.resolve_operation_sources(node["id"])[0]["id"], node["covers"][0]);

  // A second manager on the same directory loads the files and must reach the same view, events
  // and operations.
  ContextManager reloaded(1000, dir());
  EXPECT_EQ(reloaded.model_messages("SYS"), context.model_messages("SYS"));
  EXPECT_EQ(reloaded.events(), context.events());
  EXPECT_EQ(reloaded.operation_items(), context.operation_items());
}

TEST_F(ContextTest, FailingModelFallsBackToTheKeyInformationExtract) {
  ContextManager context(1000, dir());
  fill_long_session(context);
  FailingModel model;
  ASSERT_TRUE(context.maybe_compress(&model));
  // One call for the phase collapse and one for the summary node, both failed.
  EXPECT_EQ(model.calls, 2);
  const auto operations = context.operation_items();
  ASSERT_EQ(operations.size(), 6u);
  // The collapsed phase holds the request and the bare tool calls. The hard-compacted node reads its
  // own events and the operations it retires: module_0.py is known only from the micro-compaction.
  EXPECT_EQ(operations[3]["summary"], "Files referenced: src/app.py");
  const std::string node_summary = operations[4]["summary"];
  EXPECT_THAT(node_summary, HasSubstr("module_16.py"));
  EXPECT_THAT(node_summary, HasSubstr("module_0.py"));
  EXPECT_THAT(node_summary, HasSubstr("Errors seen: "));
}

TEST_F(ContextTest, ViewStaysWithinItsBudgetOverALongToolSession) {
  // 90 rounds of a 1.3 KB shell result against a budget of 12,000 tokens, compacting after each round
  // as the agent does: the view must stay bounded, not gather one operation message per stage.
  ContextManager context(12000, dir());
  RecordingModel model;
  context.append_message("user", "Please keep building src/app.py");
  std::size_t largest = 0;
  for (int i = 0; i < 90; ++i) {
    const std::string id = "call_" + std::to_string(i);
    context.append_message("assistant", "step " + std::to_string(i), ordered_json::array({call(id, "bash")}));
    context.append_tool_result(id, "build step " + std::to_string(i) + " ok\n" + text_of(1300), "bash");
    context.maybe_compress(&model, "SYS");
    largest = std::max(largest, context.projected_tokens("SYS"));
  }
  // Compacting after every round keeps the peak estimate within the 12000 budget.
  EXPECT_LE(largest, 12000u);
  std::size_t operation_messages = 0;
  for (const auto& message : context.model_messages("SYS")) {
    const std::string content = message["content"];
    if (content.rfind("[Context ", 0) == 0 || content.rfind("[Tool result microcompact", 0) == 0 ||
        content.rfind("[Transcript span snipped", 0) == 0 || content.rfind("[Compact boundary", 0) == 0) {
      ++operation_messages;
    }
  }
  // Operation messages are counted by their label prefixes.
  EXPECT_LE(operation_messages, 8u);
}

TEST_F(ContextTest, MicroCompactionSkipsResultsItsPreviewWouldNotShorten) {
  // Results of 850 and 920 characters would come back as long plus their label; only the long one is
  // worth compacting.
  ContextManager context(7000);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "call_" + std::to_string(i);
    context.append_message("assistant", "", ordered_json::array({call(id, "read_file")}));
    // Result 0 has 3000 code points; the rest alternate between 850 and 920.
    const std::size_t size = i == 0 ? 3000 : (i % 2 == 0 ? 850 : 920);
    ids.push_back(context.append_tool_result(id, text_of(size), "read_file")["id"].get<std::string>());
  }
  // The view must start above the micro-compaction threshold, or nothing would run.
  ASSERT_GT(context.projected_tokens(), static_cast<std::size_t>(context.thresholds().microcompact));
  ASSERT_TRUE(context.maybe_compress(nullptr));
  const auto operations = context.operation_items();
  ASSERT_EQ(kinds_of(operations), std::vector<std::string>{"tool_microcompact"});
  // Only the 3000-character result is covered.
  EXPECT_EQ(operations[0]["covers"], ordered_json::array({ids[0]}));
}

TEST_F(ContextTest, CollapseRunsWhereMicroCompactionAndSnipFallShort) {
  // 10 short old messages and 12 long recent ones, at about 80 % of the budget: there is no tool
  // result to micro-compact, and snipping four short messages cannot bring the view under the
  // collapse threshold (70 %), so the old phase is collapsed; the hard threshold (90 %) is not reached.
  ContextManager context(10000, dir());
  for (int i = 0; i < 22; ++i) {
    const std::string role = i % 2 == 0 ? "user" : "assistant";
    // Messages 0 to 9 carry 300 code points and the rest 1800.
    context.append_message(role, "message " + std::to_string(i) + " " + text_of(i < 10 ? 300 : 1800));
  }
  // Thresholds are 50, 60, 70 and 90 percent of the budget, so for 10000: snip at 6000, collapse
  // at 7000, hard at 9000.
  const auto limits = context.thresholds();
  const auto before = context.projected_tokens("SYS");
  ASSERT_GT(before, 7500u);
  ASSERT_LT(before, 8500u);
  RecordingModel model;
  ASSERT_TRUE(context.maybe_compress(&model, "SYS"));
  const auto operations = context.operation_items();
  ASSERT_EQ(kinds_of(operations), (std::vector<std::string>{"snip_span", "collapse_phase"}));
  EXPECT_GT(operations[0]["token_estimate_after"].get<std::int64_t>(), limits.collapse)
      << "the snip alone leaves the view above the collapse threshold";
  EXPECT_EQ(operations[1]["covers"].size(), 8u) << "all but the last 10 messages the snip left in view";
  EXPECT_EQ(operations[1]["summary"], "SUMMARY-1");
  EXPECT_LT(context.projected_tokens("SYS"), static_cast<std::size_t>(limits.hard));
}

TEST_F(ContextTest, MicroCompactionTurnsTheCallIntoAHistoricalNote) {
  // No directory and no model, so micro-compaction runs without a summary call.
  ContextManager context(12000);
  for (int i = 0; i < 12; ++i) {
    const std::string id = "call_" + std::to_string(i);
    context.append_message("assistant", "", ordered_json::array({call(id, "read_file")}));
    context.append_tool_result(id, text_of(3000), "read_file");
  }
  ASSERT_TRUE(context.maybe_compress(nullptr));
  ASSERT_EQ(kinds_of(context.operation_items()), std::vector<std::string>{"tool_microcompact"});
  const auto messages = context.model_messages();
  // The covered first call becomes a user note listing its tool names.
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_EQ(messages[1]["content"],
            "[Historical assistant tool call omitted from model view]\ntools: read_file\nThe corresponding tool "
            "result was summarized or compacted earlier. Use the compacted context summaries for result details.");
  EXPECT_EQ(messages.back()["role"], "tool");
  // The latest call, call_11, and its result stay as the last assistant and tool pair.
  EXPECT_EQ(messages[messages.size() - 2]["tool_calls"][0]["id"], "call_11");
  EXPECT_FALSE(context.maybe_compress(nullptr)) << "below every threshold now";
}

TEST_F(ContextTest, NothingHappensBelowTheThresholds) {
  ContextManager context(128000, dir());
  fill_long_session(context);
  const auto before = context.operation_items();
  EXPECT_FALSE(context.maybe_compress(nullptr));
  EXPECT_EQ(context.operation_items(), before);
  const auto t = context.thresholds();
  // For 128000 these are 50, 60, 70 and 90 percent.
  EXPECT_EQ(t.microcompact, 64000);
  EXPECT_EQ(t.snip, 76800);
  EXPECT_EQ(t.collapse, 89600);
  EXPECT_EQ(t.hard, 115200);
}

TEST(ContextExtracts, KeyInformation) {
  struct Case {
    std::vector<std::string> contents;
    std::string expected;
  };
  const std::string long_error = "ERROR " + std::string(300, 'x');
  // File names with a directory part and multi-dot names are found, listed sorted, with an
  // extension cut to 8 characters ("toolonge"); ".hidden" and "v1." are not names. Lines with
  // FAILED or ERROR are trimmed, cut to 180 characters and joined by "; ". "decided: keep" is a
  // decision while "Decision made" is not. Nothing found gives a fixed text.
  const std::vector<Case> cases = {
      {{"edited src/main.cpp and ./b/a.txt, also a.b.c and x.toolongext_rest", "no names: .hidden v1. end."},
       "Files referenced: ./b/a.txt, a.b.c, src/main.cpp, x.toolonge"},
      {{"  Build FAILED  \nok\n" + long_error, "decided: keep\nDecision made"},
       "Errors seen: Build FAILED; " + long_error.substr(0, 180) + "\nDecisions: decided: keep"},
      {{"nothing here", ""}, "(no extractable context)"},
  };
  for (const auto& c : cases) {
    std::vector<ordered_json> events;
    for (const auto& content : c.contents) events.push_back(message_event("evt", "user", content));
    std::vector<const ordered_json*> pointers;
    for (const auto& event : events) pointers.push_back(&event);
    EXPECT_EQ(corvane::context_detail::key_information_extract(pointers), c.expected);
  }
}

TEST(ContextExtracts, RoughExtractAndFlattening) {
  std::vector<ordered_json> events = {message_event("evt_1", "user", "a\n\n  b"), tool_event("evt_2", "c", "   "),
                                      tool_event("evt_3", "c", std::string(300, 'z'))};
  events[2].erase("tool_name");
  events[2]["artifact"] = {{"ref", "artifact://tool-results/f.txt"}};
  std::vector<const ordered_json*> pointers;
  for (const auto& event : events) pointers.push_back(&event);
  // The rough extract skips the whitespace-only result, collapses whitespace, labels a message by
  // role and a tool result by kind, and cuts each text to 180 characters.
  EXPECT_EQ(corvane::context_detail::rough_extract(pointers),
            "- evt_1: user: a b\n- evt_3: tool_result: " + std::string(180, 'z'));
  // Flattening keeps every event and the full text: a missing tool name shows as "event", and an
  // artifact ref is appended.
  EXPECT_EQ(corvane::context_detail::flatten_events(pointers),
            "[message:user] a b\n[tool_result:read_file] \n[tool_result:event] " + std::string(300, 'z') +
                " artifact=artifact://tool-results/f.txt");
  // No events give a fixed placeholder.
  EXPECT_EQ(corvane::context_detail::rough_extract({}), "(span snipped; no text extract)");
}

// ---- Logs on disk ---------------------------------------------------------------------------------

TEST_F(ContextTest, TornLastLineIsSkippedAndLaterAppendsStayLoadable) {
  {
    ContextManager context(1000, dir());
    context.append_message("user", "one");
    context.append_message("assistant", "two");
  }
  std::string transcript = read_text(dir() / "transcript.jsonl");
  // Appends a last line cut off mid-record.
  write_text(dir() / "transcript.jsonl", transcript + R"({"id":"evt_torn","kind":"mess)");
  {
    ContextManager context(1000, dir());
    // The torn line is skipped when loading.
    ASSERT_EQ(context.events().size(), 2u);
    context.append_message("user", "three");
  }
  ContextManager context(1000, dir());
  const auto events = context.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["content"], "three");
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(dir())) {
    // The torn text is moved aside, unchanged, into one transcript.jsonl.torn-* file.
    if (entry.path().filename().string().rfind("transcript.jsonl.torn-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_text(entry.path()), R"({"id":"evt_torn","kind":"mess)");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(ContextTest, MalformedMiddleLineNamesFileAndLine) {
  for (const char* name : {"transcript.jsonl", "operations.jsonl"}) {
    testsupport::TempDir d;
    write_text(d.path() / name, "{\"id\":\"a\"}\n\nnot json\n{\"id\":\"b\"}\n");
    try {
      ContextManager context(1000, d.path());
      ADD_FAILURE() << "loaded a malformed " << name;
    } catch (const corvane::ContextLoadError& error) {
      EXPECT_THAT(error.what(), HasSubstr("line 3"));
      EXPECT_THAT(error.what(), HasSubstr((d.path() / name).string()));
    }
  }
}

TEST_F(ContextTest, ReplaceFillsMissingFieldsAndRewritesBothFiles) {
  ContextManager context(1000, dir());
  context.append_message("user", "old");
  context.replace({{{"kind", "message"}, {"role", "user"}, {"content", "new"}}},
                  {{{"kind", "snip_span"}, {"covers", ordered_json::array()}}});
  const auto event = context.events().at(0);
  // replace fills a missing id of 20 characters and a timestamp of 19, and gives operations an op_
  // id.
  EXPECT_EQ(event["id"].get<std::string>().size(), 20u);
  EXPECT_EQ(event["timestamp"].get<std::string>().size(), 19u);
  EXPECT_EQ(context.operation_items().at(0)["id"].get<std::string>().rfind("op_", 0), 0u);
  ContextManager reloaded(1000, dir());
  EXPECT_EQ(reloaded.events(), context.events());
  EXPECT_EQ(reloaded.operation_items(), context.operation_items());

  // reset empties both files as well as memory.
  context.reset();
  EXPECT_TRUE(context.events().empty());
  EXPECT_EQ(read_text(dir() / "transcript.jsonl"), "");
  EXPECT_EQ(read_text(dir() / "operations.jsonl"), "");
}

TEST_F(ContextTest, LinesKeepNonAsciiAndFieldOrder) {
  ContextManager context(1000, dir());
  context.append_message("assistant", "héllo", ordered_json::array({call("c1", "读取")}), "思考");
  // An empty thinking text adds no event, so only the message and "hmm" are kept.
  context.append_thinking("");
  context.append_thinking("hmm");
  const std::string line = read_text(dir() / "transcript.jsonl");
  // Fields are written in insertion order and non-ASCII is written as is.
  EXPECT_THAT(line, HasSubstr("\"content\":\"héllo\",\"tool_calls\":[{\"id\":\"c1\""));
  EXPECT_THAT(line, HasSubstr("\"读取\""));
  EXPECT_THAT(line, HasSubstr("\"reasoning_content\":\"思考\"}"));
  EXPECT_EQ(line.rfind("{\"id\":\"evt_", 0), 0u);
  EXPECT_EQ(context.events().size(), 2u);
}

TEST_F(ContextTest, ResolvesEventsInTranscriptOrder) {
  ContextManager context;
  const auto a = context.append_message("user", "a");
  const auto b = context.append_message("assistant", "b");
  const auto c = context.append_message("user", "c");
  // Results follow transcript order, not request order, and unknown ids are dropped.
  const auto found = context.resolve_transcript_events({c["id"], "evt_missing", a["id"]});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], a);
  EXPECT_EQ(found[1], c);
  EXPECT_TRUE(context.resolve_operation_sources("op_unknown").empty());
}

// ---- Artifacts and sub-agent contexts outside the directory -------------------------------------

TEST_F(ContextTest, ArtifactReferencesCannotLeaveTheDirectory) {
  ContextManager context(1000, dir());
  write_text(dir() / "secret.txt", "inside but not an artifact");
  write_text(home() / "outside.txt", "outside");
  write_text(dir() / "artifacts" / "tool-results" / ".hidden", "hidden");
  // A ref must name a plain, visible file directly in tool-results: parent steps, hidden or empty
  // names, sub-paths, backslashes and other prefixes are all refused.
  for (const std::string ref :
       {"artifact://tool-results/../../secret.txt", "artifact://tool-results/../secret.txt",
        "artifact://tool-results/.hidden", "artifact://tool-results/", "artifact://tool-results/a/b",
        "artifact://tool-results/..\\secret.txt", "artifact://other/secret.txt"}) {
    EXPECT_FALSE(context.resolve_artifact(ref)) << ref;
  }
  auto forged = tool_event("evt_f", "c", "x");
  forged["artifact"] = {{"ref", "artifact://tool-results/forged.txt"}, {"path", (home() / "outside.txt").string()}};
  context.replace({forged}, {});
  // A path recorded in the event is not followed; resolution goes by name inside the directory.
  EXPECT_FALSE(context.resolve_artifact("artifact://tool-results/forged.txt"));
  write_text(dir() / "artifacts" / "tool-results" / "forged.txt", "by name");
  EXPECT_EQ(context.resolve_artifact("artifact://tool-results/forged.txt"), "by name");
}

TEST_F(ContextTest, ResolvesSubAgentContexts) {
  ContextManager context(1000, dir());
  const fs::path agent_dir = dir() / "agents" / "ab12cd34";
  {
    ContextManager sub(1000, agent_dir);
    sub.append_message("user", "sub task");
  }
  write_text(agent_dir / "meta.json", R"({"agent_id": "ab12cd34", "status": "running", "task": "old"})");
  context.append_tool_result("call_1", "done", "agent", std::nullopt,
                             {{"sub_agent",
                               {{"agent_id", "ab12cd34"},
                                {"status", "completed"},
                                {"context_ref", "agents/ab12cd34"},
                                {"session_dir", agent_dir.string()}}}});
  // Three spellings of the same agent ref.
  for (const std::string ref : {"ab12cd34", "agents/ab12cd34", "/agents/ab12cd34/"}) {
    const auto answer = context.resolve_agent_context(ref);
    ASSERT_TRUE(answer) << ref;
    EXPECT_EQ((*answer)["ref"], ref);
    EXPECT_EQ((*answer)["agent_id"], "ab12cd34");
    EXPECT_EQ((*answer)["context_ref"], "agents/ab12cd34");
    // The status recorded in the tool result wins over meta.json, while the task comes from
    // meta.json.
    EXPECT_EQ((*answer)["meta"]["status"], "completed");
    EXPECT_EQ((*answer)["meta"]["task"], "old");
    ASSERT_EQ((*answer)["events"].size(), 1u);
    EXPECT_EQ((*answer)["events"][0]["content"], "sub task");
    EXPECT_EQ((*answer)["paths"]["transcript"], (agent_dir / "transcript.jsonl").string());
  }
  // Files alone are enough; the directory name becomes the agent id.
  {
    ContextManager other(1000, dir() / "agents" / "ffff0000");
    other.append_message("user", "x");
  }
  const auto by_files = context.resolve_agent_context("ffff0000");
  ASSERT_TRUE(by_files);
  EXPECT_EQ((*by_files)["agent_id"], "ffff0000");
  EXPECT_EQ((*by_files)["context_ref"], "agents/ffff0000");

  write_text(home() / "elsewhere" / "transcript.jsonl", "{\"id\":\"evt_x\",\"content\":\"leak\"}\n");
  // Refs that leave agents/, an unknown id and an empty ref all give nothing.
  for (const std::string ref : {"../elsewhere", "agents/../../elsewhere", "agents/..", "unknown", ""}) {
    EXPECT_FALSE(context.resolve_agent_context(ref)) << ref;
  }
}

TEST_F(ContextTest, RecordedSubAgentDirectoryOutsideIsNotRead) {
  ContextManager context(1000, dir());
  write_text(home() / "elsewhere" / "transcript.jsonl", "{\"id\":\"evt_x\",\"content\":\"leak\"}\n");
  context.append_tool_result(
      "call_1", "done", "agent", std::nullopt,
      {{"sub_agent", {{"agent_id", "ab12cd34"}, {"session_dir", (home() / "elsewhere").string()}}}});
  const auto answer = context.resolve_agent_context("ab12cd34");
  ASSERT_TRUE(answer);
  // The agent is known from the tool result, but its recorded directory lies outside, so no events
  // are read and the path is null.
  EXPECT_TRUE((*answer)["events"].empty());
  EXPECT_TRUE((*answer)["paths"]["session_dir"].is_null());
}

// ---- Token estimate --------------------------------------------------------------------------------

TEST(TokenEstimate, CountsCodePointsOfEachPart) {
  // The estimate is code points over 3, rounded down: "ab" gives 0, "abcdef" 2, and five CJK code
  // points 1.
  EXPECT_EQ(corvane::estimate_tokens(""), 0u);
  EXPECT_EQ(corvane::estimate_tokens("ab"), 0u);
  EXPECT_EQ(corvane::estimate_tokens("abcdef"), 2u);
  EXPECT_EQ(corvane::estimate_tokens("日本語日本"), 1u) << "5 code points, 15 bytes";
  const nlohmann::json calls = nlohmann::json::array({{{"id", "é"}}});  // [{"id":"é"}] is 12 code points
  const nlohmann::json messages = nlohmann::json::array({
      {{"role", "system"}, {"content", "abcde"}},                                                          // 1
      {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}, {"reasoning_content", "abc"}},  // 4 + 1
      {{"role", "assistant"}, {"content", "abc"}, {"tool_calls", nlohmann::json::array()}},                // 1
  });
  // Per the counts beside each message: 1 for the first, 4 for the tool calls and 1 for the
  // reasoning in the second, 1 for the third; roles add nothing.
  EXPECT_EQ(corvane::estimate_tokens(messages), 7u);
}

TEST(TokenEstimate, JsonTextLengthMatchesTheWrittenText) {
  const std::vector<ordered_json> values = {
      nullptr,
      true,
      false,
      0,
      -12,
      3.25,
      18446744073709551615ull,
      "",
      "plain",
      "quote\" back\\ slash/ \b\f\n\r\t \x01\x1f \x7f",
      "日本語 é 😀",
      ordered_json::array(),
      ordered_json::object(),
      ordered_json::parse(
          R"([{"id":"c1","type":"function","function":{"name":"读取","arguments":"{\"p\":\"a\\nb\"}"}},[1,[2]],{}])"),
      ordered_json{{"k\n", {{"nested", ordered_json::array({nullptr, "x"})}}}},
  };
  for (const auto& value : values) {
    // The length must equal the code points of dump() for ordered and plain json alike, across
    // escapes, the largest 64-bit unsigned value, doubles and nested containers.
    EXPECT_EQ(corvane::json_text_length(value), common::utf8_length(value.dump())) << value.dump();
    EXPECT_EQ(corvane::json_text_length(nlohmann::json(value)), common::utf8_length(value.dump())) << value.dump();
  }
}

}  // namespace
