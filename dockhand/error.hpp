#pragma once
// Error values of the component manager: a message that nests the messages it wraps.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace dockhand {

// A failure the caller can go on from; the command line prints its message once.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Success (nullopt) or the failure of an operation.
using Status = std::optional<Error>;

// Builds an error from a format; an Error argument prints its full message, so wrapped errors nest.
template <typename... Args>
Error make_error(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value or an error.
template <typename T>
struct Result {
  T value{};
  Status error;
  bool ok() const { return !error.has_value(); }
};

}  // namespace dockhand

template <>
struct fmt::formatter<dockhand::Error> : fmt::formatter<std::string> {
  auto format(const dockhand::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(error.message(), ctx);
  }
};
