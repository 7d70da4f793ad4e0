// The rules of skill management: validators, resource paths, references, the strict reader and writer,
// the package walk and revision, and the catalog's validity, precedence and pagination.
#include "src/skills_v1/manage/manage_rules.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/hash.hpp"
#include "common/strings.hpp"
#include "src/skills_v1/manage/catalog.hpp"
#include "src/skills_v1/manage/package_files.hpp"
#include "src/skills_v1/skill_records.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = corvane::manage;
using ojson = nlohmann::ordered_json;
using testsupport::write_text;

// The code and message a call raises, or "ok".
template <typename F>
std::string outcome(F&& call) {
  // Only SkillManageError is caught, so any other exception escapes this helper and fails the test
  // outright instead of becoming an outcome string.
  try {
    call();
    return "ok";
  } catch (const corvane::SkillManageError& e) {
    // Code and message are joined with ": ", which is the form every expected string below is
    // written in, such as "invalid_path: Resource path is not cross-platform safe.".
    return e.code() + ": " + e.what();
  }
}

TEST(ManageRules, ResourcePathsFollowTheRules) {
  // Each pair is a candidate path and the exact outcome validate_resource_path must give. For
  // example, a bare "assets" is refused because it names no resource under the folder, and a
  // 256-byte segment is one byte over the 255-byte limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scripts/run.sh", "ok"},
      {"references//a.md", "ok"},
      {"scripts/../x", "invalid_path: Absolute and traversal paths are forbidden."},
      {"/scripts/x", "invalid_path: Absolute and traversal paths are forbidden."},
      {"Scripts/x", "invalid_path: Resources must be under references, scripts, or assets."},
      {"assets", "invalid_path: Resources must be under references, scripts, or assets."},
      {"assets/con.txt", "invalid_path: Resource path is not cross-platform safe."},
      {"assets/a /b", "invalid_path: Resource path is not cross-platform safe."},
      {"assets/x.", "invalid_path: Resource path is not cross-platform safe."},
      {"assets/a?b", "invalid_path: Resource path is not cross-platform safe."},
      {"assets/.GIT/x", "invalid_path: Resource path is not cross-platform safe."},
      {"assets\\x", "invalid_path: Package paths must use relative POSIX syntax."},
      {"C:x", "invalid_path: Package paths must use relative POSIX syntax."},
      {"", "invalid_path: Package paths must be non-empty Unicode NFC."},
      {"assets/e\xcc\x81", "invalid_path: Package paths must be non-empty Unicode NFC."},
      {"assets/" + std::string(256, 'a'), "invalid_path: Package path segment exceeds 255 bytes."},
  };
  // The path is streamed after the expectation so a failure names the case that broke.
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(outcome([&] { m::validate_resource_path(path); }), expected) << path;
  // Besides accepting the path, the validator returns it normalised: the empty segment in
  // "references//a.md" is dropped, giving "references/a.md".
  EXPECT_EQ(m::validate_resource_path("references//a.md"), "references/a.md");
}

