/*
 * Checks skill-management request fields and turns them into the values to store, throwing
 * SkillManageError through raise on the first breach. Names, SemVer strings, descriptions, tool
 * lists, metadata, instructions and resource files are each checked by one validator. Each
 * validator returns the value callers should keep: trimmed, deduplicated or normalised rather than
 * the raw input. Resource paths go through two layers: a general cross-platform package-path
 * check, then a top-directory rule. The file also merges metadata patches and builds and parses
 * the colon-separated skill references.
 */
#include "src/skills_v1/manage/manage_rules.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace corvane::manage {
namespace {

using ojson = nlohmann::ordered_json;

// Compared with the case-folded segment, so ".GIT" or ".Trash" is refused just like the lower-case
// forms.
constexpr std::array<std::string_view, 3> BLOCKED_SEGMENTS = {".git", ".trash", ".corvane"};
// Only the first segment of a resource path is matched against these, and the path must also have
// at least one segment below it.
constexpr std::array<std::string_view, 3> ALLOWED_TOP_LEVEL = {"assets", "scripts", "references"};
constexpr std::string_view WINDOWS_INVALID_CHARS = "<>:\\|?*\"";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum_hyphen(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// One SemVer core number: digits only, with no leading zero unless the part is exactly "0". So "0"
// and "10" pass, "01" and "" fail.
bool numeric_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (!is_digit(c)) return false;
  }
  return part.size() == 1 || part[0] != '0';
}

// Any empty identifier fails, for example one between two dots. Each identifier may hold only
// ASCII letters, digits and hyphens.
bool identifiers(std::string_view text) {
  if (text.empty()) return false;
  for (const std::string& id : common::split(text, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_alnum_hyphen(c)) return false;
    }
  }
  return true;
}

// The stem is the text before the first dot, upper-cased; with no dot, find gives npos and the
// whole segment is used. So "con.txt" gives "CON" and "com1.log" gives "COM1", both reserved.
// "COM0" and "COMX" are not.
bool windows_reserved(std::string_view segment) {
  const std::string stem = common::to_upper_ascii(segment.substr(0, segment.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// depth counts from 0 at the top object, so a value nested nine containers deep raises. Non-finite
// floats and binary or discarded values are refused at any depth.
void check_metadata_value(const ojson& value, int depth) {
  if (depth > 8) raise("invalid_params", "metadata exceeds maximum depth 8.");
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    raise("invalid_params", "metadata numbers must be finite.");
  }
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) check_metadata_value(item, depth + 1);
  } else if (value.is_array()) {
    for (const auto& item : value) check_metadata_value(item, depth + 1);
  } else if (value.is_binary() || value.is_discarded()) {
    raise("invalid_params", "metadata must contain JSON-compatible values.");
  }
}

}  // namespace

// details is wrapped in a shared const pointer, so copies of the thrown error share one details
// object.
void raise(const std::string& code, const std::string& message, ojson details) {
  throw SkillManageError(code, message, std::make_shared<const ojson>(std::move(details)));
}

void raise(const std::string& code, const std::string& message) {
  raise(code, message, ojson::object());
}

// Returns the position in SKILL_SOURCES_IN_PRIORITY. Any unknown source gets 5, which ranks it
// after the five listed sources.
int source_rank(std::string_view source) {
  for (std::size_t i = 0; i < SKILL_SOURCES_IN_PRIORITY.size(); ++i) {
    if (SKILL_SOURCES_IN_PRIORITY[i] == source) return static_cast<int>(i);
  }
  return 5;
}

bool writable_source(std::string_view source) {
  return source == "user" || source == "project";
}

// Lower-case ASCII letters, digits and hyphens only, 1 to 64 bytes long, not starting with a
// hyphen. So "my-skill" passes, while "-x" and "My" fail.
bool valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  for (char c : name) {
    if (!(is_digit(c) || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

std::string validate_skill_name(const std::string& name) {
  if (!valid_skill_name(name)) {
    raise("invalid_params", "Skill name must match ^[a-z0-9][a-z0-9-]{0,63}$.", {{"field", "name"}});
  }
  return name;
}

// Splits off the build at the first '+', then the pre-release at the first '-' of what remains,
// then requires three numeric core parts. For "1.2.3-rc.1+b5" that gives build "b5", pre "rc.1"
// and core "1.2.3". The input is returned unchanged.
std::string validate_semver(const std::string& version) {
  std::string_view rest = version;
  std::string_view build, pre;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!identifiers(build)) raise("invalid_params", "version must be valid SemVer.", {{"field", "version"}});
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!identifiers(pre)) raise("invalid_params", "version must be valid SemVer.", {{"field", "version"}});
  }
  const auto core = common::split(rest, '.');
  bool ok = core.size() == 3;
  for (const auto& part : core) ok = ok && numeric_part(part);
  if (!ok) raise("invalid_params", "version must be valid SemVer.", {{"field", "version"}});
  return version;
}

