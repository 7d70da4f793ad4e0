#pragma once
// The scripted model server (tools/fake_llm) as a child process of a test.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>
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

 private:
  std::filesystem::path record_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

// The path of the fake_llm executable of this build.
std::string fake_llm_path();

}  // namespace testsupport
