#pragma once
// Styled output for the command-line chat: colours only on a terminal without NO_COLOR, control
// characters from model or tool text removed on a terminal, and simple bordered panels.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

enum class Style { plain, bold, dim, dim_italic, red, red_bold, yellow, green, cyan, blue };

// An output stream and whether it is a styled terminal.
class Terminal {
 public:
  // `styled` is usually detect_styled(stream).
  Terminal(std::FILE* stream, bool styled) : stream_(stream), styled_(styled) {}

  bool styled() const { return styled_; }
  // Writes `text` in `style`; untrusted text is cleaned of control sequences on a terminal.
  void write(std::string_view text, Style style = Style::plain, bool untrusted = false);
  void line(std::string_view text = {}, Style style = Style::plain, bool untrusted = false);
  // Appends to `out` exactly what write() would write, for callers that gather output first.
  void render(std::string& out, std::string_view text, Style style = Style::plain, bool untrusted = false) const;
  // Writes bytes made by render() as they are.
  void write_rendered(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stream_); }
  // A bordered box around `lines` (each may hold style markers made by `styled`), with a title.
  void panel(const std::vector<std::string>& lines, Style border, std::string_view title = {});
  void flush() { std::fflush(stream_); }

  // `text` wrapped in the escape codes of `style` (unchanged when not styled).
  std::string styled(std::string_view text, Style style) const;

 private:
  std::FILE* stream_;
  bool styled_;
};

// True when `stream` is a terminal and NO_COLOR is not set.
bool detect_styled(std::FILE* stream);

// Removes escape sequences and C0/C1 control characters other than newline and tab.
std::string strip_control(std::string_view text);

// Display width of a line without its escape sequences (East-Asian wide characters count two).
std::size_t display_width(std::string_view text);

}  // namespace corvane::cli
