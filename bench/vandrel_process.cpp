// The integration-test program as a process: wall time, CPU (user + system, all threads) and
// peak memory, median of runs. Given a second build of it, the two run alternately and the
// ratios (second / first) of the medians are printed too.
// Each run gets a fresh, empty QEV_HOME (removed afterwards) unless one is set: without any
// data home the program's stores fail in their tasks, which is not what is being timed.
// Usage: bench-vandrel_process <path to vandrel> [runs=9] [path to another vandrel]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Samples {
  std::vector<double> wall, cpu, rss;
};

// One run of the program; false when it failed.
bool run_once(const char* prog, Samples& s) {
  std::string home;
  if (!std::getenv("QEV_HOME")) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qev-vandrel-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return false;
    home = tmpl;
  }
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!home.empty()) setenv("QEV_HOME", home.c_str(), 1);
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execl(prog, prog, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const auto t1 = std::chrono::steady_clock::now();
  if (!home.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", prog, status);
    return false;
  }
  s.wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  s.rss.push_back(ru.ru_maxrss / 1024.0);
  s.cpu.push_back((ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* prog, const Samples& s) {
  auto [wmin, wmax] = std::minmax_element(s.wall.begin(), s.wall.end());
  auto [cmin, cmax] = std::minmax_element(s.cpu.begin(), s.cpu.end());
  std::printf("%s: runs=%zu wall median=%.1f ms (min %.1f, max %.1f) CPU median=%.1f ms (min %.1f, max %.1f) "
              "peak RSS median=%.1f MiB\n",
              prog, s.wall.size(), median(s.wall), *wmin, *wmax, median(s.cpu), *cmin, *cmax, median(s.rss));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vandrel> [runs] [another vandrel]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  const char* other = argc > 3 ? argv[3] : nullptr;
  if (runs < 1) return 2;
  Samples a, b;
  for (int i = 0; i < runs; ++i) {
    if (!run_once(argv[1], a)) return 1;
    if (other && !run_once(other, b)) return 1;
  }
  report(argv[1], a);
  if (other) {
    report(other, b);
    std::printf("second / first: wall %.2f, CPU %.2f, peak RSS %.2f\n", median(b.wall) / median(a.wall),
                median(b.cpu) / median(a.cpu), median(b.rss) / median(a.rss));
  }
}
