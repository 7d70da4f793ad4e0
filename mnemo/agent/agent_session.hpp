#pragma once
// The memory agent's session files: "<dir>/<session_id>.jsonl", a "__state__" header line and one
// message record per line, replaced whole through a temporary sibling.
#include <chrono>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace mnemo {

// Loads and saves one directory of session files. Callers pass checked, lower-case UUIDs.
class AgentSessionFiles {
 public:
  explicit AgentSessionFiles(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::filesystem::path path_of(const std::string& session_id) const;
  // Fills the session's summary and message records; false when the file is missing. Lines that
  // do not parse are skipped; an unreadable or oversized file throws std::runtime_error.
  bool load(const std::string& session_id, std::string& summary, nlohmann::json& context) const;
  void save(const std::string& session_id, const std::string& summary, const std::string& reply_id, long long cur_iter,
            const nlohmann::json& context) const;
  // Deletes session files last modified more than `max_age` before `now`; returns how many.
  int prune(std::chrono::system_clock::duration max_age,
            std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

}  // namespace mnemo
