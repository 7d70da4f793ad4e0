// fake_llm: a scripted OpenAI-compatible chat-completions server (see README.md beside this file).
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"

namespace {

using nlohmann::json;

struct Options {
  std::filesystem::path script;
  std::optional<std::filesystem::path> record;
  int port = 0;
};

// Prints the message and the usage line to stderr, then exits with status 2, the same status main
// returns when the script cannot be read.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "fake_llm: " << message << "\n"
            << "usage: fake_llm --script FILE [--record FILE] [--port N]\n";
  std::exit(2);
}

// Each flag takes the next argv entry as its value; the value lambda advances i past it, so a flag
// given last with nothing after it ends in a usage error. A repeated flag keeps its last value.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--script") {
      options.script = value();
    } else if (arg == "--record") {
      options.record = value();
    } else if (arg == "--port") {
      options.port = std::stoi(value());
    } else {
      usage_error("unknown argument " + arg);
    }
  }
  // Only --script is required; without --record nothing is logged.
  if (options.script.empty()) usage_error("--script is required");
  return options;
}

// The scripted answers, consumed one per request.
class Script {
 public:
  // The document is either a bare array of responses, which never repeats, or an object with
  // "responses" and "when_exhausted"; only the exact string "repeat_last" turns on reuse of the
  // final entry.
  explicit Script(const json& document) {
    if (document.is_array()) {
      responses_ = document;
    } else {
      responses_ = document.value("responses", json::array());
      repeat_last_ = document.value("when_exhausted", std::string("error")) == "repeat_last";
    }
  }

  // The mutex gives concurrent requests distinct entries. Once the list runs out it returns the
  // last entry again under repeat_last, otherwise nullopt, which handle_chat turns into a 500. An
  // empty list always yields nullopt.
  std::optional<json> next() {
    std::lock_guard lock(mutex_);
    if (next_ < responses_.size()) return responses_[next_++];
    if (repeat_last_ && !responses_.empty()) return responses_.back();
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  json responses_;
  std::size_t next_ = 0;
  bool repeat_last_ = false;
};

// A case-insensitive "Bearer " prefix is kept as written, then four characters of the token and
// "****", e.g. "Bearer sk-abcdef" becomes "Bearer sk-a****". A token shorter than four characters
// is kept whole before the stars.
std::string mask_secret(const std::string& value) {
  std::string_view token = value;
  std::string prefix;
  if (common::to_lower_ascii(token.substr(0, 7)) == "bearer ") {
    prefix = std::string(token.substr(0, 7));
    token.remove_prefix(7);
  }
  return prefix + std::string(token.substr(0, 4)) + "****";
}

// Appends one JSON line per request. Authorization is matched case-insensitively and masked. A
// body that parses is stored as JSON, anything else as the raw string. When a header name repeats,
// only the last value iterated is kept, because each assignment overwrites the previous one.
void record_request(const std::filesystem::path& file, const httplib::Request& request) {
  json headers = json::object();
  for (const auto& [name, value] : request.headers) {
    const bool secret = common::to_lower_ascii(name) == "authorization";
    headers[name] = secret ? mask_secret(value) : value;
  }
  json body;
  try {
    body = json::parse(request.body);
  } catch (const json::exception&) {
    body = request.body;
  }
  const json line = {{"method", request.method}, {"path", request.path}, {"headers", headers}, {"body", body}};
  common::append_line(file, common::dump_json(line));
}

// Builds a single-choice frame at index 0 with fixed id and model; a null finish_reason marks a
// chunk that is not final.
json chunk_frame(const json& choice_delta, const json& finish_reason) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"model", "fake"},
          {"choices", json::array({{{"index", 0}, {"delta", choice_delta}, {"finish_reason", finish_reason}}})}};
}

