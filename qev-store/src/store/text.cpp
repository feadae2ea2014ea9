#include "store/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstdint>
#include <string>

#include "store/pathfault.hpp"

namespace qev::text {

namespace {

// Decodes one code point at s[i] and advances i; a truncated sequence counts as one byte
// that is not white space, so ill-formed input cannot run past the end.
char32_t decode_at(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

IoError a_link(const std::filesystem::path& path) {
  return IoError{std::errc::too_many_symbolic_link_levels, path.string() + " is a symbolic link; left as it is",
                 std::nullopt};
}

IoError not_regular() { return IoError{std::errc::invalid_argument, "not a regular file", std::nullopt}; }

store_fault::PathFault& read_fault() {
  static auto* f = new store_fault::PathFault();  // outlives every reader
  return *f;
}

std::string too_large_text() { return "file larger than " + std::to_string(kMaxFileBytes) + " bytes"; }

}  // namespace

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int len;
    char32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!is_space(decode_at(s, next))) break;
    start = next;
  }
  // Scan forward remembering where the last non-space code point ended.
  size_t end = start;
  size_t i = start;
  while (i < s.size()) {
    if (!is_space(decode_at(s, i))) end = i;
  }
  return s.substr(start, end - start);
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  return read_file(path, Links::Follow);
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, Links links) {
  // Non-blocking open so a FIFO or a device in the file's place cannot hold the thread; only
  // regular files are read, and only up to the cap, so /dev/zero cannot fill memory either.
  // A look before the open keeps device drivers out of it altogether; the fstat after it
  // covers a swap in between.
  if (int err = read_fault().at(path)) return std::unexpected(IoError::from_errno(err));
  const bool follow = links == Links::Follow;
  struct ::stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return std::unexpected(IoError::from_errno(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(a_link(path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0 && errno == ELOOP && !follow) return std::unexpected(a_link(path));
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(not_regular());
  }
  if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    ::close(fd);
    return std::unexpected(IoError{std::errc::file_too_large, too_large_text(), std::nullopt});
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(IoError{std::errc::file_too_large, too_large_text(), std::nullopt});
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!is_utf8(*bytes)) return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  return bytes;
}

namespace testing {
void set_read_fault(ReadFault f) { read_fault().set(std::move(f)); }
}  // namespace testing

}  // namespace qev::text
