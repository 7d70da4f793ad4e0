/*
 * Builds a zip in memory with libarchive. The writer streams its output through a C callback into
 * a std::string. Each entry is written as a header with fixed metadata followed by its bytes, and
 * the archive is closed before the string is returned. A failure at any step throws
 * std::runtime_error carrying libarchive's message.
 */
#include "common/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace common {
namespace {

// 1980-01-01 00:00:00 UTC, the earliest time a zip's DOS time field can hold; a fixed stamp keeps
// archives reproducible.
constexpr time_t FIXED_MTIME = 315532800;

// Connects libarchive's write callback to the output string; failed records an exception that was
// caught inside the callback.
struct SinkState {
  std::string* out;
  bool failed = false;
};

// libarchive calls this from C: nothing may be thrown through it.
la_ssize_t append_to_string(struct archive*, void* client, const void* buffer, size_t length) {
  auto* state = static_cast<SinkState*>(client);
  try {
    state->out->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  } catch (...) {
    state->failed = true;
    return -1;
  }
}

[[noreturn]] void fail(struct archive* a, std::string_view what) {
  const char* detail = archive_error_string(a);
  // The error text is read while the archive is still alive; the throw then frees the archive
  // through its owning unique_ptr.
  throw std::runtime_error(std::string("zip: ") + std::string(what) + ": " + (detail ? detail : "unknown error"));
}

}  // namespace

std::string build_zip(const std::vector<ZipEntry>& entries) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (!a) throw std::runtime_error("zip: out of memory");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK) fail(a.get(), "format");
  if (archive_write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK) fail(a.get(), "options");
  // The default blocking pads the last block with zeros, which a zip reader sees as trailing junk.
  archive_write_set_bytes_per_block(a.get(), 0);

  std::string out;
  SinkState state{&out};
  if (archive_write_open(a.get(), &state, nullptr, append_to_string, nullptr) != ARCHIVE_OK) fail(a.get(), "open");

  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  for (const ZipEntry& item : entries) {
    // One entry object is reused for every file, and clearing it drops all fields of the previous
    // file before the new ones are set.
    archive_entry_clear(entry.get());
    archive_entry_set_pathname_utf8(entry.get(), item.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.data.size()));
    archive_entry_set_mtime(entry.get(), FIXED_MTIME, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) fail(a.get(), "entry header");
    // Empty files get only a header. For the rest, a short write counts as a failure.
    if (!item.data.empty() &&
        archive_write_data(a.get(), item.data.data(), item.data.size()) != static_cast<la_ssize_t>(item.data.size())) {
      fail(a.get(), "entry data");
    }
  }
  // The flag is checked as well, so an append failure inside the callback cannot go unreported.
  if (archive_write_close(a.get()) != ARCHIVE_OK || state.failed) fail(a.get(), "close");
  return out;
}

}  // namespace common