// One scripted chunk to its `data:` payload.
std::string chunk_payload(const json& spec) {
  // A "raw" string is sent verbatim after "data: ", bypassing the frame, so payloads that are not
  // valid JSON can be scripted.
  if (spec.contains("raw")) return spec["raw"].get<std::string>();
  json delta = json::object();
  if (spec.contains("content")) delta["content"] = spec["content"];
  // "reasoning" fills the delta's reasoning_content field while "reasoning_field" fills a field
  // named reasoning, so either spelling can be produced.
  if (spec.contains("reasoning")) delta["reasoning_content"] = spec["reasoning"];
  if (spec.contains("reasoning_field")) delta["reasoning"] = spec["reasoning_field"];
  if (spec.contains("tool_calls")) {
    json calls = json::array();
    for (const auto& call : spec["tool_calls"]) {
      // Each fragment defaults to index 0 and is always of type "function"; id, name and arguments
      // are included only when given, so one call can be split across several chunks.
      json fragment = {{"index", call.value("index", 0)}, {"type", "function"}};
      if (call.contains("id")) fragment["id"] = call["id"];
      json function = json::object();
      if (call.contains("name")) function["name"] = call["name"];
      if (call.contains("arguments")) function["arguments"] = call["arguments"];
      fragment["function"] = function;
      calls.push_back(fragment);
    }
    delta["tool_calls"] = calls;
  }
  // Without finish_reason the value is a null JSON, so the chunk is not final.
  json frame = chunk_frame(delta, spec.value("finish_reason", json()));
  // usage is attached at the top level of the frame, beside choices.
  if (spec.contains("usage")) frame["usage"] = spec["usage"];
  return common::dump_json(frame);
}

// A streamed answer as a list of events with the delay before each one.
struct PlannedEvent {
  // JSON text that follows "data: " in the event.
  std::string payload;
  // Wait before this event is written.
  int delay_ms = 0;
};

// Events are ordered as: the scripted chunks, each with its own delay_ms or the response default;
// then count copies of the repeat content ("x" by default); then an empty-delta frame with
// finish_reason; then a usage frame. For example, 2 chunks, a repeat count of 3, a finish_reason
// and a usage give 7 events.
std::vector<PlannedEvent> plan_stream(const json& response) {
  const int default_delay = response.value("delay_ms", 0);
  std::vector<PlannedEvent> events;
  for (const auto& spec : response.value("chunks", json::array())) {
    events.push_back({chunk_payload(spec), spec.value("delay_ms", default_delay)});
  }
  if (response.contains("repeat")) {
    const auto& repeat = response["repeat"];
    const std::string payload = chunk_payload({{"content", repeat.value("content", std::string("x"))}});
    const int count = repeat.value("count", 0);
    // A count of zero or below adds no events.
    for (int i = 0; i < count; ++i) events.push_back({payload, default_delay});
  }
  if (response.contains("finish_reason")) {
    events.push_back({common::dump_json(chunk_frame(json::object(), response["finish_reason"])), default_delay});
  }
  if (response.contains("usage")) {
    json frame = chunk_frame(json::object(), nullptr);
    // The usage frame carries an empty choices array.
    frame["choices"] = json::array();
    frame["usage"] = response["usage"];
    events.push_back({common::dump_json(frame), default_delay});
  }
  return events;
}

// Zero or negative durations return at once.
void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The settings live in a shared Stream because the content provider runs after this handler
// returns. The shared_ptr captured by the lambda keeps them alive until then.
void serve_stream(const json& response, httplib::Response& res) {
  struct Stream {
    std::vector<PlannedEvent> events;
    // Index at which the connection is dropped before that event is written; -1 never drops.
    int break_after = -1;
    int stall_after = -1;
    int stall_ms = 0;
    bool done = true;
  };
  auto stream = std::make_shared<Stream>();
  stream->events = plan_stream(response);
  stream->break_after = response.value("break_after", -1);
  // stall_after defaults to 0, a stall before the first event, only when stall_ms is given;
  // otherwise it defaults to -1, no stall.
  stream->stall_after = response.value("stall_after", response.contains("stall_ms") ? 0 : -1);
  stream->stall_ms = response.value("stall_ms", 0);
  stream->done = response.value("done", true);

  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream", [stream](std::size_t, httplib::DataSink& sink) {
    const int total = static_cast<int>(stream->events.size());
    // The loop runs up to total inclusive, so a stall or break equal to the event count happens
    // after the last event but before [DONE]. With 3 events and break_after 3, all three are sent
    // and no [DONE] follows. The stall is checked first, so both at one index means stall, then
    // close.
    for (int i = 0; i <= total; ++i) {
      if (i == stream->stall_after) sleep_ms(stream->stall_ms);
      if (i == stream->break_after) return false;  // closes the connection mid-stream
      if (i == total) break;
      sleep_ms(stream->events[i].delay_ms);
      const std::string frame = "data: " + stream->events[i].payload + "\n\n";
      // A failed write means the client has gone; returning false ends the stream.
      if (!sink.write(frame.data(), frame.size())) return false;
    }
    // When done is false the stream ends cleanly through sink.done() but without the [DONE]
    // sentinel.
    if (stream->done) {
      const std::string frame = "data: [DONE]\n\n";
      if (!sink.write(frame.data(), frame.size())) return false;
    }
    sink.done();
    return true;
  });
}

