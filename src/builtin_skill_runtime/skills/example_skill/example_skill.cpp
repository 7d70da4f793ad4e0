/*
 * Copies a text file. run takes an input and an output path, requires the input to exist, reads it
 * as UTF-8, turns its line endings into line feeds and writes the result. It reports the paths and
 * the byte count of the normalised text.
 */
#include "src/builtin_skill_runtime/skills/example_skill/example_skill.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/strings.hpp"
#include "src/builtin_skill_runtime/registry.hpp"
#include "src/builtin_skill_runtime/text_io.hpp"

namespace tinker {
namespace {

constexpr std::string_view HELP = R"(example_skill：示例文件处理 skill。

用法：
  <binary_path> --name example_skill --args '["<input>", "<output>"]'

行为：
  读取输入文本文件并原样复制到输出路径。)";

class ExampleSkill : public Skill {
 public:
  static constexpr std::string_view NAME = "example_skill";
  std::string_view name() const override { return NAME; }
  std::string help() const override { return std::string(HELP); }
  nlohmann::ordered_json run(const std::vector<std::string>& args) override;
};

// Text read as line feeds: CRLF and lone CR become LF.
std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // CRLF counts as one break: "a\r\r\nb" gives "a\n\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

nlohmann::ordered_json ExampleSkill::run(const std::vector<std::string>& args) {
  if (args.size() != 2) throw SkillError(R"(Usage: --name example_skill --args '["<input>", "<output>"]')");
  const std::filesystem::path input(args[0]);
  std::error_code ec;
  // The error_code overload does not throw, so a failed existence check reads as not found.
  if (!std::filesystem::exists(input, ec)) throw SkillError("input file not found: " + args[0]);
  const std::string text = universal_newlines(read_utf8_file(input));
  // On this platform the line ending is a line feed, so the text is written as read.
  write_output_file(args[1], text);

  nlohmann::ordered_json result;
  result["ok"] = true;
  result["input"] = args[0];
  result["output"] = args[1];
  // The count is of the normalised text, so a CRLF file reports fewer bytes than its size on disk.
  result["bytes"] = text.size();
  return result;
}

}  // namespace

void register_example_skill(SkillRegistry& registry) {
  registry.register_skill("ExampleSkill", ExampleSkill::NAME, [] { return std::make_unique<ExampleSkill>(); });
}

}  // namespace tinker
