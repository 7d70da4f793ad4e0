/*
 * Turns controlled Markdown or a JSON object into normalised input data, and supplies the text
 * helpers that layout applies. For Markdown, parse_simple_front_matter splits a line-based "key:
 * value" header from the body, and parse_body_blocks makes one h1–h5 or p block per line.
 * normalize_input_data then copies alias keys onto their canonical names, and load_markdown
 * promotes the first h1 to the title. For JSON, load_json parses with depth and size limits,
 * requires an object and normalises it. normalize_quotes and choose_font_for_paragraph work on
 * single paragraph texts.
 */
#include "src/builtin_skill_runtime/skills/gov_format/gov_document.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/json_util.hpp"
#include "common/utf8.hpp"
#include "src/builtin_skill_runtime/json_line.hpp"
#include "src/builtin_skill_runtime/text_io.hpp"

namespace tinker::gov {
namespace {

using Json = nlohmann::ordered_json;

// Names are tried in list order, so the canonical name is always checked first.
struct Alias {
  const char* canonical;
  std::vector<const char*> names;
};

// Canonical key to its accepted names; the first present one with a usable value wins.
const std::vector<Alias> FRONT_MATTER_ALIASES = {
    {"title", {"title"}},
    {"doc_type", {"doc_type", "type"}},
    {"red_header", {"red_header", "redheader"}},
    {"issue_number", {"issue_number", "发文字号"}},
    {"issuer", {"issuer", "org", "发文机关"}},
    {"recipients", {"recipients", "recipient", "主送机关"}},
    {"attachments", {"attachments", "attachment", "附件"}},
    {"signer", {"signer", "signatory", "签发人"}},
    {"date", {"date", "日期"}},
};

// Null, an empty string and an empty list are unusable. Numbers, booleans and objects count as
// usable, so a blank "title:" (an empty list) never overrides an alias.
bool usable(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array()) return !value.empty();
  return true;
}

// Strips any run of ' and " from each end independently; they need not match, so `'a"` becomes
// `a`.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

// Splits on LF only and keeps any CR. A trailing newline yields a final empty line, and empty text
// yields one empty line: "a\n" gives ["a", ""].
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Items are split at every comma, then trimmed and unquoted, and empty ones are dropped: `a,
// 'b',,` gives ["a", "b"].
Json inline_list(std::string_view inside) {
  Json items = Json::array();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inside.find(',', start);
    const std::string_view part = strip_quotes(strip_blanks(inside.substr(start, comma - start)));
    if (!part.empty()) items.push_back(std::string(part));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

// Any number of leading UTF-8 byte-order marks are skipped before the opening "---" is checked.
std::pair<Json, std::string> parse_simple_front_matter(std::string_view text) {
  std::string_view stripped = text;
  while (stripped.substr(0, 3) == "\xEF\xBB\xBF") stripped.remove_prefix(3);
  // The opening must be exactly "---" alone or "---" followed by LF, so a first line of "--- " or
  // "---" followed by CR is not front matter. In that case the original text, marks included, is
  // the body.
  if (stripped != "---" && stripped.substr(0, 4) != "---\n") return {Json::object(), std::string(text)};

  const std::string_view rest = stripped.size() > 4 ? stripped.substr(4) : std::string_view();
  const std::vector<std::string_view> lines = split_lines(rest);
  Json metadata = Json::object();
  std::string list_key;
  std::size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // If no closing "---" appears, `i` ends at lines.size() and the body is empty.
    if (strip_blanks(line) == "---") break;
    const std::string_view trimmed = strip_blanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // List items count only at column 0 ("- ") or indented by two ("  - "), and only directly
    // under a key with an empty value. Item text starts after the first '-'.
    if (line.substr(0, 2) == "- " || line.substr(0, 4) == "  - ") {
      if (!list_key.empty()) {
        const std::string_view item = strip_blanks(line.substr(line.find('-') + 1));
        if (!item.empty()) metadata[list_key].push_back(std::string(item));
      }
      continue;
    }
    list_key.clear();
    // The key ends at the first ASCII colon, so "date: 10:00" gives key "date" and value "10:00".
    // A line without a colon is ignored.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(strip_blanks(line.substr(0, colon)));
    const std::string_view value = strip_blanks(line.substr(colon + 1));
    if (key.empty()) continue;
    // An empty value opens a list for the following item lines. With no items it stays an empty
    // list, which is why callers treat an empty list as empty.
    if (value.empty()) {
      metadata[key] = Json::array();
      list_key = key;
    } else if (value.front() == '[' && value.back() == ']' && value.size() >= 2) {
      metadata[key] = inline_list(value.substr(1, value.size() - 2));
    } else {
      metadata[key] = std::string(strip_quotes(value));
    }
  }
  // Lines after the closing marker are rejoined with LF and no trailing newline.
  std::string body;
  for (std::size_t k = i + 1; k < lines.size(); ++k) {
    body += lines[k];
    if (k + 1 < lines.size()) body += "\n";
  }
  return {metadata, body};
}

// Leading '#' marks are counted. One to five marks followed by text make a heading, and "#x" needs
// no space. "######x" or a lone "#" becomes a paragraph with its marks kept.
Json parse_body_blocks(std::string_view body) {
  Json blocks = Json::array();
  for (std::string_view raw : split_lines(body)) {
    const std::string_view line = strip_blanks_right(raw);
    if (line.empty()) continue;
    const std::size_t hashes = line.find_first_not_of('#');
    const std::size_t level = hashes == std::string_view::npos ? line.size() : hashes;
    if (level >= 1 && level <= 5) {
      const std::string_view text = strip_blanks_left(line.substr(level));
      if (!text.empty()) {
        blocks.push_back({{"type", "h" + std::to_string(level)}, {"text", std::string(text)}});
        continue;
      }
    }
    blocks.push_back({{"type", "p"}, {"text", std::string(strip_blanks(line))}});
  }
  return blocks;
}

Json normalize_input_data(const Json& data) {
  // Copying a value recurses once per level, so a value nested deeper than any parsed document is refused first.
  if (json_deeper_than(data, common::kMaxJsonDepth)) throw std::invalid_argument(json_too_deep_message());
  Json out = data;
  // Names are looked up in the original data, so an alias never reads a value written earlier in
  // this loop. The alias key itself stays in the output. For example, {"recipient": ["A"]} also
  // gains "recipients": ["A"].
  for (const Alias& alias : FRONT_MATTER_ALIASES) {
    for (const char* name : alias.names) {
      auto it = data.find(name);
      if (it != data.end() && usable(*it)) {
        out[alias.canonical] = *it;
        break;
      }
    }
  }
  // The fallback applies only when "signer" is absent; a present but empty signer stays empty.
  if (!out.contains("signer") && out.contains("issuer")) out["signer"] = out["issuer"];
  return out;
}

// The first h1 overrides any title given in the front matter.
Json load_markdown(std::string_view text) {
  auto [metadata, body] = parse_simple_front_matter(text);
  Json data = normalize_input_data(metadata);
  Json blocks = parse_body_blocks(body);
  for (const Json& block : blocks) {
    if (block["type"] == "h1") {
      data["title"] = block["text"];
      break;
    }
  }
  data["blocks"] = std::move(blocks);
  return data;
}

// Library parse errors are rethrown as invalid_argument, so callers see only one exception type
// for bad input.
Json load_json(std::string_view text) {
  refuse_byte_order_mark(text);
  Json data;
  try {
    data = common::parse_ordered_json(text, common::kMaxJsonDepth, MAX_DOCUMENT_BYTES);
  } catch (const Json::parse_error& ex) {
    throw std::invalid_argument(ex.what());
  }
  if (!data.is_object()) throw std::invalid_argument("JSON input must be an object");
  return normalize_input_data(data);
}

// Quotes pair up left to right within each LF-split line: `a "b" "c` becomes `a “b” "c`. A quote
// never pairs across lines.
std::string normalize_quotes(std::string_view text) {
  std::string out;
  const std::vector<std::string_view> lines = split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    if (index > 0) out.push_back('\n');
    std::size_t pos = 0;
    while (true) {
      const std::size_t open = line.find('"', pos);
      const std::size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
      if (close == std::string_view::npos) {
        out += line.substr(pos);
        break;
      }
      out += line.substr(pos, open - pos);
      out += "“";
      out += line.substr(open + 1, close - open - 1);
      out += "”";
      pos = close + 1;
    }
  }
  return out;
}

// A numeral from 一 to 十 followed by "、" within the first three characters, as in "一、" or "十一、",
// selects LEVEL1_FONT. A "（" with "）" within the first four characters, as in "（十一）", selects
// SUBTITLE_FONT.
std::string_view choose_font_for_paragraph(std::string_view raw) {
  const std::string_view text = strip_blanks(raw);
  static constexpr std::array<std::string_view, 10> NUMERALS = {"一", "二", "三", "四", "五",
                                                                "六", "七", "八", "九", "十"};
  const std::string_view first = common::utf8_prefix(text, 1);
  for (std::string_view numeral : NUMERALS) {
    if (first == numeral && common::utf8_prefix(text, 3).find("、") != std::string_view::npos) return LEVEL1_FONT;
  }
  if (first == "（" && common::utf8_prefix(text, 4).find("）") != std::string_view::npos) return SUBTITLE_FONT;
  return BODY_FONT;
}

}  // namespace tinker::gov
