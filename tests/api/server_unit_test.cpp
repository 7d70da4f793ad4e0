// The server's pure pieces: admission rules, the chat request body, the agent's input, the model
// choice, history staging, worker line splitting and the local client settings.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "src/api/api_app.hpp"
#include "src/api/chat_route.hpp"
#include "src/api/http_rules.hpp"
#include "src/local_runtime/client_config.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using corvane::api::ChatRequest;
using corvane::api::CorsPolicy;
using corvane::api::HttpError;
using corvane::local_runtime::ClientConfig;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// With no list, the policy admits only http or https origins whose host is exactly localhost or
// 127.0.0.1. A port is optional, but when present it must be all digits. Lookalike hosts, other
// schemes, an empty or non-numeric port, the literal "null" origin and a bracketed IPv6 loopback
// are all refused.
TEST(CorsPolicyTest, DefaultAllowsLoopbackOriginsOnly) {
  const CorsPolicy policy = CorsPolicy::from_list(std::nullopt);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost", true},         {"http://localhost:5173", true},
      {"https://127.0.0.1:8443", true},   {"null", false},
      {"http://127.0.0.1", true},         {"http://localhost.evil.com", false},
      {"http://127.0.0.1.nip.io", false}, {"ftp://localhost", false},
      {"http://localhost:", false},       {"http://localhost:80x", false},
      {"http://example.com", false},      {"", false},
      {"http://[::1]:3000", false},
  };
  // Each failure prints its origin, so the output shows which entry broke.
  for (const auto& [origin, allowed] : cases) EXPECT_EQ(policy.allows(origin), allowed) << origin;
}

TEST(CorsPolicyTest, ExplicitListReplacesTheDefault) {
  // The list is split on commas, entries are trimmed, and blank entries are dropped, so this
  // yields exactly two origins.
  const CorsPolicy policy = CorsPolicy::from_list(" https://app.example , ,http://localhost:3000 ");
  EXPECT_TRUE(policy.allows("https://app.example"));
  EXPECT_TRUE(policy.allows("http://localhost:3000"));
  // An explicit list replaces the loopback default instead of adding to it. localhost:5173, which
  // the default admits, is refused here.
  EXPECT_FALSE(policy.allows("http://localhost:5173"));
  EXPECT_FALSE(policy.allows("null"));
  // A list of only blanks and commas gives an empty set that admits nothing; it does not fall back
  // to the default.
  EXPECT_FALSE(CorsPolicy::from_list(" , ").allows("http://localhost"));
  // "null" is an ordinary entry: it matches only when it is written into the list.
  EXPECT_TRUE(CorsPolicy::from_list("null, http://localhost:3000").allows("null")) << "only when listed";
}

TEST(HttpRulesTest, LoopbackAddressesAndHostHeaders) {
  for (const char* address : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(corvane::api::is_loopback_address(address)) << address;
  }
  for (const char* address : {"10.0.0.1", "::ffff:10.0.0.1", "localhost", "", "128.0.0.1", "::"}) {
    EXPECT_FALSE(corvane::api::is_loopback_address(address)) << address;
  }
  for (const char* host : {"localhost", "LOCALHOST:8000", "127.0.0.1:8000", "[::1]:8000", "[::1]"}) {
    EXPECT_TRUE(corvane::api::is_loopback_host_header(host)) << host;
  }
  for (const char* host : {"evil.com", "evil.com:8000", "localhost.evil.com", "127.0.0.1:80:80", "[::1]x", ""}) {
    EXPECT_FALSE(corvane::api::is_loopback_host_header(host)) << host;
  }
}

