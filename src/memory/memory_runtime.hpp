#pragma once
// The port through which the server reaches long-term memory, and the runtime that does nothing.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::memory {

// The model the memory engine uses. Holds a credential: never log it.
struct MemoryModelConfig {
  std::string model;
  std::string api_key;
  std::optional<std::string> base_url;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  double temperature = 0.0;
  std::int64_t max_tokens = 65536;
  std::int64_t context_size = 72000;

  bool operator==(const MemoryModelConfig&) const = default;
  // For logs: the key and the header values masked.
  std::string describe() const;
};

// The extra headers without any "x-request-purpose", plus that header set to "cross-session-memory".
std::vector<std::pair<std::string, std::string>> request_headers(const MemoryModelConfig& model);

// What the server asks of memory. No call may fail a chat: implementations log and degrade.
class MemoryRuntime {
 public:
  virtual ~MemoryRuntime() = default;
  // Builds and starts the engine once; throws when it cannot start (the caller logs and runs without memory).
  virtual void start(const MemoryModelConfig& model) = 0;
  virtual bool ready() const = 0;
  virtual std::string recall(const std::string& query) = 0;
  // Writes a finished turn to memory; true when it was stored. Gives up early once `cancelled` turns true.
  virtual bool remember(const std::string& session_id, const std::string& user_input, const std::string& response,
                        const MemoryModelConfig& model, const std::atomic<bool>& cancelled) = 0;
  // Starts the consolidation of the last finished day in the background, when one is due; true when
  // a catch-up was started. The runtime owns the task and stops it on close.
  virtual bool schedule_dream_catchup(const MemoryModelConfig& model) = 0;
  virtual void close() = 0;
};

// Recalls nothing and remembers nothing; says so once when started.
class NullMemoryRuntime final : public MemoryRuntime {
 public:
  void start(const MemoryModelConfig&) override;
  bool ready() const override { return false; }
  std::string recall(const std::string&) override { return {}; }
  bool remember(const std::string&, const std::string&, const std::string&, const MemoryModelConfig&,
                const std::atomic<bool>&) override {
    return false;
  }
  bool schedule_dream_catchup(const MemoryModelConfig&) override { return false; }
  void close() override {}
};

}  // namespace corvane::memory
