/*
 * Builds the management catalog and answers list and lookup requests from it. A snapshot is built
 * by scanning the requested source roots and turning each SKILL.md into a CatalogEntry with its
 * validity, writability and unavailability. It then settles precedence among the usable entries
 * that share a case-folded name, sorts them and fingerprints the result. list filters a snapshot
 * and pages through it with cursors bound to that fingerprint and to a hash of the filters, while
 * get_entry finds one ref within its own source. Two caches share one mutex: per-file entries and
 * whole snapshots, and the lock is held only around map access, never across reads or parsing.
 */
#include "src/skills_v1/manage/catalog.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "common/base64.hpp"
#include "common/hash.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/unicode.hpp"
#include "src/skills_v1/manage/manage_rules.hpp"
#include "src/skills_v1/manage/package_files.hpp"
#include "src/skills_v1/skill_packages.hpp"

namespace corvane::manage {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Turns an empty optional into JSON null, so public_json emits every key whether or not the value
// is set.
template <typename T>
ojson optional_json(const std::optional<T>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

// A cursor is the unpadded base64url of the compact JSON, a dot, and the first 16 hex digits of
// the SHA-256 of those same bytes; decode_cursor checks that tag, so an edited or truncated cursor
// is refused before its JSON is trusted.
std::string encode_cursor(const nlohmann::json& payload) {
  const std::string bytes = common::dump_json(payload);
  std::string encoded = common::base64url_encode(bytes);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return encoded + "." + common::sha256_hex(bytes).substr(0, 16);
}

// Splits at the last dot, which base64url never produces, and pads back to a multiple of 4 before
// decoding. For example, a 10-character body gets two '=' to reach 12.
nlohmann::json decode_cursor(const std::string& cursor) {
  // Every failed check raises the same error, so the caller cannot tell which check failed.
  const auto bad = [] { raise("invalid_params", "Invalid list cursor."); };
  const auto dot = cursor.rfind('.');
  if (dot == std::string::npos) bad();
  std::string encoded = cursor.substr(0, dot);
  while (encoded.size() % 4 != 0) encoded += '=';
  const auto bytes = common::base64url_decode(encoded);
  // The tag must equal everything after the dot, so a missing or shortened tag fails just as a
  // wrong one does.
  if (!bytes || common::sha256_hex(*bytes).substr(0, 16) != cursor.substr(dot + 1)) bad();
  nlohmann::json payload = common::parse_json_or_discarded(*bytes, 8, 16384);
  // value("v", 0) makes a missing version count as 0, so only payloads written by encode_cursor
  // pass.
  if (!payload.is_object() || payload.value("v", 0) != 1) bad();
  return payload;
}

}  // namespace

// The key order is fixed by ordered_json; package_root and raw_frontmatter are kept out of the
// output.
ojson CatalogEntry::public_json() const {
  return ojson{{"ref", ref},
               {"name", name},
               {"source", source},
               {"namespace", optional_json(ns)},
               {"description", optional_json(description)},
               {"version", optional_json(version)},
               {"agent_created", optional_json(agent_created)},
               {"disabled", optional_json(disabled)},
               {"valid", valid},
               {"writable", writable},
               {"effective", effective},
               {"shadowed_by", optional_json(shadowed_by)},
               {"ambiguous", ambiguous},
               {"unavailable_reason", optional_json(unavailable_reason)},
               {"validation_errors", validation_errors}};
}

// Tuples compare field by field: first the case-folded name, then the lower source rank, then the
// ref, which breaks ties between distinct refs. The same key orders the snapshot and marks a
// cursor's position.
SortKey sort_key(const CatalogEntry& entry) {
  return {common::case_fold(entry.name), source_rank(entry.source), entry.ref};
}

// workspace_available decides whether the project source can be requested at all.
SkillCatalog::SkillCatalog(SkillSourceRoots roots, bool workspace_available)
    : roots_(std::move(roots)), workspace_available_(workspace_available) {}

namespace {

// Bounds the cache of a long-running server; past it the cache starts over.
constexpr std::size_t MAX_CACHED_ENTRIES = 16384;

// Parses text that entry_for has already read. Any SkillManageError raised along the way replaces
// the whole entry with an invalid one named after its directory, whose only validation error is
// that message.
CatalogEntry parse_entry(const std::string& source, const fs::path& skill_file, const std::string& text, bool readable,
                         const fs::path& package_root, const fs::path& source_root) {
  CatalogEntry entry;
  entry.source = source;
  entry.package_root = package_root;
  // Only connector and marketplace entries carry a namespace, which then becomes part of the ref.
  if (source == "connector" || source == "marketplace") entry.ns = skill_namespace(package_root, source_root);
  const std::string dir_name = package_root.filename().string();
  try {
    if (!readable) read_skill_document(skill_file);  // raises the read error with its message
    auto [data, body] = parse_skill_document(text, skill_file.string());
    entry.raw_frontmatter = data;
    entry.name = std::string(common::trim(data["name"].get<std::string>()));
    entry.ref = build_skill_ref(source, entry.name, entry.ns);
    // A mismatch between the name and the directory is an error only for sources that can be
    // written.
    if (writable_source(source) && entry.name != dir_name) {
      entry.validation_errors.push_back("Directory name and frontmatter.name must match.");
    }
    // A missing disable key counts as false, so a successfully parsed entry always has disabled
    // set; only the fallback leaves it empty.
    if (auto it = data.find("disable"); it != data.end())
      entry.disabled = frontmatter_flag(*it);
    else
      entry.disabled = false;
    // A non-boolean agent_created is ignored and stays empty, which the writable check treats as
    // false.
    if (auto it = data.find("agent_created"); it != data.end() && it->is_boolean())
      entry.agent_created = it->get<bool>();
    entry.valid = entry.validation_errors.empty();
    // For example, a valid package in a writable source that lacks agent_created is listed as
    // valid but not writable.
    entry.writable = entry.valid && writable_source(source) && entry.agent_created.value_or(false);
    if (entry.writable) {
      try {
        // Containment is checked only for entries that would be writable; failing it demotes the
        // entry to invalid and keeps the reason.
        ensure_package_within_root(package_root, source_root);
      } catch (const SkillManageError& e) {
        entry.validation_errors.push_back(e.what());
        entry.valid = entry.writable = false;
      }
    }
    const std::string description(common::trim(data["description"].get<std::string>()));
    // A blank or all-whitespace description stays unset and is shown as null.
    if (!description.empty()) entry.description = description;
    if (auto it = data.find("version"); it != data.end() && !it->is_null()) entry.version = frontmatter_text(*it);
    // Invalid takes precedence over disabled, so an invalid package that is also disabled reports
    // invalid_skill_package.
    if (!entry.valid)
      entry.unavailable_reason = "invalid_skill_package";
    else if (entry.disabled.value_or(false))
      entry.unavailable_reason = "disabled";
  } catch (const SkillManageError& e) {
    // Resetting to defaults drops the fields set before the throw, such as raw_frontmatter, so
    // nothing partial leaks into the fallback.
    entry = CatalogEntry{};
    entry.source = source;
    entry.package_root = package_root;
    if (source == "connector" || source == "marketplace") entry.ns = skill_namespace(package_root, source_root);
    entry.name = dir_name;
    entry.ref = build_skill_ref(source, dir_name, entry.ns);
    entry.valid = false;
    entry.unavailable_reason = "invalid_skill_package";
    entry.validation_errors = {e.what()};
  }
  return entry;
}

}  // namespace

// Works in two tiers. A settled, unchanged stamp returns the cached entry without reading the
// file. Otherwise the file is read and hashed, and an equal digest reuses the parsed entry while a
// new one is parsed. digest is set on every path because build_snapshot feeds it into the
// fingerprint.
CatalogEntry SkillCatalog::entry_for(const std::string& source, const fs::path& skill_file,
                                     const fs::path& package_root, const fs::path& source_root, std::string& digest) {
  // The absolute path is the key, so different relative spellings of one file share a cache slot.
  const std::string key = fs::absolute(skill_file).string();
  // A settled stamp proves the text unchanged, so a page after the first reads and hashes nothing
  // that stayed as it was; the digest it hands on is the one of that same text.
  const auto before = file_stamp(skill_file);
  {
    // The lock is released before the file is read, so other threads never wait on this I/O.
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end() && before && it->second.settled && it->second.stamp == before) {
      digest = it->second.digest;
      return it->second.entry;
    }
  }
  std::string text;
  bool readable = true;
  try {
    text = read_skill_text(skill_file);
    // A file that cannot be read hashes its error message instead. The same failure keeps its
    // digest, and a different one invalidates it.
    digest = common::sha256_hex(text);
  } catch (const std::exception& e) {
    readable = false;
    digest = common::sha256_hex(e.what());
  }
  std::optional<CatalogEntry> known;
  {
    std::lock_guard lock(mutex_);
    // A file that was only touched, with identical text, is still not parsed again.
    if (auto it = cache_.find(key); it != cache_.end() && it->second.digest == digest) known = it->second.entry;
  }
  CatalogEntry entry =
      known ? std::move(*known) : parse_entry(source, skill_file, text, readable, package_root, source_root);
  // The stamp is kept only when it belongs to the text just read: a failure, or a file that changed
  // while it was read, stays guarded by its digest alone.
  const bool stamped = readable && before && file_stamp(skill_file) == before;
  std::lock_guard lock(mutex_);
  // When the cache is full and the key is new, the whole cache is cleared instead of evicting one
  // entry; replacing an existing key never clears it.
  if (cache_.size() >= MAX_CACHED_ENTRIES && !cache_.count(key)) cache_.clear();
  // A stamp that was dropped leaves settled false, so the next call reads the file and relies on
  // the digest.
  cache_[key] = CachedEntry{digest, stamped ? before : std::nullopt, stamped && stamp_settled(*before), entry};
  return entry;
}

