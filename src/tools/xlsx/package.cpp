/*
 * Opens an .xlsx file as a zip archive and reads its parts under size limits. The constructor
 * opens the path with the file-size cap, turns errno into messages, and hands the descriptor to
 * libzip; the destructor discards the archive. Every read goes through open_part and then
 * stream_capped. open_part checks a part's declared size and compression ratio before
 * decompressing it. stream_capped then counts the bytes actually produced against a per-part cap
 * and against inflated_, a running total shared by all reads on this Package. The free helpers
 * resolve relationship targets, name a part's _rels part, and find XML children and attributes by
 * local name, ignoring prefixes.
 */
#include "src/tools/xlsx/package.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/files.hpp"

namespace corvane::xlsx {
namespace {

std::string quoted(std::string_view part) {
  return "'" + std::string(part) + "'";
}

}  // namespace

Package::Package(const std::filesystem::path& path, const ReadLimits& limits) : limits_(limits) {
  const int fd = common::open_regular_file(path, static_cast<std::size_t>(limits.max_file_bytes));
  if (fd < 0) {
    // errno is saved immediately, before any other call can change it. EINVAL and EFBIG get their
    // own messages; any other code uses the system text.
    const int error = errno;
    if (error == EINVAL) throw XlsxError("not a regular file");
    if (error == EFBIG) throw XlsxError("the workbook is larger than the reading limit");
    throw XlsxError(std::generic_category().message(error));
  }
  int zip_error = 0;
  zip_ = zip_fdopen(fd, ZIP_RDONLY, &zip_error);
  // libzip takes ownership of the descriptor only when zip_fdopen succeeds, so on failure it is
  // closed here.
  if (!zip_) {
    ::close(fd);
    if (zip_error == ZIP_ER_NOZIP) {
      throw XlsxError(
          "file is not an .xlsx workbook (not a zip archive; encrypted workbooks and .xls files "
          "cannot be read)");
    }
    // Turns the libzip error code into text; zip_error_fini releases what zip_error_init_with_code
    // set up.
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error);
    std::string message = std::string("cannot open the workbook: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
    throw XlsxError(message);
  }
}

Package::~Package() {
  // The archive is read-only, so it is discarded rather than closed with writes.
  if (zip_) zip_discard(zip_);
}

// The exact name is tried first, so it wins over a case-insensitive match when names differ only
// in case. The result is negative when the part is absent.
zip_int64_t Package::locate(std::string_view part) const {
  const std::string name(part);
  zip_int64_t index = zip_name_locate(zip_, name.c_str(), ZIP_FL_ENC_GUESS);
  // Part names are case-insensitive in the packaging rules; some writers differ in case.
  if (index < 0) index = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
  return index;
}

bool Package::has(std::string_view part) const {
  return locate(part) >= 0;
}

// Returns the directory's declared size clamped to max_part_bytes, or 0 when the part is absent or
// its size is unrecorded. It is a claim, not a measurement.
std::uint64_t Package::claimed_size(std::string_view part) const {
  const zip_int64_t index = locate(part);
  zip_stat_t st;
  zip_stat_init(&st);
  if (index < 0 || zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return 0;
  }
  return std::min<std::uint64_t>(st.size, limits_.max_part_bytes);
}

zip_file_t* Package::open_part(std::string_view part, std::uint64_t cap) {
  const zip_int64_t index = locate(part);
  if (index < 0) throw XlsxError("the workbook has no part " + quoted(part));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    throw XlsxError("cannot read part " + quoted(part) + ": " + zip_strerror(zip_));
  }
  if (st.valid & ZIP_STAT_ENCRYPTION_METHOD && st.encryption_method != ZIP_EM_NONE) {
    throw XlsxError("part " + quoted(part) + " is encrypted");
  }
  // A size missing from the directory counts as 0 and passes these checks; the byte counting in
  // stream_capped still limits it.
  const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  const std::uint64_t stored = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  // inflated_ already holds the bytes produced by earlier parts, so the total limit can reject
  // this part before any of it is decompressed.
  if (declared > cap || inflated_ + declared > limits_.max_total_bytes) {
    throw XlsxError("part " + quoted(part) + " inflates to " + std::to_string(declared) +
                    " bytes, more than the reading limit (a zip bomb?)");
  }
  // A stored size of 0 is treated as 1 to avoid dividing by zero. For example, 100,000,000
  // declared bytes from 100,000 stored gives a ratio of 1000. Parts no larger than
  // ratio_checked_from skip the ratio test.
  const std::uint64_t ratio = declared / std::max<std::uint64_t>(stored, 1);
  if (declared > limits_.ratio_checked_from && ratio > limits_.max_ratio) {
    throw XlsxError("part " + quoted(part) + " is compressed " + std::to_string(ratio) +
                    " to 1, more than any real sheet (a zip bomb?)");
  }
  zip_file_t* file = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (!file) throw XlsxError("cannot read part " + quoted(part) + ": " + zip_strerror(zip_));
  return file;
}

