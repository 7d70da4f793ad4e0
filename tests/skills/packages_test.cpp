// Skill packages: the lenient front-matter reader, discovery with its precedence rules, loading
// and resources, matching and platform ids.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/hash.hpp"
#include "src/skills_v1/skill_packages.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testsupport::write_text;

// Wraps the front matter in two "---" fence lines and appends a body, so each case only has to
// spell out the YAML. The front matter must end in a newline, or the closing fence is glued onto
// its last line.
std::string doc(const std::string& frontmatter, const std::string& body = "Body text.\n") {
  return "---\n" + frontmatter + "---\n" + body;
}

// Runs the reader under the label "pkg/SKILL.md" and returns the SkillParseError message, or
// "(parsed)" when nothing is thrown, so table rows can compare plain strings. Any other exception
// type propagates and fails the test.
std::string parse_error(const std::string& document) {
  try {
    corvane::parse_frontmatter(document, "pkg/SKILL.md");
  } catch (const corvane::SkillParseError& e) {
    return e.what();
  }
  return "(parsed)";
}

// Each row pairs a bad document with the exact message expected. The rows cover a missing opening
// fence, a missing closing fence, a non-mapping, empty or missing required fields, an unknown
// type, and list fields given as a scalar or a mapping.
TEST(FrontmatterTest, ErrorTable) {
  struct Case {
    std::string document;
    std::string message;
  };
  // A name of only spaces still reports "name is required", so the name is trimmed before the
  // emptiness check. A row with no name reports the name before the empty description.
  const std::vector<Case> cases = {
      {"name: x\n", "pkg/SKILL.md: missing YAML frontmatter"},
      {"---\nname: x\n", "pkg/SKILL.md: invalid YAML frontmatter"},
      {doc("- a\n- b\n"), "pkg/SKILL.md: frontmatter must be a mapping"},
      {doc("description: d\n"), "pkg/SKILL.md: frontmatter.name is required"},
      {doc("name: '  '\ndescription: ''\n"), "pkg/SKILL.md: frontmatter.name is required"},
      {doc("name: x\n"), "pkg/SKILL.md: frontmatter.description is required"},
      {doc("name: x\ndescription: d\ntype: plugin\n"), "pkg/SKILL.md: unsupported skill type 'plugin'"},
      {doc("name: x\ndescription: d\nrequired_providers: feishu\n"),
       "pkg/SKILL.md: frontmatter.required_providers must be a list"},
      {doc("name: x\ndescription: d\npreferred_tools: {a: 1}\n"),
       "pkg/SKILL.md: frontmatter.preferred_tools must be a list"},
  };
  // The document is streamed into the failure message, so a failing row shows which input it was.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.document), c.message) << c.document;
  // YAML syntax errors carry the parser's own detail after the fixed prefix, so only the prefix is
  // compared.
  EXPECT_THAT(parse_error(doc("name: [unclosed\n")), ::testing::StartsWith("pkg/SKILL.md: invalid YAML: "));
}

// Covers how the binary flag is read, how name, type and list fields are normalised, and where the
// closing fence is found.
TEST(FrontmatterTest, ScalarRulesListsAndCutting) {
  struct Case {
    std::string value;
    bool expected;
  };
  // Plain YAML 1.1 booleans are booleans; quoted scalars are text read by the truthy rule.
  const std::vector<Case> flags = {{"yes", true},    {"on", true},       {"off", false},   {"no", false},
                                   {"'Yes '", true}, {"'no'", false},    {"\"on\"", true}, {"2", true},
                                   {"0", false},     {"'maybe'", false}, {"", false},      {"0.5", true}};
  // Each value sits under binary in an otherwise valid document. A plain "yes" is a YAML boolean
  // true. A quoted "'maybe'" is text that the truthy rule reads as false. "2" and "0.5" read as
  // true, while "0" and an empty value read as false.
  for (const Case& c : flags) {
    const auto [fm, body] = corvane::parse_frontmatter(doc("name: x\ndescription: d\nbinary: " + c.value + "\n"));
    EXPECT_EQ(fm.binary, c.expected) << "binary: " << c.value;
  }
  // The name is trimmed and an empty type falls back to "standard-skill". The closing fence is the
  // first later "---" anywhere, even mid-line. So the description stops at "d", and the rest of
  // that line, from "cut here", opens the body.
  const auto [fm, body] =
      corvane::parse_frontmatter("---\nname: '  report  '\ndescription: d --- cut here\ntype: ''\n---\n\n  Tail");
  EXPECT_EQ(fm.name, "report");
  EXPECT_EQ(fm.description, "d") << "the reader cuts at the second '---' anywhere";
  EXPECT_EQ(fm.type, "standard-skill");
  // The space right after the cut fence is not kept. The later "---" line and the indented tail
  // stay in the body verbatim.
  EXPECT_EQ(body, "cut here\ntype: ''\n---\n\n  Tail");

  // List entries are trimmed, empty ones dropped, and the number 7 becomes the text "7". A key
  // with no value gives an empty list rather than an error.
  const auto [listed, rest] = corvane::parse_frontmatter(
      doc("name: x\ndescription: d\nrequired_providers: [' feishu ', '', 7]\npreferred_tools:\nversion: 1.0\n"
          "flag: yes\nquoted: 'yes'\n"));
  EXPECT_THAT(listed.required_providers, ElementsAre("feishu", "7"));
  EXPECT_TRUE(listed.preferred_tools.empty());
  // raw keeps the whole mapping as JSON with its YAML types: plain yes becomes true, quoted 'yes'
  // stays a string, and 1.0 stays a number.
  EXPECT_EQ((*listed.raw)["flag"], true);
  EXPECT_EQ((*listed.raw)["quoted"], "yes");
  EXPECT_EQ((*listed.raw)["version"], 1.0);
}

