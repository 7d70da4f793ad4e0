#pragma once
// Skill packages on disk: scanning the source roots, the lenient front-matter reader, resolving
// which package of a name is effective, loading a package and its resources, keyword matching,
// skill references and connector platform ids. Pure file-system logic.
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/skills_v1/skill_records.hpp"
#include "src/skills_v1/source_roots.hpp"

namespace corvane {

// Limits on untrusted package content: a package beyond them is treated as unparsable.
inline constexpr std::size_t MAX_SKILL_FILE_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_FRONTMATTER_NODES = 10000;
inline constexpr int MAX_FRONTMATTER_DEPTH = 64;

using SourceRootItems = std::vector<std::pair<std::string, std::filesystem::path>>;

// A loaded package; source, readonly, skill_ref and builtin_runtime are filled by the service.
struct LoadedSkill {
  std::string name;
  std::string description;
  std::string type;                             // as declared
  std::vector<std::string> required_providers;  // as declared
  std::vector<std::string> preferred_tools;
  bool binary = false;
  std::string content;  // the whole SKILL.md
  std::string body;
  std::filesystem::path skill_root;
  std::optional<std::string> source;
  std::optional<bool> readonly;
  std::optional<std::string> skill_ref;
  JsonPtr builtin_runtime;
  JsonPtr raw;

  // The record's keys in their fixed order (the service's additions only when set).
  nlohmann::ordered_json to_json() const;
};

// One file of a package's resource directories.
struct SkillResource {
  std::string path;  // relative, forward slashes
  std::string kind;
  std::optional<std::string> content;  // none when not valid UTF-8
  std::filesystem::path skill_root;
};

SourceRootItems source_items(const SkillSourceRoots& roots);

std::vector<ScannedSkill> scan_skill_roots(const SourceRootItems& roots);

// What a scan looked at: every directory whose entries could add or drop a package and every
// SKILL.md it found, each with its stamp. A later look at those stamps alone tells whether a new
// scan would find the same files unchanged, without listing a directory.
struct ScanProof {
  struct Root {
    std::filesystem::path given;
    std::filesystem::path resolved;
    std::optional<FileStamp> stamp;                        // none: the root did not exist
    std::vector<std::pair<std::string, FileStamp>> below;  // relative to the resolved root
  };
  std::vector<Root> roots;
  // False when the scan met a link (what it points at is not watched) or a stamp too recent to
  // prove anything (file times are coarse).
  bool provable = true;
};
std::vector<ScannedSkill> scan_skill_roots(const SourceRootItems& roots, ScanProof& proof);
// True when the proof is provable and everything it names still has its stamp.
bool scan_unchanged(const ScanProof& proof);

// The SKILL.md files of the packages directly below a flat root (user, project, builtin), in path
// order. A package directory or its SKILL.md may be a link, followed one level; a link that leads
// back to the root or above is no package.
std::vector<std::filesystem::path> flat_skill_files(const std::filesystem::path& root);

// The text of a SKILL.md, read only when it is a regular file within MAX_SKILL_FILE_BYTES: the
// size is checked before the file is opened, and again on the open file. Throws SkillParseError
// ("<path>: invalid YAML: file too large" or "...: not a regular file") or std::system_error.
std::string read_skill_text(const std::filesystem::path& path);

// Throws SkillParseError with the messages "<source>: ...".
std::pair<SkillFrontmatter, std::string> parse_frontmatter(std::string_view document,
                                                           std::string_view source = "<memory>");
std::pair<SkillFrontmatter, std::string> parse_skill_file(const std::filesystem::path& path);

// The stamp of a regular file (links followed), none for anything else or on failure.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// False while the file changed within the last seconds: file times are coarse, so a stamp that
// recent does not prove the text unchanged.
bool stamp_settled(const FileStamp& stamp);

// What discovery needs of one SKILL.md: its front matter and its content revision ("sha256:" and
// the digest of the whole text).
struct SkillFileFacts {
  SkillFrontmatter frontmatter;
  std::string revision;
};

// The facts of `path`, reused from an earlier read while the file keeps its device, inode, size,
// modification and change times, so a chat that finds its skills unchanged parses nothing. A file
// changed within the last seconds is not kept (file times are coarse). `scanned_stamp`, the stamp a
// scan took of the file just before, spares a second stat. Fails as parse_skill_file does; a
// failure is never kept.
std::shared_ptr<const SkillFileFacts> skill_file_facts(const std::filesystem::path& path,
                                                       const std::optional<FileStamp>& scanned_stamp = std::nullopt);
// Drops every cached parse, so the next snapshot reads and parses each file again (benchmarks measure
// a cold snapshot with it).
void forget_skill_file_facts();

std::optional<std::string> infer_connector_provider_id(const std::filesystem::path& path);
std::string resolve_skill_type(const ScannedSkill& skill, const std::string& declared);
std::vector<std::string> resolve_required_providers(const ScannedSkill& skill,
                                                    const std::vector<std::string>& declared);

std::vector<SkillSummary> build_skill_summaries(const std::vector<ScannedSkill>& scanned,
                                                const std::vector<ProviderState>& states);

// A summary with the facts it was resolved from, so a snapshot takes the revision from the same read.
struct ResolvedSkill {
  SkillSummary summary;
  std::shared_ptr<const SkillFileFacts> facts;
};
std::vector<ResolvedSkill> resolve_skill_summaries(const std::vector<ScannedSkill>& scanned,
                                                   const std::vector<ProviderState>& states);

// The namespace of a package below a nested source's root: the first directory, or "unknown".
std::string skill_namespace(const std::filesystem::path& skill_root, const std::filesystem::path& source_root);
// "source:name" for flat sources, "source:namespace:name" for connector and marketplace.
std::string skill_ref_for(const std::string& source, const std::string& name, const std::filesystem::path& skill_root,
                          const std::filesystem::path& source_root);
// skill_ref_for for a SKILL.md and a root that are already resolved, as a snapshot resolves its
// roots only once.
std::string resolved_skill_ref_for(const std::string& source, const std::string& name,
                                   const std::filesystem::path& resolved_skill_file,
                                   const std::filesystem::path& resolved_source_root);

// Throws SkillLoadError (missing file) or SkillParseError.
LoadedSkill load_skill(const std::filesystem::path& skill_file);
SkillResource load_skill_resource(const std::filesystem::path& skill_root, const std::string& relative_path);
// {path, kind} of every file below references/, scripts/ and assets/.
std::vector<std::pair<std::string, std::string>> list_skill_resources(const std::filesystem::path& skill_root);

std::vector<SkillSummary> match_skills(std::string_view query, const std::vector<SkillSummary>& summaries,
                                       std::size_t top_k = 5);

// Throws std::runtime_error "Unsupported connector platform: <system>-<machine>".
std::string connector_platform_id(std::optional<std::string> system = std::nullopt,
                                  std::optional<std::string> machine = std::nullopt);
bool is_windows_platform(const std::optional<std::string>& platform_id = std::nullopt);
std::string platform_executable_name(const std::string& name,
                                     const std::optional<std::string>& platform_id = std::nullopt);

// YAML 1.1 typing of a plain scalar as a number ("0x10", "1_000", "1.5"; floats need a dot), or none.
std::optional<nlohmann::ordered_json> yaml11_integer(std::string_view text);
std::optional<nlohmann::ordered_json> yaml11_float(std::string_view text);

// Text forms of a front-matter value as the lenient reader takes them.
std::string frontmatter_text(const nlohmann::ordered_json& value);
bool frontmatter_flag(const nlohmann::ordered_json& value);

}  // namespace corvane
