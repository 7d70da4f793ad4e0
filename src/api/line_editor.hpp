#pragma once
// Reads the chat's input lines: libedit with a persistent history on a terminal, plain lines otherwise.
#include <filesystem>
#include <memory>
#include <string>

#include "src/api/interrupt.hpp"

namespace corvane::cli {

enum class InputStatus { line, end_of_input, interrupted };

struct Input {
  InputStatus status = InputStatus::end_of_input;
  std::string text;
};

class LineEditor {
 public:
  // `history_file` is loaded now and appended to after each line.
  explicit LineEditor(std::filesystem::path history_file);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Shows `prompt` and reads one input (Escape then Enter inserts a newline on a terminal).
  Input read(const std::string& prompt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::cli
