#pragma once
// Cutting one file's text into chunks: byte windows for any text, structure-aware for Markdown.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mnemo/schema/file_records.hpp"

namespace mnemo {

struct ChunkedFile {
  FileNode node;
  std::vector<FileChunk> chunks;
};

struct DefaultChunkOptions {
  std::size_t chunk_byte_size = 10000;  // raised to at least 100
  std::size_t overlap_byte_size = 100;  // raised to at least 4
};

struct MarkdownChunkOptions {
  std::size_t chunk_chars = 10000;  // raised to at least 100
  bool embed_toc = true;
};

// `rel_path` is the workspace-relative path recorded in node and chunks; `text` is valid UTF-8.
ChunkedFile chunk_default(const std::string& rel_path, double mtime, std::string_view text,
                          DefaultChunkOptions options);
ChunkedFile chunk_markdown(const std::string& rel_path, double mtime, std::string_view text,
                           MarkdownChunkOptions options);

// Removes bytes that do not form complete UTF-8 sequences (window edges cut characters).
std::string drop_invalid_utf8(std::string_view bytes);

}  // namespace mnemo
