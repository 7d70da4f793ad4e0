// Vector search against the scripted embedding service: hybrid fusion, retries, rejected vectors
// and the backfill of chunks saved without embeddings.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "mnemo/config/app_config.hpp"
#include "mnemo/mnemo.hpp"
#include "mnemo/utils/jsonl_zst.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The vector length configured for the embedding component and returned by the fake server, except
// where the rejection test halves it.
constexpr int kDimensions = 256;

class StoreEmbeddingTest : public ::testing::Test {
 protected:
  // Each test starts with two small notes under daily/, one about a boat and one about tax, which
  // the searches below look for.
  void SetUp() override {
    mnemo::register_builtins();
    fs::create_directories(dir_.path() / "daily");
    std::ofstream(dir_.path() / "daily/boat.md") << "# Boat\n\nThe sailing boat is moored at the harbour.\n";
    std::ofstream(dir_.path() / "daily/tax.md") << "# Tax\n\nThe tax return is due in April.\n";
  }

  // Builds an application on the temporary workspace with logging and the logo off. With
  // embeddings, the default embedding store calls the fake server at base_url with a 0.01 s retry
  // base and no cache. Without them, the file store names no embedding store and searches by
  // keyword alone.
  std::unique_ptr<mnemo::Application> make_app(const std::string& base_url, bool embeddings) {
    json overrides = {{"workspace_dir", dir_.path().string()},
                      {"enable_logo", false},
                      {"log_to_console", false},
                      {"log_to_file", false}};
    // The null here and the erase after resolving leave the index_watch job out of the resolved
    // config.
    overrides["jobs"]["index_watch"] = nullptr;
    if (embeddings) {
      overrides["components"]["as_embedding"]["default"] = {
          {"backend", "openai"},
          {"model", "fake-embedding"},
          {"dimensions", kDimensions},
          {"credential", {{"api_key", "sk-test"}, {"base_url", base_url}}}};
      overrides["components"]["embedding_store"]["default"] = {
          {"backend", "local"}, {"retry_base_seconds", 0.01}, {"enable_cache", false}};
      overrides["components"]["file_store"]["default"]["embedding_store"] = "default";
    } else {
      overrides["components"]["file_store"]["default"]["embedding_store"] = "";
    }
    json config = mnemo::resolve_app_config(overrides);
    config["jobs"].erase("index_watch");
    return std::make_unique<mnemo::Application>(config);
  }

  // Counts the saved chunk lines that carry an embedding array; a chunk saved without a vector has
  // a non-array value there.
  std::size_t embedded_chunks() const {
    std::size_t count = 0;
    mnemo::read_jsonl_zst(dir_.path() / "metadata/file_store/file_chunks_default_v1.jsonl.zst",
                          [&](std::string_view line) {
                            if (common::parse_json(line)["embedding"].is_array()) ++count;
                          });
    return count;
  }

  // Polls the search job until its answer contains needle, for at most 500 tries 20 ms apart. It
  // returns the last answer either way, so the caller's check can print it.
  std::string wait_for_search(mnemo::Application& app, const std::string& query, const std::string& needle) {
    std::string answer;
    for (int i = 0; i < 500 && answer.find(needle) == std::string::npos; ++i) {
      answer = app.run_job("search", {{"query", query}}).answer_text();
      if (answer.find(needle) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return answer;
  }

  testsupport::TempDir dir_;
};

// A first run without embeddings saves chunks with no vectors. The second run, pointed at the fake
// server, must embed them while loading and save them before start returns.
TEST_F(StoreEmbeddingTest, BackfillThenHybridSearchFusesBothLists) {
  {
    auto plain = make_app("", false);
    plain->start();
    wait_for_search(*plain, "sailing boat", "boat.md");
    plain->close();
  }
  EXPECT_EQ(embedded_chunks(), 0u);
  testsupport::TempDir server_dir;
  testsupport::FakeLlmServer server(
      server_dir.path(),
      {{"responses", json::array()}, {"embeddings", {{"dimensions", kDimensions}, {"reverse_rows", true}}}});
  auto app = make_app(server.base_url(), true);
  app->start();
  EXPECT_EQ(embedded_chunks(), 2u);  // the load backfilled and saved both chunks
  const auto response = app->run_job("search", {{"query", "sailing boat harbour"}});
  const std::string answer = response.answer_text();
  // The boat note ranks first, and its header shows both a vector and a keyword score, so the two
  // result lists were fused.
  EXPECT_EQ(answer.find("========== daily/boat.md"), 0u) << answer;
  EXPECT_NE(answer.find(" vector="), std::string::npos) << answer;
  EXPECT_NE(answer.find(" keyword="), std::string::npos) << answer;
  EXPECT_TRUE((*response.metadata)["counts"]["hybrid"].get<bool>());
  // An unchanged chunk keeps its vector when its file is applied again: no new embedding request.
  const auto before = server.requests().size();
  // The only thing embedded is the query, so exactly one request is added; the stored chunks are
  // not sent again.
  app->run_job("search", {{"query", "x"}});
  const auto after_query = server.requests().size();
  EXPECT_EQ(after_query, before + 1);
  app->close();
  // Every recorded request hit the embeddings endpoint with float encoding. The recorded
  // authorization header shows the key masked after its first characters.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request["path"], "/v1/embeddings");
    EXPECT_EQ(request["body"]["encoding_format"], "float");
    EXPECT_EQ(request["headers"]["Authorization"], "Bearer sk-t****");
  }
}

// The faults list answers the first embedding call and refuses the next two with 503. The small
// retry base set in make_app keeps the backoff short.
TEST_F(StoreEmbeddingTest, RetriesTransientFailuresAndRejectsWrongDimensions) {
  testsupport::TempDir server_dir;
  const json faults = json::array({
      json::object(),  // the health check at start is answered
      {{"status", 503}, {"body", {{"error", {{"message", "busy"}}}}}},
      {{"status", 503}, {"body", {{"error", {{"message", "busy"}}}}}},
  });
  testsupport::FakeLlmServer busy(
      server_dir.path(),
      {{"responses", json::array()}, {"embeddings", {{"dimensions", kDimensions}, {"faults", faults}}}});
  {
    auto app = make_app(busy.base_url(), true);
    app->start();
    wait_for_search(*app, "tax return", "tax.md");
    app->close();
  }
  // The two refused attempts of the first batch were retried and the third was answered.
  ASSERT_GE(busy.requests().size(), 4u);
  EXPECT_EQ(embedded_chunks(), 2u);

  // This second server returns vectors half the configured length, 128 values against 256.
  testsupport::TempDir other_dir;
  testsupport::FakeLlmServer wrong(other_dir.path(),
                                   {{"responses", json::array()}, {"embeddings", {{"dimensions", kDimensions / 2}}}});
  auto app = make_app(wrong.base_url(), true);
  app->start();  // every vector has the wrong length: vector search is disabled, keyword search goes on
  const std::string answer = app->run_job("search", {{"query", "tax return"}}).answer_text();
  // Keyword search alone still ranks the tax note first, and no vector score appears.
  EXPECT_EQ(answer.find("========== daily/tax.md"), 0u) << answer;
  EXPECT_EQ(answer.find(" vector="), std::string::npos) << answer;
  app->close();
}

}  // namespace

