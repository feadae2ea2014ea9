// Thread counts for tests that check nothing is left running. A joined thread can stay in
// the kernel's task list for a moment on a loaded machine, so neither a baseline nor a final
// count is read just once: the final one is polled with the test's own helper.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace qev::testsupport {

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count once threads that were just joined have left: the same over a few reads.
inline std::size_t settled_thread_count() {
  std::size_t last = thread_count();
  for (int same = 0, i = 0; same < 3 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = thread_count();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace qev::testsupport