// The trimmed text is both measured and returned, so surrounding whitespace neither counts toward
// 4096 nor gets stored.
std::string validate_description(const std::string& description) {
  std::string trimmed(common::trim(description));
  if (trimmed.empty() || common::utf8_length(trimmed) > 4096) {
    raise("invalid_params", "description must contain 1-4096 characters.");
  }
  return trimmed;
}

// Each tool name is trimmed and must measure 1 to 128 by utf8_length. Duplicates after trimming
// are dropped, keeping the first occurrence and the request order, so " a" and "a" become one
// entry.
std::vector<std::string> validate_allowed_tools(const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& tool : tools) {
    std::string trimmed(common::trim(tool));
    if (trimmed.empty() || common::utf8_length(trimmed) > 128) {
      raise("invalid_params", "allowed_tools contains an invalid name.");
    }
    if (seen.insert(trimmed).second) out.push_back(std::move(trimmed));
  }
  return out;
}

// The top level must be an object. System keys are refused unless allow_system is set, which lets
// stored metadata that already holds them pass.
ojson validate_metadata(const ojson& metadata, bool allow_system) {
  if (!metadata.is_object()) raise("invalid_params", "metadata must contain JSON-compatible values.");
  check_metadata_value(metadata, 0);
  if (!allow_system) {
    for (std::string_view key : SYSTEM_METADATA_KEYS) {
      if (metadata.contains(std::string(key))) raise("invalid_params", "System-managed metadata keys are read-only.");
    }
  }
  // The size rule counts the encoding with ", " and ": " separators: the compact dump plus one blank each.
  std::size_t separators = 0;
  // Counts commas and colons outside strings. For {"a":1,"b":2} the compact text is 13 bytes with
  // 3 separators, so 16 bytes are checked against the limit.
  const std::string compact = common::dump_json(metadata);
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote inside a string does not end it.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      ++separators;
    }
  }
  if (compact.size() + separators > MAX_METADATA_BYTES) raise("invalid_params", "metadata exceeds 64 KiB.");
  return metadata;
}

// Measured in bytes, not characters, and reported as content_too_large rather than invalid_params.
std::string validate_instructions(const std::string& instructions) {
  if (instructions.size() > MAX_INSTRUCTIONS_BYTES) raise("content_too_large", "instructions exceeds 256 KiB.");
  return instructions;
}