// The origin must be an http or https scheme followed by exactly the Host value, compared without
// regard to case. A different or missing port, text before or after the host, a trailing slash, a
// ws scheme and a missing scheme all fail.
TEST(HttpRulesTest, OwnOriginIsAnExactMatchOfSchemeAndHost) {
  struct Case {
    const char* origin;
    const char* host;
    bool own;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000", "127.0.0.1:8000", true},
      {"https://127.0.0.1:8000", "127.0.0.1:8000", true},
      {"HTTP://LOCALHOST:8000", "localhost:8000", true},
      {"http://127.0.0.1:9000", "127.0.0.1:8000", false},
      {"http://evil127.0.0.1:8000", "127.0.0.1:8000", false},
      {"http://127.0.0.1:8000.evil.com", "127.0.0.1:8000", false},
      {"http://evil.com/http://127.0.0.1:8000", "127.0.0.1:8000", false},
      {"127.0.0.1:8000", "127.0.0.1:8000", false},
      {"//127.0.0.1:8000", "127.0.0.1:8000", false},
      {"ws://127.0.0.1:8000", "127.0.0.1:8000", false},
      {"http://127.0.0.1:8000/", "127.0.0.1:8000", false},
      {"http://127.0.0.1", "127.0.0.1:8000", false},
      {"null", "127.0.0.1:8000", false},
      {"http://", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::api::is_own_origin(c.origin, c.host), c.own) << c.origin;
}

// The 422 detail of a body, or "" when it parses.
std::string refusal(const std::string& body) {
  // Only HttpError is caught, so any other exception escapes and fails the calling test. A non-422
  // error still returns its detail, but the status check above records the failure.
  try {
    corvane::api::parse_chat_request(body);
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 422);
    return error.detail().dump();
  }
  // A body that parses returns "", and HasSubstr against any non-empty expectation fails, so
  // accepting a bad body fails the case.
  return "";
}

// Each case checks only a substring of the serialized detail. Unparsable or empty text reports
// json_invalid, and a non-object body reports dict_type. Field errors carry a location path that
// starts with "body". A bad element extends the path with its array index as a string ("1") or its
// map key ("k"). model_type may not be null, while the next test shows that session_id may be.
TEST(ChatRequestTest, BadBodiesNameTheField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "json_invalid"},
      {"{\"access_token\": \"t\", \"message\": ", "json_invalid"},
      {"[]", "dict_type"},
      {"{\"message\": \"hi\"}", "[\"body\",\"access_token\"]"},
      {"{\"access_token\": \"t\"}", "[\"body\",\"message\"]"},
      {"{\"access_token\": 5, \"message\": \"hi\"}", "[\"body\",\"access_token\"]"},
      {"{\"access_token\": \"t\", \"message\": \"hi\", \"session_id\": 7}", "[\"body\",\"session_id\"]"},
      {"{\"access_token\": \"t\", \"message\": \"hi\", \"model_type\": null}", "[\"body\",\"model_type\"]"},
      {"{\"access_token\": \"t\", \"message\": \"hi\", \"file_paths\": \"a\"}", "[\"body\",\"file_paths\"]"},
      {"{\"access_token\": \"t\", \"message\": \"hi\", \"file_paths\": [\"a\", 1]}", "[\"body\",\"file_paths\",\"1\"]"},
      {"{\"access_token\": \"t\", \"message\": \"hi\", \"selected_database_tables\": {\"k\": \"t\"}}",
       "[\"body\",\"selected_database_tables\",\"k\"]"},
      {"{\"access_token\": \"t\", \"message\": \"hi\", \"thinking\": \"yes\"}", "[\"body\",\"thinking\"]"},
  };
  for (const auto& [body, expected] : cases) EXPECT_THAT(refusal(body), HasSubstr(expected)) << body;
}

// Only access_token and message are required. model_type defaults to "cloud", and every other
// optional field stays unset.
TEST(ChatRequestTest, FullBodyAndDefaults) {
  const ChatRequest minimal = corvane::api::parse_chat_request(R"({"access_token": "t", "message": "hi"})");
  EXPECT_EQ(minimal.model_type, "cloud");
  EXPECT_FALSE(minimal.session_id || minimal.file_paths || minimal.selected_database_tables || minimal.thinking);

  // A null session_id is accepted and the unknown "extra" key is ignored. Database tables become a
  // vector of pairs that keeps both the key order and the table order the client sent.
  const ChatRequest full = corvane::api::parse_chat_request(
      R"({"access_token": "t", "message": "hi", "session_id": null, "model_type": "local", "file_paths": ["a.txt"],
          "selected_database_tables": {"pg:x": ["b", "a"], "lite:y": []}, "thinking": false, "extra": 1})");
  EXPECT_EQ(full.model_type, "local");
  EXPECT_EQ(full.file_paths, std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(full.selected_database_tables);
  ASSERT_EQ(full.selected_database_tables->size(), 2u);
  EXPECT_EQ((*full.selected_database_tables)[0].first, "pg:x") << "tables keep the order the client sent";
  EXPECT_EQ((*full.selected_database_tables)[0].second, (std::vector<std::string>{"b", "a"}));
  // An explicit false is stored as a set value, distinct from unset; choose_model treats these two
  // cases differently.
  EXPECT_EQ(full.thinking, false);
}

