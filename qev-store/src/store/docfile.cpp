#include "store/docfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "proto/diag.hpp"
#include "store/atomic.hpp"

namespace qev::docfile {

namespace {

// Writes a new file, never over an existing one.
std::expected<void, IoError> write_new(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(IoError::from_errno(err));
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the original can be replaced.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  ::close(fd);
  return {};
}

}  // namespace

Read read(const std::filesystem::path& path) {
  Read out;
  auto bytes = text::read_file(path);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return out;  // Missing
    out.kind = Read::Kind::Unreadable;
    out.error = std::move(bytes.error());
    return out;
  }
  if (!text::is_utf8(*bytes)) {
    out.kind = Read::Kind::Unreadable;
    out.error = IoError::invalid_data("stream did not contain valid UTF-8");
    return out;
  }
  out.kind = Read::Kind::Text;
  out.text = std::move(*bytes);
  return out;
}

std::expected<void, IoError> save_pretty(const std::filesystem::path& path, const json::Value& doc) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(IoError{static_cast<std::errc>(ec.value()), ec.message(), ec.value()});
  }
  auto bytes = json::pretty(doc);
  if (!bytes) return std::unexpected(IoError::other(bytes.error()));
  return atomic::write(path, std::string_view(*bytes));
}

std::expected<std::filesystem::path, IoError> set_aside(const std::filesystem::path& path, std::string_view text) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string base = path.native() + ".unparsed-" + std::to_string(secs < 0 ? 0 : secs);
  for (int n = 0;; ++n) {
    std::filesystem::path aside = n == 0 ? base : base + "-" + std::to_string(n);
    auto written = write_new(aside, text);
    if (written) {
      diag::keyed("STORE_FILE_SET_ASIDE", path.string() + " does not parse; kept as " + aside.string() +
                                              " before it is replaced");
      return aside;
    }
    if (written.error().os_code != EEXIST || n >= 1000) return std::unexpected(std::move(written.error()));
  }
}

}  // namespace qev::docfile