// Alias-heavy, self-referencing and deeply nested YAML must come back as parse errors instead of
// being expanded.
TEST(FrontmatterTest, HostileYamlIsRefusedNotExpanded) {
  // Builds ten levels a to j, each a list of ten aliases to the level before. Full expansion would
  // reach ten to the tenth power leaves under j. The reader is expected to stop with "too many
  // nodes".
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  const std::string names = "abcdefghij";
  for (std::size_t i = 1; i < names.size(); ++i) {
    bomb += std::string(1, names[i]) + ": &" + names[i] + " [";
    // The first item gets "*" with no comma and the rest get ", *", giving for example "b: &b [*a,
    // *a, ...]".
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? ", *" : "*") + names[i - 1];
    bomb += "]\n";
  }
  EXPECT_EQ(parse_error(doc("name: x\ndescription: d\n" + bomb)), "pkg/SKILL.md: invalid YAML: too many nodes");
  // A list that aliases itself and 5000 unclosed brackets must each give an invalid-YAML error
  // rather than hanging or crashing the test.
  EXPECT_THAT(parse_error(doc("name: x\ndescription: d\nloop: &l [*l]\n")),
              ::testing::StartsWith("pkg/SKILL.md: invalid YAML"));
  EXPECT_THAT(parse_error(doc("name: x\ndescription: d\ndeep: " + std::string(5000, '[') + "\n")),
              ::testing::StartsWith("pkg/SKILL.md: invalid YAML"));
}

// Fixture that gives each of the five sources its own root directory under the temporary home.
class DiscoveryTest : public testsupport::TempHomeTest {
 protected:
  // The connector root ends in "providers", where provider ids are inferred from.
  fs::path root(const std::string& source) const {
    // Every other source lives directly under "roots", named after the source.
    return source == "connector" ? home() / "roots" / "providers" : home() / "roots" / source;
  }
  // The expected result lists follow this source order. Where two sources hold the same name, the
  // tests below expect the earlier one to win.
  corvane::SourceRootItems items() const {
    corvane::SourceRootItems out;
    for (const char* source : {"project", "user", "connector", "marketplace", "builtin"})
      out.emplace_back(source, root(source));
    return out;
  }
  // Writes a package with the default body into the given directory of one source root.
  void skill(const std::string& source, const std::string& dir, const std::string& frontmatter) const {
    write_text(root(source) / dir / "SKILL.md", doc(frontmatter));
  }
  // Scans every root, then builds summaries against the given provider states. With no states, a
  // package needing a provider comes out unavailable.
  std::vector<corvane::SkillSummary> summaries(const std::vector<corvane::ProviderState>& states = {}) const {
    return corvane::build_skill_summaries(corvane::scan_skill_roots(items()), states);
  }
};

// Builds an active provider whose authorisation state alone decides whether it counts as callable
// in these tests.
corvane::ProviderState provider(const std::string& id, bool callable) {
  corvane::ProviderState state;
  state.provider_id = state.name = id;
  state.auth_state = callable ? "authorized" : "unauthorized";
  state.connection_state = "active";
  return state;
}