TEST(AgentInputTest, MessageAloneOrWithItsContextLines) {
  // With no files, no tables and the WSL flag off, the message passes through unchanged.
  EXPECT_EQ(corvane::api::build_agent_input("hi", {}, {}, false), "hi");
  // The files block comes first, then the tables block, each followed by a blank line and then the
  // message. Tables are grouped under their connection key, with names indented in the order
  // given.
  EXPECT_EQ(corvane::api::build_agent_input("hi", {"/a/b.txt", "/c.csv"}, {{"pg:db", {"users", "orders"}}}, false),
            "The following local files are available for this task:\n"
            "  - /a/b.txt\n"
            "  - /c.csv\n"
            "\n"
            "The following database tables are selected for this task:\n"
            "  - connection_key: pg:db\n"
            "    - users\n"
            "    - orders\n"
            "\n"
            "hi");
  // Setting the fourth argument prepends the WSL2 runtime note and a blank line before the
  // message.
  EXPECT_EQ(corvane::api::build_agent_input("hi", {}, {}, true),
            "Runtime note: you are running in Linux under WSL2.\n"
            "Windows host drives are available at /mnt/<drive-letter> (for example C: is /mnt/c). Use Linux paths "
            "and commands only.\n\nhi");
}

// The local client wins only when model_type is exactly "local", which is case-sensitive, so
// "LOCAL" gets the cloud model. A client must also be present, and its model_size must be large
// enough: 20 passes and 14 does not. The local choice uses the fixed token "not-needed" and
// carries the client's headers. Temperature and max_tokens always come from the cloud defaults.
TEST(ModelChoiceTest, LocalModelOnlyWhenAskedForAndLargeEnough) {
  const corvane::api::CloudDefaults cloud{"cloud-model", "https://cloud.example/v1", 0.3, 4096};
  ClientConfig local;
  local.model = "local-model";
  local.base_url = "http://127.0.0.1:11434/v1";
  local.header = {{"X-Key", "v"}};
  struct Case {
    std::string model_type;
    std::optional<std::int64_t> size;  // none: no usable local client
    bool local;
  };
  const std::vector<Case> cases = {{"cloud", 32, false}, {"LOCAL", 32, false}, {"local", 14, false},
                                   {"local", 20, true},  {"local", 32, true},  {"local", std::nullopt, false}};
  for (const auto& c : cases) {
    ChatRequest request;
    request.access_token = "user-token";
    request.model_type = c.model_type;
    std::optional<ClientConfig> client;
    // A case without a size leaves client empty, which stands for an absent or unusable local
    // config.
    if (c.size) {
      client = local;
      client->model_size = *c.size;
    }
    const auto chosen = corvane::api::choose_model(request, cloud, client);
    EXPECT_EQ(chosen.local, c.local) << c.model_type << " " << c.size.value_or(-1);
    EXPECT_EQ(chosen.settings.model, c.local ? "local-model" : "cloud-model");
    EXPECT_EQ(chosen.settings.access_token, c.local ? "not-needed" : "user-token");
    EXPECT_EQ(chosen.settings.extra_headers.size(), c.local ? 1u : 0u);
    EXPECT_EQ(chosen.settings.temperature, 0.3);
    EXPECT_EQ(chosen.settings.max_tokens, 4096);
  }
}

