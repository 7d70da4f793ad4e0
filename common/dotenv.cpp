/*
 * Turns .env text into key/value pairs in file order, finds a .env by walking up from a directory,
 * and exports the pairs with setenv. A quoted value is decoded by unquote and may run past its
 * line; the parser then resumes after the line holding the closing quote. Duplicate keys stay as
 * separate pairs.
 */
#include "common/dotenv.hpp"

#include <cstdlib>

#include "common/files.hpp"
#include "common/strings.hpp"

namespace common {
namespace {

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Reads a quoted value starting after the opening quote; returns the value and the rest.
std::string unquote(std::string_view body, char quote, bool& closed) {
  // Double quotes decode \n \t \r \" and \\, while single quotes decode only \' and \\. Any other
  // backslash is kept with the character after it, so \x stays \x. Without a closing quote, closed
  // stays false and all text read is returned.
  std::string out;
  closed = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == quote) {
      closed = true;
      return out;
    }
    if (c == '\\' && i + 1 < body.size()) {
      const char n = body[i + 1];
      if (quote == '"') {
        switch (n) {
          case 'n': out += '\n'; ++i; continue;
          case 't': out += '\t'; ++i; continue;
          case 'r': out += '\r'; ++i; continue;
          case '"': out += '"'; ++i; continue;
          case '\\': out += '\\'; ++i; continue;
          default: break;
        }
      } else if (n == '\'' || n == '\\') {
        out += n;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> result;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    // On a last line with no newline this passes the end, and the loop stops.
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // 7 is the length of "export ".
    if (line.rfind("export ", 0) == 0) line = trim_left(line.substr(7));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    bool valid_key = true;
    for (char c : key) valid_key = valid_key && is_key_char(c);
    if (!valid_key) continue;
    std::string_view raw = trim_left(line.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      // A quoted value may span lines: take the rest of the text and find the closing quote.
      const std::size_t line_start = static_cast<std::size_t>(raw.data() - text.data());
      bool closed = false;
      value = unquote(text.substr(line_start + 1), quote, closed);
      if (!closed) {
        value = unquote(raw.substr(1), quote, closed);  // unterminated: keep the line's text
      } else {
        // Skip past the closing quote and the rest of its line.
        std::size_t consumed = line_start + 1;
        // Finds the closing quote with the same escape skipping as unquote, so an escaped quote
        // does not end the value.
        for (std::size_t i = consumed; i < text.size(); ++i) {
          if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            continue;
          }
          if (text[i] == quote) {
            consumed = i + 1;
            break;
          }
        }
        const std::size_t eol = text.find('\n', consumed);
        // Whatever follows the closing quote on its line is dropped: KEY="a" junk gives a.
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
      }
    } else {
      // A comment starts only at " #", so FOO=a#b keeps a#b, and FOO=bar # note gives bar.
      const std::size_t hash = raw.find(" #");
      value = std::string(trim(hash == std::string_view::npos ? raw : raw.substr(0, hash)));
    }
    result.emplace_back(std::string(key), std::move(value));
  }
  return result;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start,
                                                 const std::filesystem::path& stop_at) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec).lexically_normal();
  const std::filesystem::path stop = std::filesystem::absolute(stop_at, ec).lexically_normal();
  // The start directory is searched before any comparison with stop, even when the two are equal.
  if (std::filesystem::is_regular_file(dir / ".env", ec)) return dir / ".env";
  while (true) {
    if (dir == stop) return std::nullopt;
    std::filesystem::path parent = dir.parent_path();
    // At the root, parent_path returns the same path, which ends the walk.
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
    if (dir == stop) return std::nullopt;
    if (std::filesystem::is_regular_file(dir / ".env", ec)) return dir / ".env";
  }
}

void load_dotenv(const std::filesystem::path& file, bool override_existing) {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(file);
  } catch (const std::exception&) {
    // Read failures are treated like a missing file.
    return;
  }
  if (!text) return;
  // With override_existing off, the first of duplicate keys wins; with it on, the last one does.
  for (const auto& [key, value] : parse_dotenv(*text)) {
    ::setenv(key.c_str(), value.c_str(), override_existing ? 1 : 0);
  }
}

}  // namespace common
