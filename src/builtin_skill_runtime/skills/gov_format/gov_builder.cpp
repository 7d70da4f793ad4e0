// Lays out an official document: the order of its parts and the format of every paragraph.
#include <nlohmann/json.hpp>

#include "src/builtin_skill_runtime/runner.hpp"
#include "src/builtin_skill_runtime/skills/gov_format/gov_document.hpp"
#include "src/builtin_skill_runtime/text_io.hpp"

namespace tinker::gov {
namespace {

using Json = nlohmann::ordered_json;
using docx::Alignment;

// Style of one heading level, with size and indent in points; HEADING_STYLE_MAP holds one per
// level and is indexed by level minus one.
struct HeadingStyle {
  std::string_view font;
  double size;
  Alignment alignment;
  std::optional<double> first_line_indent;
};

// Heading levels 1 to 5; only level 1 is centred and unindented.
const HeadingStyle HEADING_STYLE_MAP[] = {
    {TITLE_FONT, TITLE_SIZE, Alignment::Center, std::nullopt},
    {LEVEL1_FONT, BODY_SIZE, Alignment::Left, TWO_CHAR_INDENT},
    {SUBTITLE_FONT, BODY_SIZE, Alignment::Left, TWO_CHAR_INDENT},
    {BODY_FONT, BODY_SIZE, Alignment::Left, TWO_CHAR_INDENT},
    {BODY_FONT, BODY_SIZE, Alignment::Left, TWO_CHAR_INDENT},
};

// Defaults to body font and size; an unset optional clears that field of the paragraph format,
// because add_text_paragraph assigns all three outright.
struct TextParagraph {
  std::string_view font = BODY_FONT;
  double size = BODY_SIZE;
  std::optional<Alignment> alignment;
  std::optional<double> first_line_indent;
  std::optional<double> left_indent;
};

// Every paragraph starts from this format, including blank lines and the footer, so each line is
// exactly LINE_SPACING points (29) high.
docx::ParagraphFormat base_format() {
  docx::ParagraphFormat format;
  format.exact_line_spacing_pt = LINE_SPACING;
  return format;
}

class Builder {
 public:
  docx::Document document;

  // Makes one paragraph holding a single run. Bold is not chosen by callers: it follows from the
  // font, and only SUBTITLE_FONT paragraphs are bold. Straight double quotes in the text are
  // curled first.
  void add_text_paragraph(std::string_view text, const TextParagraph& style) {
    docx::Paragraph p;
    p.format = base_format();
    p.format.alignment = style.alignment;
    p.format.first_line_indent_pt = style.first_line_indent;
    p.format.left_indent_pt = style.left_indent;
    docx::Run run;
    run.text = normalize_quotes(text);
    run.font = std::string(style.font);
    run.size_pt = style.size;
    run.bold = style.font == SUBTITLE_FONT;
    p.runs.push_back(std::move(run));
    document.body.push_back(std::move(p));
  }

  // An empty paragraph with no runs, so a blank line keeps the fixed 29-pt line height.
  void blank() { document.body.push_back({base_format(), {}}); }

  // The title is always followed by one blank paragraph.
  void title(std::string_view text) {
    add_text_paragraph(text, {TITLE_FONT, TITLE_SIZE, Alignment::Center, {}, {}});
    blank();
  }