// An unset thinking flag behaves like true. The cloud model gets thinking enabled plus a high
// reasoning effort, and the local model gets think "max". False yields thinking disabled for the
// cloud model and think false for the local one. A cloud base_url of nullopt is accepted.
TEST(ModelChoiceTest, ThinkingSwitchShapesTheExtraParameters) {
  const corvane::api::CloudDefaults cloud{"m", std::nullopt, 0.0, 65536};
  ClientConfig local;
  local.model = "l";
  local.base_url = "http://x/v1";
  local.model_size = 32;
  const std::vector<std::tuple<std::optional<bool>, std::string, std::string>> cases = {
      {std::nullopt, R"({"extra_body":{"thinking":{"type":"enabled"}},"reasoning_effort":"high"})",
       R"({"extra_body":{"think":"max"}})"},
      {true, R"({"extra_body":{"thinking":{"type":"enabled"}},"reasoning_effort":"high"})",
       R"({"extra_body":{"think":"max"}})"},
      {false, R"({"extra_body":{"thinking":{"type":"disabled"}}})", R"({"extra_body":{"think":false}})"},
  };
  for (const auto& [thinking, cloud_params, local_params] : cases) {
    ChatRequest request;
    request.thinking = thinking;
    EXPECT_EQ(corvane::api::choose_model(request, cloud, std::nullopt).settings.extra_params->dump(), cloud_params);
    // The same request is reused with model_type switched, so the size-32 local client is chosen.
    request.model_type = "local";
    EXPECT_EQ(corvane::api::choose_model(request, cloud, local).settings.extra_params->dump(), local_params);
  }
}

// Thinking deltas are joined per agent even when another agent's thinking comes between them:
// "first " plus "again" gives "first again". Token events are dropped. A non-thinking event
// flushes all pending thinking first, in the order the agents first appeared. Each flushed entry
// renames delta to content, with keys ordered type, agent_id, content. take() flushes what remains
// and leaves the stager empty.
TEST(HistoryStagerTest, ThinkingIsJoinedPerAgentAndFlushedBeforeTheNextEvent) {
  corvane::api::HistoryStager stager;
  const auto thinking = [](const char* agent, const char* delta) {
    return ordered_json{{"type", "thinking"}, {"delta", delta}, {"agent_id", agent}};
  };
  stager.stage(thinking("a1b2c3d4", "first "));
  stager.stage(thinking("e5f6a7b8", "other "));
  stager.stage(thinking("a1b2c3d4", "again"));
  stager.stage({{"type", "token"}, {"delta", "dropped"}, {"agent_id", "master"}});
  stager.stage({{"type", "tool"}, {"name", "bash"}, {"status", "start"}});
  stager.stage(thinking("master", "last"));
  const ordered_json events = stager.take();
  ASSERT_EQ(events.size(), 4u) << events.dump();
  EXPECT_EQ(events[0], (ordered_json{{"type", "thinking"}, {"agent_id", "a1b2c3d4"}, {"content", "first again"}}));
  EXPECT_EQ(events[1], (ordered_json{{"type", "thinking"}, {"agent_id", "e5f6a7b8"}, {"content", "other "}}));
  EXPECT_EQ(events[2]["type"], "tool");
  EXPECT_EQ(events[3]["content"], "last") << "the final flush keeps thinking that nothing followed";
  EXPECT_TRUE(stager.take().empty());
}

// The splitter buffers partial lines across feeds and reports each newline-terminated line without
// its newline, including empty ones. A line of exactly 8 characters, the limit passed here, is
// accepted.
TEST(LineSplitterTest, JoinsPiecesAndRefusesOverlongLines) {
  corvane::api::LineSplitter splitter(8);
  std::vector<std::string> lines;
  const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  splitter.feed("ab", collect);
  splitter.feed("c\n\nxyz\n12", collect);
  splitter.feed("345678\n", collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "", "xyz", "12345678"}));
  splitter.feed("1234", collect);
  // The unterminated "1234" plus "56789" makes 9 pending characters, which is over the limit, so
  // the feed throws.
  EXPECT_THROW(splitter.feed("56789", collect), std::length_error);
}

