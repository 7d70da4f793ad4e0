#pragma once
// The rules of skill management: limits, request validators, resource paths, skill references and the
// strict SKILL.md reader and writer. Everything here raises SkillManageError with the user-facing message.
#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "src/skills_v1/skill_records.hpp"

namespace corvane::manage {

inline constexpr std::size_t MAX_FILE_BYTES = 1048576;
inline constexpr std::size_t MAX_TEXT_BYTES = 5242880;
inline constexpr std::size_t MAX_PACKAGE_FILES = 1000;
inline constexpr std::size_t MAX_PACKAGE_BYTES = 104857600;
inline constexpr std::size_t MAX_METADATA_BYTES = 65536;
inline constexpr std::size_t MAX_INSTRUCTIONS_BYTES = 262144;
inline constexpr std::size_t MAX_SKILL_DOCUMENT_BYTES = 1048576;
inline constexpr int MAX_STRICT_DEPTH = 16;
inline constexpr std::size_t MAX_STRICT_NODES = 10000;
inline constexpr std::array<std::string_view, 3> SYSTEM_METADATA_KEYS = {"created_at", "managed_by", "updated_at"};
inline constexpr std::array<std::string_view, 2> IGNORED_PARTS = {".trash", ".skill-manage-transactions"};
inline constexpr std::string_view TRANSACTIONS_DIR = ".skill-manage-transactions";
inline constexpr std::string_view MANAGED_BY = "corvane.skill-manage";

[[noreturn]] void raise(const std::string& code, const std::string& message, nlohmann::ordered_json details);
[[noreturn]] void raise(const std::string& code, const std::string& message);

// 0 for project .. 4 for builtin; 5 for anything else.
int source_rank(std::string_view source);
bool writable_source(std::string_view source);
bool valid_skill_name(std::string_view name);

std::string validate_skill_name(const std::string& name);
std::string validate_semver(const std::string& version);
std::string validate_description(const std::string& description);
std::vector<std::string> validate_allowed_tools(const std::vector<std::string>& tools);
nlohmann::ordered_json validate_metadata(const nlohmann::ordered_json& metadata, bool allow_system = false);
std::string validate_instructions(const std::string& instructions);
std::string validate_package_relative_path(const std::string& path);
std::string validate_resource_path(const std::string& path);
// {path, content} items in request order → normalised path → content (insertion order kept in the vector).
std::vector<std::pair<std::string, std::string>> validate_file_inputs(const nlohmann::ordered_json& files);
nlohmann::ordered_json apply_metadata_patch(const nlohmann::ordered_json& base, const nlohmann::ordered_json& patch);
// NFC and full case folding, the key under which two paths or names collide.
std::string fold_key(std::string_view text);

// "<source>:<name>" or "<source>:<namespace or unknown>:<name>".
std::string build_skill_ref(const std::string& source, const std::string& name,
                            const std::optional<std::string>& ns = std::nullopt);
struct SkillRef {
  std::string source;
  std::optional<std::string> ns;
  std::string name;
};
SkillRef parse_skill_ref(const std::string& text);

// The strict reader: (front matter, body). `source` names the document in details.
std::pair<nlohmann::ordered_json, std::string> parse_skill_document(std::string_view text, const std::string& source);
// (front matter, body, whole text) of a SKILL.md read as a regular file of at most 1 MiB.
std::tuple<nlohmann::ordered_json, std::string, std::string> read_skill_document(const std::filesystem::path& path);
std::string render_skill_document(const nlohmann::ordered_json& frontmatter, const std::string& instructions);

// UTC now as "2026-01-02T03:04:05+00:00".
std::string utc_now_iso();

}  // namespace corvane::manage