  // An empty recipients text writes nothing; otherwise a full-width colon is appended and the line
  // is left-aligned with no indent.
  void recipients(const std::string& text) {
    if (!text.empty()) add_text_paragraph(text + "：", {BODY_FONT, BODY_SIZE, Alignment::Left, {}, {}});
  }
};

// A single-text field's text. An empty list counts as empty, as it does for the aliases: a blank
// front-matter key ("date:") leaves one behind.
std::string text_of(const Json& value) {
  // Strings are used as they are and other values go through argument_text; the result is always
  // stripped of surrounding blanks.
  if (value.is_null() || (value.is_array() && value.empty())) return "";
  return std::string(strip_blanks(value.is_string() ? value.get<std::string>() : argument_text(value)));
}

// A missing key reads as empty, the same as an empty value.
std::string field(const Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? std::string() : text_of(*it);
}

// A list is joined with "、" and empty items are skipped, so ["A", "", "B"] gives "A、B"; any other
// value is read as a single text.
std::string recipients_text(const Json& data) {
  auto it = data.find("recipients");
  if (it == data.end() || !it->is_array()) return field(data, "recipients");
  std::string joined;
  for (const Json& item : *it) {
    const std::string text = text_of(item);
    if (text.empty()) continue;
    if (!joined.empty()) joined += "、";
    joined += text;
  }
  return joined;
}

// A single value becomes a one-item list, and empty texts are dropped in both forms.
std::vector<std::string> list_field(const Json& data, const char* key) {
  std::vector<std::string> items;
  auto it = data.find(key);
  if (it == data.end()) return items;
  if (it->is_array()) {
    for (const Json& item : *it) {
      if (std::string text = text_of(item); !text.empty()) items.push_back(std::move(text));
    }
  } else if (std::string text = text_of(*it); !text.empty()) {
    items.push_back(std::move(text));
  }
  return items;
}

// A string body is split at every CR and every LF separately, then stripped. "a\r\n\r\nb" yields
// "a", "", "", "b", and the blanks are dropped to leave ["a", "b"]. In a list body, items that are
// not strings are ignored.
std::vector<std::string> body_paragraphs(const Json& data) {
  std::vector<std::string> paragraphs;
  auto it = data.find("body");
  if (it == data.end()) return paragraphs;
  if (it->is_string()) {
    std::string_view rest = it->get_ref<const std::string&>();
    while (!rest.empty()) {
      const std::size_t end = rest.find_first_of("\r\n");
      const std::string_view line = strip_blanks(rest.substr(0, end));
      if (!line.empty()) paragraphs.emplace_back(line);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  } else if (it->is_array()) {
    for (const Json& item : *it) {
      if (!item.is_string()) continue;
      if (std::string text = text_of(item); !text.empty()) paragraphs.push_back(std::move(text));
    }
  }
  return paragraphs;
}

// Heading level of a block type "h<n>"; nothing for any other type.
std::optional<int> heading_level(const Json& type) {
  if (!type.is_string()) return std::nullopt;
  const std::string& text = type.get_ref<const std::string&>();
  if (text.size() < 2 || text.size() > 4 || text[0] != 'h') return std::nullopt;
  if (text.find_first_not_of("0123456789", 1) != std::string::npos) return std::nullopt;
  return std::stoi(text.substr(1));
}

// The first pass stops at the first object block of type "h1". If its text is empty, the loop
// still stops there, so a later h1 is never promoted and the `title` argument is used instead. A
// promoted block is skipped in the second pass, so it is not written twice.
void write_blocks(Builder& b, const Json& blocks, const std::string& title, const std::string& recipients) {
  std::optional<std::size_t> title_index;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].is_object() && blocks[i].value("type", Json()) == "h1") {
      if (!text_of(blocks[i].value("text", Json())).empty()) title_index = i;
      break;
    }
  }
  if (title_index) {
    b.title(text_of(blocks[*title_index]["text"]));
  } else if (!title.empty()) {
    b.title(title);
  }
  b.recipients(recipients);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& block = blocks[i];
    if (!block.is_object() || i == title_index) continue;
    const std::string text = text_of(block.value("text", Json()));
    if (text.empty()) continue;
    const std::optional<int> level = heading_level(block.value("type", Json()));
    // Only levels 2 to 5 read the map. Any other heading level, such as an h1 that is not the
    // title, h0 or h6, is set in the body font and size with an indent and no alignment.
    // Non-heading blocks such as "p" are justified.
    if (level && *level >= 2 && *level <= 5) {
      const HeadingStyle& s = HEADING_STYLE_MAP[*level - 1];
      b.add_text_paragraph(text, {s.font, s.size, s.alignment, s.first_line_indent, {}});
    } else if (level) {
      b.add_text_paragraph(text, {BODY_FONT, BODY_SIZE, {}, TWO_CHAR_INDENT, {}});
    } else {
      b.add_text_paragraph(text, {BODY_FONT, BODY_SIZE, Alignment::Justify, TWO_CHAR_INDENT, {}});
    }
  }
}

// The font comes from the paragraph's own leading numbering, e.g. "一、" or "（一）". Only paragraphs
// in the body font are justified; heading-like lines are left-aligned.
void write_plain_body(Builder& b, const Json& data, const std::string& title, const std::string& recipients) {
  if (!title.empty()) b.title(title);
  b.recipients(recipients);
  for (const std::string& paragraph : body_paragraphs(data)) {
    const std::string_view font = choose_font_for_paragraph(paragraph);
    const Alignment alignment = font == BODY_FONT ? Alignment::Justify : Alignment::Left;
    b.add_text_paragraph(paragraph, {font, BODY_SIZE, alignment, TWO_CHAR_INDENT, {}});
  }
}

