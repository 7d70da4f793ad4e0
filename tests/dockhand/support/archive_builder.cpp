/*
 * Serializes a list of FixtureEntry values into an in-memory archive with libarchive:
 * gzip-filtered restricted pax for TarGz, plain zip otherwise. Entries are written in the given
 * order with their names unchanged, so hostile paths reach the archive as given. Output goes
 * through a write callback that appends to the returned string.
 */
#include "tests/dockhand/support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace docktest {

namespace {

// libarchive write callback: sink is the string given to archive_write_open, and returning the
// full length reports every byte as taken.
la_ssize_t collect(archive*, void* sink, const void* buffer, size_t length) {
  static_cast<std::string*>(sink)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string build_archive(FixtureKind kind, const std::vector<FixtureEntry>& entries) {
  std::string bytes;
  archive* a = archive_write_new();
  if (kind == FixtureKind::TarGz) {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
  }
  // Keeps the last block unpadded, so the string ends with the archive's own data.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &bytes, nullptr, collect, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    // Directories always get 0755 and links 0777; item.mode applies only to regular files.
    if (item.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (!item.link_target.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, item.link_target.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, item.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // Only regular files carry data; an empty file's header already records size 0.
    if (!item.directory && item.link_target.empty() && !item.content.empty()) {
      archive_write_data(a, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the remaining output through collect into bytes before the handle is freed.
  archive_write_close(a);
  archive_write_free(a);
  return bytes;
}

}  // namespace docktest
