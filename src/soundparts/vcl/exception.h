// The plain exception class of the component library: an exception with a message text.
// Texts are single-byte Windows-1252 strings; they are converted only where a person sees them
// (Cp1252ToUtf8 in cp1252.h for a UTF-8 terminal).
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace soundparts {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace soundparts
