#include "diag.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Runs `body` with standard error sent into a pipe and returns what it wrote.
template <class F>
std::string capture_stderr(F body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(2);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  body();
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

}  // namespace

TEST(Diag, LineLayouts) {
  std::string out = capture_stderr([] {
    qev::diag::keyed("PAIRED", "subnet=home joiner=ab");
    qev::diag::keyed_tight("PAIR_MEET_UP", "meet-id");
    qev::diag::line("plain");
    qev::diag::keyed("EMPTY", "");
  });
  EXPECT_EQ(out, "PAIRED: subnet=home joiner=ab\nPAIR_MEET_UP:meet-id\nplain\nEMPTY: \n");
}

TEST(Diag, LinesFromManyThreadsStayWhole) {
  const std::string text(200, 'x');
  std::string out = capture_stderr([&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < 50; ++i) qev::diag::keyed("K", text);
      });
    for (auto& t : ts) t.join();
  });
  const std::string expected_line = "K: " + text + "\n";
  ASSERT_EQ(out.size(), 200 * expected_line.size());
  for (size_t i = 0; i < out.size(); i += expected_line.size()) ASSERT_EQ(out.substr(i, expected_line.size()), expected_line);
}
