/*
 * Turns Markdown into terminal lines. cmark-gfm parses the text, adding the table and
 * strikethrough extensions when they are found, and Renderer walks the tree. Each block appends
 * its lines to one vector under an indentation prefix that quotes and lists build up. Inline nodes
 * are flattened into strings, with bold, italic and code styled only when the terminal is styled.
 * When styled, literals and link targets pass through strip_control. render_markdown joins the
 * lines with newlines.
 */
#include "src/api/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <vector>

#include "common/strings.hpp"

namespace corvane::cli {
namespace {

class Renderer {
 public:
  explicit Renderer(const Terminal& terminal) : term_(terminal) {}

  // The GFM table node has no core type constant, so it is recognised by its type string after the
  // switch. Any other unhandled block renders its children without blank lines between them.
  void block(cmark_node* node, const std::string& prefix, std::vector<std::string>& out) {
    const std::string type = cmark_node_get_type_string(node);
    switch (cmark_node_get_type(node)) {
      // Top-level blocks are separated by blank lines.
      case CMARK_NODE_DOCUMENT:
        children(node, prefix, out, true);
        return;
      case CMARK_NODE_PARAGRAPH:
        text_lines(inline_children(node), prefix, out);
        return;
      case CMARK_NODE_HEADING: {
        const std::string text = inline_children(node);
        text_lines(term_.styled(text, Style::bold), prefix, out);
        return;
      }
      // Code lines are indented four spaces and styled cyan, with trailing blank lines dropped and
      // no inline parsing.
      case CMARK_NODE_CODE_BLOCK: {
        for (const auto& line : common::split(common::trim_right(literal(node)), '\n')) {
          out.push_back(prefix + "    " + term_.styled(line, Style::cyan));
        }
        return;
      }
      case CMARK_NODE_HTML_BLOCK:
        text_lines(std::string(common::trim_right(literal(node))), prefix, out);
        return;
      case CMARK_NODE_THEMATIC_BREAK:
        out.push_back(prefix + term_.styled("────────────────────────────────────────", Style::dim));
        return;
      // The children render with an empty prefix, then each line gets the outer prefix plus a dim
      // bar, so nested quotes stack their bars.
      case CMARK_NODE_BLOCK_QUOTE: {
        std::vector<std::string> inner;
        children(node, "", inner, true);
        for (const auto& line : inner) out.push_back(prefix + term_.styled("│ ", Style::dim) + line);
        return;
      }
      case CMARK_NODE_LIST:
        list(node, prefix, out);
        return;
      default:
        break;
    }
    if (type == "table") {
      table(node, prefix, out);
      return;
    }
    children(node, prefix, out, false);
  }

 private:
  std::string literal(cmark_node* node) const {
    const char* text = cmark_node_get_literal(node);
    const std::string value = text ? text : "";
    // Only styled output strips control characters; plain output keeps the literal unchanged.
    return term_.styled() ? strip_control(value) : value;
  }

  void children(cmark_node* node, const std::string& prefix, std::vector<std::string>& out, bool spaced) {
    bool first = true;
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
      // A blank separator line carries the prefix with its trailing whitespace trimmed; at top
      // level it is empty.
      if (spaced && !first) out.push_back(prefix.empty() ? "" : std::string(common::trim_right(prefix)));
      block(child, prefix, out);
      first = false;
    }
  }

  void text_lines(const std::string& text, const std::string& prefix, std::vector<std::string>& out) {
    for (const auto& line : common::split(text, '\n')) out.push_back(prefix + line);
  }

  std::string inline_children(cmark_node* node) {
    std::string out;
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
      out += inline_node(child);
    }
    return out;
  }