// A disabled project copy and a project package whose required_providers is not a list drop out
// without hiding anything. User then beats builtin for "report", and the connector package beats
// builtin for "summary".
TEST_F(DiscoveryTest, PrecedenceShadowingAndAvailability) {
  skill("user", "report", "name: report\ndescription: user report\n");
  skill("builtin", "report", "name: report\ndescription: builtin report\n");
  // disable is read by the truthy rule, so the quoted 'yes' disables this copy and it does not
  // shadow the user one.
  skill("project", "report", "name: report\ndescription: disabled\ndisable: 'yes'\n");
  skill("project", "broken", "name: broken\ndescription: d\nrequired_providers: x\n");
  // The connector package sits under a provider directory; its required provider is taken from
  // that directory, because the front matter names none.
  skill("connector", "feishu/lark-doc", "name: summary\ndescription: connector summary\n");
  skill("builtin", "summary", "name: summary\ndescription: builtin summary\n");
  // user is a flat source, so a package two levels down is not found. marketplace accepts nested
  // vendor directories.
  skill("user", "group/nested", "name: nested\ndescription: too deep for a flat source\n");
  skill("marketplace", "acme/tools/nested", "name: nested\ndescription: nested is fine here\n");

  auto found = summaries();
  std::vector<std::string> seen;
  for (const auto& s : found) seen.push_back(s.source + ":" + s.name + ":" + (s.available ? "on" : "off"));
  // The unavailable connector "summary" still claims its name, so the builtin "summary" does not
  // appear.
  EXPECT_THAT(seen, ElementsAre("user:report:on", "connector:summary:off", "marketplace:nested:on"))
      << "disabled and broken packages claim no name; an unavailable one does";
  // A user package is editable, while a marketplace package is read-only.
  EXPECT_FALSE(found[0].readonly);
  EXPECT_TRUE(found[2].readonly);
  EXPECT_EQ(found[1].type, "connector-skill");
  EXPECT_THAT(found[1].required_providers, ElementsAre("feishu"));

  // An authorised provider makes the connector package available; an unauthorised one keeps it
  // off.
  found = summaries({provider("feishu", true)});
  EXPECT_TRUE(found[1].available);
  EXPECT_FALSE(summaries({provider("feishu", false)})[1].available);
  // The namespace is the first directory under the marketplace root, so "acme/tools/nested" gives
  // "acme", not "tools".
  EXPECT_EQ(corvane::skill_ref_for("marketplace", "nested", found[2].path.parent_path(), root("marketplace")),
            "marketplace:acme:nested");
  // The root itself has no first directory below it and maps to "unknown".
  EXPECT_EQ(corvane::skill_namespace(root("marketplace"), root("marketplace")), "unknown");
}

