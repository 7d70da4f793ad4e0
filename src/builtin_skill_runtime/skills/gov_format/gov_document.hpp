#pragma once
// Official-document input (controlled Markdown or JSON) and the typeset document built from it.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "src/builtin_skill_runtime/docx_writer.hpp"

namespace tinker::gov {

inline constexpr std::string_view TITLE_FONT = "方正小标宋简体";
inline constexpr std::string_view BODY_FONT = "仿宋_GB2312";
inline constexpr std::string_view SUBTITLE_FONT = "楷体_GB2312";
inline constexpr std::string_view LEVEL1_FONT = "黑体";
inline constexpr std::string_view PAGE_NUM_FONT = "宋体";
inline constexpr double TITLE_SIZE = 22;
inline constexpr double BODY_SIZE = 16;
inline constexpr double PAGE_NUM_SIZE = 14;
inline constexpr double LINE_SPACING = 29;
inline constexpr double TWO_CHAR_INDENT = 32;
inline constexpr double MARGIN_TOP_CM = 3.7;
inline constexpr double MARGIN_BOTTOM_CM = 3.5;
inline constexpr double MARGIN_LEFT_CM = 2.5;
inline constexpr double MARGIN_RIGHT_CM = 2.5;

// Splits "---" front matter off `text`: returns {metadata object, body text}. Metadata values are texts
// or lists of texts. Without front matter the metadata is empty and the body is the whole text.
std::pair<nlohmann::ordered_json, std::string> parse_simple_front_matter(std::string_view text);

// One block per non-blank body line: {"type": "h1".."h5" or "p", "text": ...}.
nlohmann::ordered_json parse_body_blocks(std::string_view body);

// Copies `data` and stores the first usable value of each key's accepted names under the canonical key;
// `signer` falls back to `issuer` when it is absent.
nlohmann::ordered_json normalize_input_data(const nlohmann::ordered_json& data);

// Loading: Markdown gives the normalised metadata plus "title" and "blocks"; JSON must be an object.
nlohmann::ordered_json load_markdown(std::string_view text);
nlohmann::ordered_json load_json(std::string_view text);

// Straight double quotes around a span on one line become “ and ”; an unclosed quote stays straight.
std::string normalize_quotes(std::string_view text);

// The face of a body paragraph without blocks: 黑体 for "一、", 楷体_GB2312 for "（一）", else 仿宋_GB2312.
std::string_view choose_font_for_paragraph(std::string_view text);

// The typeset document for normalised (or raw) input data.
docx::Document build_document(const nlohmann::ordered_json& data);

}  // namespace tinker::gov
