#pragma once
// Locks keyed by file. Guard: process-wide only (two hosts in one process may share one data
// folder). DocumentLock: shared by every process, an advisory lock on "<name>.lock" beside
// the document, for each load-change-save and each replacement of a store file.
//
// Guard's documents (a load-modify-save) and targets (one replacement) have separate key
// spaces, so a document's update may replace its own file while holding its lock. Locks are
// taken in that order only: Guard, then DocumentLock; a DocumentLock of a roster before those
// of the registry files.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "proto/ioerror.hpp"

namespace qev::filelock {

enum class Space { Document, Target };

// The path as the lock knows it: absolute, normalised, symbolic links of existing folders
// resolved, so two spellings of one file share a lock.
[[nodiscard]] std::string key_of(const std::filesystem::path& path);

// Holds the lock of one file for its lifetime. Entries exist only while someone holds or waits
// for them, so the table never grows past the number of threads.
class Guard {
 public:
  Guard(Space space, const std::filesystem::path& path);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  struct Entry;

 private:
  Entry* entry_;
};

// How long a saver waits for another one before it gives up with an error.
inline constexpr std::chrono::milliseconds kLockWait{10000};

// The lock file of a document: its final name followed by ".lock" ("roster.json.lock"),
// named like the temporary of a replacement. One fixed name per document: it is never
// removed (a removed lock file would let two savers in at once), so it never piles up.
[[nodiscard]] std::filesystem::path lock_path(const std::filesystem::path& document);

// The document's lock across processes for the object's lifetime. A thread that already holds
// it gets a nested lock that costs nothing, so a caller may hold it across its own
// read-change-write and call the store's updates of that file inside. Readers never take it.
// Hold it on the thread that acquired it.
class DocumentLock {
 public:
  // Waits at most `wait` (threads of this process and other processes alike); a timeout is a
  // timed_out error naming the lock file. Creates the lock file (0600, never through a link),
  // but never the folder: a missing folder fails with its ENOENT.
  [[nodiscard]] static std::expected<DocumentLock, IoError> acquire(const std::filesystem::path& document,
                                                                  std::chrono::milliseconds wait = kLockWait);
  DocumentLock(DocumentLock&&) noexcept;
  DocumentLock& operator=(DocumentLock&&) noexcept;
  ~DocumentLock();

  struct State;

 private:
  explicit DocumentLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qev::filelock
