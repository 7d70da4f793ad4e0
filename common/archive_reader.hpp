#pragma once
// Sequential reading of tar, tar.gz and zip archives on libarchive's read API.
// Entries and their data are streamed out; writing files, and checking where they go, is the caller's job.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace common {

// What an archive entry is.
enum class ArchiveEntryType { File, Directory, Symlink, Hardlink, Other };

// One entry's header as the archive stores it.
struct ArchiveEntry {
  std::string path;  // as stored, not cleaned or checked
  ArchiveEntryType type = ArchiveEntryType::Other;
  std::uint32_t mode = 0;  // permission and type bits as stored
  std::int64_t size = 0;
  std::string link_target;  // for links
};

// The archive could not be opened or is damaged; the message comes from libarchive.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which container formats to accept.
enum class ArchiveFormat { TarGz, Zip, Any };

// Reads one archive file front to back. Not copyable; one thread at a time.
class ArchiveReader {
 public:
  // Opens `path`; throws ArchiveError.
  ArchiveReader(const std::filesystem::path& path, ArchiveFormat format);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry's header, or nullopt at the end. Throws ArchiveError on a damaged archive.
  std::optional<ArchiveEntry> next();

  // Streams the current entry's data to `sink` in chunks; a sink returning false stops early.
  // Throws ArchiveError when the data cannot be read.
  void read_data(const std::function<bool(std::string_view)>& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An entry name as a relative path that stays below the directory it is unpacked into, or nullopt:
// empty names, absolute and drive-letter roots and names that climb out with ".." are refused.
std::optional<std::filesystem::path> safe_entry_path(std::string_view entry_name);

}  // namespace common
