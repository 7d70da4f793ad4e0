// What every chat request pays for skills: the available-skills snapshot (scan, parse, hash) and
// the agent-context summary, over 1,000 user skills and 200 marketplace skills.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/skills_v1/skill_tool.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// The description is quoted: unquoted, its ": " makes the front matter invalid YAML and every
// package is skipped, so the snapshot would time an empty list.
std::string package(const std::string& name) {
  return "---\nname: " + name + "\ndescription: \"Helps with " + name +
         " tasks: drafting, checking and filing.\"\npreferred_tools: [read_file, grep]\nbinary: false\n---\n" +
         std::string(2000, 'x') + "\n";
}

// A temporary HOME holding the skill roots for the whole run.
struct SkillTree {
  testsupport::TempDir home;
  corvane::SkillServiceSettings settings;

  SkillTree(int user_count, int marketplace_count) {
    corvane::SkillSourceRoots roots;
    roots.user = home.path() / "skills";
    roots.marketplace = home.path() / "marketplaces";
    roots.project = home.path() / "project";
    roots.connector = home.path() / "providers";
    roots.builtin = home.path() / "builtin";
    for (int i = 0; i < user_count; ++i) {
      const std::string name = "user-skill-" + std::to_string(i);
      testsupport::write_text(roots.user / name / "SKILL.md", package(name));
    }
    for (int i = 0; i < marketplace_count; ++i) {
      const std::string name = "market-skill-" + std::to_string(i);
      testsupport::write_text(roots.marketplace / ("vendor" + std::to_string(i % 10)) / name / "SKILL.md",
                              package(name));
    }
    settings.source_roots = roots;
    // Installed skills are old files; the snapshot trusts the stamps of files left alone a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
};

void BM_SnapshotAndAgentContext(benchmark::State& state) {
  SkillTree tree(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  testsupport::ScopedEnv home_env("HOME", tree.home.path().string());
  corvane::SkillServiceAdapter adapter(tree.settings);
  const auto expected = static_cast<std::size_t>(state.range(0) + state.range(1));
  const auto first = adapter.available_skills(std::string("bench-session"), std::nullopt);
  if (first.names.size() != expected || first.revisions.size() != expected) {
    state.SkipWithError(
        ("the snapshot holds " + std::to_string(first.names.size()) + " skills, not " + std::to_string(expected))
            .c_str());
    return;
  }
  state.counters["skills"] = static_cast<double>(expected);
  for (auto _ : state) {
    const auto snapshot = adapter.available_skills(std::string("bench-session"), std::nullopt);
    const std::string summary = adapter.skills_summary(std::string("bench-session"), std::nullopt, snapshot);
    benchmark::DoNotOptimize(summary.size());
  }
}
BENCHMARK(BM_SnapshotAndAgentContext)->Args({1000, 200})->Args({50, 10})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
