#include "store/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/diag.hpp"

#include "store/filelock.hpp"
#include "store/pathfault.hpp"
#include "store/text.hpp"

namespace qev::atomic {

namespace {

// Storage without a flush of its own (some network and FUSE file systems) answers EINVAL or
// ENOTSUP; there is nothing more to wait for then.
bool flush_unsupported(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP; }

store_fault::PathFault& flush_fault() {
  static auto* f = new store_fault::PathFault();  // outlives every saver
  return *f;
}

// Flushes the folder entry that the rename changed.
Result sync_folder(const std::filesystem::path& folder) {
  if (int err = flush_fault().at(folder)) return std::unexpected(IoError::from_errno(err, "open " + folder.string()));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + folder.string()));
  Result r;
  if (::fsync(fd) != 0 && !flush_unsupported(errno))
    r = std::unexpected(IoError::from_errno(errno, "fsync " + folder.string()));
  ::close(fd);
  return r;
}

Result posix_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

Result make_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The umask may have taken more than asked; a folder of ours is the user's alone.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(IoError::from_errno(errno, "chmod " + folder.string()));
    return {};
  }
  const int err = errno;
  struct ::stat st {};
  if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
  return std::unexpected(IoError::from_errno(err, "create " + folder.string()));
}

}  // namespace

mode_t replacement_mode(const std::filesystem::path& target) {
  struct ::stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0600;
  return st.st_mode & 0600;
}

Result write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "create " + path.string()));
  // A file this call created does not outlive its failure.
  auto fail = [&](int err, const char* what) -> Result {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(IoError::from_errno(err, what + path.string()));
  };
  if (::fchmod(fd, mode) != 0) return fail(errno, "chmod ");
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write ");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushed before anything can rename it into place, so only whole content is published.
  if (::fsync(fd) != 0 && !flush_unsupported(errno)) return fail(errno, "fsync ");
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(IoError::from_errno(err, "close " + path.string()));
  }
  return {};
}

Result write_temp(const std::filesystem::path& tmp, const std::filesystem::path& target,
                  std::span<const uint8_t> bytes) {
  // Under the target's lock nobody else writes this name: what is there is a dead saver's.
  // unlink removes a planted link itself, never what it points to.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
    return std::unexpected(IoError::from_errno(errno, "remove " + tmp.string()));
  return write_new_file(tmp, bytes, replacement_mode(target));
}

void flush_folder_after_rename(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // The new name must survive a power cut too; when that cannot be had, the change is still
  // made and readers already see it.
  if (auto r = sync_folder(folder); !r)
    diag::keyed("STORE_FOLDER_FLUSH_FAILED",
                target.string() + " was replaced, but its folder could not be flushed: " + r.error().message());
}

Result create_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct ::stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR, "create " + folder.string()));
      break;
    }
    if (errno != ENOENT) return std::unexpected(IoError::from_errno(errno, "create " + folder.string()));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (auto made = make_folder(*it); !made) return made;
  return {};
}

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
  auto turn = filelock::DocumentLock::acquire(target);
  if (!turn) return std::unexpected(std::move(turn.error()));
  const std::filesystem::path tmp = temp_path(target);
  if (auto w = write_temp(tmp, target, bytes); !w) return w;
  if (auto r = rename_with_retry(tmp, target, hooks); !r) {
    ::unlink(tmp.c_str());  // best effort; the error reported is the rename's
    return r;
  }
  flush_folder_after_rename(target);
  return {};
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

namespace testing {
void set_folder_flush_fault(FlushFault f) { flush_fault().set(std::move(f)); }
}  // namespace testing

}  // namespace qev::atomic