namespace {

// Collects the engine's log lines for one test.
class LogCapture {
 public:
  // Sets the engine log threshold to Info and routes every record's message into lines_. The sink
  // captures this, so the destructor must clear it before the object goes away.
  LogCapture() {
    mnemo::engine_log_tree().set_level(common::LogLevel::Info);
    // Records can arrive from engine threads, hence the mutex around lines_.
    mnemo::engine_log_tree().set_sink([this](const common::LogRecord& record) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(record.message);
    });
  }
  ~LogCapture() { mnemo::engine_log_tree().set_sink({}); }
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Joins all captured lines, one per line, for printing next to a failing check.
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// With the faiss backend, the index and an id map sidecar are saved under metadata/file_store. A
// tombstone row 999 that the index cannot hold makes the next start reject both, rebuild them and
// still answer vector search. The start after that reuses the rebuilt files.
TEST_F(StoreEmbeddingTest, FaissStoreRebuildsADamagedSidecarAndReusesAGoodOne) {
  testsupport::TempDir server_dir;
  testsupport::FakeLlmServer server(server_dir.path(),
                                    {{"responses", json::array()}, {"embeddings", {{"dimensions", kDimensions}}}});
  // Same setup as make_app with embeddings, except that the file store uses the faiss backend and
  // the cache option keeps its default.
  auto faiss_app = [&] {
    json overrides = {{"workspace_dir", dir_.path().string()},
                      {"enable_logo", false},
                      {"log_to_console", false},
                      {"log_to_file", false}};
    overrides["components"]["as_embedding"]["default"] = {
        {"backend", "openai"},
        {"model", "fake-embedding"},
        {"dimensions", kDimensions},
        {"credential", {{"api_key", "sk-test"}, {"base_url", server.base_url()}}}};
    overrides["components"]["embedding_store"]["default"] = {{"backend", "local"}, {"retry_base_seconds", 0.01}};
    overrides["components"]["file_store"]["default"] = {{"backend", "faiss"}, {"embedding_store", "default"}};
    json config = mnemo::resolve_app_config(overrides);
    config["jobs"].erase("index_watch");
    return std::make_unique<mnemo::Application>(config);
  };
  LogCapture log;
  {
    auto app = faiss_app();
    app->start();
    // The two lists are taken at slightly different moments, so a search racing the first scan may
    // see only one of them: wait for a fused answer.
    const std::string answer = wait_for_search(*app, "sailing boat harbour", " keyword=");
    EXPECT_EQ(answer.find("========== daily/boat.md"), 0u) << answer << log.all();
    app->close();
  }
  const fs::path idmap = dir_.path() / "metadata/file_store/faiss_idmap_default_v1.json";
  ASSERT_TRUE(fs::exists(dir_.path() / "metadata/file_store/faiss_index_default_v1.bin"));
  json sidecar = common::parse_json(std::string(std::istreambuf_iterator<char>(std::ifstream(idmap).rdbuf()), {}));
  // One id map entry per note.
  EXPECT_EQ(sidecar["id_map"].size(), 2u);
  sidecar["tombstones"] = json::array({999});
  std::ofstream(idmap, std::ios::trunc) << sidecar.dump();
  log.clear();
  {
    auto app = faiss_app();
    app->start();
    // The logged reason for the rebuild is the out-of-range tombstone.
    EXPECT_TRUE(log.contains("Failed to load FAISS index, will rebuild: FAISS tombstones contain out-of-range rows"));
    const std::string answer = app->run_job("search", {{"query", "tax return April"}}).answer_text();
    EXPECT_EQ(answer.find("========== daily/tax.md"), 0u) << answer;
    EXPECT_NE(answer.find(" vector="), std::string::npos) << answer;
    app->close();
  }
  log.clear();
  auto app = faiss_app();
  app->start();
  // The rebuilt index was saved intact and now loads with both vectors.
  EXPECT_TRUE(log.contains("Loaded FAISS index: 2 vectors"));
  app->close();
}

}  // namespace