// Linking a package into a flat root installs it; anything else reached through a link is not a
// package: links in nested roots, link chains, links back up to the root, a SKILL.md that is no file.
TEST_F(DiscoveryTest, LinkedPackagesInFlatRootsAreFollowedOneLevel) {
  // Packages live here, outside every root, and are reached only through links.
  const fs::path outside = home() / "outside";
  // Writes a package outside the roots and returns its directory as a link target.
  const auto package = [&](const std::string& dir, const std::string& name) {
    write_text(outside / dir / "SKILL.md", doc("name: " + name + "\ndescription: d\n"));
    return outside / dir;
  };
  fs::create_directories(root("user"));
  fs::create_directories(root("marketplace") / "acme");
  // A directory link straight inside a flat root, here user and builtin, is expected to be found.
  fs::create_symlink(package("u", "user-linked"), root("user") / "u");
  fs::create_directories(root("builtin"));
  fs::create_symlink(package("b", "builtin-linked"), root("builtin") / "b");
  // In the flat project root, a package directory whose SKILL.md is a link to a plain file is also
  // expected to load.
  write_text(outside / "docs" / "p.md", doc("name: project-file-linked\ndescription: d\n"));
  fs::create_directories(root("project") / "p");
  fs::create_symlink(outside / "docs" / "p.md", root("project") / "p" / "SKILL.md");
  // marketplace is nested, so both the linked directory and the linked SKILL.md under it are
  // expected to be ignored.
  fs::create_symlink(package("m", "marketplace-linked"), root("marketplace") / "acme" / "m");
  fs::create_directories(root("marketplace") / "acme" / "f");
  fs::create_symlink(outside / "docs" / "p.md", root("marketplace") / "acme" / "f" / "SKILL.md");
  // Two hops, root to hop to package, is a chain and is not followed.
  fs::create_symlink(package("c", "chained"), outside / "hop");
  fs::create_symlink(outside / "hop", root("user") / "chain");
  // A SKILL.md at the root itself, a link back to the root and a link to its parent must not yield
  // packages or loop.
  write_text(root("user") / "SKILL.md", doc("name: the-root\ndescription: d\n"));
  fs::create_symlink(root("user"), root("user") / "loop");
  fs::create_symlink(home() / "roots", root("user") / "up");
  // A link to a FIFO as SKILL.md and a dangling link must both be skipped without blocking or
  // failing the scan.
  fs::create_directories(root("user") / "fifo");
  ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
  fs::create_symlink(outside / "pipe", root("user") / "fifo" / "SKILL.md");
  fs::create_symlink(outside / "nowhere", root("user") / "dangling");

  std::vector<std::string> seen;
  for (const auto& s : summaries()) seen.push_back(s.source + ":" + s.name);
  // Only the three allowed links survive, in source order.
  EXPECT_THAT(seen, ElementsAre("project:project-file-linked", "user:user-linked", "builtin:builtin-linked"));

  const auto found = summaries();
  ASSERT_EQ(found.size(), 3u);
  // The summary path is resolved through the link to the canonical target file.
  EXPECT_EQ(found[1].path, fs::canonical(outside / "u" / "SKILL.md"));
  // Loading through the link path reports the resolved directory as skill_root.
  const auto loaded = corvane::load_skill(root("user") / "u" / "SKILL.md");
  EXPECT_EQ(loaded.name, "user-linked");
  EXPECT_EQ(loaded.skill_root, fs::canonical(outside / "u"));

  // Inside a package, links are still not followed.
  write_text(home() / "secret.txt", "s");
  fs::create_directories(outside / "u" / "references");
  fs::create_symlink(home() / "secret.txt", outside / "u" / "references" / "leak.md");
  // leak.md is the only entry under references and is a link, so the listing comes back empty.
  EXPECT_TRUE(corvane::list_skill_resources(root("user") / "u").empty());
}

// A package file over the size cap is refused on its size alone, without reading it; a FIFO or a
// file that grows after the check is never read past the cap either.
TEST_F(DiscoveryTest, OversizedSkillFilesAreRefusedUnread) {
  // Writes a valid package, then grows it past the size cap.
  const fs::path big = root("user") / "big" / "SKILL.md";
  write_text(big, doc("name: big\ndescription: d\n"));
  // One GiB as a sparse file, so it takes no real disk space but is far over any cap.
  fs::resize_file(big, 1024ull * 1024 * 1024);  // sparse
  skill("user", "small", "name: small\ndescription: d\n");
  // Watches the big file for open and access events, to prove the size check never opens it.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, big.c_str(), IN_OPEN | IN_ACCESS), 0);

  std::vector<std::string> seen;
  for (const auto& s : summaries()) seen.push_back(s.name);
  // Discovery drops the big package silently and keeps the small one.
  EXPECT_THAT(seen, ElementsAre("small"));
  try {
    corvane::load_skill(big);
    ADD_FAILURE() << "loaded";
  } catch (const corvane::SkillParseError& e) {
    // A direct load does raise an error, naming the path and "file too large".
    EXPECT_EQ(std::string(e.what()), big.string() + ": invalid YAML: file too large");
  }
  const fs::path pipe = root("user") / "pipe" / "SKILL.md";
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a FIFO for reading would block until a writer appears, so a return here shows it was
  // refused first.
  EXPECT_THROW(corvane::load_skill(pipe), corvane::SkillParseError) << "a FIFO is refused, never waited on";
  alignas(inotify_event) char events[4096];
  // A non-blocking read with no queued events returns -1. Any positive count means the big file
  // was opened or read.
  const ssize_t n = ::read(watch, events, sizeof events);
  EXPECT_LE(n, 0) << "the oversized file was opened or read";
  ::close(watch);
}

