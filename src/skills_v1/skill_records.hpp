#pragma once
// The plain records and errors shared by the whole skill subsystem: packages, summaries, provider
// and connector states, connector tool specs.
#include <sys/types.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::string_view SKILL_FILE_NAME = "SKILL.md";
inline constexpr std::string_view SKILL_TYPE_STANDARD = "standard-skill";
inline constexpr std::string_view SKILL_TYPE_CONNECTOR = "connector-skill";
inline constexpr std::array<std::string_view, 5> SKILL_SOURCES_IN_PRIORITY = {"project", "user", "connector",
                                                                              "marketplace", "builtin"};
inline constexpr std::array<std::string_view, 3> READ_ONLY_SOURCES = {"builtin", "connector", "marketplace"};
// (top-level directory, resource kind) in listing order; anything else is a plain "resource".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> RESOURCE_KIND_BY_TOP_LEVEL = {
    {{"references", "reference"}, {"scripts", "script"}, {"assets", "asset"}}};

using JsonPtr = std::shared_ptr<const nlohmann::ordered_json>;

// Base of the skill parse and load errors; the message is the one line shown to callers.
class SkillError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Bad front matter.
class SkillParseError : public SkillError {
 public:
  using SkillError::SkillError;
};
// A missing file or a path that escapes its package.
class SkillLoadError : public SkillError {
 public:
  using SkillError::SkillError;
};

// The failure of skill management and of every cross-process lock of the subsystem.
class SkillManageError : public std::runtime_error {
 public:
  SkillManageError(std::string code, const std::string& message, JsonPtr details = nullptr);
  const std::string& code() const { return code_; }
  // {"code", "message", "details"}.
  nlohmann::ordered_json to_json() const;

 private:
  std::string code_;
  JsonPtr details_;
};

// The front matter as the lenient reader understands it.
struct SkillFrontmatter {
  std::string name;
  std::string description;
  std::string type{SKILL_TYPE_STANDARD};
  std::vector<std::string> required_providers;
  std::vector<std::string> preferred_tools;
  bool binary = false;
  bool disable = false;
  JsonPtr raw;  // the whole front-matter mapping, every key kept
};

// Enough to tell one version of a file from another: a rewrite in place changes the change time
// even when the size and modification time are made to match, and a replacement changes the inode.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileStamp& other) const;
};

// One SKILL.md found by a scan; nothing parsed yet.
struct ScannedSkill {
  std::string source;
  std::filesystem::path skill_root;
  std::filesystem::path skill_file;
  // No link between the (resolved) source root and the file: its path is already the resolved one.
  bool unlinked = false;
  // The file's stamp as the scan found it (a real file reached without links), so the parse cache
  // needs no second look at it; none when the scan did not stat the file itself.
  std::optional<FileStamp> stamp;
};

// The effective view of one package as discovery resolves it.
struct SkillSummary {
  std::string name;
  std::string description;
  std::string type;
  std::filesystem::path path;  // absolute, symlink-resolved SKILL.md
  std::string source;
  std::vector<std::string> required_providers;
  std::vector<std::string> preferred_tools;
  bool binary = false;
  bool available = true;
  bool readonly = false;

  nlohmann::ordered_json to_json() const;
};

// A provider's sign-in state as the auth-state file keeps it.
struct ProviderAuthState {
  std::string provider_id;
  std::string name;
  std::string auth_state = "unauthorized";
  std::vector<std::string> tool_names;
  JsonPtr identity;  // null: empty mapping

  bool auth_callable() const { return auth_state == "authorized" || auth_state == "needs_refresh"; }
  nlohmann::ordered_json to_json() const;
  static ProviderAuthState from_json(const nlohmann::json& value);
};

// A provider's connection in one session.
struct SessionConnectorState {
  std::string session_id;
  std::string provider_id;
  std::string connection_state = "inactive";
  std::vector<std::string> enabled_tools;

  bool active() const { return connection_state == "active"; }
  nlohmann::ordered_json to_json() const;
  static SessionConnectorState from_json(const nlohmann::json& value, const std::string& file_session_id);
};

// One sign-in attempt of a provider.
struct ProviderAuthSession {
  std::string auth_session_id;
  std::string provider_id;
  std::string status = "pending";
  std::optional<std::string> device_code;
  std::optional<std::string> verification_url;
  std::optional<long long> expires_in;
  JsonPtr next_action;
  JsonPtr metadata;
};

// A provider's auth state combined with its connection in a session.
struct ProviderState {
  std::string provider_id;
  std::string name;
  std::string auth_state = "unauthorized";
  std::string connection_state = "inactive";
  std::vector<std::string> tool_names;
  JsonPtr identity;

  bool auth_callable() const { return auth_state == "authorized" || auth_state == "needs_refresh"; }
  bool active() const { return connection_state == "active"; }
  bool callable() const { return auth_callable() && active(); }

  static ProviderState combine(const ProviderAuthState& auth, const SessionConnectorState* connector);
  // From an object; missing fields take their defaults (name = provider_id).
  static ProviderState from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
};

// What a provider adapter says about itself.
struct ProviderDescriptor {
  std::string provider_id;
  std::string name;
  std::string category;
  std::string auth_mode;
  std::string connection_mode;
  std::vector<std::string> capability_types;
  std::vector<std::string> tool_names;
};

// One connector tool as the router knows it.
struct ToolSpec {
  std::string tool_name;
  std::string provider_id;
  std::string action_type;
  std::string description;
  JsonPtr input_schema;
  JsonPtr output_schema;
  bool requires_authorized_provider = true;
  bool requires_active_provider = true;
};

}  // namespace corvane