TEST(ManageRules, ValidatorsAndReferences) {
  EXPECT_EQ(outcome([] { m::validate_skill_name("a-1"); }), "ok");
  // A leading hyphen and an uppercase letter both fail the same name pattern, so only the message
  // prefix is checked.
  EXPECT_THAT(outcome([] { m::validate_skill_name("-a"); }), ::testing::HasSubstr("Skill name must match"));
  EXPECT_THAT(outcome([] { m::validate_skill_name("Notes"); }), ::testing::HasSubstr("Skill name must match"));
  // Pre-release and build suffixes are accepted alongside a plain core version.
  for (const char* good : {"1.0.0", "0.1.2-rc.01+build.5", "10.20.30-alpha"}) {
    EXPECT_EQ(outcome([&] { m::validate_semver(good); }), "ok") << good;
  }
  // Each fails with the same message: a missing patch part, a leading zero in the core, an empty
  // pre-release, an empty build identifier, and a "v" prefix.
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0+a..b", "v1.0.0"}) {
    EXPECT_EQ(outcome([&] { m::validate_semver(bad); }), "invalid_params: version must be valid SemVer.") << bad;
  }
  // The description comes back trimmed, so "  hi  " is stored as "hi".
  EXPECT_EQ(m::validate_description("  hi  "), "hi");
  // Tool names are trimmed and de-duplicated in first-seen order, so " a " and the later "a"
  // collapse into one "a" ahead of "b".
  EXPECT_EQ(m::validate_allowed_tools({" a ", "b", "a"}), (std::vector<std::string>{"a", "b"}));
  // updated_at is system-managed, so metadata supplied by a caller may not contain it.
  EXPECT_EQ(outcome([] {
              m::validate_metadata(ojson{{"updated_at", "x"}});
            }),
            "invalid_params: System-managed metadata keys are read-only.");
  // 70000 bytes of text is over the 64 KiB (65536-byte) cap on metadata.
  EXPECT_EQ(outcome([] {
              m::validate_metadata(ojson{{"big", std::string(70000, 'x')}});
            }),
            "invalid_params: metadata exceeds 64 KiB.");
  // Wrapping the scalar ten times gives ten nested objects, past the depth limit of 8.
  ojson deep = 1;
  for (int i = 0; i < 10; ++i) deep = ojson{{"d", deep}};
  EXPECT_EQ(outcome([&] { m::validate_metadata(deep); }), "invalid_params: metadata exceeds maximum depth 8.");
  // A null in the patch deletes only that key inside the nested object, in the manner of a JSON
  // merge patch, so "a.b" goes while its sibling "a.c" stays.
  EXPECT_EQ(m::apply_metadata_patch(ojson{{"a", {{"b", 1}, {"c", 2}}}}, ojson{{"a", {{"b", nullptr}}}}),
            (ojson{{"a", {{"c", 2}}}}));
  // The patch path refuses read-only keys too, and names the key with its "metadata." prefix.
  EXPECT_EQ(outcome([] {
              m::apply_metadata_patch(ojson::object(), ojson{{"updated_at", "x"}});
            }),
            "invalid_params: metadata.updated_at is read-only.");
  // A missing namespace is written as "unknown" in a marketplace reference, giving
  // "marketplace:unknown:x".
  EXPECT_EQ(m::build_skill_ref("marketplace", "x", std::nullopt), "marketplace:unknown:x");
  // A connector reference has three parts, and the middle one parses as the namespace.
  EXPECT_EQ(m::parse_skill_ref("connector:ns:x").ns, "ns");
  // Each breaks the reference shape: no source, an empty name, a source in the wrong case, a
  // namespace on user, a connector without a name, and an empty middle part on builtin.
  for (const char* bad : {"x", "user:", "User:x", "user:a:b", "connector:a", "builtin::x"}) {
    EXPECT_EQ(outcome([&] { m::parse_skill_ref(bad); }), "invalid_params: Skill must use a fully qualified reference.")
        << bad;
  }
  // The two paths differ only in letter case, so their casefolded forms match and the whole batch
  // is refused.
  const ojson files =
      ojson::array({{{"path", "references/a.md"}, {"content", "x"}}, {{"path", "references/A.md"}, {"content", "y"}}});
  EXPECT_EQ(outcome([&] { m::validate_file_inputs(files); }), "invalid_path: Resource paths collide by casefold.");
}