// Serves a non-streamed reply for both chat and embeddings. Status defaults to 200. A string body
// is sent as text/plain, any other non-null body as JSON, and an absent body leaves only the
// status and headers.
void serve_error(const json& response, httplib::Response& res) {
  const json body = response.value("body", json());
  res.status = response.value("status", 200);
  if (body.is_string()) {
    res.set_content(body.get<std::string>(), "text/plain");
  } else if (!body.is_null()) {
    res.set_content(common::dump_json(body), "application/json");
  }
}

// Every request consumes one scripted response. Scripted headers are set first and must be
// strings. A non-200 status or any body selects a plain reply; anything else is streamed.
void handle_chat(Script& script, const httplib::Request&, httplib::Response& res) {
  const auto response = script.next();
  if (!response) {
    res.status = 500;
    res.set_content(R"({"error":{"message":"fake_llm: script exhausted"}})", "application/json");
    return;
  }
  if (response->contains("headers")) {
    for (const auto& [name, value] : (*response)["headers"].items()) res.set_header(name, value.get<std::string>());
  }
  // The handler sleeps before returning, so the client waits this long before it receives the
  // status and headers.
  sleep_ms(response->value("headers_delay_ms", 0));
  if (response->value("status", 200) != 200 || response->contains("body")) {
    serve_error(*response, res);
  } else {
    serve_stream(*response, res);
  }
}

// Deterministic embeddings: every lower-cased ASCII word, every other code point and every pair of
// neighbouring non-ASCII code points is hashed to a signed bucket; the vector is L2-normalised.
// Texts sharing words therefore have a high cosine similarity, which is all the tests need.
std::vector<double> hashed_embedding(const std::string& text, int dimensions) {
  // One bucket per dimension, all starting at zero.
  std::vector<double> vector(static_cast<std::size_t>(dimensions), 0.0);
  auto add = [&](const std::string& feature) {
    // The feature is hashed with 64-bit FNV-1a over its bytes.
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : feature) hash = (hash ^ c) * 1099511628211ull;
    // The bucket is the hash modulo dimensions and the top bit picks +1 or -1, so colliding
    // features can cancel each other out.
    vector[hash % static_cast<std::uint64_t>(dimensions)] += (hash >> 63) != 0 ? 1.0 : -1.0;
  };
  std::string word;
  std::string previous;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Gives the UTF-8 sequence length from the lead byte: 2, 3 or 4 for the 110, 1110 and 11110
    // patterns. Continuation bytes and invalid bytes count as one byte, and the clamp stops a
    // truncated sequence at the end from reading past the text.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    len = std::min(len, text.size() - i);
    // ASCII letters and digits grow the current word and break the chain of adjacent non-ASCII
    // code points.
    if (len == 1 && std::isalnum(c) != 0) {
      word += static_cast<char>(std::tolower(c));
      previous.clear();
    } else {
      if (!word.empty()) add(word);
      word.clear();
      // For "日本", the features "日", "本" and the pair "日本" are all added.
      if (len > 1) {
        const std::string point = text.substr(i, len);
        add(point);
        if (!previous.empty()) add(previous + point);
        previous = point;
      } else {
        // ASCII punctuation, spaces and stray bytes are not features, but they end the word and
        // reset pairing.
        previous.clear();
      }
    }
    i += len;
  }
  if (!word.empty()) add(word);
  double norm = 0;
  for (double v : vector) norm += v * v;
  // Empty text, or text whose signs all cancel, stays a zero vector instead of dividing by zero.
  if (norm > 0) {
    for (double& v : vector) v /= std::sqrt(norm);
  }
  return vector;
}

