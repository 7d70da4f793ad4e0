// Skill management against its references: a create or modify against the same number of plain durable
// writes, start-up recovery when nothing or one change is pending, listing against discovery's snapshot,
// the revision against sha256sum, and two processes creating on one root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/failpoint.hpp"
#include "common/files.hpp"
#include "src/skills_v1/manage/catalog.hpp"
#include "src/skills_v1/manage/manage_service.hpp"
#include "src/skills_v1/manage/manage_tool.hpp"
#include "src/skills_v1/manage/package_files.hpp"
#include "src/skills_v1/skill_packages.hpp"
#include "src/skills_v1/skill_tool.hpp"
#include "src/tools/deferred/bridge_tools.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = corvane::manage;
using ojson = nlohmann::ordered_json;

// Durable writes one create makes: two package files, four journal states, the generation and two audit lines.
constexpr int kWritesPerCreate = 9;

// Puts all five source roots under one base, so a temporary directory isolates every source.
corvane::SkillSourceRoots roots_below(const fs::path& base) {
  corvane::SkillSourceRoots roots;
  roots.user = base / "skills";
  roots.project = base / "project";
  roots.marketplace = base / "marketplaces";
  roots.connector = base / "providers";
  roots.builtin = base / "builtin";
  return roots;
}

// The state root sits beside the source roots. The two-process benchmark reads the audit log from
// under it.
m::SkillManageService service_over(const fs::path& base) {
  m::SkillManageSettings settings;
  settings.source_roots = roots_below(base);
  settings.state_root = base / "state";
  return m::SkillManageService(settings);
}

// A create with one 1,000-byte reference file besides the instructions.
ojson create_request(const std::string& name) {
  return {{"action", "create"},
          {"name", name},
          {"description", "Small skill"},
          {"instructions", "Do it."},
          {"files", {{{"path", "references/a.md"}, {"content", std::string(1000, 'a')}}}}};
}

// Makes kWritesPerCreate atomic writes of 1,000 bytes per iteration, so one iteration compares
// directly with one create. The names cycle through 64 files (i % 64), so later writes replace
// existing files and the directory stays bounded.
void BM_PlainDurableWrites(benchmark::State& state) {
  testsupport::TempDir dir;
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kWritesPerCreate; ++k) {
      common::write_file_atomic(dir.path() / ("f" + std::to_string(i++ % 64)), std::string(1000, 'a'));
    }
  }
}
BENCHMARK(BM_PlainDurableWrites)->Unit(benchmark::kMillisecond);

// Each iteration uses a new name, so no create meets an existing skill.
void BM_CreateSmallSkill(benchmark::State& state) {
  testsupport::TempDir dir;
  auto service = service_over(dir.path());
  int i = 0;
  for (auto _ : state) service.create_skill(create_request("skill-" + std::to_string(i++)));
}
BENCHMARK(BM_CreateSmallSkill)->Unit(benchmark::kMillisecond);

// Each modify names the revision the previous call returned as expected_revision, so the requests
// form one unbroken chain on a single skill.
void BM_ModifySmallSkill(benchmark::State& state) {
  testsupport::TempDir dir;
  auto service = service_over(dir.path());
  std::string revision = service.create_skill(create_request("demo"))["revision"];
  int i = 0;
  for (auto _ : state) {
    revision = service.modify_skill({{"action", "modify"},
                                     {"skill", "user:demo"},
                                     {"expected_revision", revision},
                                     {"description", "Words " + std::to_string(i++)}})["revision"];
  }
}
BENCHMARK(BM_ModifySmallSkill)->Unit(benchmark::kMillisecond);