TEST(ManageRules, StrictReaderRefusesWhatDiscoveryMightAccept) {
  const std::string ok = "---\nname: a\ndescription: d\n---\nbody\n";
  // Each expected text is matched as a prefix after "invalid_skill_package: ", so "Invalid YAML: "
  // may be followed by the parser's own detail. CRLF line endings and a body without a final
  // newline are both accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ok, "ok"},
      {"---\r\nname: a\r\ndescription: d\r\n---\r\nbody", "ok"},
      {"---\nname: a\nname: b\ndescription: d\n---\n", "Duplicate frontmatter key: name"},
      {"---\nname: a\ndescription: d\nwhen: 2024-01-01\n---\n", "Frontmatter contains an unsupported YAML value."},
      {"---\nname: a\ndescription: d\n1: x\n---\n", "Frontmatter keys must be strings."},
      {"---\nname: a\ndescription: d\n--- trailing\n", "Missing YAML frontmatter."},
      {"---\n---\nbody", "Missing YAML frontmatter."},
      {"no fence", "Missing YAML frontmatter."},
      {"---\n- a\n---\n", "Frontmatter must be a mapping."},
      {"---\nname: a\ndescription: d\nx: .inf\n---\n", "Frontmatter numbers must be finite."},
      {"---\nname: ' '\ndescription: d\n---\n", "frontmatter.name is required."},
      {"---\nname: a\n---\n", "frontmatter.description is required."},
      {"---\nname: a\ndescription: d\nmetadata: [1]\n---\n", "frontmatter.metadata must be a mapping."},
      {"---\nname: a\ndescription: d\nx: !!binary aGk=\n---\n", "Frontmatter contains an unsupported YAML value."},
      {"---\nname: [unclosed\n---\n", "Invalid YAML: "},
  };
  for (const auto& [text, expected] : cases) {
    const std::string got = outcome([&] { m::parse_skill_document(text, "SKILL.md"); });
    if (expected == "ok") {
      EXPECT_EQ(got, "ok") << text;
    } else {
      // StartsWith lets messages that carry extra parser detail still match their fixed opening.
      EXPECT_THAT(got, ::testing::StartsWith("invalid_skill_package: " + expected)) << text;
    }
  }
  // Twenty nested flow sequences stay valid YAML but exceed the frontmatter depth limit of 16.
  std::string deep = "---\nname: a\ndescription: d\nx: ";
  for (int i = 0; i < 20; ++i) deep += "[";
  for (int i = 0; i < 20; ++i) deep += "]";
  EXPECT_THAT(outcome([&] { m::parse_skill_document(deep + "\n---\n", "s"); }),
              ::testing::HasSubstr("Frontmatter exceeds maximum depth 16."));
  // Nine levels of nine aliases each expand to 9^9 values: refused by the node count, quickly.
  std::string bomb = "---\nname: a\ndescription: d\na0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // Only the first alias has no leading comma, so each line reads "aN: &aN [*aN-1, *aN-1, ...]"
    // with nine aliases.
    for (int k = 0; k < 9; ++k) bomb += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    bomb += "]\n";
  }
  // The clock starts just before the parse, so only the parse itself is timed.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(outcome([&] { m::parse_skill_document(bomb + "---\n", "s"); }),
              ::testing::HasSubstr("Frontmatter exceeds maximum node count."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // bounded wait, not a timing claim
}

TEST(ManageRules, RenderedDocumentsReadBackUnchanged) {
  // These values look like other YAML types (a version "1.0", a date, a hex number, text with a
  // colon and a hash), so the renderer must quote them for them to read back as the same strings.
  const ojson frontmatter = {{"name", "demo"},
                             {"description", "yes"},
                             {"version", "1.0"},
                             {"agent_created", true},
                             {"metadata", {{"when", "2024-01-01"}, {"n", "0x10"}, {"text", "a: b\n# c"}}}};
  // The body's trailing spaces and blank lines are trimmed to a single newline, and a blank line
  // is placed between the closing fence and the body.
  const std::string text = m::render_skill_document(frontmatter, "Body  \n\n");
  EXPECT_TRUE(text.ends_with("\n---\n\nBody\n")) << text;
  const auto [parsed, body] = m::parse_skill_document(text, "s");
  // Reading the rendered text back must give the same frontmatter object and the trimmed body.
  EXPECT_EQ(parsed, frontmatter);
  EXPECT_EQ(body, "Body\n");
}

class ManagePackageTest : public testsupport::TempHomeTest {};

