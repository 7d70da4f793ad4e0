#pragma once
// A small .docx writer: a document model of paragraphs and runs, rendered as OOXML parts and zipped.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/zip_writer.hpp"

namespace tinker::docx {

enum class Alignment { Left, Center, Right, Justify };

// What a run holds: text, or one piece of a field (begin, instruction text, separator, end).
enum class RunKind { Text, FieldBegin, FieldInstruction, FieldSeparator, FieldEnd };

// One run: its text and character format. The font is used as both Latin and East Asian face.
struct Run {
  std::string text;
  std::string font;
  double size_pt = 12;
  bool bold = false;
  RunKind kind = RunKind::Text;
};

// Paragraph format; unset alignment and indents are left to the word processor's defaults.
struct ParagraphFormat {
  std::optional<Alignment> alignment;
  std::optional<double> first_line_indent_pt;
  std::optional<double> left_indent_pt;
  double space_before_pt = 0;
  double space_after_pt = 0;
  std::optional<double> exact_line_spacing_pt;
};

// One paragraph; no runs makes a blank paragraph.
struct Paragraph {
  ParagraphFormat format;
  std::vector<Run> runs;
};

// Page size and margins of the single section (A4 unless changed).
struct PageSetup {
  double width_cm = 21.0;
  double height_cm = 29.7;
  double top_cm = 2.54;
  double bottom_cm = 2.54;
  double left_cm = 3.17;
  double right_cm = 3.17;
};

// A one-section document with an optional default footer.
struct Document {
  PageSetup page;
  std::vector<Paragraph> body;
  std::vector<Paragraph> footer;
  // East-Asian language of the defaults, so office suites pick Chinese faces and line breaking.
  std::string east_asian_language = "zh-CN";
};

// The package's parts in their zip order. Throws std::invalid_argument for text that XML cannot carry
// (control characters other than tab, line feed and carriage return).
std::vector<common::ZipEntry> document_parts(const Document& document);

// The .docx file's bytes; the same document always gives the same bytes.
std::string build_docx(const Document& document);

// Twentieths of a point for a length in centimetres, rounded to the nearest.
long cm_to_twips(double cm);

}  // namespace tinker::docx