void Package::stream(std::string_view part, const std::function<void(const char*, std::size_t)>& sink) {
  stream_capped(part, limits_.max_part_bytes, sink);
}

void Package::stream_capped(std::string_view part, std::uint64_t cap,
                            const std::function<void(const char*, std::size_t)>& sink) {
  zip_file_t* file = open_part(part, cap);
  // Closes the part on every exit, including a throw from the limit check or from the sink.
  struct Closer {
    zip_file_t* file;
    ~Closer() { zip_fclose(file); }
  } closer{file};
  std::vector<char> buffer(1 << 16);
  std::uint64_t read_bytes = 0;
  while (true) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) throw XlsxError("cannot read part " + quoted(part) + ": " + zip_file_strerror(file));
    if (n == 0) break;
    read_bytes += static_cast<std::uint64_t>(n);
    inflated_ += static_cast<std::uint64_t>(n);
    // The stored size is only a claim: the bytes that really come out are what is capped.
    if (read_bytes > cap || inflated_ > limits_.max_total_bytes) {
      throw XlsxError("part " + quoted(part) + " inflates past the reading limit (a zip bomb?)");
    }
    // A chunk that crosses either limit throws before it reaches the sink, so the sink never
    // receives bytes past the cap.
    sink(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Buffers the whole part under the smaller of the two caps, then refuses any DOCTYPE, so entity
// declarations never reach an XML parser.
std::string Package::read_small(std::string_view part) {
  std::string out;
  stream_capped(part, std::min(limits_.max_part_bytes, limits_.max_small_part_bytes),
                [&](const char* data, std::size_t size) { out.append(data, size); });
  refuse_doctype(out, part);
  return out;
}

// A plain substring search, anywhere in the text; it is case-sensitive.
void refuse_doctype(std::string_view xml, std::string_view part) {
  if (xml.find("<!DOCTYPE") != std::string_view::npos) {
    throw XlsxError("part " + quoted(part) + " declares a DOCTYPE, which workbooks never need; refused");
  }
}

// A leading '/' starts from the package root; otherwise the target is relative to the source
// part's folder. For example, "xl/drawings/d.xml" with "../media/a.png" joins to
// "xl/drawings/../media/a.png" and resolves to "xl/media/a.png". A ".." at the root is dropped, so
// the result stays inside the package and has no leading slash.
std::string resolve_part_target(std::string_view source_part, std::string_view target) {
  std::string joined;
  if (!target.empty() && target.front() == '/') {
    joined = std::string(target.substr(1));
  } else {
    const std::size_t slash = source_part.rfind('/');
    joined = (slash == std::string_view::npos ? std::string() : std::string(source_part.substr(0, slash + 1))) +
             std::string(target);
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= makes the last piece count even without a trailing slash.
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string piece = joined.substr(start, end - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& piece : parts) {
    if (!out.empty()) out.push_back('/');
    out += piece;
  }
  return out;
}

// Returns the part after the last colon, or the whole name when there is no colon.
std::string_view local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

pugi::xml_node xml_child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
  }
  return {};
}

// Skips xmlns: declarations, so looking up "r" does not return an xmlns:r namespace declaration.
pugi::xml_attribute xml_attr(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (local_name(a.name()) == local && std::string_view(a.name()).substr(0, 6) != "xmlns:") return a;
  }
  return {};
}

// The parse options come from the caller; a failure throws with pugixml's description of the
// error.
void parse_small_xml(pugi::xml_document& doc, const std::string& text, std::string_view part, unsigned options) {
  const pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size(), options);
  if (!result) throw XlsxError("part '" + std::string(part) + "' is not valid XML: " + result.description());
}

// For example, "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and an empty part gives
// "_rels/.rels".
std::string rels_part_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  const std::string name(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return dir + "_rels/" + name + ".rels";
}

}  // namespace corvane::xlsx
