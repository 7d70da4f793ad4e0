/*
 * Tests, under a temporary home, how skill source roots are chosen and how two guards keep the
 * generic file tools away from skill packages. The roots default to folders under the application,
 * the home and the workspace, and the builtin and connector roots move into the application's
 * resources folders once those hold packages. The document guard refuses SKILL.md files inside its
 * roots and resolves links in both directions. The write guard refuses any path under a project or
 * user root and names that root in its error. The last test runs the real read_file and write_file
 * tools with guarded ports to show that both guards apply.
 */
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "src/skills_v1/file_guards.hpp"
#include "src/skills_v1/source_roots.hpp"
#include "src/tools/registry.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::write_text;

class SkillRootsTest : public testsupport::TempHomeTest {
 protected:
  // The app and workspace folders are only paths under the temporary home. They do not exist until
  // a test writes into them.
  fs::path app() const { return home() / "app"; }
  fs::path workspace() const { return home() / "ws"; }
};

TEST_F(SkillRootsTest, RootsAndFallbacks) {
  auto roots = corvane::source_roots_for(workspace(), app(), home(), true);
  EXPECT_EQ(roots.builtin, app() / "skill");
  EXPECT_EQ(roots.connector, home() / ".corvane" / "connectors" / "providers");
  EXPECT_EQ(roots.user, home() / ".corvane" / "skills");
  EXPECT_EQ(roots.marketplace, home() / ".corvane" / "plugins" / "marketplaces");
  EXPECT_EQ(roots.project, workspace() / ".corvane" / "skills");
  // Without a workspace the application root stands in.
  EXPECT_EQ(corvane::source_roots_for(std::nullopt, app(), home(), true).project, app() / ".corvane" / "skills");

  // A SKILL.md below resources/builtin-skills and below resources/connectors/providers makes each
  // of those folders take over as its root.
  write_text(app() / "resources" / "builtin-skills" / "a" / "SKILL.md", "x");
  write_text(app() / "resources" / "connectors" / "providers" / "feishu" / "lark" / "SKILL.md", "x");
  roots = corvane::source_roots_for(workspace(), app(), home(), true);
  EXPECT_EQ(roots.builtin, app() / "resources" / "builtin-skills");
  EXPECT_EQ(roots.connector, app() / "resources" / "connectors" / "providers");
  // With the resources folder present, the connector root comes from it whichever value the last
  // argument has.
  EXPECT_EQ(corvane::source_roots_for(workspace(), app(), home(), false).connector,
            app() / "resources" / "connectors" / "providers");

  std::vector<std::string> order;
  for (const auto& [source, dir] : roots.as_items()) order.push_back(source);
  // as_items lists the roots in this fixed order, whichever of them fell back.
  EXPECT_THAT(order, ::testing::ElementsAre("project", "user", "connector", "marketplace", "builtin"));
}

TEST_F(SkillRootsTest, DocumentGuardHidesOnlySkillFilesInsideRoots) {
  const fs::path user = home() / ".corvane" / "skills";
  write_text(user / "pdf" / "SKILL.md", "x");
  write_text(user / "pdf" / "references" / "guide.md", "x");
  write_text(home() / "elsewhere" / "SKILL.md", "x");
  fs::create_directories(home() / "links");
  fs::create_symlink(user / "pdf", home() / "links" / "pdf");
  // The guard covers the user root only. The checks below show it compares the file name
  // case-folded and only matches SKILL.md, not other package files.
  corvane::SkillDocumentGuard guard({user});
  EXPECT_TRUE(guard.blocks(user / "pdf" / "SKILL.md"));
  EXPECT_TRUE(guard.blocks(user / "pdf" / "skill.MD")) << "the name is compared case-folded";
  EXPECT_TRUE(guard.blocks(home() / "links" / "pdf" / "SKILL.md")) << "a link into a root is resolved";
  EXPECT_FALSE(guard.blocks(user / "pdf" / "references" / "guide.md"));
  EXPECT_FALSE(guard.blocks(home() / "elsewhere" / "SKILL.md"));
  // A package linked into the root is a package wherever it lies.
  write_text(home() / "linked-pkg" / "SKILL.md", "x");
  // A package linked into the root counts as inside it, so its target's SKILL.md is blocked even
  // when reached by its real path.
  fs::create_symlink(home() / "linked-pkg", user / "linked");
  EXPECT_TRUE(guard.blocks(home() / "linked-pkg" / "SKILL.md"));
  // ".corvane/sk" is a text prefix of ".corvane/skills" but not a parent folder, so nothing under
  // the real root is blocked.
  EXPECT_FALSE(corvane::SkillDocumentGuard({home() / ".corvane" / "sk"}).blocks(user / "pdf" / "SKILL.md"))
      << "containment is by path component, not by text prefix";
  EXPECT_THAT(guard.error_message(user / "pdf" / "SKILL.md").value_or(""),
              ::testing::StartsWith("Error: direct access to SKILL.md through generic file tools is blocked."));
}

TEST_F(SkillRootsTest, WriteGuardNamesTheRootAndToolsObeyIt) {
  const auto guard = corvane::SkillPackageWriteGuard::for_workspace(workspace());
  const fs::path project_root = workspace() / ".corvane" / "skills";
  // blocked_root returns the guarded root that contains the path, or an empty result. Both the
  // project root and the user root are guarded, and a root counts as inside itself.
  EXPECT_EQ(guard->blocked_root(project_root / "x" / "SKILL.md"), project_root);
  EXPECT_EQ(guard->blocked_root(home() / ".corvane" / "skills"), home() / ".corvane" / "skills");
  EXPECT_FALSE(guard->blocked_root(workspace() / "src" / "main.cpp"));
  EXPECT_EQ(guard->error_message(project_root / "a.md").value_or(""),
            "Error: direct writes under Skill root '" + project_root.string() +
                "' are blocked. Use tool_search to load skill_manage, then call defer_execute_tool so ownership, "
                "revision, transaction, and audit checks are preserved.");

  // Through the real tool set: the write is refused and nothing is written; reading SKILL.md is refused.
  fs::create_directories(workspace());
  write_text(home() / ".corvane" / "skills" / "pdf" / "SKILL.md", "secret instructions");
  const auto tools =
      corvane::make_tools(workspace(), std::nullopt, std::nullopt, corvane::skill_guarded_ports(workspace()));
  const auto write = corvane::get_tool("write_file", tools);
  const auto read = corvane::get_tool("read_file", tools);
  ASSERT_TRUE(write && read);
  const auto written =
      corvane::run_tool(*write, {{"file_path", (project_root / "new" / "SKILL.md").string()}, {"content", "x"}});
  EXPECT_THAT(written.content, ::testing::StartsWith("Error: direct writes under Skill root"));
  // A refused write creates no files or folders, not even the parent folder of the target.
  EXPECT_FALSE(fs::exists(project_root / "new"));
  const auto shown =
      corvane::run_tool(*read, {{"file_path", (home() / ".corvane" / "skills" / "pdf" / "SKILL.md").string()}});
  EXPECT_THAT(shown.content, ::testing::StartsWith("Error: direct access to SKILL.md"));
}

}  // namespace
