/*
 * Tests the diag line writers by sending standard error into a pipe and comparing what they
 * printed. It covers the layouts of keyed, keyed_tight, line and templated emit, and one escaping
 * rule that every writer applies to values. It also covers the cut of long values at
 * kMaxValueBytes with a trailing ellipsis, and that lines written from several threads arrive
 * whole.
 */
#include "proto/diag.hpp"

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
  // Keeps a copy of the real standard error so it can be put back once body returns.
  int saved = ::dup(2);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  body();
  ::dup2(saved, 2);
  ::close(saved);
  // Reading starts only after body has finished and standard error is restored, so everything body
  // wrote is already in the pipe.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

}  // namespace

// keyed puts ": " between key and value, keyed_tight puts only ":", and line prints the value
// alone. An empty value still gets its separator and the line feed ("EMPTY: \n").
TEST(Diag, LineLayouts) {
  std::string out = capture_stderr([] {
    qev::diag::keyed("PAIRED", "subnet=home joiner=ab");
    qev::diag::keyed_tight("PAIR_MEET_UP", "meet-id");
    qev::diag::line("plain");
    qev::diag::keyed("EMPTY", "");
  });
  EXPECT_EQ(out, "PAIRED: subnet=home joiner=ab\nPAIR_MEET_UP:meet-id\nplain\nEMPTY: \n");
}

// Each {} takes the next value in order, whatever its type: std::string, string_view, C string,
// uint64_t or a negative int. A template with no {} and no values prints as written.
TEST(Diag, TemplatesTakeValuesSeparately) {
  std::string out = capture_stderr([] {
    qev::diag::emit("PAIRED: joiner {} recorded in subnet '{}'", std::string("ab"), "home");
    qev::diag::emit("PAIR_MEET_UP:{} step={} id={}", std::string_view("home"), uint64_t{59000000}, -3);
    qev::diag::emit("PAIRING_TIMEOUT: ceremony exceeded {}s", 60);
    qev::diag::emit("NO_VALUES");
  });
  EXPECT_EQ(out,
            "PAIRED: joiner ab recorded in subnet 'home'\n"
            "PAIR_MEET_UP:home step=59000000 id=-3\n"
            "PAIRING_TIMEOUT: ceremony exceeded 60s\n"
            "NO_VALUES\n");
}

// One rule for every value, whichever way the line is written.
TEST(Diag, ValuesAreEscaped) {
  // what labels the SCOPED_TRACE, value is the raw input and shown is the expected escaped text.
  struct Case {
    const char* what;
    std::string value;
    std::string shown;
  };
  // The length 9 keeps the embedded NUL, which the C-string constructor would stop at. An escaped
  // line feed keeps a value from forging a second keyed line. Doubling the backslash keeps a
  // literal "\n" distinct from an escaped line feed.
  const std::vector<Case> cases = {
      {"plain text", "home", "home"},
      {"empty", "", ""},
      {"line feed", "a\nPAIRED: joiner fff", "a\\nPAIRED: joiner fff"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other control bytes", std::string("a\0b\x1b[2Jc\x7f", 9), "a\\x00b\\x1b[2Jc\\x7f"},
      {"a backslash stays unambiguous", "a\\nb", "a\\\\nb"},
      {"valid UTF-8 kept", "\u00b11 window \u2014 caf\u00e9 \U0001F600", "\u00b11 window \u2014 caf\u00e9 \U0001F600"},
      {"bytes that are not UTF-8", "a\xff\xc3(b\xe2\x80", "a\\xff\\xc3(b\\xe2\\x80"},
      {"overlong and surrogate forms", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"Unicode line breaks and NEL", "a\u2028b\u2029c\u0085d", "a\\u{2028}b\\u{2029}c\\u{0085}d"},
      {"bidirectional overrides", "x\u202ey\u2066z", "x\\u{202e}y\\u{2066}z"},
  };
  // Each case is checked through escaped() directly and then through all four writers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qev::diag::escaped(c.value), c.shown);
    std::string out = capture_stderr([&] {
      qev::diag::emit("K: {} end", c.value);
      qev::diag::keyed("K", c.value);
      qev::diag::keyed_tight("K", c.value);
      qev::diag::line(c.value);
    });
    // Four lines in call order: emit, keyed, keyed_tight, line.
    EXPECT_EQ(out, "K: " + c.shown + " end\nK: " + c.shown + "\nK:" + c.shown + "\n" + c.shown + "\n");
  }
}

// A value whose escaped text is longer than the limit keeps whole escapes and characters up to the
// limit, then gets "…".
TEST(Diag, LongValuesAreCut) {
  struct Case {
    const char* what;
    std::string value;
    std::string shown;
  };
  // Taken from the library, so the cases follow whatever limit it sets.
  const size_t max = qev::diag::kMaxValueBytes;
  const std::string cut = "\u2026";
  const std::vector<Case> cases = {
      {"exactly the limit", std::string(max, 'x'), std::string(max, 'x')},
      {"one byte more", std::string(max + 1, 'x'), std::string(max, 'x') + cut},
      {"64 KiB of line feeds", std::string(65536, '\n'), [&] {
         std::string s;
         // Each line feed escapes to two bytes, so max / 2 of them fit, rounded down because an
         // escape is never split.
         for (size_t i = 0; i < max / 2; ++i) s += "\\n";
         return s + cut;
       }()},
      // The cut never splits an escape or a character.
      {"an escape at the edge", std::string(max - 1, 'x') + "\n", std::string(max - 1, 'x') + cut},
      {"a character at the edge", std::string(max - 1, 'x') + "\u00e9", std::string(max - 1, 'x') + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qev::diag::escaped(c.value), c.shown);
    // Every value of a line is cut on its own.
    std::string out = capture_stderr([&] { qev::diag::emit("A={} B={}", c.value, c.value); });
    EXPECT_EQ(out, "A=" + c.shown + " B=" + c.shown + "\n");
  }
}

// Four threads times 50 lines is 200 lines of 204 bytes each ("K: ", 200 x's, line feed), 40800
// bytes in all. Each slice at a multiple of 204 must be exactly one line, so no line was
// interleaved with another.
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
