#pragma once
// Ports through which the file, search and shell tools ask whether they may act. The skill and
// connector layers plug in the real checks; until then everything is allowed.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

// Whether a generic file tool may read (or, for a write guard, write) a resolved path.
class PathGuard {
 public:
  virtual ~PathGuard() = default;
  // nullopt when allowed, else the whole refusal text given to the model.
  virtual std::optional<std::string> refusal(const std::filesystem::path& resolved) const = 0;
};

// Allows every path.
class AllowAllPaths final : public PathGuard {
 public:
  std::optional<std::string> refusal(const std::filesystem::path&) const override { return std::nullopt; }
};

// A refused shell command, with the details the bash tool reports as metadata.
struct CommandRefusal {
  std::string message;
  std::string status;
  std::string provider_id;
};

// Whether a shell command may run for a session in a workspace.
class CommandGuard {
 public:
  virtual ~CommandGuard() = default;
  virtual std::optional<CommandRefusal> check(const std::string& command, const std::string& session_id,
                                              const std::optional<std::filesystem::path>& workspace) const = 0;
};

// Allows every command.
class AllowAllCommands final : public CommandGuard {
 public:
  std::optional<CommandRefusal> check(const std::string&, const std::string&,
                                      const std::optional<std::filesystem::path>&) const override {
    return std::nullopt;
  }
};

}  // namespace corvane
