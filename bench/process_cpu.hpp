#pragma once
// The CPU time this process has used so far (user and system, all threads), in microseconds.
#include <sys/resource.h>

namespace qev::bench {

inline double cpu_us() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

}  // namespace qev::bench
