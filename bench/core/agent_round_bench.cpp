// The agent's own work in one model round over a long transcript: the projection, the request
// body, handing it to libcurl, reading a short answer, storing it and the compaction check (the
// token estimate). The model answers at once from a loopback server thread, so what is left is the
// round's CPU time on the calling thread (the thread's CPU clock; the server is not charged).
// Two ways are timed in paired rounds A B A B: the message list kept as text (what the agent does)
// and the JSON list built and written out every round (how it was done before). A copy of a body
// of the same size is printed as the floor no way of sending can go below.
//
//   agent_round_bench [events] [rounds]    defaults: 10000 events, 21 rounds
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/core/sse_server.hpp"
#include "common/json_util.hpp"
#include "src/context.hpp"
#include "src/llm.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Rounds of a user request, a tool call, its result and an answer, as a working session has them.
corvane::ContextRecords transcript(std::size_t count) {
  corvane::ContextRecords events;
  const std::string output(520, 'o');
  for (std::size_t i = 0; events.size() < count; ++i) {
    const std::string n = std::to_string(i);
    events.push_back(
        {{"id", "evt_u" + n}, {"kind", "message"}, {"role", "user"}, {"content", "please look at file_" + n}});
    events.push_back(
        {{"id", "evt_a" + n},
         {"kind", "message"},
         {"role", "assistant"},
         {"content", "Looking."},
         {"tool_calls",
          ordered_json::array(
              {{{"id", "call_" + n},
                {"type", "function"},
                {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"src/file_" + n + ".cpp\"}"}}}}})},
         {"reasoning_content", "The file may hold it."}});
    events.push_back({{"id", "evt_t" + n},
                      {"kind", "tool_result"},
                      {"content", output},
                      {"tool_call_id", "call_" + n},
                      {"tool_name", "read_file"}});
    events.push_back({{"id", "evt_r" + n}, {"kind", "message"}, {"role", "assistant"}, {"content", "Done with " + n}});
  }
  events.resize(count);
  return events;
}

// A tool list of the standard set's size.
json tool_schemas() {
  json tools = json::array();
  for (int i = 0; i < 14; ++i) {
    tools.push_back({{"type", "function"},
                     {"function",
                      {{"name", "tool_" + std::to_string(i)},
                       {"description", std::string(600, 'd')},
                       {"parameters",
                        {{"type", "object"},
                         {"properties", {{"path", {{"type", "string"}, {"description", "A path."}}}}},
                         {"required", {"path"}}}}}}});
  }
  return tools;
}

// Keeps the compiler from leaving out a copy that nothing reads.
void benchmark_keep(const std::string& value) {
  asm volatile("" : : "r"(value.data()) : "memory");
}

std::vector<std::string> short_answer() {
  return {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n",
          "data: [DONE]\n\n"};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  benchsupport::SseServer server(short_answer());
  corvane::LLM llm("bench-model", "sk-bench", server.base_url(), std::nullopt, std::nullopt, {},
                   json{{"temperature", 0}, {"max_tokens", 65536}});
  const std::string system(12000, 's');
  const json tools = tool_schemas();

  // Two contexts over the same transcript, one per way, so that neither warms the other.
  corvane::ContextManager kept(1'000'000'000);
  corvane::ContextManager built(1'000'000'000);
  kept.replace(transcript(events), {});
  built.replace(transcript(events), {});

  auto round_as_text = [&] {
    const double start = thread_cpu_ms();
    corvane::MessageListText messages(kept.model_messages_text(system));
    llm.chat(messages, tools);
    kept.append_message("assistant", "ok");
    kept.maybe_compress(nullptr, system);
    kept.append_message("user", "next");
    return thread_cpu_ms() - start;
  };
  auto round_as_json = [&] {
    const double start = thread_cpu_ms();
    json messages = built.model_messages(system);
    llm.chat(std::move(messages), tools);
    built.append_message("assistant", "ok");
    built.maybe_compress(nullptr, system);
    built.append_message("user", "next");
    return thread_cpu_ms() - start;
  };

  const std::size_t body_size = kept.model_messages_text(system).size();
  round_as_text();
  round_as_json();
  std::vector<double> text_ms, json_ms, ratios;
  for (int i = 0; i < rounds; ++i) {
    const double a = round_as_text();
    const double b = round_as_json();
    text_ms.push_back(a);
    json_ms.push_back(b);
    ratios.push_back(a / b);
  }
  std::vector<double> copy_ms;
  const std::string body(body_size, 'x');
  for (int i = 0; i < rounds; ++i) {
    const double start = thread_cpu_ms();
    std::string copy = body;
    benchmark_keep(copy);
    copy_ms.push_back(thread_cpu_ms() - start);
  }
  std::printf(
      "agent round at %zu transcript events (%.2f MB of messages), CPU of the calling thread, %d paired "
      "rounds\n",
      events, static_cast<double>(body_size) / 1e6, rounds);
  std::printf("  kept text (now)        %7.2f ms   target < 5 ms\n", median(text_ms));
  std::printf("  JSON list every round  %7.2f ms   ratio now/before %.2f\n", median(json_ms), median(ratios));
  std::printf("  one copy of the body   %7.2f ms   (floor)\n", median(copy_ms));
  return 0;
}
