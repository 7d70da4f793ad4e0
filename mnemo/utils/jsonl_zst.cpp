/*
 * Writes and reads Zstandard-compressed JSON-lines files. JsonlZstWriter collects lines in
 * Stream::pending, compresses them into the AtomicFileWriter in batches of about a mebibyte, and
 * commit() ends the frame before it commits the file, so the committed target holds a complete
 * frame. read_jsonl_zst streams a file through a decompression context, splits the output on
 * newlines across read chunks and hands each non-blank line to the callback.
 */
#include "mnemo/utils/jsonl_zst.hpp"

#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/json_util.hpp"
#include "common/files.hpp"
#include "mnemo/utils/atomic_file.hpp"

namespace mnemo {

// Compression state: the context, an output buffer of the size zstd recommends for streaming, and
// the lines not yet compressed.
struct JsonlZstWriter::Stream {
  ZSTD_CCtx* ctx = nullptr;
  std::vector<char> out;
  std::string pending;
  ~Stream() { ZSTD_freeCCtx(ctx); }
};

JsonlZstWriter::JsonlZstWriter(const std::filesystem::path& target, int level)
    : file_(std::make_unique<AtomicFileWriter>(target)), stream_(std::make_unique<Stream>()) {
  stream_->ctx = ZSTD_createCCtx();
  if (stream_->ctx == nullptr) throw std::runtime_error("cannot create a zstd context");
  ZSTD_CCtx_setParameter(stream_->ctx, ZSTD_c_compressionLevel, level);
  stream_->out.resize(ZSTD_CStreamOutSize());
}

JsonlZstWriter::~JsonlZstWriter() = default;

// With end false the loop runs until every input byte is consumed; with end true it runs until
// ZSTD_compressStream2 reports nothing left to flush, which closes the frame. Each pass writes
// whatever it produced.
void JsonlZstWriter::compress(std::string_view data, bool end) {
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{stream_->out.data(), stream_->out.size(), 0};
    const std::size_t remaining = ZSTD_compressStream2(stream_->ctx, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(remaining)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(remaining));
    file_->write(std::string_view(stream_->out.data(), out.pos));
    if (end ? remaining == 0 : in.pos == in.size) break;
  }
}

void JsonlZstWriter::write_line(std::string_view line) {
  auto& pending = stream_->pending;
  pending.append(line);
  pending.push_back('\n');
  // 1u << 20 is 1 MiB; below it lines only accumulate.
  if (pending.size() >= (1u << 20)) {
    compress(pending, false);
    pending.clear();
  }
}

void JsonlZstWriter::write_json(const nlohmann::ordered_json& value) {
  write_line(common::dump_json(value));
}

void JsonlZstWriter::commit() {
  // The frame has to be ended before the file is committed, or the committed file would hold a
  // truncated stream.
  compress(stream_->pending, true);
  stream_->pending.clear();
  file_->commit();
}

bool read_jsonl_zst(const std::filesystem::path& path, const std::function<void(std::string_view)>& on_line) {
  const int fd = common::open_regular_file(path, kMaxJsonlZstBytes);
  if (fd < 0) {
    // Only a missing file counts as absent; any other open failure throws.
    if (errno == ENOENT) return false;
    throw std::runtime_error("cannot open " + path.string() + ": " + std::generic_category().message(errno));
  }
  // Closes the descriptor and frees the context on every exit, including the throw when creating
  // the context failed.
  struct Guard {
    int fd;
    ZSTD_DCtx* ctx;
    ~Guard() {
      ::close(fd);
      ZSTD_freeDCtx(ctx);
    }
  } guard{fd, ZSTD_createDCtx()};
  if (guard.ctx == nullptr) throw std::runtime_error("cannot create a zstd context");
  // The window of a frame sets how much memory decoding needs; a forged header must not ask for gigabytes.
  ZSTD_DCtx_setParameter(guard.ctx, ZSTD_d_windowLogMax, 27);

  std::vector<char> in_buffer(ZSTD_DStreamInSize());
  std::vector<char> out_buffer(ZSTD_DStreamOutSize());
  std::string line;
  // ZSTD_decompressStream returns 0 only once a frame is fully decoded and flushed, so a nonzero
  // last value at the end of input means the stream stopped mid-frame. An empty file has no input
  // and returns true with no lines.
  std::size_t last_status = 0;
  bool any_input = false;
  // Delivers each completed line and carries the unterminated tail in line into the next chunk.
  // Lines of only spaces, tabs and carriage returns are skipped, and a trailing carriage return
  // stays in the delivered line.
  auto deliver = [&](const char* data, std::size_t size) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] != '\n') continue;
      line.append(data + start, i - start);
      if (line.find_first_not_of(" \t\r") != std::string::npos) on_line(line);
      line.clear();
      start = i + 1;
    }
    line.append(data + start, size - start);
    if (line.size() > kMaxJsonlLineBytes) throw std::runtime_error("line too long in " + path.string());
  };
  for (;;) {
    const ssize_t n = ::read(fd, in_buffer.data(), in_buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read " + path.string() + ": " + std::generic_category().message(errno));
    }
    if (n == 0) break;
    any_input = true;
    ZSTD_inBuffer in{in_buffer.data(), static_cast<std::size_t>(n), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
      last_status = ZSTD_decompressStream(guard.ctx, &out, &in);
      if (ZSTD_isError(last_status)) {
        throw std::runtime_error("damaged zstd stream in " + path.string() + ": " + ZSTD_getErrorName(last_status));
      }
      deliver(out_buffer.data(), out.pos);
    }
  }
  if (any_input && last_status != 0) throw std::runtime_error("truncated zstd stream in " + path.string());
  // A last line without a newline is still delivered.
  if (line.find_first_not_of(" \t\r") != std::string::npos) on_line(line);
  return true;
}

}  // namespace mnemo
