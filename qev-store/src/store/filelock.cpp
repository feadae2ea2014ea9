#include "store/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "store/atomic.hpp"

namespace qev::filelock {

namespace {

// Guard's table, and DocumentLock's in-process stage (its own keys: a Guard holder may take
// a DocumentLock of the same file).
struct Slot {
  std::mutex mu;
  int users = 0;
};

template <class Key>
struct Table {
  std::mutex mu;
  std::map<Key, Slot*> slots;

  Slot* join(const Key& key) {
    std::lock_guard<std::mutex> l(mu);
    auto& slot = slots[key];
    if (slot == nullptr) slot = new Slot();
    ++slot->users;
    return slot;
  }
  void leave(const Key& key, Slot* slot) {
    std::lock_guard<std::mutex> l(mu);
    if (--slot->users == 0) {
      slots.erase(key);
      delete slot;
    }
  }
};

Table<std::pair<Space, std::string>>& guards() {
  static auto* t = new Table<std::pair<Space, std::string>>();  // outlives every saver
  return *t;
}

Table<std::string>& documents() {
  static auto* t = new Table<std::string>();
  return *t;
}

// The document locks this thread holds, with their nesting depth.
std::map<std::string, int>& held_here() {
  thread_local std::map<std::string, int> held;
  return held;
}

IoError timed_out(const std::filesystem::path& lock, std::chrono::milliseconds wait) {
  return IoError{std::errc::timed_out,
                 "another saver holds " + lock.string() + "; gave up after " + std::to_string(wait.count()) + " ms",
                 std::nullopt};
}

// Opens the lock file, creating it. Whatever else sits at its name (a link, a FIFO, a device)
// is never opened through: it is removed and a lock file made in its place.
std::expected<int, IoError> open_lock_file(const std::filesystem::path& lock) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    int err = errno;
    if (fd >= 0) {
      struct ::stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
      ::close(fd);
      err = ELOOP;
    }
    if (err != ELOOP || attempt >= 2) return std::unexpected(IoError::from_errno(err, "open " + lock.string()));
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(IoError::from_errno(errno, "remove " + lock.string()));
  }
}

}  // namespace

std::string key_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  if (!ec) return canonical.string();
  auto absolute = std::filesystem::absolute(path, ec);
  if (!ec) return absolute.lexically_normal().string();
  return path.lexically_normal().string();
}

struct Guard::Entry {
  std::pair<Space, std::string> key;
  Slot* slot;
};

Guard::Guard(Space space, const std::filesystem::path& path) {
  auto key = std::make_pair(space, key_of(path));
  Slot* slot = guards().join(key);
  entry_ = new Entry{std::move(key), slot};
  slot->mu.lock();
}

Guard::~Guard() {
  entry_->slot->mu.unlock();
  guards().leave(entry_->key, entry_->slot);
  delete entry_;
}

std::filesystem::path lock_path(const std::filesystem::path& document) {
  std::string name = atomic::temp_path(document).native();
  name.resize(name.size() - 4);  // ".tmp"
  return std::filesystem::path(name + ".lock");
}

struct DocumentLock::State {
  std::string key;
  Slot* slot = nullptr;  // null for a nested lock
  int fd = -1;
};

DocumentLock::DocumentLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
DocumentLock::DocumentLock(DocumentLock&&) noexcept = default;
DocumentLock& DocumentLock::operator=(DocumentLock&& other) noexcept {
  if (this != &other) {
    DocumentLock gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

DocumentLock::~DocumentLock() {
  if (!state_) return;
  auto& held = held_here();
  if (auto it = held.find(state_->key); it != held.end() && --it->second == 0) held.erase(it);
  if (state_->slot == nullptr) return;
  ::close(state_->fd);  // releases the flock
  state_->slot->mu.unlock();
  documents().leave(state_->key, state_->slot);
}

std::expected<DocumentLock, IoError> DocumentLock::acquire(const std::filesystem::path& document,
                                                           std::chrono::milliseconds wait) {
  auto state = std::make_unique<State>();
  state->key = key_of(document);
  auto& held = held_here();
  if (auto it = held.find(state->key); it != held.end()) {
    ++it->second;
    return DocumentLock(std::move(state));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::filesystem::path lock = lock_path(document);
  // Threads of this process take turns on a mutex; only the one in front polls the file lock.
  // Neither has a timed wait that every tool understands, so both are polled, with pauses
  // short enough that a saver that just let go is followed quickly.
  auto pause = [](int tries) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(200 << std::min(tries, 4), 2000)));
  };
  Slot* slot = documents().join(state->key);
  for (int tries = 0; !slot->mu.try_lock(); ++tries) {
    if (std::chrono::steady_clock::now() >= deadline) {
      documents().leave(state->key, slot);
      return std::unexpected(timed_out(lock, wait));
    }
    pause(tries);
  }
  auto release = [&] {
    slot->mu.unlock();
    documents().leave(state->key, slot);
  };
  auto fd = open_lock_file(lock);
  if (!fd) {
    release();
    return std::unexpected(std::move(fd.error()));
  }
  for (int tries = 0;; ++tries) {
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(*fd);
      release();
      if (err != EWOULDBLOCK) return std::unexpected(IoError::from_errno(err, "lock " + lock.string()));
      return std::unexpected(timed_out(lock, wait));
    }
    pause(tries);
  }
  state->slot = slot;
  state->fd = *fd;
  held.emplace(state->key, 1);
  return DocumentLock(std::move(state));
}

}  // namespace qev::filelock
