#pragma once
// The CPU time this process has used so far (user and system, all threads), in microseconds;
// and which allocator serves malloc here, so a figure says what it was measured with.
#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

namespace qev::bench {

inline double cpu_us() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// The file name of the library whose malloc this process calls ("libc.so.6", "libtcmalloc...").
inline std::string allocator() {
  Dl_info info{};
  void* (*m)(size_t) = &std::malloc;
  if (!dladdr(reinterpret_cast<void*>(m), &info) || !info.dli_fname) return "unknown";
  std::string path = info.dli_fname;
  return path.substr(path.find_last_of('/') + 1);
}

}  // namespace qev::bench
