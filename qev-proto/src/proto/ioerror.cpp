/*
 * Builds an IoError from errno, using the code as both kind and os_code.
 */
#include "proto/ioerror.hpp"

#include <cstring>

namespace qev {

IoError IoError::from_errno(int err, std::string context) {
  std::string text = std::strerror(err);
  text += " (os error " + std::to_string(err) + ")";
  if (!context.empty()) text = context + ": " + text;
  return IoError{static_cast<std::errc>(err), std::move(text), err};
}

}  // namespace qev
