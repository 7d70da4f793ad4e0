/*
 * Turns scanned SKILL.md files into summaries, loads packages and their resource files, ranks
 * summaries against a keyword query, builds skill references and names the connector platform.
 * resolve_skill_summaries reads each scanned file's cached facts and drops files that fail to
 * parse or have vanished, disabled packages and names already seen. It marks a summary unavailable
 * when a required provider is unknown or not callable, and build_skill_summaries keeps only the
 * summaries. A nested source's skill reference takes its namespace from the first directory below
 * the source root, worked out either through the filesystem or by text on paths already resolved.
 */
#include "src/skills_v1/skill_packages.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "common/files.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "src/logging.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Packages nested deeper than this below a marketplace or connector root are not looked for.
constexpr int kMaxNestedDepth = 12;

// Summaries from the sources listed in READ_ONLY_SOURCES are marked readonly.
bool is_read_only(std::string_view source) {
  return std::find(READ_ONLY_SOURCES.begin(), READ_ONLY_SOURCES.end(), source) != READ_ONLY_SOURCES.end();
}

// The relative path with forward slashes, or none when `path` is not strictly below `root`.
std::optional<fs::path> strictly_below(const fs::path& path, const fs::path& root) {
  // The root itself gives none, just as a path outside it does.
  if (path == root || !is_within(path, root)) return std::nullopt;
  return path.lexically_relative(root);
}