// Scanning and building summaries are separate steps. A package removed in between is dropped
// rather than raising an error.
TEST_F(DiscoveryTest, PackageDeletedAfterTheScanIsGone) {
  skill("user", "a", "name: a\ndescription: d\n");
  skill("user", "b", "name: b\ndescription: d\n");
  const auto scanned = corvane::scan_skill_roots(items());
  fs::remove_all(root("user") / "a");
  const auto found = corvane::build_skill_summaries(scanned, {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "b");
}

// Discovery keeps what it parsed while a file stays the same; every kind of edit must still show.
TEST_F(DiscoveryTest, EveryEditOfAPackageIsSeenThroughTheParseCache) {
  const fs::path file = root("user") / "pkg" / "SKILL.md";
  // Builds a valid document with the given description; every description used below has the same
  // length.
  const auto described = [&](const std::string& text) { return doc("name: pkg\ndescription: " + text + "\n"); };
  // Runs a full discovery and returns the first description, or "(none)" when nothing is found.
  const auto description = [&]() -> std::string {
    const auto found = summaries();
    return found.empty() ? "(none)" : found[0].description;
  };
  // Same-length text plus restored access and modification times means size and time cannot reveal
  // the edit; only the content can.
  const auto rewrite_in_place_keeping_size_and_time = [&](const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Opening with both in and out avoids truncation, so the new text overwrites the old bytes
    // from the start.
    std::ofstream(file, std::ios::in | std::ios::out | std::ios::binary) << text;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  // Only a file left alone for a moment is kept parsed; wait so each edit meets a kept version.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); };
  // Writing a sibling and renaming it over the package swaps in a new file in one step.
  const auto replace_by_rename = [&](const std::string& text) {
    write_text(file.parent_path() / "next.md", text);
    fs::rename(file.parent_path() / "next.md", file);
  };
  struct Edit {
    std::string name;
    std::function<void(const std::string&)> apply;
    std::string text;
    std::string expected;
    bool settle = true;  // let the next look keep it
  };
  // "description: a: b" is not valid YAML, so the package disappears. The two rename edits without
  // settling check that changes are seen even while the file is fresh.
  const std::vector<Edit> edits = {
      {"same size and time, written in place", rewrite_in_place_keeping_size_and_time, described("bbbb"), "bbbb"},
      {"replaced by rename", replace_by_rename, described("cccc"), "cccc"},
      {"made invalid", replace_by_rename, doc("name: pkg\ndescription: a: b\n"), "(none)", false},
      {"made valid again", replace_by_rename, described("dddd"), "dddd", false},
  };
  write_text(file, described("aaaa"));
  // Waits so the first version counts as settled before it is parsed and kept.
  settle();
  ASSERT_EQ(description(), "aaaa");
  // Kept for comparison: every visible edit must change the revision.
  std::string revision = corvane::skill_file_facts(file)->revision;
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    // Two looks in a row must agree; the second is served from what the first kept.
    ASSERT_EQ(description(), description()) << "a second look finds the same";
    edit.apply(edit.text);
    EXPECT_EQ(description(), edit.expected);
    // Revisions are compared only while the package is visible.
    if (edit.expected != "(none)") {
      const std::string next = corvane::skill_file_facts(file)->revision;
      // The revision is "sha256:" followed by the hex digest of the file's full text.
      EXPECT_EQ(next, "sha256:" + common::sha256_hex(edit.text));
      EXPECT_NE(next, revision);
      revision = next;
    }
    if (edit.settle) settle();
  }
  // After removal the package is gone, and asking for its facts throws a system_error.
  fs::remove(file);
  EXPECT_EQ(description(), "(none)");
  EXPECT_THROW(corvane::skill_file_facts(file), std::system_error);
}

// The provider id is the segment after "providers" or the suffix after "connector-". A path ending
// in "providers", or the bare prefix "connector-", gives no id.
TEST_F(DiscoveryTest, ProviderInference) {
  EXPECT_EQ(corvane::infer_connector_provider_id("/a/providers/feishu/x/SKILL.md"), "feishu");
  EXPECT_EQ(corvane::infer_connector_provider_id("/a/connector-wecom/SKILL.md"), "wecom");
  EXPECT_EQ(corvane::infer_connector_provider_id("/a/providers"), std::nullopt) << "the last segment is no id";
  EXPECT_EQ(corvane::infer_connector_provider_id("/a/connector-/SKILL.md"), std::nullopt);
}

// Loads a package's text and flag, lists its resources, and reads single resources, including
// failure cases.
TEST_F(DiscoveryTest, LoadingAndResources) {
  const fs::path pkg = root("user") / "pdf";
  write_text(pkg / "SKILL.md", doc("name: pdf\ndescription: d\nbinary: true\n", "Do things.\n"));
  write_text(pkg / "references" / "b.md", "b");
  write_text(pkg / "references" / "deep" / "a.md", "a");
  write_text(pkg / "scripts" / "run.sh", "#!/bin/sh");
  write_text(pkg / "notes.txt", "not a resource");
  // Two bytes that are not valid UTF-8.
  write_text(pkg / "assets" / "bad.bin", std::string("\xff\xfe", 2));
  write_text(root("user") / "secret.txt", "outside the package");

  const auto loaded = corvane::load_skill(pkg / "SKILL.md");
  // body is the text after the front matter; content is the whole file unchanged.
  EXPECT_EQ(loaded.body, "Do things.\n");
  EXPECT_EQ(loaded.content, testsupport::read_text(pkg / "SKILL.md"));
  EXPECT_TRUE(loaded.binary);
  // A missing file is a load error, not a parse error.
  EXPECT_THROW(corvane::load_skill(pkg / "nope" / "SKILL.md"), corvane::SkillLoadError);

  std::vector<std::string> listed;
  // Only files under references, scripts and assets are listed, recursively, each with its kind.
  // notes.txt at the package top is left out.
  for (const auto& [path, kind] : corvane::list_skill_resources(pkg)) listed.push_back(kind + " " + path);
  EXPECT_THAT(listed, ElementsAre("reference references/b.md", "reference references/deep/a.md",
                                  "script scripts/run.sh", "asset assets/bad.bin"));
  // A file outside those directories can still be loaded by path, with the kind "resource".
  EXPECT_EQ(corvane::load_skill_resource(pkg, "notes.txt").kind, "resource");
  // Content that is not valid UTF-8 comes back as no content rather than an error.
  EXPECT_EQ(corvane::load_skill_resource(pkg, "assets/bad.bin").content, std::nullopt);
  EXPECT_EQ(corvane::load_skill_resource(pkg, "references/b.md").content, "b");
  try {
    // A path that leaves the package through ".." is rejected with its own message, which quotes
    // the path as given.
    corvane::load_skill_resource(pkg, "../secret.txt");
    ADD_FAILURE() << "escaped";
  } catch (const corvane::SkillLoadError& e) {
    EXPECT_STREQ(e.what(), "resource path escapes skill root: ../secret.txt");
  }
  // A missing resource and a missing package directory both throw SkillLoadError.
  EXPECT_THROW(corvane::load_skill_resource(pkg, "references/none.md"), corvane::SkillLoadError);
  EXPECT_THROW(corvane::list_skill_resources(root("user") / "gone"), corvane::SkillLoadError);
}

// Checks which summaries match a query, in what order, and what happens when the query has no
// tokens.
TEST(MatchingTest, ScoresAndTies) {
  auto summary = [](std::string name, std::string description, bool available = true) {
    corvane::SkillSummary s;
    s.name = std::move(name);
    s.description = std::move(description);
    s.available = available;
    return s;
  };
  // "hidden-doc" is unavailable and "zzz" has no match, so neither should appear.
  const std::vector<corvane::SkillSummary> all = {
      summary("writer", "Edit a doc quickly"), summary("lark-doc", "Feishu documents"),
      summary("b-notes", "doc helper"), summary("hidden-doc", "doc", false), summary("zzz", "other")};
  std::vector<std::string> names;
  // lark-doc, whose name holds the token, ranks first. The two description-only matches follow
  // with b-notes ahead of writer.
  for (const auto& s : corvane::match_skills("doc", all)) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("lark-doc", "b-notes", "writer"));
  names.clear();
  // Per the expectation message, this query yields no tokens, so the result is the first available
  // summaries in input order, cut to the limit of 2.
  for (const auto& s : corvane::match_skills("写文档", all, 2)) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("writer", "lark-doc")) << "no tokens: the first available ones";
}

// The system and machine names are trimmed and compared without case; AARCH64 maps to arm64, AMD64
// to x64, and Windows to win32.
TEST(PlatformTest, Identifiers) {
  EXPECT_EQ(corvane::connector_platform_id("Darwin", "AARCH64"), "darwin-arm64");
  EXPECT_EQ(corvane::connector_platform_id(" Windows ", "AMD64"), "win32-x64");
  EXPECT_EQ(corvane::connector_platform_id("linux", "x86_64"), "linux-x64");
  try {
    corvane::connector_platform_id("Linux", "i686");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The error names the combination in lower case; an empty system name also throws.
    EXPECT_STREQ(e.what(), "Unsupported connector platform: linux-i686");
  }
  EXPECT_THROW(corvane::connector_platform_id("", "x64"), std::runtime_error);
  // Only a win32 platform id gets the ".exe" suffix.
  EXPECT_EQ(corvane::platform_executable_name("tinker", "win32-x64"), "tinker.exe");
  EXPECT_EQ(corvane::platform_executable_name("tinker", "linux-arm64"), "tinker");
}

}  // namespace
