#pragma once
// The one exception that may leave a tool or a turn: the user (or the server) cancelled the chat.
#include <stdexcept>
#include <string>

namespace corvane {

// A cancelled turn; `partial_content` is the text produced before the abort. Its message is the reason.
class ChatAborted : public std::runtime_error {
 public:
  explicit ChatAborted(std::string partial = {}, std::string why = "user_abort")
      : std::runtime_error(why), partial_content(std::move(partial)), reason(std::move(why)) {}

  std::string partial_content;
  std::string reason;
};

}  // namespace corvane
