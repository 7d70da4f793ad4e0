#pragma once
// The scripted model server (tools/fake_llm) as a child process of a test.
#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

// Starts fake_llm with `script` (see tools/fake_llm/README.md) in `dir`; killed and reaped on destruction.
class FakeLlmServer {
 public:
  FakeLlmServer(const std::filesystem::path& dir, const nlohmann::json& script);
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Every request received so far: {"method", "path", "headers", "body"}.
  std::vector<nlohmann::json> requests() const;
  // The requests of chats only: without those of the memory engine, which a cloud-model chat of the
  // server makes after its turn (they carry the memory purpose header).
  std::vector<nlohmann::json> chat_requests() const;

 private:
  std::filesystem::path record_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

// True for a request the memory engine made (`x-request-purpose: cross-session-memory`).
bool is_memory_request(const nlohmann::json& request);

// The path of the fake_llm executable of this build.
std::string fake_llm_path();

}  // namespace testsupport