// Drops repeated names but keeps the order they were first asked in; with no list, every source is
// taken in priority order. Project without a workspace raises only when it was named explicitly
// and is skipped silently otherwise. A name matching no root yields nothing.
SourceRootItems SkillCatalog::requested_items(const std::optional<std::vector<std::string>>& sources) const {
  std::vector<std::string> wanted;
  if (sources) {
    for (const auto& source : *sources) {
      if (std::find(wanted.begin(), wanted.end(), source) == wanted.end()) wanted.push_back(source);
    }
  } else {
    for (auto source : SKILL_SOURCES_IN_PRIORITY) wanted.emplace_back(source);
  }
  SourceRootItems items;
  for (const auto& source : wanted) {
    if (source == "project" && !workspace_available_) {
      if (sources) raise("workspace_required", "Project skill access requires a workspace.");
      continue;
    }
    for (const auto& [name, dir] : roots_.as_items()) {
      if (name == source) items.emplace_back(name, dir);
    }
  }
  return items;
}

namespace {

// Bounds the kept snapshots; there are only so many sets of sources a caller asks for.
constexpr std::size_t MAX_KNOWN_SNAPSHOTS = 16;

}  // namespace

std::shared_ptr<const CatalogSnapshot> SkillCatalog::current_snapshot(const SourceRootItems& items) {
  std::string key;
  // For example, {"user","project"} gives "user\nproject\n". The order matters, so the same set
  // asked in another order is cached separately.
  for (const auto& [name, dir] : items) key += name + '\n';
  std::shared_ptr<const KnownSnapshot> known;
  {
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(key); it != known_.end()) known = it->second;
  }
  // The proof is checked outside the lock because scan_unchanged consults the disk.
  if (known && scan_unchanged(known->proof)) return known->snapshot;
  auto next = std::make_shared<KnownSnapshot>();
  next->snapshot = std::make_shared<const CatalogSnapshot>(build_snapshot(items, next->proof));
  std::lock_guard lock(mutex_);
  // A scan that cannot prove itself is not kept, and any older copy is removed, so the next call
  // rebuilds.
  if (next->proof.provable) {
    // The same clear-all bound as the entry cache, applied to sets of requested sources.
    if (known_.size() >= MAX_KNOWN_SNAPSHOTS && !known_.count(key)) known_.clear();
    known_[key] = next;
  } else {
    known_.erase(key);
  }
  return next->snapshot;
}

