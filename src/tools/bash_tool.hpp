#pragma once
// The bash tool: runs one shell command with a time-out and follows the model's cd commands.
// The refused shapes and the command guard are guard rails against mistakes and injected
// commands, not a sandbox.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/tools/guards.hpp"
#include "src/tools/tool.hpp"

namespace corvane {

// Construction inputs of a bash tool.
struct BashToolOptions {
  std::optional<std::filesystem::path> cwd;  // the workspace; absent: the process's directory on first use
  std::string session_id;
  Platform platform = host_platform();
  std::shared_ptr<const CommandGuard> command_guard = std::make_shared<AllowAllCommands>();
  std::map<std::string, std::string> env_overlay;  // on top of the process environment
  std::chrono::milliseconds timeout_unit{1000};    // the length of one second of the `timeout` argument
  std::size_t output_cap = 4 * 1024 * 1024;        // bytes kept per stream before the cut note
};

// Why a command is refused before it runs, or nullopt.
std::optional<std::string> blocked_command_reason(const std::string& command, Platform platform);

// The program and arguments that run `command` on `platform`.
std::vector<std::string> shell_argv(const std::string& command, Platform platform);

// The directory after a successful `command` started in `start`, or nullopt when it names none
// that exists.
std::optional<std::filesystem::path> tracked_directory(const std::string& command, const std::filesystem::path& start,
                                                       Platform platform);

// Runs shell commands in a current directory that follows successful cd commands.
class BashTool final : public Tool {
 public:
  explicit BashTool(BashToolOptions options = {});
  std::string name() const override { return "bash"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

  std::filesystem::path current_directory() const;

 private:
  BashToolOptions options_;
  mutable std::mutex cwd_mutex_;  // guards cwd_; parallel calls share the tool
  mutable std::optional<std::filesystem::path> cwd_;
};

}  // namespace corvane
