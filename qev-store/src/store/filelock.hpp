#pragma once
// Process-wide locks keyed by file: two hosts in one process may share one data folder, and
// their savers must take turns. Documents (a load-modify-save) and targets (one replacement)
// have separate key spaces, so a document's update may replace its own file while holding
// its lock. Locks are taken in that order only: document, then target.
#include <filesystem>
#include <string>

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

}  // namespace qev::filelock