// The embeddings settings of a script: {"embeddings": {"dimensions", "delay_ms", "reverse_rows",
// "faults": [...]}}; each fault is used by one request, in order.
class EmbeddingScript {
 public:
  // A missing or non-object "embeddings" entry, including the bare-array script form, leaves empty
  // settings: 64 dimensions, no delay, no reversal and no faults.
  explicit EmbeddingScript(const json& document) {
    if (document.is_object() && document.contains("embeddings")) settings_ = document["embeddings"];
    if (!settings_.is_object()) settings_ = json::object();
  }
  int dimensions() const { return settings_.value("dimensions", 64); }
  int delay_ms() const { return settings_.value("delay_ms", 0); }
  bool reverse_rows() const { return settings_.value("reverse_rows", false); }
  // Each call takes the next fault under the mutex. After the last fault it returns nullopt, so
  // later requests get normal replies.
  std::optional<json> next_fault() {
    std::lock_guard lock(mutex_);
    const json faults = settings_.value("faults", json::array());
    if (next_ < faults.size()) return faults[next_++];
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  json settings_;
  std::size_t next_ = 0;
};

// A body that is not JSON gets a 400 before next_fault is called, so it does not use up a fault.
void handle_embeddings(EmbeddingScript& script, const httplib::Request& req, httplib::Response& res) {
  json body;
  try {
    body = common::parse_json(req.body);
  } catch (const std::exception&) {
    res.status = 400;
    res.set_content(R"({"error":{"message":"fake_llm: body is not JSON"}})", "application/json");
    return;
  }
  json fault = script.next_fault().value_or(json::object());
  // A fault's delay_ms overrides the settings delay.
  sleep_ms(fault.value("delay_ms", script.delay_ms()));
  // A fault with a status or body becomes a plain reply; a fault with neither only adjusts the
  // normal reply, through dimensions or drop_index.
  if (fault.contains("status") || fault.contains("body")) {
    serve_error(fault, res);
    return;
  }
  std::vector<std::string> inputs;
  const json input = body.value("input", json());
  // Non-string array items are embedded from their JSON text; any other input type produces empty
  // data.
  if (input.is_string()) inputs.push_back(input.get<std::string>());
  if (input.is_array()) {
    for (const auto& item : input) inputs.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  }
  const int dimensions = fault.value("dimensions", script.dimensions());
  // The dropped row is skipped, but the other rows keep their original index and usage still
  // counts every input. With 3 inputs and drop_index 1, only rows 0 and 2 are returned.
  const int drop = fault.value("drop_index", -1);
  json data = json::array();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (static_cast<int>(i) == drop) continue;
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", hashed_embedding(inputs[i], dimensions)}});
  }
  // Reversing changes the row order but not the index fields, so order and index no longer agree.
  if (script.reverse_rows()) std::reverse(data.begin(), data.end());
  // The request's model is echoed back, and both token counts equal the number of inputs.
  const json answer = {{"object", "list"},
                       {"data", data},
                       {"model", body.value("model", std::string("fake-embedding"))},
                       {"usage", {{"prompt_tokens", inputs.size()}, {"total_tokens", inputs.size()}}}};
  res.set_content(common::dump_json(answer), "application/json");
}

}  // namespace

// The script is read and parsed once at startup; any failure exits with status 2.
int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  json document;
  try {
    document = json::parse(common::read_file(options.script));
  } catch (const std::exception& error) {
    std::cerr << "fake_llm: cannot read the script: " << error.what() << "\n";
    return 2;
  }
  // Both handlers read the same document, each taking only its own part.
  Script script(document);
  EmbeddingScript embeddings(document);

  httplib::Server server;
  // Each request is recorded before it is handled.
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (options.record) record_request(*options.record, req);
    handle_chat(script, req, res);
  });
  server.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    if (options.record) record_request(*options.record, req);
    handle_embeddings(embeddings, req, res);
  });
  // Requests to other paths are recorded here and then passed on to normal routing. The two known
  // paths are excluded so POSTs are not logged twice, which also means a non-POST request to those
  // paths is never recorded.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    if (options.record && req.path != "/v1/chat/completions" && req.path != "/v1/embeddings") {
      record_request(*options.record, req);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // bind_to_any_port returns the chosen port, or a negative value on failure; a failed fixed bind
  // is mapped to -1 so both cases share the check below.
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    // This reports the requested port, so it shows 0 when any free port was asked for.
    std::cerr << "fake_llm: cannot listen on 127.0.0.1:" << options.port << "\n";
    return 1;
  }
  // The line is flushed at once so a reader of stdout learns the port before listen_after_bind
  // blocks.
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