// Returns a copy of the shared snapshot, so callers such as get_entry may move entries out of it.
CatalogSnapshot SkillCatalog::snapshot(const std::optional<std::vector<std::string>>& sources) {
  return *current_snapshot(requested_items(sources));
}

CatalogSnapshot SkillCatalog::build_snapshot(const SourceRootItems& items, ScanProof& proof) {
  std::map<std::string, fs::path> resolved_roots;
  // Each source's root is resolved once and handed to entry_for as the root its packages must stay
  // within.
  for (const auto& [name, dir] : items) resolved_roots[name] = resolved_path(dir);
  CatalogSnapshot out;
  std::string feed;
  for (const ScannedSkill& scanned : scan_skill_roots(items, proof)) {
    std::string digest;
    CatalogEntry entry =
        entry_for(scanned.source, scanned.skill_file, scanned.skill_root, resolved_roots[scanned.source], digest);
    // The fingerprint feed is the ref, a NUL and the digest of each entry in scan order. A change
    // to any file's text, any ref or the scan order therefore changes the fingerprint.
    feed += entry.ref;
    feed += '\0';
    feed += digest;
    out.entries.push_back(std::move(entry));
  }
  // Precedence among the usable entries of one case-folded name.
  std::map<std::string, std::vector<std::size_t>> groups;
  // Only valid, enabled entries are grouped, so invalid or disabled ones are never marked
  // effective, ambiguous or shadowed.
  std::vector<std::string> group_order;
  for (std::size_t i = 0; i < out.entries.size(); ++i) {
    const auto& entry = out.entries[i];
    if (!entry.valid || entry.disabled.value_or(false)) continue;
    const std::string key = common::case_fold(entry.name);
    if (!groups.count(key)) group_order.push_back(key);
    groups[key].push_back(i);
  }
  for (const auto& key : group_order) {
    const auto& members = groups[key];
    int best = 99;
    // The lowest source rank among the members wins.
    for (std::size_t i : members) best = std::min(best, source_rank(out.entries[i].source));
    std::vector<std::size_t> winners;
    for (std::size_t i : members) {
      if (source_rank(out.entries[i].source) == best) winners.push_back(i);
    }
    // Losers are shadowed by the first winner in scan order, even when several winners are tied.
    const std::string first_winner = out.entries[winners.front()].ref;
    for (std::size_t i : members) {
      auto& entry = out.entries[i];
      const bool winner = std::find(winners.begin(), winners.end(), i) != winners.end();
      // For example, if one member holds the lowest rank, it is effective and the rest are
      // shadowed by it. If two share it, both are ambiguous, none is effective, and the rest are
      // shadowed by the first of the two.
      if (winner && winners.size() == 1) {
        entry.effective = true;
      } else if (winner) {
        entry.ambiguous = true;
        entry.unavailable_reason = "ambiguous";
      } else {
        entry.shadowed_by = first_winner;
      }
    }
  }
  // Case folding is the costly part of a key, so each is made once rather than per comparison.
  std::vector<SortKey> keys;
  keys.reserve(out.entries.size());
  for (const auto& entry : out.entries) keys.push_back(sort_key(entry));
  // The entries are sorted through an index permutation, and stable_sort keeps scan order among
  // equal keys. Moving each entry together with its key keeps sort_keys[i] matching entries[i],
  // which list relies on.
  std::vector<std::size_t> order(out.entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<CatalogEntry> sorted;
  sorted.reserve(order.size());
  out.sort_keys.reserve(order.size());
  for (std::size_t i : order) {
    sorted.push_back(std::move(out.entries[i]));
    out.sort_keys.push_back(std::move(keys[i]));
  }
  out.entries = std::move(sorted);
  // The fingerprint is taken from the feed in scan order, not from the sorted order.
  out.fingerprint = "sha256:" + common::sha256_hex(feed);
  return out;
}

// Narrows the requested snapshot by a case-folded substring query and the two flags, then pages
// through the matches in sort order. A non-array sources value selects every source, but it still
// enters the filter hash.
ojson SkillCatalog::list(const ojson& request) {
  std::optional<std::vector<std::string>> sources;
  if (request.contains("sources") && request["sources"].is_array()) {
    sources = request["sources"].get<std::vector<std::string>>();
  }
  const std::shared_ptr<const CatalogSnapshot> current = current_snapshot(requested_items(sources));
  const CatalogSnapshot& snap = *current;
  const std::string query = request.contains("query") && request["query"].is_string()
                                ? common::case_fold(request["query"].get<std::string>())
                                : std::string();
  const auto flag = [&](const char* name) -> std::optional<bool> {
    if (request.contains(name) && request[name].is_boolean()) return request[name].get<bool>();
    return std::nullopt;
  };
  const auto agent_created = flag("agent_created");
  const auto disabled = flag("disabled");
  std::vector<std::size_t> matching;
  for (std::size_t i = 0; i < snap.entries.size(); ++i) {
    const CatalogEntry& entry = snap.entries[i];
    if (!query.empty() &&
        common::case_fold(entry.name + "\n" + entry.description.value_or("")).find(query) == std::string::npos) {
      continue;
    }
    // Compares the optionals, so an entry whose agent_created is unset matches neither true nor
    // false.
    if (agent_created && entry.agent_created != agent_created) continue;
    if (disabled && entry.disabled != disabled) continue;
    matching.push_back(i);
  }
  nlohmann::json filter = {
      {"action", "list"}, {"sources", nullptr}, {"query", nullptr}, {"agent_created", nullptr}, {"disabled", nullptr}};
  for (const char* key : {"sources", "query", "agent_created", "disabled"}) {
    // The raw request values are hashed. Changing any of these four between pages invalidates the
    // cursor, but limit is not included, so the page size may change.
    if (request.contains(key)) filter[key] = nlohmann::json(request[key]);
  }
  const std::string filter_hash = common::sha256_hex(common::dump_json(filter));
  std::size_t start = 0;
  if (request.contains("cursor") && request["cursor"].is_string()) {
    const nlohmann::json payload = decode_cursor(request["cursor"].get<std::string>());
    // The fingerprint check guarantees the cursor's position refers to this very snapshot.
    if (payload.value("fingerprint", "") != snap.fingerprint || payload.value("filter", "") != filter_hash) {
      raise("catalog_changed", "Catalog or list filters changed during pagination.");
    }
    const auto& after = payload["after"];
    if (!after.is_array() || after.size() != 3 || !after[0].is_string() || !after[1].is_number_integer() ||
        !after[2].is_string()) {
      // after must hold exactly the three SortKey fields with their types.
      raise("invalid_params", "Invalid list cursor.");
    }
    // The cursor holds the key of the last item already returned; matches with keys at or below it
    // are skipped.
    const SortKey key{after[0].get<std::string>(), after[1].get<int>(), after[2].get<std::string>()};
    while (start < matching.size() && !(snap.sort_keys[matching[start]] > key)) ++start;
  }
  // For example, with 45 matches and limit 20, the pages cover 0–19, 20–39 and 40–44. The cursors
  // carry the keys of items 19 and 39, and the last page returns a null next_cursor.
  const std::size_t limit = request.value("limit", 20);
  ojson items = ojson::array();
  for (std::size_t i = start; i < matching.size() && i < start + limit; ++i)
    items.push_back(snap.entries[matching[i]].public_json());
  ojson next = nullptr;
  // A cursor is issued only when matches remain past this page.
  if (start + limit < matching.size()) {
    const auto& [name, rank, ref] = snap.sort_keys[matching[start + limit - 1]];
    next = encode_cursor(
        {{"v", 1}, {"fingerprint", snap.fingerprint}, {"filter", filter_hash}, {"after", {name, rank, ref}}});
  }
  return ojson{{"items", std::move(items)}, {"next_cursor", next}, {"catalog_fingerprint", snap.fingerprint}};
}

// Only the ref's own source is scanned, passed explicitly, so a project ref without a workspace
// raises workspace_required. An exact string match is required, and two hits are treated as an
// invalid package rather than one being picked.
CatalogEntry SkillCatalog::get_entry(const std::string& reference) {
  const SkillRef ref = parse_skill_ref(reference);
  CatalogSnapshot snap = snapshot(std::vector<std::string>{ref.source});
  std::vector<CatalogEntry> found;
  for (auto& entry : snap.entries) {
    if (entry.ref == reference) found.push_back(std::move(entry));
  }
  if (found.size() > 1) raise("invalid_skill_package", "Duplicate canonical skill ref: " + reference);
  if (found.empty()) raise("skill_not_found", "Skill '" + reference + "' was not found.", {{"skill", reference}});
  return found.front();
}

}  // namespace corvane::manage
