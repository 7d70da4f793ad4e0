// The lenient front-matter reader used by discovery and loading. Package files come from anywhere
// (marketplaces, shared folders), so the YAML is treated as hostile: expansion of aliases is
// counted node by node, nesting is bounded and an alias that contains itself is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "src/skills_v1/skill_packages.hpp"

namespace corvane {
namespace {

using ojson = nlohmann::ordered_json;

// Raised inside the conversion; turned into "invalid YAML: <why>".
struct YamlLimit {
  std::string why;
};

bool one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  for (std::string_view option : options) {
    if (text == option) return true;
  }
  return false;
}

std::string without_underscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

}  // namespace

// Reads a YAML 1.1 integer: underscores are dropped, one sign is taken, then 0x means hex, 0b
// binary and a leading 0 octal. Examples: "1_000" gives 1000, "0x1F" gives 31, "017" gives 15, and
// a lone "0" stays decimal 0. A failed parse returns nullopt, so "08" or a value beyond long long,
// such as "99999999999999999999", ends up as text.
std::optional<ojson> yaml11_integer(std::string_view text) {
  std::string digits = without_underscores(text);
  bool negative = false;
  std::string_view view = digits;
  if (!view.empty() && (view[0] == '-' || view[0] == '+')) {
    negative = view[0] == '-';
    view.remove_prefix(1);
  }
  if (view.empty()) return std::nullopt;
  int base = 10;
  if (view.size() > 2 && view[0] == '0' && (view[1] == 'x' || view[1] == 'X')) {
    base = 16;
    view.remove_prefix(2);
  } else if (view.size() > 2 && view[0] == '0' && (view[1] == 'b' || view[1] == 'B')) {
    base = 2;
    view.remove_prefix(2);
  } else if (view.size() > 1 && view[0] == '0') {
    base = 8;
    view.remove_prefix(1);
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value, base);
  if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return ojson(negative ? -value : value);
}

// Accepts .inf, +.inf, -.inf and .nan in any ASCII case, then a dotted number with underscores
// removed and a leading + dropped. "1_000.5" gives 1000.5; "-.nan" has no digit and stays text;
// trailing characters give nullopt.
std::optional<ojson> yaml11_float(std::string_view text) {
  const std::string lower = common::to_lower_ascii(text);
  if (one_of(lower, {".inf", "+.inf"})) return ojson(std::numeric_limits<double>::infinity());
  if (lower == "-.inf") return ojson(-std::numeric_limits<double>::infinity());
  if (lower == ".nan") return ojson(std::numeric_limits<double>::quiet_NaN());
  // YAML 1.1 floats need a dot: "1e3" stays text, "1.5e3" does not.
  if (text.find('.') == std::string_view::npos) return std::nullopt;
  const std::string digits = without_underscores(text);
  std::string_view view = digits;
  if (!view.empty() && view[0] == '+') view.remove_prefix(1);
  bool has_digit = false;
  for (char c : view) has_digit = has_digit || (c >= '0' && c <= '9');
  if (!has_digit) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return ojson(value);
}

