#include "src/builtin_skill_runtime/text_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "src/builtin_skill_runtime/skill.hpp"

namespace tinker {
namespace {

// Length of the sequence a lead byte announces; 0 for a byte that cannot start one.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool valid_continuation(unsigned char lead, std::size_t index, unsigned char byte) {
  if ((byte & 0xC0) != 0x80) return false;
  if (index != 1) return true;
  // Second bytes that would make overlong forms, surrogates or code points past U+10FFFF.
  if (lead == 0xE0) return byte >= 0xA0;
  if (lead == 0xED) return byte <= 0x9F;
  if (lead == 0xF0) return byte >= 0x90;
  if (lead == 0xF4) return byte <= 0x8F;
  return true;
}

[[noreturn]] void decode_failure(unsigned char byte, std::size_t position, const char* reason) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", byte);
  throw SkillError(std::string("'utf-8' codec can't decode byte ") + hex + " in position " + std::to_string(position) +
                   ": " + reason);
}

std::string size_text(std::size_t max_bytes) {
  return max_bytes % (std::size_t{1} << 20) == 0 ? std::to_string(max_bytes >> 20) + " MiB"
                                                 : std::to_string(max_bytes) + " bytes";
}

// Reads until end of file, but never more than `max_bytes`; false when there was more.
bool read_capped(int fd, std::size_t max_bytes, std::string& out, const std::string& what) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + what);
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return false;
  }
}


}  // namespace

void require_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const int length = sequence_length(lead);
    if (length == 0) decode_failure(lead, i, "invalid start byte");
    for (int k = 1; k < length; ++k) {
      if (i + static_cast<std::size_t>(k) >= bytes.size()) decode_failure(lead, i, "unexpected end of data");
      if (!valid_continuation(lead, static_cast<std::size_t>(k), static_cast<unsigned char>(bytes[i + k]))) {
        decode_failure(lead, i, "invalid continuation byte");
      }
    }
    i += static_cast<std::size_t>(length);
  }
}

std::string read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Opening a FIFO for reading blocks until a writer comes, and a device never ends: open without
  // blocking, look at what was opened, and only then read.
  const std::string too_large = "file larger than " + size_text(max_bytes) + ": " + path.string();
  common::UniqueFd fd(common::open_regular_file(path, max_bytes));
  if (fd.get() < 0) {
    if (errno == EINVAL) throw SkillError("not a regular file: " + path.string());
    if (errno == EFBIG) throw SkillError(too_large);
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  std::string bytes;
  // The size was checked, but the file may grow while it is read.
  if (!read_capped(fd.get(), max_bytes, bytes, path.string())) throw SkillError(too_large);
  require_utf8(bytes);
  return bytes;
}

std::string read_utf8_stdin(std::size_t max_bytes) {
  std::string bytes;
  if (!read_capped(STDIN_FILENO, max_bytes, bytes, "standard input")) {
    throw SkillError("standard input larger than " + size_text(max_bytes));
  }
  require_utf8(bytes);
  return bytes;
}

std::filesystem::path resolve_output_path(std::string_view path) {
  std::string text(path);
  if (text == "~" || text.rfind("~/", 0) == 0) text = common::home_dir().string() + text.substr(1);
  return std::filesystem::absolute(text).lexically_normal();
}

void write_output_file(const std::filesystem::path& path, std::string_view content) {
  // The replacement would swap a device or FIFO for a regular file and report success. Checked before
  // the parent directories are made, and on the normal form as well, since "new/../dev" names the
  // device only once "new" exists.
  for (const std::filesystem::path& candidate : {path, path.lexically_normal()}) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) throw SkillError("not a regular file: " + path.string());
    break;
  }
  if (path.has_parent_path()) common::ensure_directory(path.parent_path());
  common::write_file_atomic(path, content);
}

}  // namespace tinker

namespace tinker {
namespace {

// Byte length of the white-space code point at the front of `text`, or 0.
std::size_t blank_at_front(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (text.substr(0, 2) == "\xC2\x85" || text.substr(0, 2) == "\xC2\xA0") return 2;
  if (text.size() < 3) return 0;
  const std::string_view three = text.substr(0, 3);
  if (three == "\xE1\x9A\x80" || three == "\xE3\x80\x80") return 3;  // U+1680, U+3000
  if (three[0] == '\xE2' && three[1] == '\x80') {
    const auto last = static_cast<unsigned char>(three[2]);
    if ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF) return 3;
  }
  if (three == "\xE2\x81\x9F") return 3;  // U+205F
  return 0;
}

// Byte length of the white-space code point at the back of `text`, or 0.
std::size_t blank_at_back(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    if (blank_at_front(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view strip_blanks_left(std::string_view text) {
  while (std::size_t n = blank_at_front(text)) text.remove_prefix(n);
  return text;
}

std::string_view strip_blanks_right(std::string_view text) {
  while (std::size_t n = blank_at_back(text)) text.remove_suffix(n);
  return text;
}

std::string_view strip_blanks(std::string_view text) {
  return strip_blanks_right(strip_blanks_left(text));
}

}  // namespace tinker