TEST_F(ManagePackageTest, RevisionMatchesTheDefinitionAndRefusesLinks) {
  // The package root sits under the fixture's temporary home, so each test starts from an empty
  // tree.
  const fs::path root = home() / "pkg";
  write_text(root / "SKILL.md", "doc");
  write_text(root / "references" / "b.md", "bee");
  // The feed is each file's relative path, a NUL byte, then the SHA-256 hex of its content.
  // Entries are concatenated with no separator, SKILL.md before references/b.md. The revision is
  // "sha256:" plus the SHA-256 of that feed.
  std::string feed =
      std::string("SKILL.md") + '\0' + common::sha256_hex("doc") + "references/b.md" + '\0' + common::sha256_hex("bee");
  EXPECT_EQ(m::calculate_revision(root), "sha256:" + common::sha256_hex(feed));
  // A symlink anywhere in the tree refuses the whole walk, whatever it points at.
  fs::create_symlink("/etc/passwd", root / "references" / "link");
  EXPECT_EQ(outcome([&] { m::calculate_revision(root); }),
            "invalid_skill_package: Package contains a symlink/reparse point.");
  // Each refusal is undone before the next, so only one condition is present at a time.
  fs::remove(root / "references" / "link");
  // The transactions directory is internal and may not appear inside a package.
  fs::create_directories(root / ".skill-manage-transactions");
  EXPECT_EQ(outcome([&] { m::calculate_revision(root); }),
            "invalid_skill_package: Package contains a blocked internal directory.");
  fs::remove(root / ".skill-manage-transactions");
  // B.md beside b.md collides under Unicode casefold even though this filesystem keeps both files.
  write_text(root / "references" / "B.md", "x");
  EXPECT_EQ(outcome([&] { m::calculate_revision(root); }),
            "invalid_skill_package: Package paths collide by Unicode casefold.");
  fs::remove(root / "references" / "B.md");
  // One thousand extra empty files, on top of the two already there, exceed the mutation limits
  // even though no byte of content is added.
  for (int i = 0; i < 1000; ++i) write_text(root / "assets" / ("f" + std::to_string(i)), "");
  EXPECT_EQ(outcome([&] { m::calculate_revision(root); }), "package_too_large: Package exceeds mutation limits.");
}

class CatalogTest : public testsupport::TempHomeTest {
 protected:
  CatalogTest() {
    // All five source roots sit under the temporary home, and the project root sits inside a "ws"
    // workspace.
    roots_.project = home() / "ws" / ".corvane" / "skills";
    roots_.user = home() / ".corvane" / "skills";
    roots_.builtin = home() / "app" / "builtin";
    roots_.connector = home() / "app" / "connectors";
    roots_.marketplace = home() / "market";
  }
  // Writes SKILL.md with the given frontmatter lines between fences and a one-line body; dir may
  // contain slashes for nested packages.
  void package(const fs::path& root, const std::string& dir, const std::string& frontmatter) {
    write_text(root / dir / "SKILL.md", "---\n" + frontmatter + "\n---\nbody\n");
  }
  corvane::SkillSourceRoots roots_;
};

