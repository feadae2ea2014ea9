#include "store/atomic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "store/filelock.hpp"
#include "store/text.hpp"

namespace qev::atomic {

namespace {

// Storage without a flush of its own (some network and FUSE file systems) answers EINVAL or
// ENOTSUP; there is nothing more to wait for then.
bool flush_unsupported(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP; }

// Creates the temporary file (never an existing one), writes every byte and flushes it to the
// device, so the rename can only ever publish whole content.
Result write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // A file this call created does not outlive its failure: a unique name would stay for good.
  auto fail = [&](int err) -> Result {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(IoError::from_errno(err));
  };
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 && !flush_unsupported(errno)) return fail(errno);
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}

// Flushes the folder entry that the rename changed.
Result sync_folder(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  Result r;
  if (::fsync(fd) != 0 && !flush_unsupported(errno)) r = std::unexpected(IoError::from_errno(errno));
  ::close(fd);
  return r;
}

// One name per replacement, so savers in other processes never write into each other's file.
std::filesystem::path unique_temp(const std::filesystem::path& target) {
  static std::atomic<uint64_t> counter{0};
  return std::filesystem::path(temp_path(target).native() + "." + std::to_string(::getpid()) + "-" +
                               std::to_string(counter.fetch_add(1, std::memory_order_relaxed)));
}

Result posix_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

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
  filelock::Guard turn(filelock::Space::Target, target);
  std::filesystem::path tmp = unique_temp(target);
  if (auto w = write_file(tmp, bytes); !w) return w;
  if (auto r = rename_with_retry(tmp, target, hooks); !r) {
    ::unlink(tmp.c_str());  // best effort; the error reported is the rename's
    return r;
  }
  // The new name must survive a power cut too, or the old content could come back.
  return sync_folder(target);
}

Result write(const std::filesystem::path& target, std::string_view bytes, const Hooks& hooks) {
  return write(target, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), hooks);
}

Result rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to, const Hooks& hooks) {
  const Rename& rename = hooks.rename ? hooks.rename : Rename(posix_rename);
  return retry(kRenameAttempts, [&] { return rename(from, to); }, hooks.pause);
}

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
  if (error.os_code) {
    int c = *error.os_code;
    return c == EACCES || c == EPERM || c == EBUSY || c == ETXTBSY;
  }
  return error.kind == std::errc::permission_denied;
}

std::chrono::milliseconds backoff(uint32_t failures) {
  uint64_t ms = std::min<uint64_t>(2 * static_cast<uint64_t>(failures), 50);
  return std::chrono::milliseconds(ms);
}

}  // namespace qev::atomic
