/*
 * Replaces a file by writing the bytes to "<name>.tmp" beside it and renaming that over the
 * target. write calls temp_path, then write_file, then rename_with_retry. rename_with_retry drives
 * retry, which repeats the rename while is_retryable says the error may pass, pausing
 * backoff(failures) between attempts. Hooks can replace both the rename and the pause.
 */
#include "atomic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "text.hpp"

namespace qev::atomic {

namespace {

Result write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  // O_TRUNC overwrites any temporary left at the same name; the mode 0666 is narrowed by the
  // umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  // write may take fewer bytes than asked or be interrupted, so the loop resumes from where the
  // last write stopped.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // EINTR from close is not reported as a failure.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

Result posix_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

// "/a/b/roster.json/" drops the trailing slash, finds "roster.json" after "/a/b/", and gives
// "/a/b/roster.json.tmp". "/" has no name and gives "/epoch.tmp", and "a/.." gives
// "a/../epoch.tmp". A non-UTF-8 name becomes "epoch.tmp" in the same folder.
std::filesystem::path temp_path(const std::filesystem::path& target) {
  // The final component, ignoring trailing separators; "", "/", "." and ".." have none.
  const std::string& s = target.native();
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '/') --end;
  size_t start = 0;
  if (end > 0) {
    size_t slash = s.rfind('/', end - 1);
    start = slash == std::string::npos ? 0 : slash + 1;
  }
  std::string name = s.substr(start, end - start);
  if (name.empty() || name == "." || name == "..") {
    std::string base = s;
    if (!base.empty() && base.back() != '/') base.push_back('/');
    return std::filesystem::path(base + "epoch.tmp");
  }
  if (!text::is_utf8(name)) name = "epoch";
  return std::filesystem::path(s.substr(0, start) + name + ".tmp");
}

Result write(const std::filesystem::path& target, std::span<const uint8_t> bytes, const Hooks& hooks) {
  std::filesystem::path tmp = temp_path(target);
  if (auto w = write_file(tmp, bytes); !w) return w;
  if (auto r = rename_with_retry(tmp, target, hooks); !r) {
    ::unlink(tmp.c_str());  // best effort; the error reported is the rename's
    return r;
  }
  return {};
}

Result write(const std::filesystem::path& target, std::string_view bytes, const Hooks& hooks) {
  return write(target, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), hooks);
}

Result rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to, const Hooks& hooks) {
  // An empty hooks.rename falls back to posix_rename; the temporary Rename lives as long as the
  // reference.
  const Rename& rename = hooks.rename ? hooks.rename : Rename(posix_rename);
  return retry(kRenameAttempts, [&] { return rename(from, to); }, hooks.pause);
}

// With maximum 10 and a retryable error every time, there are 10 attempts and 9 pauses of 2, 4, …,
// 18 ms. A non-retryable error returns after its first attempt, and a maximum of 0 or 1 allows a
// single attempt.
Result retry(uint32_t maximum, const Operation& op, const Pause& pause) {
  uint32_t failures = 0;
  for (;;) {
    Result r = op();
    if (r) return r;
    ++failures;
    if (failures >= maximum || !is_retryable(r.error())) return r;
    auto wait = backoff(failures);
    if (pause) {
      pause(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

bool is_retryable(const IoError& error) {
  // An OS code, when present, decides alone; kind is consulted only without one.
  if (error.os_code) {
    int c = *error.os_code;
    return c == EACCES || c == EPERM || c == EBUSY || c == ETXTBSY;
  }
  return error.kind == std::errc::permission_denied;
}

std::chrono::milliseconds backoff(uint32_t failures) {
  // Widened before doubling so a large count cannot wrap. 1 failure gives 2 ms, and 25 or more
  // give 50 ms.
  uint64_t ms = std::min<uint64_t>(2 * static_cast<uint64_t>(failures), 50);
  return std::chrono::milliseconds(ms);
}

}  // namespace qev::atomic