// A single attachment reads "附件：X" with no number. Several are numbered, and later lines are
// padded with four spaces under the label: "附件：1. A", then "    2. B". Every line gets a
// two-character left indent.
void write_attachments(Builder& b, const std::vector<std::string>& attachments) {
  if (attachments.empty()) return;
  b.blank();
  const TextParagraph style{BODY_FONT, BODY_SIZE, {}, {}, TWO_CHAR_INDENT};
  if (attachments.size() == 1) {
    b.add_text_paragraph("附件：" + attachments[0], style);
    return;
  }
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const std::string number = std::to_string(i + 1) + ". ";
    b.add_text_paragraph((i == 0 ? "附件：" : "    ") + number + attachments[i], style);
  }
}

void write_signature(Builder& b, const Json& data) {
  // Whether there is a signature block at all depends on the signer and the date alone; the issuer
  // only stands in for the text of an empty signer's line.
  const std::string signer = field(data, "signer");
  const std::string date = field(data, "date");
  if (signer.empty() && date.empty()) return;
  b.blank();
  const TextParagraph style{BODY_FONT, BODY_SIZE, Alignment::Right, {}, {}};
  // When the signer is empty, the issuer's text stands on the line; the date line is still written
  // when this line ends up empty.
  if (const std::string line = signer.empty() ? field(data, "issuer") : signer; !line.empty()) {
    b.add_text_paragraph(line, style);
  }
  if (!date.empty()) b.add_text_paragraph(date, style);
}

// The footer's only paragraph: "— ", a PAGE field, " —", centred.
void add_footer_page_number(docx::Document& document) {
  docx::Paragraph p;
  p.format = base_format();
  p.format.alignment = Alignment::Center;
  // Each run uses the page-number font and size and is not bold; only `kind` and the text differ
  // between runs.
  auto run = [](docx::RunKind kind, std::string text) {
    return docx::Run{std::move(text), std::string(PAGE_NUM_FONT), PAGE_NUM_SIZE, false, kind};
  };
  // The PAGE field is written as begin, instruction, separator and end, with no result text
  // between the separator and the end, framed by the two dash texts.
  p.runs = {run(docx::RunKind::Text, "— "),
            run(docx::RunKind::FieldBegin, ""),
            run(docx::RunKind::FieldInstruction, " PAGE "),
            run(docx::RunKind::FieldSeparator, ""),
            run(docx::RunKind::FieldEnd, ""),
            run(docx::RunKind::Text, " —")};
  document.footer = {p};
}

}  // namespace

// Normalises again, so raw data also works. Parts are written in a fixed order: margins, red
// header, issue number followed by a blank, title, recipients and body, attachments, signature,
// and finally the footer.
docx::Document build_document(const Json& raw) {
  const Json data = normalize_input_data(raw);
  Builder b;
  b.document.page.top_cm = MARGIN_TOP_CM;
  b.document.page.bottom_cm = MARGIN_BOTTOM_CM;
  b.document.page.left_cm = MARGIN_LEFT_CM;
  b.document.page.right_cm = MARGIN_RIGHT_CM;

  if (const std::string red_header = field(data, "red_header"); !red_header.empty()) {
    b.add_text_paragraph(red_header, {TITLE_FONT, TITLE_SIZE, Alignment::Center, {}, {}});
  }
  if (const std::string issue_number = field(data, "issue_number"); !issue_number.empty()) {
    b.add_text_paragraph(issue_number, {BODY_FONT, BODY_SIZE, Alignment::Center, {}, {}});
    b.blank();
  }
  const std::string title = field(data, "title");
  const std::string recipients = recipients_text(data);
  auto blocks = data.find("blocks");
  // Blocks are used only when they are a non-empty array; otherwise the "body" field is laid out
  // as plain paragraphs.
  if (blocks != data.end() && blocks->is_array() && !blocks->empty()) {
    write_blocks(b, *blocks, title, recipients);
  } else {
    write_plain_body(b, data, title, recipients);
  }
  write_attachments(b, list_field(data, "attachments"));
  write_signature(b, data);
  add_footer_page_number(b.document);
  return std::move(b.document);
}

}  // namespace tinker::gov