  std::string inline_node(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
        return literal(node);
      case CMARK_NODE_CODE:
        return term_.styled(literal(node), Style::cyan);
      case CMARK_NODE_SOFTBREAK:
        return " ";
      case CMARK_NODE_LINEBREAK:
        return "\n";
      case CMARK_NODE_EMPH:
        // Emphasis and strong use their own off codes (23, 22) rather than a full reset, so an
        // enclosing style stays on after the span.
        return term_.styled() ? "\x1b[3m" + inline_children(node) + "\x1b[23m" : inline_children(node);
      case CMARK_NODE_STRONG:
        return term_.styled() ? "\x1b[1m" + inline_children(node) + "\x1b[22m" : inline_children(node);
      case CMARK_NODE_LINK: {
        const std::string text = inline_children(node);
        const char* url = cmark_node_get_url(node);
        const std::string target = url ? (term_.styled() ? strip_control(url) : url) : "";
        // The target appears in parentheses only when it differs from the link text, so a link
        // whose text equals its URL is shown once.
        if (target.empty() || target == text) return term_.styled(text, Style::cyan);
        return term_.styled(text, Style::cyan) + " (" + target + ")";
      }
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(node);
        return "[image: " + inline_children(node) + "] (" + std::string(url ? url : "") + ")";
      }
      default:
        return inline_children(node);
    }
  }

  void list(cmark_node* node, const std::string& prefix, std::vector<std::string>& out) {
    const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    int number = cmark_node_get_list_start(node);
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
      // Numbers count up from the list's start value. Continuation lines get 3 spaces when the
      // marker is over 3 bytes and 2 otherwise. The bullet "• " is 4 bytes in UTF-8 and gets 3,
      // while "1. " gets 2.
      const std::string marker = ordered ? std::to_string(number++) + ". " : "• ";
      std::vector<std::string> inner;
      children(item, "", inner, false);
      for (std::size_t i = 0; i < inner.size(); ++i) {
        out.push_back(prefix + (i == 0 ? marker : std::string(marker.size() > 3 ? 3 : 2, ' ')) + inner[i]);
      }
      // An item with no content still prints its marker.
      if (inner.empty()) out.push_back(prefix + marker);
    }
  }

  void table(cmark_node* node, const std::string& prefix, std::vector<std::string>& out) {
    std::vector<std::vector<std::string>> rows;
    std::vector<bool> header;
    for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
      std::vector<std::string> cells;
      for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
        cells.push_back(inline_children(cell));
      }
      rows.push_back(std::move(cells));
      header.push_back(cmark_gfm_extensions_get_table_row_is_header(row) != 0);
    }
    // Each column is as wide as its widest display width. Rows shorter than the widest row are
    // padded with empty cells when drawn.
    std::vector<std::size_t> widths;
    for (const auto& cells : rows) {
      if (widths.size() < cells.size()) widths.resize(cells.size(), 0);
      for (std::size_t c = 0; c < cells.size(); ++c) widths[c] = std::max(widths[c], display_width(cells[c]));
    }
    const auto rule = [&](const char* left, const char* mid, const char* right) {
      std::string line = left;
      for (std::size_t c = 0; c < widths.size(); ++c) {
        // Each rule segment spans the cell width plus its two padding spaces.
        for (std::size_t k = 0; k < widths[c] + 2; ++k) line += "─";
        line += c + 1 < widths.size() ? mid : right;
      }
      return prefix + term_.styled(line, Style::dim);
    };
    out.push_back(rule("┌", "┬", "┐"));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::string line = term_.styled("│", Style::dim);
      for (std::size_t c = 0; c < widths.size(); ++c) {
        const std::string cell = c < rows[r].size() ? rows[r][c] : "";
        const std::string text = header[r] ? term_.styled(cell, Style::bold) : cell;
        // Padding is computed from the unstyled cell, so escape codes added for bold headers do
        // not skew alignment.
        line += " " + text + std::string(widths[c] - display_width(cell), ' ') + " " + term_.styled("│", Style::dim);
      }
      out.push_back(prefix + line);
      // A separator rule follows every header row.
      if (header[r]) out.push_back(rule("├", "┼", "┤"));
    }
    out.push_back(rule("└", "┴", "┘"));
  }

  const Terminal& term_;
};

}  // namespace

std::string render_markdown(std::string_view markdown, const Terminal& terminal) {
  // Extensions must be registered before cmark_find_syntax_extension can find them. A missing
  // extension is skipped, and its syntax is then parsed as ordinary text.
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                    &cmark_parser_free);
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table")) {
    cmark_parser_attach_syntax_extension(parser.get(), table);
  }
  if (cmark_syntax_extension* strike = cmark_find_syntax_extension("strikethrough")) {
    cmark_parser_attach_syntax_extension(parser.get(), strike);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  // The parser and the document tree are both freed by their unique_ptr deleters, also if
  // rendering throws.
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(cmark_parser_finish(parser.get()), &cmark_node_free);
  std::vector<std::string> lines;
  Renderer(terminal).block(document.get(), "", lines);
  return common::join(lines, "\n");
}

}  // namespace corvane::cli