// The first segment picks the kind: "scripts/run.sh" is looked up as "scripts", and a path without
// a slash is looked up whole. An unmatched top-level name gives "resource".
std::string resource_kind(const std::string& relative) {
  const std::string first = relative.substr(0, relative.find('/'));
  for (const auto& [top, kind] : RESOURCE_KIND_BY_TOP_LEVEL) {
    if (first == top) return std::string(kind);
  }
  return "resource";
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Lowercases the text, then splits at every byte outside [a-z0-9_-], so non-ASCII bytes act as
// separators. Each run is kept along with its pieces split at '-' and '_'. For example,
// "Web-Search tool" gives {"web-search", "web", "search", "tool"}.
std::set<std::string> tokens_of(std::string_view text) {
  const std::string lower = common::to_lower_ascii(text);
  std::set<std::string> tokens;
  std::size_t i = 0;
  while (i < lower.size()) {
    if (!is_token_char(lower[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lower.size() && is_token_char(lower[j])) ++j;
    const std::string run = lower.substr(i, j - i);
    tokens.insert(run);
    std::string piece;
    for (char c : run) {
      if (c == '-' || c == '_') {
        if (!piece.empty()) tokens.insert(piece);
        piece.clear();
      } else {
        piece += c;
      }
    }
    if (!piece.empty()) tokens.insert(piece);
    i = j;
  }
  return tokens;
}

// Unknown names map to an empty string, which connector_platform_id turns into an error.
std::string map_platform_part(const std::string& value, bool system) {
  static const std::map<std::string, std::string> systems = {
      {"windows", "win32"}, {"win32", "win32"}, {"darwin", "darwin"}, {"macos", "darwin"}, {"linux", "linux"}};
  static const std::map<std::string, std::string> machines = {
      {"amd64", "x64"}, {"x86_64", "x64"}, {"x64", "x64"}, {"arm64", "arm64"}, {"aarch64", "arm64"}};
  const auto& table = system ? systems : machines;
  const auto it = table.find(value);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

SourceRootItems source_items(const SkillSourceRoots& roots) {
  return roots.as_items();
}

// Two rules apply in order. First, the id after the first "providers" segment, provided that id is
// not blank and not the last segment: "/x/providers/github/skills/SKILL.md" gives "github", while
// "providers/SKILL.md" falls through. Second, the first segment that starts with "connector-" and
// has more after it: "connector-slack" gives "slack".
std::optional<std::string> infer_connector_provider_id(const fs::path& path) {
  std::vector<std::string> segments;
  for (const auto& part : path) {
    if (!part.empty() && part != "/") segments.push_back(part.string());
  }
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] != "providers") continue;
    if (i + 1 < segments.size() - 1) {
      const std::string id(common::trim(segments[i + 1]));
      if (!id.empty()) return id;
    }
    break;
  }
  constexpr std::string_view prefix = "connector-";
  for (const std::string& segment : segments) {
    if (segment.size() > prefix.size() && segment.compare(0, prefix.size(), prefix) == 0) {
      return segment.substr(prefix.size());
    }
  }
  return std::nullopt;
}

std::string resolve_skill_type(const ScannedSkill& skill, const std::string& declared) {
  // Only a connector package that declares the standard type is reported with the connector type;
  // every other declared type passes through unchanged.
  if (skill.source == "connector" && declared == SKILL_TYPE_STANDARD) return std::string(SKILL_TYPE_CONNECTOR);
  return declared;
}

std::vector<std::string> resolve_required_providers(const ScannedSkill& skill,
                                                    const std::vector<std::string>& declared) {
  // Declared providers win; with none declared, only a connector package infers one from its path.
  if (!declared.empty()) return declared;
  if (skill.source == "connector") {
    if (auto id = infer_connector_provider_id(skill.skill_file)) return {*id};
  }
  return {};
}

std::vector<ResolvedSkill> resolve_skill_summaries(const std::vector<ScannedSkill>& scanned,
                                                   const std::vector<ProviderState>& states) {
  std::map<std::string, const ProviderState*> by_id;
  for (const ProviderState& state : states) by_id[state.provider_id] = &state;
  std::set<std::string> seen;
  std::vector<ResolvedSkill> out;
  for (const ScannedSkill& skill : scanned) {
    std::shared_ptr<const SkillFileFacts> facts;
    try {
      // A package that fails to parse is logged and skipped, and a file gone since the scan is
      // skipped; any other filesystem error propagates.
      facts = skill_file_facts(skill.skill_file, skill.stamp);
    } catch (const SkillParseError& e) {
      get_logger("skills").debug("skill package skipped — {}", e.what());
      continue;
    } catch (const std::system_error& e) {
      // Deleted between the scan and the read: gone, like any other removed package.
      if (e.code() != std::errc::no_such_file_or_directory) throw;
      continue;
    }
    const SkillFrontmatter& fm = facts->frontmatter;
    // The disabled check short-circuits before the insert, so a disabled package does not claim
    // its name and a later package of that name can still appear. Among enabled packages, the
    // first one scanned wins.
    if (fm.disable || !seen.insert(fm.name).second) continue;
    SkillSummary summary;
    summary.name = fm.name;
    summary.description = fm.description;
    summary.type = resolve_skill_type(skill, fm.type);
    // The scan resolved the root once; only a linked package needs resolving on its own.
    summary.path = skill.unlinked ? skill.skill_file : resolved_path(skill.skill_file);
    summary.source = skill.source;
    summary.required_providers = resolve_required_providers(skill, fm.required_providers);
    summary.preferred_tools = fm.preferred_tools;
    summary.binary = fm.binary;
    for (const std::string& provider : summary.required_providers) {
      const auto it = by_id.find(provider);
      // Any required provider that is unknown or not callable marks the summary unavailable.
      if (it == by_id.end() || !it->second->callable()) summary.available = false;
    }
    summary.readonly = is_read_only(skill.source);
    out.push_back({std::move(summary), std::move(facts)});
  }
  return out;
}

std::vector<SkillSummary> build_skill_summaries(const std::vector<ScannedSkill>& scanned,
                                                const std::vector<ProviderState>& states) {
  std::vector<SkillSummary> out;
  for (ResolvedSkill& resolved : resolve_skill_summaries(scanned, states)) out.push_back(std::move(resolved.summary));
  return out;
}

namespace {

// For example, source root "/m" and skill root "/m/acme/tools/x" give "acme"; the root itself or a
// path outside it gives "unknown".
std::string namespace_below(const fs::path& resolved_skill_root, const fs::path& resolved_source_root) {
  const auto relative = strictly_below(resolved_skill_root, resolved_source_root);
  if (!relative || relative->empty()) return "unknown";
  return relative->begin()->string();
}

}  // namespace

std::string skill_namespace(const fs::path& skill_root, const fs::path& source_root) {
  return namespace_below(resolved_path(skill_root), resolved_path(source_root));
}

std::string skill_ref_for(const std::string& source, const std::string& name, const fs::path& skill_root,
                          const fs::path& source_root) {
  // Nested sources get "source:namespace:name"; all others get "source:name".
  if (is_nested_source(source)) return source + ":" + skill_namespace(skill_root, source_root) + ":" + name;
  return source + ":" + name;
}

namespace {

// namespace_below for a SKILL.md path, by text: both paths are canonical, so a textual prefix that
// ends at a separator is a prefix by component.
std::string_view namespace_of_file(std::string_view file, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // Trace file "/r/acme/pdf/SKILL.md" with root "/r/": the root trims to "/r", start becomes 3,
  // the next slash is at 7, giving "acme". A root "/" keeps its slash and needs no separator
  // check. "/rx/..." fails the separator check, and "/r/SKILL.md" has no later slash, so both give
  // "unknown".
  if (file.size() <= root.size() || file.compare(0, root.size(), root) != 0) return "unknown";
  std::size_t start = root.size();
  if (root != "/") {
    if (file[start] != '/') return "unknown";
    ++start;
  }
  const std::size_t slash = file.find('/', start);
  // A file directly in the root has no namespace.
  if (slash == std::string_view::npos || slash == start) return "unknown";
  return file.substr(start, slash - start);
}

}  // namespace

std::string resolved_skill_ref_for(const std::string& source, const std::string& name,
                                   const fs::path& resolved_skill_file, const fs::path& resolved_source_root) {
  // Builds the same shape as skill_ref_for without resolving either path again.
  std::string ref = source;
  ref += ':';
  if (is_nested_source(source)) {
    ref += namespace_of_file(resolved_skill_file.native(), resolved_source_root.native());
    ref += ':';
  }
  ref += name;
  return ref;
}

LoadedSkill load_skill(const fs::path& skill_file) {
  std::error_code ec;
  // Existence is checked first so that a missing file raises SkillLoadError; read and parse
  // failures propagate as their own errors. skill_root is the parent of the resolved SKILL.md
  // path.
  if (!fs::exists(skill_file, ec)) throw SkillLoadError("skill file not found: " + skill_file.string());
  std::string content = read_skill_text(skill_file);
  auto [fm, body] = parse_frontmatter(content, skill_file.string());
  LoadedSkill skill;
  skill.name = fm.name;
  skill.description = fm.description;
  skill.type = fm.type;
  skill.required_providers = fm.required_providers;
  skill.preferred_tools = fm.preferred_tools;
  skill.binary = fm.binary;
  skill.content = std::move(content);
  skill.body = std::move(body);
  skill.skill_root = resolved_path(skill_file).parent_path();
  skill.raw = fm.raw;
  return skill;
}

SkillResource load_skill_resource(const fs::path& skill_root, const std::string& relative_path) {
  const fs::path root = resolved_path(skill_root);
  // The target is resolved before the containment check, so a relative path such as "../other/x"
  // that lands outside the root is refused. Content is left empty when the file is not valid
  // UTF-8, while path and kind are still set.
  const fs::path target = resolved_path(root / fs::path(relative_path));
  if (!is_within(target, root)) throw SkillLoadError("resource path escapes skill root: " + relative_path);
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) throw SkillLoadError("resource not found: " + relative_path);
  SkillResource resource;
  resource.path = fs::path(relative_path).generic_string();
  resource.kind = resource_kind(resource.path);
  std::string text = common::read_file(target);
  if (common::is_valid_utf8(text)) resource.content = std::move(text);
  resource.skill_root = root;
  return resource;
}