namespace {

// YAML 1.1 typing of a plain scalar; quoted scalars never come here.
ojson plain_scalar(const std::string& text) {
  // Tried in order: null, boolean, integer, float, text. The empty scalar is null and YAML 1.1
  // words such as yes, On and off are booleans, so "version: 010" gives 8 and "ok: yes" gives
  // true.
  if (one_of(text, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (one_of(text, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
  if (one_of(text, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
  if (auto number = yaml11_integer(text)) return *number;
  if (auto number = yaml11_float(text)) return *number;
  return text;
}

// Turns a yaml-cpp tree into ordered JSON while bounding the work. Each instance serves a single
// parse, so the count and path left behind by a throw are never reused.
class YamlConverter {
 public:
  ojson convert(const YAML::Node& node, int depth) {
    // Every visit counts, so an alias used many times counts its whole target once per use; this
    // bounds expansion that the document's own size does not.
    if (++nodes_ > MAX_FRONTMATTER_NODES) throw YamlLimit{"too many nodes"};
    if (depth > MAX_FRONTMATTER_DEPTH) throw YamlLimit{"nesting too deep"};
    // path_ holds the sequences and maps now being converted; meeting one of them again, by node
    // identity, means an alias points back into its own ancestry.
    for (const YAML::Node& ancestor : path_) {
      if (ancestor.is(node)) throw YamlLimit{"recursive alias"};
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return nullptr;
      case YAML::NodeType::Scalar:
        // Scalars tagged "!", as yaml-cpp tags quoted ones, stay text, so a quoted yes does not
        // become a boolean.
        return node.Tag() == "!" ? ojson(node.Scalar()) : plain_scalar(node.Scalar());
      case YAML::NodeType::Sequence:
        return convert_sequence(node, depth);
      case YAML::NodeType::Map:
        return convert_map(node, depth);
    }
    return nullptr;
  }

 private:
  ojson convert_sequence(const YAML::Node& node, int depth) {
    path_.push_back(node);
    ojson out = ojson::array();
    for (const YAML::Node& item : node) out.push_back(convert(item, depth + 1));
    path_.pop_back();
    return out;
  }

  ojson convert_map(const YAML::Node& node, int depth) {
    path_.push_back(node);
    ojson out = ojson::object();
    for (const auto& entry : node) {
      const ojson key = convert(entry.first, depth + 1);
      // Keys become text through frontmatter_text, so a key true becomes "True" and 1 becomes "1".
      // Keys that render alike overwrite each other, and the later value wins. Key conversion
      // counts toward the node and depth limits too.
      out[frontmatter_text(key)] = convert(entry.second, depth + 1);
    }
    path_.pop_back();
    return out;
  }

  std::size_t nodes_ = 0;
  std::vector<YAML::Node> path_;
};

[[noreturn]] void fail(std::string_view source, std::string_view what) {
  throw SkillParseError(std::string(source) + ": " + std::string(what));
}

// Both the converter's limits and yaml-cpp errors come out as SkillParseError prefixed with the
// source. An empty block converts to null and becomes an empty object; a scalar or list at the top
// is refused.
ojson read_yaml_mapping(const std::string& text, std::string_view source) {
  ojson data;
  try {
    const YAML::Node root = YAML::Load(text);
    data = YamlConverter().convert(root, 0);
  } catch (const YamlLimit& limit) {
    fail(source, "invalid YAML: " + limit.why);
  } catch (const YAML::Exception& e) {
    fail(source, "invalid YAML: " + e.msg);
  }
  if (data.is_null()) return ojson::object();
  if (!data.is_object()) fail(source, "frontmatter must be a mapping");
  return data;
}

// A missing or null key gives an empty list. Each item is turned into text and trimmed, and null
// or blank items are dropped, so [" a ", "", 3] gives ["a", "3"].
std::vector<std::string> text_list(const ojson& data, const char* key, std::string_view source) {
  std::vector<std::string> out;
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return out;
  if (!it->is_array()) fail(source, std::string("frontmatter.") + key + " must be a list");
  for (const ojson& item : *it) {
    std::string text(common::trim(frontmatter_text(item)));
    if (!item.is_null() && !text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// A missing or null key gives an empty string; other values are rendered through frontmatter_text
// and trimmed, so "name: true" gives "True".
std::string text_field(const ojson& data, const char* key) {
  const auto it = data.find(key);
  return it == data.end() ? std::string() : std::string(common::trim(frontmatter_text(*it)));
}

}  // namespace

// Booleans render as True and False, null as empty and strings as they are; numbers, lists and
// maps are serialized by common::dump_json.
std::string frontmatter_text(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return common::dump_json(value);
}

// Strings go through common::is_truthy, numbers are true when nonzero, lists and maps are true
// when not empty, and null or anything else is false.
bool frontmatter_flag(const ojson& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return common::is_truthy(value.get<std::string>());
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// The document must start with ---, and the block ends at the next --- found after it. For
// "---\nname: x\ndescription: y\n---\n\nBody" the YAML is the text between the markers and the
// body is "Body" with its leading whitespace trimmed. name and description are required, and type
// defaults to SKILL_TYPE_STANDARD and must be standard or connector. raw keeps the whole mapping,
// including keys not read here.
std::pair<SkillFrontmatter, std::string> parse_frontmatter(std::string_view document, std::string_view source) {
  if (document.substr(0, 3) != "---") fail(source, "missing YAML frontmatter");
  const std::size_t close = document.find("---", 3);
  if (close == std::string_view::npos) fail(source, "invalid YAML frontmatter");
  const ojson data = read_yaml_mapping(std::string(document.substr(3, close - 3)), source);

  SkillFrontmatter fm;
  fm.name = text_field(data, "name");
  if (fm.name.empty()) fail(source, "frontmatter.name is required");
  fm.description = text_field(data, "description");
  if (fm.description.empty()) fail(source, "frontmatter.description is required");
  fm.type = text_field(data, "type");
  if (fm.type.empty()) fm.type = SKILL_TYPE_STANDARD;
  if (fm.type != SKILL_TYPE_STANDARD && fm.type != SKILL_TYPE_CONNECTOR) {
    fail(source, "unsupported skill type '" + fm.type + "'");
  }
  fm.required_providers = text_list(data, "required_providers", source);
  fm.preferred_tools = text_list(data, "preferred_tools", source);
  fm.binary = data.contains("binary") && frontmatter_flag(data["binary"]);
  fm.disable = data.contains("disable") && frontmatter_flag(data["disable"]);
  fm.raw = std::make_shared<const ojson>(data);
  return {std::move(fm), std::string(common::trim_left(document.substr(close + 3)))};
}

std::string read_skill_text(const std::filesystem::path& path) {
  // The size check reports through fail, so an oversized file surfaces as a SkillParseError rather
  // than a system_error.
  const auto refuse_size = [&](off_t size) {
    if (size > static_cast<off_t>(MAX_SKILL_FILE_BYTES)) fail(path.string(), "invalid YAML: file too large");
  };
  // One stat settles a hostile (say, huge and sparse) file before anything is opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  }
  refuse_size(st.st_size);
  // Checked again on the opened descriptor, and read no further than the cap, in case the file
  // was swapped (say, for a FIFO) or grew meanwhile.
  const int fd = common::open_regular_file(path, MAX_SKILL_FILE_BYTES);
  // open_regular_file reports its refusals through errno: EINVAL for a file that is not regular
  // and EFBIG for one over the cap. Any other errno is an I/O failure.
  if (fd < 0) {
    if (errno == EINVAL) fail(path.string(), "invalid YAML: not a regular file");
    if (errno == EFBIG) fail(path.string(), "invalid YAML: file too large");
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  }
  std::string text;
  // The descriptor is closed on both paths, and any error is rethrown only after closing.
  try {
    char buffer[65536];
    // Stops once the text has passed the cap, so at most the cap plus one buffer is read, and the
    // check after the loop then refuses it.
    while (text.size() <= MAX_SKILL_FILE_BYTES) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  refuse_size(static_cast<off_t>(text.size()));
  return text;
}

std::pair<SkillFrontmatter, std::string> parse_skill_file(const std::filesystem::path& path) {
  return parse_frontmatter(read_skill_text(path), path.string());
}

// Equal stamps need the same device, inode and size, and the same modification and change times to
// the nanosecond; a file replaced by rename gets a new inode and so a different stamp.
bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

// stat follows symbolic links, so the stamp is the target's; a missing or non-regular file gives
// none.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

namespace {

// File times tick coarsely: an edit within the same tick as the version read, and of the same size,
// would carry the same stamp. The stamp of a file changed this recently proves nothing.
constexpr time_t SETTLE_SECONDS = 1;

}  // namespace

bool stamp_settled(const FileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A time counts as old only when its whole second is more than SETTLE_SECONDS behind now. A file
  // modified at 100.9 is not settled at 101.5, since 101 < 101 fails, but it is settled at 102.0.
  // Both modification and change times must be old.
  const auto older = [&](const timespec& t) { return t.tv_sec + SETTLE_SECONDS < now.tv_sec; };
  return older(stamp.modified) && older(stamp.changed);
}

namespace {

struct CachedFacts {
  FileStamp stamp;
  bool settled = false;  // the stamp alone proves the text unchanged
  std::shared_ptr<const SkillFileFacts> facts;
};

// Bounds the cache of a long-running server; past it the cache starts over.
constexpr std::size_t MAX_CACHED_SKILL_FILES = 16384;

std::mutex facts_mutex;                                     // owns cached_facts
std::unordered_map<std::string, CachedFacts> cached_facts;  // by the path as asked for

}  // namespace

// Returns the parsed front matter and a content revision for a SKILL.md, using the cache when it
// can. scanned_stamp lets a scanner pass a stamp it has already taken. A cached entry is returned
// as it stands only when it was settled when stored and its stamp equals the current one;
// otherwise the file is read and hashed again.
std::shared_ptr<const SkillFileFacts> skill_file_facts(const std::filesystem::path& path,
                                                       const std::optional<FileStamp>& scanned_stamp) {
  const auto before = scanned_stamp ? scanned_stamp : file_stamp(path);
  std::shared_ptr<const SkillFileFacts> known;
  // Without a stamp, because the file is missing or not regular, the cache is bypassed and
  // read_skill_text reports the error.
  if (before) {
    std::lock_guard lock(facts_mutex);
    const auto it = cached_facts.find(path.native());
    if (it != cached_facts.end()) {
      if (it->second.settled && it->second.stamp == *before) return it->second.facts;
      known = it->second.facts;
    }
  }
  const std::string text = read_skill_text(path);
  // The revision is "sha256:" followed by the hex SHA-256 of the full text.
  std::string revision = "sha256:" + common::sha256_hex(text);
  std::shared_ptr<const SkillFileFacts> facts;
  if (known && known->revision == revision) {
    // Touched, or too recent for its stamp to count: the same text needs no second parse.
    facts = known;
  } else {
    auto parsed = std::make_shared<SkillFileFacts>();
    // Parse errors propagate from here and leave the cache unchanged.
    parsed->frontmatter = parse_frontmatter(text, path.string()).first;
    parsed->revision = std::move(revision);
    facts = std::move(parsed);
  }
  // Kept only when the file did not change while it was read, so the stamp belongs to this text.
  if (before && file_stamp(path) == before) {
    std::lock_guard lock(facts_mutex);
    // At the bound the whole map is reset rather than single entries evicted. Reads happen without
    // the lock, so two threads may parse the same file, and the later store wins.
    if (cached_facts.size() >= MAX_CACHED_SKILL_FILES) cached_facts.clear();
    // settled is fixed when the entry is stored: an unsettled entry makes the next call read and
    // hash again, and that call stores it anew, settled once the file's times are old enough.
    cached_facts[path.native()] = {*before, stamp_settled(*before), facts};
  }
  return facts;
}

// Drops every cached entry, so the next call for each path reads and parses the file again.
void forget_skill_file_facts() {
  std::lock_guard lock(facts_mutex);
  cached_facts.clear();
}

}  // namespace corvane
