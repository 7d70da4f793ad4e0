#pragma once
// The typesetting templates behind the document types (internal to the generate_docx skill).
#include <array>
#include <string_view>
#include <vector>

namespace tinker::docspec {

// One text style: logical font, Chinese size name, bold, alignment ('C' centred, 'L' left), spacing.
struct TextStyle {
  std::string_view font;
  std::string_view size;
  bool bold;
  char align;
  int space_before;
  int space_after;
};

// Line spacing of the body: exact points, or a multiple of single spacing.
struct LineSpacing {
  bool exact;
  double value;
};

// Heading numbering schemes: Chinese (一、/（一）/1./（1）), decimal (1./1.1/1.1.1/1.1.1.1) and the
// engineering mix (1./1.1/1. 2. 3./（1）).
enum class Numbering { Chinese, Decimal, Engineering };

// One template: page, styles, body, footer and table settings.
struct Template {
  std::string_view name;
  double margin_top, margin_bottom, margin_left, margin_right;  // cm
  bool no_number_on_first_page;
  TextStyle title;
  std::string_view western_font;  // logical; the body shares it
  TextStyle headings[4];
  std::string_view body_font;
  std::string_view body_size;
  LineSpacing line_spacing;
  bool first_line_indent;
  std::string_view footer_size;
  std::string_view table_header_color;
  Numbering numbering;
};

inline constexpr int TABLE_BORDER_OUTER_EIGHTHS = 12;
inline constexpr int TABLE_BORDER_INNER_EIGHTHS = 4;

const std::vector<Template>& templates();

// The four heading-level numbering lines of a scheme.
const std::array<std::string_view, 4>& numbering_lines(Numbering numbering);

}  // namespace tinker::docspec
