// The integration-test program as a process: wall time, CPU (user + system, all threads) and
// peak memory, median of runs.
// Usage: bench-vandrel_process <path to vandrel> [runs]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vandrel> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  std::vector<double> wall, cpu, rss;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      execl(argv[1], argv[1], static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    const auto t1 = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "run %d failed (status %d)\n", i, status);
      return 1;
    }
    wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    rss.push_back(ru.ru_maxrss / 1024.0);
    cpu.push_back((ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::sort(rss.begin(), rss.end());
  std::printf("runs=%d wall median=%.1f ms (min %.1f, max %.1f) CPU median=%.1f ms (min %.1f, max %.1f) "
              "peak RSS median=%.1f MiB\n",
              runs, wall[runs / 2], wall.front(), wall.back(), cpu[runs / 2], cpu.front(), cpu.back(), rss[runs / 2]);
}