std::vector<std::pair<std::string, std::string>> list_skill_resources(const fs::path& skill_root) {
  const fs::path root = resolved_path(skill_root);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw SkillLoadError("skill root not found: " + skill_root.string());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [top, kind] : RESOURCE_KIND_BY_TOP_LEVEL) {
    std::vector<std::string> files;
    const fs::path dir = root / top;
    // A top-level directory that is itself a symlink is skipped, and within the walk only entries
    // that are regular files by symlink_status are listed.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    fs::recursive_directory_iterator it(dir, ec), end;
    // An error from opening, advancing or stat-ing ends this directory's walk with the files
    // already collected.
    for (; !ec && it != end; it.increment(ec)) {
      // Entries deeper than kMaxNestedDepth are still listed, but their directories are not
      // entered.
      if (it.depth() > kMaxNestedDepth) it.disable_recursion_pending();
      if (fs::is_regular_file(it->symlink_status(ec)))
        files.push_back(it->path().lexically_relative(root).generic_string());
    }
    // Files are sorted within each top-level directory, and directories appear in table order.
    std::sort(files.begin(), files.end());
    for (std::string& file : files) out.emplace_back(std::move(file), std::string(kind));
  }
  return out;
}

std::vector<SkillSummary> match_skills(std::string_view query, const std::vector<SkillSummary>& summaries,
                                       std::size_t top_k) {
  const std::set<std::string> query_tokens = tokens_of(query);
  std::vector<SkillSummary> out;
  // When the query has no tokens, the first top_k available summaries are returned in their given
  // order.
  if (query_tokens.empty()) {
    for (const SkillSummary& summary : summaries) {
      if (out.size() >= top_k) break;
      if (summary.available) out.push_back(summary);
    }
    return out;
  }
  const std::string lower_query = common::to_lower_ascii(query);
  std::vector<std::pair<int, const SkillSummary*>> scored;
  for (const SkillSummary& summary : summaries) {
    if (!summary.available) continue;
    int score = 0;
    // Trace the query "pdf" against the name "PDF tools" and the description "Read PDF files": the
    // substring hits add 10 and 6, and the token "pdf" adds 2 once, because tokens_of returns a
    // set. The total is 18.
    if (common::to_lower_ascii(summary.name).find(lower_query) != std::string::npos) score += 10;
    if (common::to_lower_ascii(summary.description).find(lower_query) != std::string::npos) score += 6;
    for (const std::string& token : tokens_of(summary.name + " " + summary.description)) {
      if (query_tokens.count(token)) score += 2;
    }
    if (score > 0) scored.emplace_back(score, &summary);
  }
  // Higher scores come first, ties go by ascending name, and equal names keep their input order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second->name < b.second->name;
  });
  for (std::size_t i = 0; i < scored.size() && i < top_k; ++i) out.push_back(*scored[i].second);
  return out;
}

