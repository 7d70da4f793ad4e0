/*
 * Writes a reproducible set of Markdown notes using one Mersenne Twister seeded by `seed`. Each
 * note has a front-matter header, filler paragraphs built from fixed word lists, and one planted
 * sentence holding a six-digit code. A question about that code is stored together with the note's
 * workspace-relative path. About three notes in ten use the Chinese lists. Every draw comes from
 * the one generator in a fixed order, so the same seed and count give the same files and
 * questions; the note count and total bytes written are returned with the questions.
 */
#include "bench/mnemo/corpus.hpp"

#include <fmt/format.h>

#include <fstream>
#include <random>

namespace mnemo_bench {

namespace {

const std::vector<std::string> kWords = {
    "meeting", "budget",  "garden",   "window",   "river",   "planning", "review",  "coffee",  "station",  "ticket",
    "report",  "design",  "server",   "backup",   "holiday", "doctor",   "weather", "library", "account",  "invoice",
    "concert", "kitchen", "balcony",  "software", "release", "contract", "museum",  "airport", "lesson",   "recipe",
    "printer", "network", "camera",   "bicycle",  "office",  "teacher",  "market",  "harbour", "mountain", "forest",
    "letter",  "package", "delivery", "schedule", "morning", "evening",  "weekend", "project", "customer", "feedback"};
const std::vector<std::string> kChinese = {
    "会议",   "预算", "花园", "窗户", "河流",   "计划", "评审", "咖啡",   "车站",   "门票", "报告", "设计", "服务器",
    "备份",   "假期", "医生", "天气", "图书馆", "账户", "发票", "音乐会", "厨房",   "阳台", "软件", "发布", "合同",
    "博物馆", "机场", "课程", "菜谱", "打印机", "网络", "相机", "自行车", "办公室", "老师", "市场", "港口", "山脉"};
const std::vector<std::string> kNames = {"falcon", "juniper", "orion",  "maple", "cobalt", "quartz", "saffron",
                                         "tundra", "willow",  "zephyr", "ember", "harbor", "lotus",  "nimbus"};
const std::vector<std::string> kChineseNames = {"青松", "白鹭", "星河", "云杉", "海棠", "金桂", "紫藤"};

}  // namespace

Corpus generate_corpus(const std::filesystem::path& workspace, std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  auto pick = [&](const std::vector<std::string>& list) { return list[random() % list.size()]; };
  Corpus corpus;
  for (std::size_t i = 0; i < count; ++i) {
    const bool chinese = random() % 10 < 3;
    const std::string date = fmt::format("2024-{:02d}-{:02d}", 1 + (i / 28) % 12, 1 + i % 28);
    const std::string rel = fmt::format("daily/{}/note-{:05d}.md", date, i);
    std::string text = fmt::format("---\nname: note {}\ndescription: daily note\n---\n# Note {}\n\n", i, i);
    const std::size_t target = 2000 + random() % 2000;
    const std::size_t plant_at = random() % 3;
    for (std::size_t paragraph = 0; text.size() < target; ++paragraph) {
      if (paragraph == plant_at) {
        const std::string number = std::to_string(100000 + random() % 900000);
        if (chinese) {
          const std::string name = pick(kChineseNames) + std::to_string(i);
          const std::string thing = pick(kChinese);
          text += fmt::format("{}项目的{}编号是{}。\n\n", name, thing, number);
          corpus.questions.push_back({fmt::format("{}项目{}的编号是多少？", name, thing), rel});
        } else {
          const std::string name = pick(kNames) + std::to_string(i);
          const std::string thing = pick(kWords);
          text += fmt::format("The {} code for project {} is {}.\n\n", thing, name, number);
          corpus.questions.push_back({fmt::format("Which {} code did we set for the {} project?", thing, name), rel});
        }
      }
      for (int sentence = 0; sentence < 4; ++sentence) {
        if (chinese) {
          for (int w = 0; w < 8; ++w) text += pick(kChinese) + (w % 3 == 2 ? "，" : "");
          text += "。";
        } else {
          std::string line = pick(kWords);
          line[0] = static_cast<char>(line[0] - 'a' + 'A');
          for (int w = 0; w < 11; ++w) line += " " + pick(kWords);
          text += line + ". ";
        }
      }
      text += "\n\n";
    }
    const auto path = workspace / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    corpus.bytes += text.size();
    ++corpus.notes;
  }
  return corpus;
}

}  // namespace mnemo_bench
