/*
 * Validates names and paths handed to file steps and formats values for error messages.
 * resolve_workspace_path checks each relative component with check_name_component, joins it to the
 * canonical workspace, resolves it and requires path_within the root; markdown_gate and
 * is_iso_date are independent checks on single values.
 */
#include "mnemo/utils/workspace_path.hpp"

#include <array>
#include <cstdio>

#include "common/strings.hpp"

namespace mnemo {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool reserved_device(std::string_view value) {
  // The stem is everything before the first ".", so "aux.txt" and "com1.log" are reserved but
  // "COM0" and "console" are not.
  const std::string stem = common::to_upper_ascii(value.substr(0, value.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0)) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

}  // namespace

std::string quote_value(std::string_view value) {
  // Single quotes are used unless the value holds "'" and no '"', so "it's" is shown as "it's" in
  // double quotes without escaping. Bytes from 0x80 up pass through unchanged.
  const bool use_double = value.find('\'') != std::string_view::npos && value.find('"') == std::string_view::npos;
  const char quote = use_double ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
      out += buffer;
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

std::optional<std::string> check_name_component(std::string_view value, std::string_view kind) {
  const std::string k(kind);
  if (value.empty()) return k + " is required";
  // Checks run in this order, so a value failing several reports only the first.
  if (value == "." || value == "..") return k + " cannot be '.' or '..': " + quote_value(value);
  if (is_space(value.front()) || is_space(value.back())) {
    return k + " cannot have leading or trailing whitespace: " + quote_value(value);
  }
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return k + " contains invalid characters (one of < > : \" / \\ | ? * or a control char): " + quote_value(value);
    }
  }
  if (value.back() == '.') return k + " cannot end with '.': " + quote_value(value);
  if (reserved_device(value)) return k + " is a Windows-reserved device name: " + quote_value(value);
  return std::nullopt;
}

bool path_within(const fs::path& path, const fs::path& root) {
  const fs::path p = path.lexically_normal();
  const fs::path r = root.lexically_normal();
  auto pi = p.begin();
  // Whole components are compared: root "/w" does not contain "/work", though a string prefix test
  // would accept it. A root ending in "/" yields an empty last component, which is skipped.
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue;  // the trailing "" of "dir/"
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  return true;
}

ResolvedPath resolve_workspace_path(const fs::path& workspace, std::string_view path, bool allow_root) {
  ResolvedPath result;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(workspace, ec);
  if (ec) {
    result.error = "workspace is not accessible: " + ec.message();
    return result;
  }
  if (path.empty()) {
    if (!allow_root) {
      result.error = "`path` is required";
      return result;
    }
    result.absolute = root;
    return result;
  }
  fs::path given(std::string{path});
  if (!given.is_absolute()) {
    // Components of relative paths are checked, so ".." cannot appear; an absolute path skips this
    // and relies on canonicalisation plus path_within below.
    for (const auto& part : common::split(path, '/')) {
      if (part.empty()) continue;  // "a//b" and a trailing "/" name the same place
      if (auto reason = check_name_component(part, "path component")) {
        result.error = *reason;
        return result;
      }
    }
    given = root / given;
  }
  // Symbolic links are followed here, so a link inside the workspace that points out is refused.
  const fs::path resolved = fs::weakly_canonical(given, ec);
  // A failed resolution gives the same message as a path outside the root.
  if (ec || !path_within(resolved, root)) {
    result.error = std::string(kOutsideWorkspace);
    return result;
  }
  result.absolute = resolved;
  return result;
}

GatedPath markdown_gate(std::string_view path) {
  GatedPath gated{std::string(path), true};
  const fs::path p(gated.path);
  // A name like ".env" has no suffix and becomes ".env.md"; otherwise only a case-insensitive
  // ".md" counts as markdown, so "a.MD" is markdown and "a.png" is not.
  if (!p.has_extension() || (p.filename().string().front() == '.' && p.stem() == p.filename())) {
    gated.path += ".md";
    return gated;
  }
  gated.markdown = common::to_lower_ascii(p.extension().string()) == ".md";
  return gated;
}

bool is_iso_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const int month = std::stoi(std::string(text.substr(5, 2)));
  const int day = std::stoi(std::string(text.substr(8, 2)));
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gets 29 days only when the year is divisible by 4 but not 100, or by 400; year zero
  // is rejected above.
  const int limit = month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
  return day <= limit;
}

}  // namespace mnemo
