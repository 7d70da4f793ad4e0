#pragma once
// Reading UTF-8 input and writing outputs for skills, with the messages skills report.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tinker {

// Throws SkillError naming the first byte that is not UTF-8 ("'utf-8' codec can't decode byte 0xff
// in position 3: invalid start byte") unless `bytes` is valid UTF-8.
void require_utf8(std::string_view bytes);

// The most a document or text input may hold; real ones are a few hundred kilobytes.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{64} << 20;

// The whole file, checked as UTF-8; a read failure's message names the path. Only a regular file of
// at most `max_bytes` is read: a device, FIFO or directory is refused ("not a regular file: <path>")
// without blocking, and so is a larger file ("file larger than 64 MiB: <path>").
std::string read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes = MAX_DOCUMENT_BYTES);

// The whole of standard input, checked as UTF-8; more than `max_bytes` is refused.
std::string read_utf8_stdin(std::size_t max_bytes = MAX_DOCUMENT_BYTES);

// "~" or "~/..." expanded to the home directory, then made absolute (without resolving symlinks).
std::filesystem::path resolve_output_path(std::string_view path);

// Creates the parent directories and replaces `path` through a temporary sibling, so a failure
// never leaves a half-written file where an older one stood. An existing `path` that is not a
// regular file (a device, FIFO, socket or directory) is refused before anything is created.
void write_output_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tinker

namespace tinker {

// Removes leading and trailing white space as Unicode defines it (ASCII blanks and controls 0x09-0x0D,
// 0x1C-0x1F, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), so a
// full-width indent typed in Chinese text is trimmed like an ASCII one.
std::string_view strip_blanks(std::string_view text);
std::string_view strip_blanks_left(std::string_view text);
std::string_view strip_blanks_right(std::string_view text);

}  // namespace tinker
