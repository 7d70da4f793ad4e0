/*
 * Turns text into terminal output, with escape codes around the text only when the Terminal is
 * styled. On a styled terminal, untrusted text first loses its escape sequences and C0/C1
 * controls. Widths are measured in columns so that panels line up. write and line both go through
 * render, which cleans the text first and then styles it, while unstyled output passes through
 * untouched. panel sizes its box from the display_width of the title and of each line, and escape
 * sequences are skipped there so styled content does not widen the border.
 */
#include "src/api/terminal.hpp"

#include <unistd.h>

#include <algorithm>

#include "common/env.hpp"

namespace corvane::cli {
namespace {

std::string_view code_of(Style style) {
  switch (style) {
    case Style::plain: return "";
    case Style::bold: return "\x1b[1m";
    case Style::dim: return "\x1b[2m";
    case Style::dim_italic: return "\x1b[2;3m";
    case Style::red: return "\x1b[31m";
    case Style::red_bold: return "\x1b[1;31m";
    case Style::yellow: return "\x1b[33m";
    case Style::green: return "\x1b[32m";
    case Style::cyan: return "\x1b[36m";
    case Style::blue: return "\x1b[34m";
  }
  return "";
}

// Decodes one UTF-8 code point at `i` (invalid bytes give U+FFFD and advance by one).
char32_t decode(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte picks the length: 0xxxxxxx gives one, 110xxxxx two, 1110xxxx three and 11110xxx
  // four, while a continuation byte or 0xF8..0xFF gives 0. For "é" (0xC3 0xA9) the length is 2 and
  // cp = (0x03 << 6) | 0x29 = 0xE9.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut short by the end of the text also lands here, so callers looping over the text
  // always advance.
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_wide(char32_t cp) {
  // Code points in these ranges count as two columns; every other code point, controls and
  // combining marks included, counts as one in display_width.
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Length of the escape sequence starting at text[i] (an ESC byte).
std::size_t escape_length(std::string_view text, std::size_t i) {
  std::size_t j = i + 1;
  if (j >= text.size()) return 1;
  if (text[j] == '[') {  // CSI: parameters, then one final byte in 0x40..0x7E
    ++j;
    while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
    return std::min(text.size(), j + 1) - i;
  }
  if (text[j] == ']') {  // OSC: up to BEL or ESC backslash
    while (j < text.size() && text[j] != '\a' && !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\')) ++j;
    if (j < text.size()) j += text[j] == '\a' ? 1 : 2;
    return std::min(text.size(), j) - i;
  }
  // Any other byte after ESC is taken as a two-byte sequence.
  return 2;
}

}  // namespace

bool detect_styled(std::FILE* stream) {
  // When get_env reports NO_COLOR, styling stays off even on a terminal.
  if (common::get_env("NO_COLOR")) return false;
  return ::isatty(::fileno(stream)) == 1;
}

std::string strip_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x1b) {
      i += escape_length(text, i);
    } else if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f) {
      ++i;
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      i += 2;  // a C1 control character
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i += escape_length(text, i);
      continue;
    }
    width += is_wide(decode(text, i)) ? 2 : 1;
  }
  return width;
}

std::string Terminal::styled(std::string_view text, Style style) const {
  if (!styled_ || style == Style::plain) return std::string(text);
  return std::string(code_of(style)) + std::string(text) + "\x1b[0m";
}

void Terminal::render(std::string& out, std::string_view text, Style style, bool untrusted) const {
  // Unstyled output keeps untrusted text as it is, because cleaning happens only on a styled
  // terminal.
  if (!styled_) {
    out.append(text);
    return;
  }
  out += styled(untrusted ? strip_control(text) : std::string(text), style);
}

void Terminal::write(std::string_view text, Style style, bool untrusted) {
  // Unstyled output is the text itself: a streamed answer writes many small pieces, none worth a copy.
  if (!styled_) {
    write_rendered(text);
    return;
  }
  std::string out;
  render(out, text, style, untrusted);
  write_rendered(out);
}

void Terminal::line(std::string_view text, Style style, bool untrusted) {
  write(text, style, untrusted);
  std::fputc('\n', stream_);
}

void Terminal::panel(const std::vector<std::string>& lines, Style border, std::string_view title) {
  // width is the inner content width: at least the title plus its two spaces, otherwise the widest
  // line. With the title "Help" (4) and lines of 3 and 10 columns it is 10.
  std::size_t width = display_width(title) + 2;
  for (const auto& l : lines) width = std::max(width, display_width(l));
  std::string top = "╭─";
  std::size_t used = 0;
  if (!title.empty()) {
    top += " " + std::string(title) + " ";
    used = display_width(title) + 2;
  }
  // The top spans width + 2 columns between its corners, like the bottom: one dash, then `used`
  // columns of title, then width + 1 - used dashes. With width 10 and "Help" that means five
  // trailing dashes.
  for (std::size_t i = used; i < width + 1; ++i) top += "─";
  line(styled(top + "╮", border));
  for (const auto& l : lines) {
    // width is at least every line's width, so this subtraction does not underflow.
    const std::string pad(width - display_width(l), ' ');
    line(styled("│ ", border) + l + pad + styled(" │", border));
  }
  std::string bottom = "╰";
  for (std::size_t i = 0; i < width + 2; ++i) bottom += "─";
  line(styled(bottom + "╯", border));
}

}  // namespace corvane::cli