// HOME points at the temporary directory, with the transactions directory created beforehand. The
// last argument is true for Arg(1) (labeled "with recovery") and false for Arg(0).
void BM_RegisterSkillManage(benchmark::State& state) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv home("HOME", dir.path().string());
  fs::create_directories(dir.path() / ".corvane" / "skills" / ".skill-manage-transactions");
  for (auto _ : state) {
    corvane::register_skill_manage_tool(corvane::make_deferred_registry(), dir.path() / "ws", "s", "r", std::nullopt,
                                        state.range(0) != 0);
  }
  state.SetLabel(state.range(0) ? "with recovery" : "without recovery");
}
BENCHMARK(BM_RegisterSkillManage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One interrupted modify among N skills: the doctor's decision (a dry run, so every iteration sees it pending).
void BM_PendingModifyAmong(benchmark::State& state) {
  // The doctor's decision is timed with 10 and with 1,000 skills present.
  testsupport::TempDir dir;
  auto service = service_over(dir.path());
  // The others are plain packages written directly: the doctor only walks what is pending, whatever the count.
  service.create_skill(create_request("skill-0"));
  // Skills 1 to N−1 get only a SKILL.md, so N skills exist but only skill-0 went through the
  // service.
  for (int i = 1; i < state.range(0); ++i) {
    const std::string name = "skill-" + std::to_string(i);
    testsupport::write_text(dir.path() / "skills" / name / "SKILL.md",
                            "---\nname: " + name + "\ndescription: d\nagent_created: true\n---\nbody\n");
  }
  // The revision is read before the fork, so the child's modify passes the revision check and
  // reaches the switch.
  const ojson got = service.get_skill({{"action", "get"}, {"skill", "user:skill-0"}});
  const pid_t child = ::fork();
  if (child == 0) {
    // Dies right after the switch, as a kill -9 there would leave it.
    common::set_failpoint_hook([](std::string_view name) {
      // Only this failpoint ends the child; any other name returns and the modify continues.
      if (name == "skill_manage.after_switch") ::_exit(0);
    });
    service.modify_skill({{"action", "modify"},
                          {"skill", "user:skill-0"},
                          {"expected_revision", got["skill"]["revision"]},
                          {"description", "changed"}});
    ::_exit(0);
  }
  // The parent waits until the child has died mid-modify, so the interrupted transaction is on
  // disk before timing starts.
  int status = 0;
  ::waitpid(child, &status, 0);
  m::SkillManageDoctor doctor(roots_below(dir.path()), dir.path() / "state", false);
  for (auto _ : state) {
    // Each iteration must still find exactly one pending repair. If it does not, the benchmark
    // stops with an error instead of timing an empty walk.
    if (!m::recovery_pending(roots_below(dir.path()), false) || doctor.repair(true).size() != 1) {
      state.SkipWithError("nothing pending");
      break;
    }
  }
}
BENCHMARK(BM_PendingModifyAmong)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

// Holds 1,000 user skills and 200 marketplace skills spread over ten vendor directories, 1,200 in
// all, each with a 2,000-byte body.
struct ListingTree {
  testsupport::TempDir dir;
  ListingTree() {
    const auto roots = roots_below(dir.path());
    const auto doc = [](const std::string& name) {
      return "---\nname: " + name + "\ndescription: \"Helps with " + name + " tasks.\"\n---\n" + std::string(2000, 'x');
    };
    for (int i = 0; i < 1000; ++i) {
      testsupport::write_text(roots.user / ("user-" + std::to_string(i)) / "SKILL.md",
                              doc("user-" + std::to_string(i)));
    }
    for (int i = 0; i < 200; ++i) {
      const std::string name = "market-" + std::to_string(i);
      testsupport::write_text(roots.marketplace / ("vendor" + std::to_string(i % 10)) / name / "SKILL.md", doc(name));
    }
    // Installed skills are old files; only the stamps of files left alone a moment are trusted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
};

// A function-local static, so the tree is built (and its sleep paid) once, on first use, and
// shared by every listing benchmark until the process exits.
ListingTree& listing_tree() {
  static ListingTree tree;
  return tree;
}

// A new catalog each iteration, so every snapshot reads the tree without any earlier state.
void BM_ListColdCatalog(benchmark::State& state) {
  auto& tree = listing_tree();
  for (auto _ : state) {
    m::SkillCatalog catalog(roots_below(tree.dir.path()));
    benchmark::DoNotOptimize(catalog.snapshot());
  }
}
BENCHMARK(BM_ListColdCatalog)->Unit(benchmark::kMillisecond);

void BM_DiscoverySnapshot(benchmark::State& state) {
  auto& tree = listing_tree();
  testsupport::ScopedEnv home("HOME", tree.dir.path().string());
  corvane::SkillServiceSettings settings;
  settings.source_roots = roots_below(tree.dir.path());
  // Cold, like the catalog above: discovery's process-wide parse cache would otherwise answer every
  // iteration after the first without reading a file.
  for (auto _ : state) {
    corvane::forget_skill_file_facts();
    // A fresh adapter per iteration, paired with the cleared facts above.
    corvane::SkillServiceAdapter adapter(settings);
    benchmark::DoNotOptimize(adapter.available_skills(std::nullopt, std::nullopt));
  }
}
BENCHMARK(BM_DiscoverySnapshot)->Unit(benchmark::kMillisecond);

// The reference for paging: the same 1,200 items in one page of a warm catalog.
void BM_ListAllWarm(benchmark::State& state) {
  auto& tree = listing_tree();
  m::SkillCatalog catalog(roots_below(tree.dir.path()));
  // One snapshot before timing warms the catalog, so the loop measures listing alone.
  catalog.snapshot();
  for (auto _ : state) {
    const ojson page = catalog.list({{"action", "list"}, {"limit", 1200}});
    // limit 1200 equals the tree's size, so one page should hold every item.
    if (page["items"].size() != 1200) state.SkipWithError("listing lost entries");
  }
}
BENCHMARK(BM_ListAllWarm)->Unit(benchmark::kMillisecond);

// Follows next_cursor until it is null, 100 items per page: 1,200 items take 12 pages.
void BM_PageAllWarm(benchmark::State& state) {
  auto& tree = listing_tree();
  m::SkillCatalog catalog(roots_below(tree.dir.path()));
  catalog.snapshot();
  for (auto _ : state) {
    ojson request = {{"action", "list"}, {"limit", 100}};
    std::size_t items = 0;
    while (true) {
      const ojson page = catalog.list(request);
      items += page["items"].size();
      if (page["next_cursor"].is_null()) break;
      request["cursor"] = page["next_cursor"];
    }
    if (items != 1200) state.SkipWithError("paging lost entries");
  }
}
BENCHMARK(BM_PageAllWarm)->Unit(benchmark::kMillisecond);

struct BigPackage {
  testsupport::TempDir dir;
  BigPackage() {
    // Each file holds 100·1024·1024/1000 − 64 = 104,793 bytes plus its number, which keeps every
    // file's content distinct. 999 such files come to just under 100 MiB.
    const std::string content(100 * 1024 * 1024 / 1000 - 64, 'z');
    for (int i = 0; i < 999; ++i) {
      testsupport::write_text(dir.path() / "assets" / ("f" + std::to_string(i)), content + std::to_string(i));
    }
    testsupport::write_text(dir.path() / "SKILL.md", "---\nname: big\ndescription: d\n---\n");
  }
};

// Built once on first use and shared by the revision and sha256sum benchmarks.
BigPackage& big_package() {
  static BigPackage package;
  return package;
}

void BM_RevisionOf100MiB(benchmark::State& state) {
  auto& package = big_package();
  for (auto _ : state) benchmark::DoNotOptimize(m::calculate_revision(package.dir.path()));
}
BENCHMARK(BM_RevisionOf100MiB)->Unit(benchmark::kMillisecond);

void BM_Sha256sumOf100MiB(benchmark::State& state) {
  auto& package = big_package();
  // Hashes every file under the package with sha256sum and discards the output, so only the wall
  // time is compared.
  const std::string command =
      "cd '" + package.dir.path().string() + "' && find . -type f -print0 | xargs -0 sha256sum >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
}
BENCHMARK(BM_Sha256sumOf100MiB)->Unit(benchmark::kMillisecond);

// Two processes, 100 creates each, on one root: every create succeeds and the log holds 400 lines.
void BM_TwoProcessesCreating(benchmark::State& state) {
  // A fresh directory every iteration, so the log count always starts from zero.
  for (auto _ : state) {
    testsupport::TempDir dir;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
      const pid_t child = ::fork();
      // Each child builds its own service over the shared root and counts failed creates by the
      // exceptions thrown. Its exit status is 1 if any create failed.
      if (child == 0) {
        auto service = service_over(dir.path());
        int failures = 0;
        for (int i = 0; i < 100; ++i) {
          try {
            service.create_skill(create_request("p" + std::to_string(p) + "-" + std::to_string(i)));
          } catch (const std::exception&) {
            ++failures;
          }
        }
        ::_exit(failures == 0 ? 0 : 1);
      }
      children.push_back(child);
    }
    bool ok = true;
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      // Passes only if both children exited normally with status 0.
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const std::string log = testsupport::read_text(dir.path() / "state" / "audit" / "skill-manage.jsonl");
    // 200 creates at two audit lines each gives the expected 400.
    const auto lines = std::count(log.begin(), log.end(), '\n');
    if (!ok || lines != 400) state.SkipWithError(("failures or " + std::to_string(lines) + " audit lines").c_str());
  }
}
// Each iteration forks two processes and makes 200 creates, so the run is fixed at one iteration.
BENCHMARK(BM_TwoProcessesCreating)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
