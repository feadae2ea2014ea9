#pragma once
// "An I/O error of kind K with message M": the one I/O error type of the project.
#include <optional>
#include <string>
#include <system_error>

namespace qev {

struct IoError {
  std::errc kind{};
  std::string msg;
  std::optional<int> os_code;  // errno, when the error came from the OS

  // Kind "other": no std::errc fits; represented as a default-constructed kind.
  static IoError other(std::string message) { return IoError{std::errc{}, std::move(message), {}}; }
  static IoError invalid_data(std::string message) {
    return IoError{std::errc::illegal_byte_sequence, std::move(message), {}};
  }
  static IoError from_errno(int err, std::string context = {});

  bool is_other() const { return kind == std::errc{}; }
  std::string message() const { return msg; }
};

}  // namespace qev
