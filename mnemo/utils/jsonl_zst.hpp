#pragma once
// The engine's compressed JSON-lines state files: one Zstandard stream of UTF-8 lines.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace mnemo {

class AtomicFileWriter;

// Streams lines into a ".jsonl.zst" file through a unique temporary sibling; the target is
// replaced only by commit(). Dropping the writer uncommitted leaves the old file untouched.
class JsonlZstWriter {
 public:
  explicit JsonlZstWriter(const std::filesystem::path& target, int level = 3);
  ~JsonlZstWriter();
  JsonlZstWriter(const JsonlZstWriter&) = delete;
  JsonlZstWriter& operator=(const JsonlZstWriter&) = delete;

  void write_line(std::string_view line);  // a newline is appended
  void write_json(const nlohmann::ordered_json& value);
  void commit();

 private:
  void compress(std::string_view data, bool end);

  std::unique_ptr<AtomicFileWriter> file_;
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// Caps of one read: a state file is at most kMaxJsonlZstBytes compressed and no line may exceed
// kMaxJsonlLineBytes once decompressed (a damaged or hostile frame cannot inflate without bound).
inline constexpr std::size_t kMaxJsonlZstBytes = std::size_t{2} << 30;
inline constexpr std::size_t kMaxJsonlLineBytes = std::size_t{64} << 20;

// Calls on_line for every non-blank line, in order. A missing file yields nothing and returns
// false. A damaged stream, a truncated frame or an over-long line throws std::runtime_error after
// the lines before it were delivered.
bool read_jsonl_zst(const std::filesystem::path& path, const std::function<void(std::string_view)>& on_line);

}  // namespace mnemo
