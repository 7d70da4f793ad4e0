/*
 * Runs the gov_format skill. parse_request turns the argument list into a Request, output_path
 * picks the destination, and run reads the input and loads it as JSON or Markdown. It then builds
 * and serialises the .docx, writes it, and returns a JSON summary. A descriptor request is
 * answered before any argument is checked.
 */
#include "src/builtin_skill_runtime/skills/gov_format/gov_format.hpp"

#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "src/builtin_skill_runtime/registry.hpp"
#include "src/builtin_skill_runtime/runner.hpp"
#include "src/builtin_skill_runtime/skills/gov_format/gov_document.hpp"
#include "src/builtin_skill_runtime/text_io.hpp"

namespace tinker {
namespace {

using Json = nlohmann::ordered_json;

// Returned as the skill's help text; it lists the three commands and the "-" stdin input.
constexpr std::string_view HELP = R"(gov_format — 生成符合公文格式规范的 Word .docx 文档

命令：
  generate_markdown  从受控 Markdown（front matter + 每行一段）生成
    --name gov_format --args '["generate_markdown", "<input.md>", "<output.docx?>"]'
  generate_json      从 JSON 对象生成
    --name gov_format --args '["generate_json", "<input.json>", "<output.docx?>"]'
  generate           按模式生成，模式为 markdown 或 json
    --name gov_format --args '["generate", "markdown|json", "<input>", "<output.docx?>"]'

说明：
  输入路径可以是 "-"，表示从标准输入读取。
  输出路径可省略，默认在输入文件旁生成同名的 .docx 文件。)";

constexpr const char* USAGE_MARKDOWN =
    R"(Usage: --name gov_format --args '["generate_markdown", "<input.md>", "<output.docx?>"]')";
constexpr const char* USAGE_JSON =
    R"(Usage: --name gov_format --args '["generate_json", "<input.json>", "<output.docx?>"]')";
constexpr const char* USAGE_GENERATE =
    R"(Usage: --name gov_format --args '["generate", "markdown|json", "<input>", "<output.docx?>"]')";

// One generation request picked from the argument list.
struct Request {
  // Always "markdown" or "json" once parsed, whatever case the mode was given in.
  std::string source_type;
  std::string input;
  // When absent, the path is derived from the input.
  std::optional<std::string> output;
};

class GovFormat : public Skill {
 public:
  static constexpr std::string_view NAME = "gov_format";
  std::string_view name() const override { return NAME; }
  std::string help() const override { return std::string(HELP); }
  Json run(const std::vector<std::string>& args) override;
};

// Describes the skill and its command shapes without running anything.
Json descriptor() {
  Json result;
  result["skill"] = "gov_format";
  result["mode"] = "ready";
  result["summary"] = "Generate a gov format .docx from controlled Markdown or JSON input.";
  result["supported_commands"] =
      std::vector<std::vector<std::string>>{{"generate_markdown", "<input.md>", "<output.docx?>"},
                                            {"generate_json", "<input.json>", "<output.docx?>"},
                                            {"generate", "markdown", "<input.md>", "<output.docx?>"},
                                            {"generate", "json", "<input.json>", "<output.docx?>"}};
  return result;
}

// Argument counts include the command itself: each generate_* command takes an input and an
// optional output, and "generate" adds a mode before them. The mode is matched case-insensitively,
// so "JSON" is accepted and stored as "json".
Request parse_request(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  auto optional_at = [&](std::size_t i) { return i < args.size() ? std::optional(args[i]) : std::nullopt; };
  if (command == "generate_markdown" || command == "generate_json") {
    if (args.size() != 2 && args.size() != 3)
      throw SkillError(command == "generate_json" ? USAGE_JSON : USAGE_MARKDOWN);
    return {command == "generate_json" ? "json" : "markdown", args[1], optional_at(2)};
  }
  if (command == "generate") {
    if (args.size() != 3 && args.size() != 4) throw SkillError(USAGE_GENERATE);
    const std::string mode = common::to_lower_ascii(args[1]);
    if (mode != "markdown" && mode != "json") throw SkillError("generate mode must be 'markdown' or 'json'");
    return {mode, args[2], optional_at(3)};
  }
  throw SkillError(
      "Unsupported command. Use one of: help, generate_markdown, generate_json, or generate with markdown/json "
      "mode.");
}

// An explicit output goes through resolve_output_path. Stdin input writes to a fixed file under
// the repository's outputs directory. Otherwise the input's extension is swapped, so "a/b.md"
// becomes "a/b.docx", and a name with no extension gains ".docx".
std::filesystem::path output_path(const Request& request) {
  if (request.output) return resolve_output_path(*request.output);
  if (request.input == "-") return repo_root() / "outputs" / "gov_format_output.docx";
  std::filesystem::path path(request.input);
  path.replace_extension(".docx");
  return resolve_output_path(path.string());
}

Json GovFormat::run(const std::vector<std::string>& args) {
  if (asks_for_descriptor(args)) return descriptor();
  const Request request = parse_request(args);
  const std::filesystem::path output = output_path(request);

  // Everything is read and laid out before the output's directory is touched, so bad input leaves
  // no trace on disk.
  const std::string text = request.input == "-" ? read_utf8_stdin() : read_utf8_file(request.input);
  const Json data = request.source_type == "json" ? gov::load_json(text) : gov::load_markdown(text);
  const std::string bytes = docx::build_docx(gov::build_document(data));
  write_output_file(output, bytes);

  Json result;
  result["ok"] = true;
  result["skill"] = "gov_format";
  result["mode"] = "generated";
  result["source_type"] = request.source_type;
  result["input"] = request.input;
  result["output"] = output.string();
  // Read from the loaded data, where a Markdown h1 has already replaced the front-matter title.
  const Json title = data.value("title", Json());
  // The same text the title paragraph shows: a number stays a number, null or an empty list is no title.
  std::string title_text;
  if (title.is_string()) {
    title_text = title.get<std::string>();
  } else if (!title.is_null() && !(title.is_array() && title.empty())) {
    title_text = argument_text(title);
  }
  result["title"] = std::string(strip_blanks(title_text));
  return result;
}

}  // namespace

// The factory makes a fresh instance on each call, under both the class name and the skill name.
void register_gov_format(SkillRegistry& registry) {
  registry.register_skill("GovFormatSkill", GovFormat::NAME, [] { return std::make_unique<GovFormat>(); });
}

}  // namespace tinker
