// The block emitter checked by an outside reader: every document it writes must read back equal under
// PyYAML (a YAML 1.1 reader, the strictest about "yes", "on" and friends).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "common/yaml_emit.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* READER = R"(import json, sys, yaml
docs = json.load(open(sys.argv[1], encoding='utf-8'))
out = [yaml.safe_load(open(p, encoding='utf-8')) for p in docs]
print(json.dumps(out, ensure_ascii=False))
)";

std::vector<std::string> tricky_strings() {
  return {"yes",
          "Yes",
          "NO",
          "on",
          "off",
          "y",
          "n",
          "true",
          "False",
          "null",
          "Null",
          "~",
          "",
          " ",
          "#",
          "# not a comment",
          "1.0",
          "1",
          "-1",
          "0x10",
          "0o17",
          "017",
          "1e3",
          "1_000",
          "12:30:00",
          "2024-01-01",
          "2024-01-01T10:00:00Z",
          ".inf",
          "-.inf",
          ".nan",
          "=",
          "<<",
          " leading",
          "trailing ",
          "\ttab",
          "key: value",
          "a #b",
          "- item",
          "-",
          "?",
          ": x",
          "@at",
          "`tick",
          "!tag",
          "&anchor",
          "*alias",
          "%percent",
          "|",
          ">",
          "[1, 2]",
          "{a: 1}",
          "'single'",
          "\"double\"",
          "back\\slash",
          "line one\nline two",
          "ends with newline\n",
          "two\n\n",
          "\nleading newline",
          "  indented\nlines",
          "a\n  \nb",
          "a\n\n\nb",
          "crlf\r\nline",
          "bell\x07",
          "del\x7f",
          "nel\xc2\x85x",
          "ls\xe2\x80\xa8x",
          "bom\xef\xbb\xbfx",
          "中文描述",
          "Straße: mit Doppelpunkt",
          "emoji 😀",
          "plain words with spaces",
          "path/to/file.md",
          "x" + std::string(1200, 'y'),
          "multi\n# hash line\n- dash line\n  spaced"};
}

TEST(YamlEmitValidate, PyYamlReadsBackEveryTrickyDocument) {
  testsupport::TempDir dir;
  std::vector<Json> documents;
  Json values = Json::array();
  for (const auto& text : tricky_strings()) values.push_back(text);
  documents.push_back(Json{{"name", "demo"}, {"values", values}});
  Json keyed = Json::object();
  for (const auto& text : tricky_strings()) keyed[text] = text;
  documents.push_back(keyed);
  documents.push_back(Json{{"int", 42},
                           {"negative", -7},
                           {"big", 18446744073709551615ULL},
                           {"float", 1.5},
                           {"whole_float", 2.0},
                           {"tiny", 1e-300},
                           {"huge", 1e300},
                           {"bool", true},
                           {"nothing", nullptr},
                           {"empty_map", Json::object()},
                           {"empty_list", Json::array()},
                           {"nested",
                            {{"list", {Json{{"a", "yes"}, {"b", Json::array({"1.0", 2})}}, Json::array({"x", "y"})}},
                             {"deep", {{"deeper", {{"text", "multi\nline\n"}}}}}}}});
  documents.push_back(Json::array({Json::array({"on", Json::array({"0x10"})}), "last\nline"}));
  documents.push_back(Json("just a scalar: with colon"));
  documents.push_back(Json("top\nlevel literal"));

  Json paths = Json::array();
  for (std::size_t i = 0; i < documents.size(); ++i) {
    auto path = dir.path() / ("doc" + std::to_string(i) + ".yaml");
    testsupport::write_text(path, common::emit_yaml_block(documents[i]));
    paths.push_back(path.string());
  }
  testsupport::write_text(dir.path() / "docs.json", common::dump_json(paths));
  testsupport::write_text(dir.path() / "reader.py", READER);
  auto result = testsupport::run_process("/usr/bin/python3",
                                         {(dir.path() / "reader.py").string(), (dir.path() / "docs.json").string()},
                                         {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  Json read = common::parse_ordered_json(result.out);
  ASSERT_EQ(read.size(), documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    EXPECT_EQ(read[i], documents[i]) << "document " << i << ":\n" << common::emit_yaml_block(documents[i]);
  }
}

}  // namespace