TEST_F(CatalogTest, ValidityAndPrecedence) {
  package(roots_.user, "notes", "name: Notes\ndescription: d");
  package(roots_.builtin, "notes", "name: Notes\ndescription: d");
  package(roots_.user, "dup", "name: dup\ndescription: d\nx: 1\nx: 2");
  package(roots_.user, "Same", "name: Same\ndescription: d");
  package(roots_.user, "same", "name: same\ndescription: d");
  package(roots_.project, "quiet", "name: quiet\ndescription: d\ndisable: true");
  package(roots_.user, "quiet", "name: quiet\ndescription: d\nagent_created: true");
  // The scan sees every source root, because no source filter is passed to snapshot.
  m::SkillCatalog catalog(roots_);
  std::map<std::string, m::CatalogEntry> by_ref;
  // Entries are keyed by reference. A later entry with the same key overwrites the earlier one,
  // which the second scan below relies on to refresh the map.
  for (const auto& entry : catalog.snapshot().entries) by_ref[entry.ref] = entry;
  // user:Notes stays in the listing but is marked invalid, because its directory "notes" differs
  // from its name "Notes".
  EXPECT_FALSE(by_ref.at("user:Notes").valid);
  EXPECT_THAT(by_ref.at("user:Notes").validation_errors,
              ::testing::ElementsAre("Directory name and frontmatter.name must match."));
  EXPECT_TRUE(by_ref.at("builtin:Notes").effective);
  // Duplicate keys make the package invalid with the same message the strict reader gives.
  EXPECT_THAT(by_ref.at("user:dup").validation_errors, ::testing::ElementsAre("Duplicate frontmatter key: x"));
  // "Same" and "same" in one source differ only by case, so both are flagged ambiguous and neither
  // wins.
  EXPECT_TRUE(by_ref.at("user:Same").ambiguous);
  EXPECT_TRUE(by_ref.at("user:same").ambiguous);
  EXPECT_EQ(by_ref.at("user:same").unavailable_reason, "ambiguous");
  // The project copy of quiet is disabled, so the user copy, marked agent_created, is both
  // effective and writable.
  EXPECT_TRUE(by_ref.at("user:quiet").effective);
  EXPECT_TRUE(by_ref.at("user:quiet").writable);
  EXPECT_EQ(by_ref.at("project:quiet").unavailable_reason, "disabled");
  package(roots_.project, "same", "name: same\ndescription: d");
  // A new catalog is built after the change, so its snapshot reflects the added project package.
  m::SkillCatalog again(roots_);
  for (const auto& entry : again.snapshot().entries) by_ref[entry.ref] = entry;
  // A valid project package named "same" outranks both user entries. It becomes effective,
  // user:Same is reported as shadowed by it, and user:Same is no longer flagged ambiguous.
  EXPECT_TRUE(by_ref.at("project:same").effective);
  EXPECT_EQ(by_ref.at("user:Same").shadowed_by, "project:same");
  EXPECT_FALSE(by_ref.at("user:Same").ambiguous);

  // false builds a catalog without a workspace. Asking for project explicitly is an error, while
  // an unfiltered snapshot simply leaves project entries out.
  m::SkillCatalog no_workspace(roots_, false);
  EXPECT_EQ(outcome([&] { no_workspace.snapshot(std::vector<std::string>{"project"}); }),
            "workspace_required: Project skill access requires a workspace.");
  for (const auto& entry : no_workspace.snapshot().entries) EXPECT_NE(entry.source, "project");
}

TEST_F(CatalogTest, PaginationDetectsChanges) {
  for (const char* name : {"a", "b", "c"})
    package(roots_.user, name, std::string("name: ") + name + "\ndescription: d");
  m::SkillCatalog catalog(roots_);
  // A limit of 1 forces a cursor for each of the three packages.
  ojson request = {{"action", "list"}, {"sources", {"user"}}, {"limit", 1}};
  std::vector<std::string> names;
  ojson page = catalog.list(request);
  names.push_back(page["items"][0]["name"]);
  const std::string first_cursor = page["next_cursor"];
  // A null next_cursor marks the last page.
  while (!page["next_cursor"].is_null()) {
    request["cursor"] = page["next_cursor"];
    page = catalog.list(request);
    names.push_back(page["items"][0]["name"]);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("a", "b", "c"));
  // The first cursor is replayed with a query added, and the request no longer matches the filters
  // the cursor was issued for.
  ojson changed = request;
  changed["cursor"] = first_cursor;
  changed["query"] = "a";
  EXPECT_EQ(outcome([&] { catalog.list(changed); }),
            "catalog_changed: Catalog or list filters changed during pagination.");
  std::string altered = first_cursor;
  // Character 2 becomes 'A', or 'B' if it already was 'A', so the cursor is always altered. A
  // malformed cursor gives a different error from a changed catalog.
  altered[2] = altered[2] == 'A' ? 'B' : 'A';
  changed = request;
  changed["cursor"] = altered;
  EXPECT_EQ(outcome([&] { catalog.list(changed); }), "invalid_params: Invalid list cursor.");
  package(roots_.user, "b", "name: b\ndescription: changed");
  // After b's description changed, the untouched first cursor is refused because the catalog
  // beneath it moved.
  changed["cursor"] = first_cursor;
  EXPECT_EQ(outcome([&] { catalog.list(changed); }),
            "catalog_changed: Catalog or list filters changed during pagination.");
}

