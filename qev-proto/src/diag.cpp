/*
 * Writes diagnostic lines to standard error. Each function builds the whole line, final line feed
 * included, in one buffer and hands it to write_all, which loops until every byte is written or a
 * non-retryable error stops it.
 */
#include "diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qev::diag {

namespace {
void write_all(const std::string& buf) {
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      // Retrying is correct here: an interrupted write that returns -1 has written nothing.
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    // A short write leaves the rest for the next pass.
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void line(std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  write_all(buf);
}

void keyed(std::string_view key, std::string_view text) {
  std::string buf;
  buf.reserve(key.size() + text.size() + 3);
  buf.append(key).append(": ").append(text).push_back('\n');
  write_all(buf);
}

void keyed_tight(std::string_view key, std::string_view text) {
  std::string buf;
  buf.reserve(key.size() + text.size() + 2);
  buf.append(key).append(":").append(text).push_back('\n');
  write_all(buf);
}

}  // namespace qev::diag