// Empty and "." segments are dropped, so "a//./b" becomes "a/b". Any ".." is refused rather than
// resolved. The joined, normalised form is returned.
std::string validate_package_relative_path(const std::string& path) {
  const auto fail = [&](const char* message) { raise("invalid_path", message, {{"path", path}}); };
  if (path.empty() || !common::is_valid_utf8(path) || common::to_nfc(path) != path) {
    fail("Package paths must be non-empty Unicode NFC.");
  }
  // A letter followed by a colon counts as a drive even without a slash, so "C:foo" is refused.
  const bool drive =
      path.size() >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  if (path.find('\\') != std::string::npos || drive) fail("Package paths must use relative POSIX syntax.");
  if (path[0] == '/') fail("Absolute and traversal paths are forbidden.");
  std::vector<std::string> segments;
  for (const std::string& segment : common::split(path, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") fail("Absolute and traversal paths are forbidden.");
    segments.push_back(segment);
  }
  // Reached when the path has only "." and empty segments, such as "./".
  if (segments.empty()) fail("Package paths must be non-empty Unicode NFC.");
  for (const std::string& segment : segments) {
    if (segment.size() > 255) fail("Package path segment exceeds 255 bytes.");
    // back() is reached only for non-empty segments, because empty ones were dropped above. A
    // trailing space or dot is refused along with reserved device names.
    bool unsafe = windows_reserved(segment) || segment.back() == ' ' || segment.back() == '.';
    const std::string folded = common::case_fold(segment);
    for (std::string_view blocked : BLOCKED_SEGMENTS) unsafe = unsafe || folded == blocked;
    for (char c : segment) {
      unsafe = unsafe || static_cast<unsigned char>(c) < 32 || WINDOWS_INVALID_CHARS.find(c) != std::string_view::npos;
    }
    if (unsafe) fail("Resource path is not cross-platform safe.");
  }
  std::string normalised = common::join(segments, "/");
  // The 1024-byte limit applies to the normalised form, so redundant "./" pieces in the input do
  // not count.
  if (normalised.size() > 1024) fail("Package path exceeds 1024 bytes.");
  return normalised;
}

// Needs at least two segments and an exact-case first segment from ALLOWED_TOP_LEVEL.
// "scripts/run.sh" passes; "scripts" alone and "Scripts/x" fail.
std::string validate_resource_path(const std::string& path) {
  std::string normalised = validate_package_relative_path(path);
  const std::string top = normalised.substr(0, normalised.find('/'));
  bool allowed = normalised.find('/') != std::string::npos;
  bool known = false;
  for (std::string_view name : ALLOWED_TOP_LEVEL) known = known || top == name;
  if (!allowed || !known) {
    raise("invalid_path", "Resources must be under references, scripts, or assets.", {{"path", path}});
  }
  return normalised;
}

std::string fold_key(std::string_view text) {
  return common::case_fold(common::to_nfc(text));
}

// Every item needs string "path" and "content"; otherwise the JSON library's at or get_ref throws
// its own exception, not SkillManageError. Collisions are checked on the folded normalised path,
// so "assets/A.txt" and "assets/a.txt" clash, and the error names the raw path. Each file may be
// at most 1 MiB and the running total at most 5 MiB.
std::vector<std::pair<std::string, std::string>> validate_file_inputs(const ojson& files) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const ojson& item : files) {
    const std::string& raw_path = item.at("path").get_ref<const std::string&>();
    const std::string& content = item.at("content").get_ref<const std::string&>();
    std::string path = validate_resource_path(raw_path);
    if (!seen.insert(fold_key(path)).second) {
      raise("invalid_path", "Resource paths collide by casefold.", {{"path", raw_path}});
    }
    if (content.size() > MAX_FILE_BYTES) raise("content_too_large", "Resource file exceeds 1 MiB.", {{"path", path}});
    total += content.size();
    if (total > MAX_TEXT_BYTES) raise("content_too_large", "Resource text exceeds 5 MiB per request.");
    out.emplace_back(std::move(path), content);
  }
  return out;
}

namespace {
// A null value deletes the key. An object merges recursively into an existing object. Anything
// else, arrays included, replaces the old value whole.
void merge_into(ojson& target, const ojson& patch) {
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      target.erase(key);
    } else if (value.is_object() && target.contains(key) && target[key].is_object()) {
      merge_into(target[key], value);
    } else {
      target[key] = value;
    }
  }
}
}  // namespace

// System keys are checked first so the error names the key. validate_metadata would refuse them
// too, but only with a generic message. A base that is not an object is replaced by an empty one.
ojson apply_metadata_patch(const ojson& base, const ojson& patch) {
  for (std::string_view key : SYSTEM_METADATA_KEYS) {
    if (patch.is_object() && patch.contains(std::string(key))) {
      raise("invalid_params", "metadata." + std::string(key) + " is read-only.");
    }
  }
  validate_metadata(patch);
  ojson out = base.is_object() ? base : ojson::object();
  merge_into(out, patch);
  return out;
}

// Connector and marketplace references always have three parts, with "unknown" filling a missing
// namespace. For other sources ns is ignored.
std::string build_skill_ref(const std::string& source, const std::string& name, const std::optional<std::string>& ns) {
  if (source == "connector" || source == "marketplace") return source + ":" + ns.value_or("unknown") + ":" + name;
  return source + ":" + name;
}

// Every colon-separated part must be non-empty, so "user::x" fails. "user:x" gives no namespace
// and "marketplace:ns1:x" gives namespace "ns1". The name itself is not validated here.
SkillRef parse_skill_ref(const std::string& text) {
  const auto parts = common::split(text, ':');
  bool pieces_ok = true;
  for (const auto& part : parts) pieces_ok = pieces_ok && !part.empty();
  if (pieces_ok && parts.size() == 2 && (parts[0] == "user" || parts[0] == "builtin" || parts[0] == "project")) {
    return {parts[0], std::nullopt, parts[1]};
  }
  if (pieces_ok && parts.size() == 3 && (parts[0] == "connector" || parts[0] == "marketplace")) {
    return {parts[0], parts[1], parts[2]};
  }
  raise("invalid_params", "Skill must use a fully qualified reference.", {{"skill", text}});
}

}  // namespace corvane::manage