// Paging reuses the last snapshot while nothing its scan looked at has changed: the pages must add up
// to the full listing, and any change between pages must still stop the paging.
TEST_F(CatalogTest, PagesAddUpToTheFullListingAndStopAtAnyChange) {
  const std::string stopped = "catalog_changed: Catalog or list filters changed during pagination.";
  // Rewrites the file with "description: d" changed to "description: e", which keeps the length.
  // It then restores the original access and modification times, so size and stamps both look
  // untouched.
  const auto edit_in_place = [](const fs::path& file) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    write_text(file, common::replace_all(testsupport::read_text(file), "description: d", "description: e"));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  // Each case pairs a change made between pages with whether paging must stop because of it.
  struct Case {
    const char* what;
    std::function<void(const corvane::SkillSourceRoots&)> change;
    bool stops;
    bool linked = false;  // the tree holds a linked package, which no kept snapshot can vouch for
  };
  const std::vector<Case> cases = {
      {"nothing", [](const auto&) {}, false},
      {"touched, text kept",
       [](const auto& r) { fs::last_write_time(r.user / "b" / "SKILL.md", fs::file_time_type::clock::now()); }, false},
      {"new package", [&](const auto& r) { package(r.user, "f", "name: f\ndescription: d"); }, true},
      {"new namespace", [&](const auto& r) { package(r.marketplace, "vendor-c/w", "name: w\ndescription: d"); }, true},
      {"SKILL.md in a directory that had none",
       [&](const auto& r) { package(r.user, "empty", "name: empty\ndescription: d"); }, true},
      {"edited in place keeping size and times", [&](const auto& r) { edit_in_place(r.user / "b" / "SKILL.md"); },
       true},
      {"nested package edited in place",
       [&](const auto& r) { edit_in_place(r.marketplace / "vendor" / "x" / "SKILL.md"); }, true},
      {"replaced by rename",
       [](const auto& r) {
         // The new text is written beside the package and renamed over SKILL.md, replacing the
         // file rather than editing it.
         write_text(r.user / "c" / "next", "---\nname: c\ndescription: other\n---\nbody\n");
         fs::rename(r.user / "c" / "next", r.user / "c" / "SKILL.md");
       },
       true},
      {"removed package", [](const auto& r) { fs::remove_all(r.user / "d"); }, true},
      {"missing root created", [&](const auto& r) { package(r.builtin, "g", "name: g\ndescription: d"); }, true},
      {"linked package edited in place",
       [&](const auto& r) { edit_in_place(r.user.parent_path() / "linked" / "SKILL.md"); }, true, true},
      {"linked tree, nothing", [](const auto&) {}, false, true},
  };
  // Every case gets its own tree, so one case's change cannot leak into another.
  std::vector<corvane::SkillSourceRoots> trees;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path base = home() / ("tree" + std::to_string(i));
    const corvane::SkillSourceRoots roots{base / "builtin", base / "market", base / "connectors", base / "user",
                                          base / "project"};
    for (const char* name : {"a", "b", "c", "d", "e"})
      package(roots.user, name, std::string("name: ") + name + "\ndescription: d");
    // The empty directory has no SKILL.md, so one case can add the first SKILL.md into it.
    fs::create_directories(roots.user / "empty");
    // vendor/x and vendor/y share a namespace and vendor-b/z has its own, so adding vendor-c/w
    // creates a new namespace.
    for (const char* dir : {"vendor/x", "vendor/y", "vendor-b/z"})
      package(roots.marketplace, dir, "name: " + fs::path(dir).filename().string() + "\ndescription: d");
    if (cases[i].linked) {
      package(base, "linked", "name: l\ndescription: d");
      // The user root gets a directory symlink to a package kept outside it.
      fs::create_directory_symlink(base / "linked", roots.user / "l");
    }
    trees.push_back(roots);
  }
  // Only a snapshot of files left alone a moment is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    m::SkillCatalog catalog(trees[i]);
    // The full listing is taken first, with a limit large enough to hold everything.
    const ojson full = catalog.list({{"action", "list"}, {"limit", 100}})["items"];
    // Five user packages plus three marketplace packages make 8. The linked tree adds l for 9, and
    // the empty directory adds none.
    ASSERT_EQ(full.size(), cases[i].linked ? 9u : 8u);
    ojson request = {{"action", "list"}, {"limit", 2}};
    ojson paged = ojson::array();
    // The change is made after the first page is served and before its cursor is used, so the
    // later pages must either add up to the full listing or stop.
    const std::string result = outcome([&] {
      ojson page = catalog.list(request);
      cases[i].change(trees[i]);
      while (true) {
        for (const auto& item : page["items"]) paged.push_back(item);
        if (page["next_cursor"].is_null()) break;
        request["cursor"] = page["next_cursor"];
        page = catalog.list(request);
      }
    });
    if (cases[i].stops) {
      EXPECT_EQ(result, stopped);
    } else {
      EXPECT_EQ(result, "ok");
      EXPECT_EQ(paged, full);
    }
  }
}