// base_url, model and model_size are required. model_size must be an integral number: 3.5 and "32"
// are refused, while 32.0 is accepted and becomes 32. Header values must be strings, and each
// error message names the offending field.
TEST(ClientConfigTest, SectionRules) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"model": "m", "model_size": 3})", "base_url"},
      {R"({"base_url": "u", "model_size": 3})", "model"},
      {R"({"base_url": "u", "model": "m"})", "model_size"},
      {R"({"base_url": "u", "model": "m", "model_size": 3.5})", "model_size"},
      {R"({"base_url": "u", "model": "m", "model_size": "32"})", "model_size"},
      {R"({"base_url": "u", "model": "m", "model_size": 3, "header": {"a": 1}})", "header"},
      {R"({"base_url": 1, "model": "m", "model_size": 3})", "base_url"},
  };
  for (const auto& [text, field] : bad) {
    try {
      corvane::local_runtime::parse_client_config(json::parse(text));
      // This is reached only when parsing did not throw.
      ADD_FAILURE() << "accepted " << text;
    } catch (const corvane::local_runtime::ClientConfigError& error) {
      EXPECT_THAT(error.what(), HasSubstr(field)) << text;
    }
  }
  const ClientConfig good = corvane::local_runtime::parse_client_config(
      json::parse(R"({"base_url": "http://h/v1", "model": "m", "model_size": 32.0, "header": {"A": "b"}})"));
  EXPECT_EQ(good.model_size, 32);
  // mode was not given, so it takes the default "openai". Headers are kept as ordered pairs.
  EXPECT_EQ(good.mode, "openai");
  EXPECT_EQ(good.header, (std::vector<std::pair<std::string, std::string>>{{"A", "b"}}));
}

class ClientConfigFileTest : public testsupport::TempHomeTest {};

// The environment variable overrides the config path. Loading returns empty, rather than throwing,
// for a missing file, invalid JSON, a non-object document, a document without a "client" section,
// or an invalid client section.
TEST_F(ClientConfigFileTest, MissingOrMalformedDocumentsMeanNoLocalModel) {
  const auto path = home() / "runtime.json";
  testsupport::ScopedEnv env("CORVANE_LOCAL_RUNTIME_CONFIG", path.string());
  EXPECT_EQ(corvane::local_runtime::local_runtime_config_path(), path);
  EXPECT_FALSE(corvane::local_runtime::load_client_config(path));
  for (const char* text : {"{", "[]", R"({"model_engine": {}})", R"({"client": {"model": "m"}})"}) {
    testsupport::write_text(path, text);
    EXPECT_FALSE(corvane::local_runtime::load_client_config(path)) << text;
  }
  // The client settings must sit under the top-level "client" key.
  testsupport::write_text(path, R"({"client": {"base_url": "http://h/v1", "model": "m", "model_size": 32}})");
  const auto loaded = corvane::local_runtime::load_client_config(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->model, "m");
}

// Routes whose sixth field is false, such as /docs here, are left out of the document. Methods
// that share a path are grouped under lowercase keys. A brace placeholder in the path becomes a
// parameter with the same name.
TEST(OpenApiTest, ListsDocumentedRoutesWithTheirMethods) {
  std::vector<corvane::api::ApiRoute> routes;
  routes.push_back({"GET", "/sessions/{session_id}", "one", false, corvane::api::RouteGuard::none, true, {}});
  routes.push_back({"DELETE", "/sessions/{session_id}", "evict", false, corvane::api::RouteGuard::none, true, {}});
  routes.push_back({"GET", "/docs", "page", false, corvane::api::RouteGuard::none, false, {}});
  const ordered_json doc = corvane::api::openapi_document(routes, "9.9.9");
  EXPECT_EQ(doc["info"]["title"], "Corvane API");
  EXPECT_EQ(doc["info"]["version"], "9.9.9");
  EXPECT_EQ(doc["paths"].size(), 1u);
  EXPECT_TRUE(doc["paths"]["/sessions/{session_id}"].contains("get"));
  EXPECT_TRUE(doc["paths"]["/sessions/{session_id}"].contains("delete"));
  EXPECT_EQ(doc["paths"]["/sessions/{session_id}"]["get"]["parameters"][0]["name"], "session_id");
  const std::string page = corvane::api::docs_page();
  EXPECT_THAT(page, HasSubstr("openapi.json"));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("https://"))) << "the page must load nothing from outside";
}

}  // namespace
