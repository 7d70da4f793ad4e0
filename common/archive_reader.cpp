/*
 * Wraps libarchive to read an archive one entry at a time. The constructor enables gzip with tar,
 * zip only, or every filter and format, then opens the file. Each call to next() moves to the next
 * header and returns its path, type, mode, size and link target. read_data then streams that
 * entry's body to a sink in 64 KiB chunks, so it must follow next() for the same entry. Failures
 * are raised as ArchiveError with libarchive's message. safe_entry_path turns an entry name into a
 * relative path that cannot reach above the target directory.
 */
#include "common/archive_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cctype>

namespace common {

// The handle is owned here and freed by the ArchiveReader destructor.
struct ArchiveReader::Impl {
  archive* handle = nullptr;
  std::string error_text() const {
    const char* text = archive_error_string(handle);
    return text ? text : "unknown archive error";
  }
};

namespace {

ArchiveEntryType entry_type(archive_entry* entry) {
  // The hard-link check runs before the file type, so a hard link is reported as Hardlink whatever
  // file type it records.
  if (archive_entry_hardlink_utf8(entry) || archive_entry_hardlink(entry)) return ArchiveEntryType::Hardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return ArchiveEntryType::File;
    case AE_IFDIR:
      return ArchiveEntryType::Directory;
    case AE_IFLNK:
      return ArchiveEntryType::Symlink;
    default:
      return ArchiveEntryType::Other;
  }
}

std::string entry_path(archive_entry* entry) {
  // The UTF-8 name is preferred and the raw name is the fallback. An entry with neither gets an
  // empty path, which safe_entry_path rejects.
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}

std::string link_target(archive_entry* entry) {
  const char* target = archive_entry_hardlink_utf8(entry);
  // A hard-link target takes precedence over a symlink target. Entries with neither get an empty
  // string.
  if (!target) target = archive_entry_symlink_utf8(entry);
  return target ? target : "";
}

}  // namespace

ArchiveReader::ArchiveReader(const std::filesystem::path& path, ArchiveFormat format) : impl_(new Impl) {
  impl_->handle = archive_read_new();
  if (!impl_->handle) throw ArchiveError("out of memory");
  archive* a = impl_->handle;
  if (format == ArchiveFormat::TarGz) {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
  } else if (format == ArchiveFormat::Zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
  }
  // The error text is copied before freeing, because it belongs to the handle. The constructor
  // throws, so the destructor will not run, and the handle has to be freed here.
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    std::string text = impl_->error_text();
    archive_read_free(a);
    impl_->handle = nullptr;
    throw ArchiveError(text);
  }
}

ArchiveReader::~ArchiveReader() {
  if (impl_ && impl_->handle) archive_read_free(impl_->handle);
}

std::optional<ArchiveEntry> ArchiveReader::next() {
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(impl_->handle, &entry);
  if (rc == ARCHIVE_EOF) return std::nullopt;
  // Warnings still return the entry. Only codes below ARCHIVE_WARN (failed or fatal) throw.
  if (rc < ARCHIVE_WARN) throw ArchiveError(impl_->error_text());
  ArchiveEntry out;
  out.path = entry_path(entry);
  out.type = entry_type(entry);
  out.mode = static_cast<std::uint32_t>(archive_entry_mode(entry));
  // An entry whose header has no size reports 0.
  out.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  out.link_target = link_target(entry);
  return out;
}

void ArchiveReader::read_data(const std::function<bool(std::string_view)>& sink) {
  char buffer[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(impl_->handle, buffer, sizeof buffer);
    // A result of 0 means the current entry's data is finished. A sink returning false also stops
    // early, leaving the rest of the entry unread.
    if (n == 0) return;
    if (n < 0) throw ArchiveError(impl_->error_text());
    if (!sink(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
  }
}

std::optional<std::filesystem::path> safe_entry_path(std::string_view entry_name) {
  if (entry_name.empty() || entry_name.front() == '/' || entry_name.front() == '\\') return std::nullopt;
  // Drive-letter roots ("C:", "C:\\") mean a place on another system, never a place below the target.
  if (entry_name.size() >= 2 && std::isalpha(static_cast<unsigned char>(entry_name[0])) && entry_name[1] == ':') {
    return std::nullopt;
  }
  // Normalising resolves dot segments before the checks. "a/../b" becomes "b" and is accepted.
  // "../x" keeps ".." first and is rejected. "a/.." becomes "." and is rejected too.
  std::filesystem::path relative = std::filesystem::path(std::string(entry_name)).lexically_normal();
  // has_root_path catches any root that the character checks above did not.
  if (relative.empty() || relative.has_root_path()) return std::nullopt;
  const auto first = *relative.begin();
  if (first == "." || first == "..") return std::nullopt;
  return relative;
}

}  // namespace common