std::string connector_platform_id(std::optional<std::string> system, std::optional<std::string> machine) {
  // uname is consulted only for a part the caller left out. If it fails, that part stays empty and
  // the error reports it as "unknown". For example, "Linux" and "x86_64" give "linux-x64".
  if (!system || !machine) {
    struct utsname info {};
    if (uname(&info) == 0) {
      if (!system) system = info.sysname;
      if (!machine) machine = info.machine;
    }
  }
  const std::string sys = common::to_lower_ascii(common::trim(system.value_or("")));
  const std::string arch = common::to_lower_ascii(common::trim(machine.value_or("")));
  const std::string sys_id = map_platform_part(sys, true);
  const std::string arch_id = map_platform_part(arch, false);
  if (sys_id.empty() || arch_id.empty()) {
    throw std::runtime_error("Unsupported connector platform: " + (sys.empty() ? "unknown" : sys) + "-" +
                             (arch.empty() ? "unknown" : arch));
  }
  return sys_id + "-" + arch_id;
}

bool is_windows_platform(const std::optional<std::string>& platform_id) {
  // Without an id this uses the host's own platform id, which throws on an unsupported host.
  return (platform_id ? *platform_id : connector_platform_id()).rfind("win32-", 0) == 0;
}

std::string platform_executable_name(const std::string& name, const std::optional<std::string>& platform_id) {
  return is_windows_platform(platform_id) ? name + ".exe" : name;
}

}  // namespace corvane