// The cache trusts a settled stamp, so every kind of change must still reach the listing and the
// fingerprint must stay the one a fresh catalog computes.
TEST_F(CatalogTest, CacheSeesEveryChange) {
  for (const char* name : {"a", "b", "c"})
    package(roots_.user, name, std::string("name: ") + name + "\ndescription: d");
  // Every snapshot below is restricted to the user source.
  const std::vector<std::string> user = {"user"};
  m::SkillCatalog catalog(roots_);
  // Returns each user entry's description by reference, together with the snapshot fingerprint; a
  // missing description becomes "".
  const auto listed = [&](m::SkillCatalog& from) {
    const auto snap = from.snapshot(user);
    std::map<std::string, std::string> out;
    for (const auto& entry : snap.entries) out[entry.ref] = entry.description.value_or("");
    return std::pair(out, snap.fingerprint);
  };
  // Past the settling time the stamps alone decide whether a file is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // A second snapshot with nothing changed must give the same fingerprint, which becomes the
  // baseline for the first case.
  auto [known, fingerprint] = listed(catalog);
  ASSERT_EQ(listed(catalog).second, fingerprint);

  const fs::path edited = roots_.user / "b" / "SKILL.md";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"edit in place keeping size and modification time",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(edited.c_str(), &st), 0);
         std::ofstream(edited, std::ios::binary | std::ios::trunc) << "---\nname: b\ndescription: e\n---\nbody\n";
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, edited.c_str(), times, 0), 0);
         ASSERT_EQ(::stat(edited.c_str(), &st), 0);
       },
       {{"user:a", "d"}, {"user:b", "e"}, {"user:c", "d"}}},
      {"new package",
       [&] { package(roots_.user, "n", "name: n\ndescription: new"); },
       {{"user:a", "d"}, {"user:b", "e"}, {"user:c", "d"}, {"user:n", "new"}}},
      {"removed package",
       [&] { fs::remove_all(roots_.user / "a"); },
       {{"user:b", "e"}, {"user:c", "d"}, {"user:n", "new"}}},
  };
  // Cases run in order on one catalog, and each expected map includes the earlier changes; after
  // the removal, b still reads "e" and n reads "new".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const auto [now, changed] = listed(catalog);
    EXPECT_EQ(now, c.expected);
    // Every change must move the fingerprint, and a freshly built catalog must compute the same
    // new value as the cached one.
    EXPECT_NE(changed, fingerprint);
    m::SkillCatalog fresh(roots_);
    EXPECT_EQ(listed(fresh).second, changed);
    // The new fingerprint is the baseline the next case compares against.
    fingerprint = changed;
  }
}

}  // namespace
