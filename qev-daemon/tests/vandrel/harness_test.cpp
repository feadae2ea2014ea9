// The integration tests' harness: selection, running at once or one at a time, failure reports;
// and the integration-test program itself run as a process. GoogleTest's checks stay on this
// program's main thread: the harness's test threads only use the harness's own checks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "daemon/testing/vandrel_fixtures.hpp"
#include "harness.hpp"

namespace {

using harness::TestDesc;
using Json = nlohmann::json;

// Exit status plus captured output; -1 means the arguments did not parse, the process could not be
// started, or it did not exit normally.
struct RunResult {
  int status;
  std::string out;
};

// Parses the arguments as a command line would, then runs the tests with the report written to a
// string. A parse failure is recorded as a GoogleTest failure and returns status -1, so the
// caller's status check fails too.
RunResult run_harness(std::span<const TestDesc> tests, std::vector<std::string_view> args) {
  auto parsed = harness::parse_args(args);
  EXPECT_TRUE(parsed.options) << parsed.error;
  if (!parsed.options) return {-1, {}};
  std::ostringstream out;
  int status = harness::run(tests, *parsed.options, out);
  return {status, out.str()};
}

// The JSON report's lines as (event, name) pairs.
std::vector<std::pair<std::string, std::string>> events(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> ev;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The third argument turns a parse error into a discarded value instead of an exception. A
    // non-JSON line fails the GoogleTest test but is skipped, and only lines whose type is "test"
    // are kept.
    auto j = Json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "not JSON: " << line;
      continue;
    }
    if (j.value("type", "") == "test") ev.emplace_back(j.value("event", ""), j.value("name", ""));
  }
  return ev;
}

// Two tests at once: both have started before either ends.
const std::vector<std::string> kAtOnce{"started", "started", "ok", "ok"};

// Only the event kinds are kept: when two tests run at once, which name comes first is not fixed,
// so kAtOnce compares kinds alone.
std::vector<std::string> event_kinds(const std::string& out) {
  std::vector<std::string> kinds;
  for (const auto& e : events(out)) kinds.push_back(e.first);
  return kinds;
}

// ---- two tests that meet: each logs its start and end, and (when asked) waits for the other ----

struct Meeting {
  // Guards every field below; meet and the GoogleTest thread both take it.
  std::mutex mu;
  std::condition_variable cv;
  // Counts meet calls since the last reset.
  int arrived = 0;
  // False lets each test return at once, so a run that goes one test at a time does not sit out
  // the wait.
  bool wait_for_other = true;
  std::vector<std::string> log;

  // meeting is a single global shared by the tests below, so each run must reset it first.
  void reset(bool wait) {
    std::lock_guard l(mu);
    arrived = 0;
    wait_for_other = wait;
    log.clear();
  }
} meeting;

// Logs the start, counts the arrival and wakes the other test. When waiting is on, it blocks until
// both have arrived or 60 s pass. The end is logged before the check, so the log holds it even
// when the check fails.
void meet(const char* who) {
  std::unique_lock l(meeting.mu);
  meeting.log.push_back(std::string("start ") + who);
  ++meeting.arrived;
  meeting.cv.notify_all();
  if (meeting.wait_for_other) {
    // Generous: only a harness that runs them one after the other waits this out.
    const bool met = meeting.cv.wait_for(l, std::chrono::seconds(60), [] { return meeting.arrived >= 2; });
    meeting.log.push_back(std::string("end ") + who);
    l.unlock();
    harness::check(met, "the other test never ran alongside this one");
    return;
  }
  meeting.log.push_back(std::string("end ") + who);
}

void meet_first() { meet("first"); }
void meet_second() { meet("second"); }

// Two unit tests at positions 1 and 2; neither is ignored or expected to fail.
const TestDesc kMeetingTests[] = {
    {"first", "harness_test", 1, 1, 2, harness::Kind::Unit, false, false, meet_first},
    {"second", "harness_test", 2, 1, 2, harness::Kind::Unit, false, false, meet_second},
};

// Both tests wait for each other. A harness that ran them one after the other would time out the
// first one and fail it, so status 0 with two starts before two oks shows they overlapped.
TEST(Harness, RunsTheTestsAtOnceByDefault) {
  meeting.reset(true);
  auto r = run_harness(kMeetingTests, {"--format", "json"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(event_kinds(r.out), kAtOnce) << r.out;
  std::lock_guard l(meeting.mu);
  ASSERT_EQ(meeting.log.size(), 4u);
  EXPECT_TRUE(meeting.log[0].starts_with("start ") && meeting.log[1].starts_with("start ")) << "both began first";
}

TEST(Harness, RunsThemOneAtATimeOnRequest) {
  // Both spellings of the option. For the bare flag the "1" goes right after it, giving
  // {"--test-threads", "1", "--format=json"}.
  for (const char* threads : {"--test-threads=1", "--test-threads"}) {
    // Waiting is off here, since the second test only starts once the first has ended.
    meeting.reset(false);
    std::vector<std::string_view> args{threads, "--format=json"};
    if (std::string_view(threads) == "--test-threads") args.insert(args.begin() + 1, "1");
    auto r = run_harness(kMeetingTests, args);
    EXPECT_EQ(r.status, 0) << r.out;
    using E = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(events(r.out), (E{{"started", "first"}, {"ok", "first"}, {"started", "second"}, {"ok", "second"}}));
    std::lock_guard l(meeting.mu);
    // The log proves that each test ended before the next began, not just that the report was
    // written in that order.
    EXPECT_EQ(meeting.log, (std::vector<std::string>{"start first", "end first", "start second", "end second"}));
  }
}

// ---- failures: each fails its own test only; the companion passes beside it ----

void passes() {}
// The report must show the message, both values quoted, and the call site's file.
void unequal_values() {
  std::string proven = "aa11";
  harness::check_eq(proven, std::string("bb22"), "handshake proves B");
}
// The guard is held when qev::fatal throws, which the expected report shows as a poisoned roster.
// The later lookup through the hooks then fails the test with that message.
void hook_over_poisoned_roster() {
  vandrel::SharedRoster roster = vandrel::new_roster();
  try {
    auto g = roster->lock("shared roster");
    qev::fatal("a holder fails");
  } catch (const qev::FatalError&) {
  }
  auto hooks = vandrel::hooks_over(roster, std::string(64, 'a'));
  (void)hooks.lookup("home", std::string(64, 'b'));
}
// An exception that is not the harness's own is reported as "unhandled error: " followed by its
// text.
void throws_other_error() { throw std::runtime_error("disk on fire"); }
// Marked expected to fail (the eighth field); returning normally is what makes it fail.
void returns_but_should_fail() {}

// Each failing test runs beside a passing one, so one failure must give exit status 101 without
// touching the other's result.
TEST(Harness, ReportsEachFailureWithItsMessage) {
  struct Case {
    TestDesc failing;
    std::vector<std::string> shown;  // in the failure's report
  } cases[] = {
      {{"eq", "t", 1, 1, 2, harness::Kind::Unit, false, false, unequal_values},
       {"handshake proves B", "left: \"aa11\"", "right: \"bb22\"", "harness_test.cpp:"}},
      {{"poisoned", "t", 1, 1, 2, harness::Kind::Unit, false, false, hook_over_poisoned_roster},
       {"shared roster poisoned"}},
      {{"other", "t", 1, 1, 2, harness::Kind::Unit, false, false, throws_other_error},
       {"unhandled error: disk on fire"}},
      {{"should_fail", "t", 1, 1, 2, harness::Kind::Unit, false, true, returns_but_should_fail},
       {"expected to fail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing.name);
    const TestDesc tests[] = {c.failing, {"companion", "t", 2, 1, 2, harness::Kind::Unit, false, false, passes}};
    auto r = run_harness(tests, {});
    EXPECT_EQ(r.status, 101) << r.out;
    EXPECT_NE(r.out.find("test " + c.failing.name + " ... FAILED\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("test companion ... ok\n"), std::string::npos) << r.out;
    const auto section = r.out.find("---- " + c.failing.name + " ----\n");
    ASSERT_NE(section, std::string::npos) << r.out;
    // Searching from the section start means each text must appear in or after the failing test's
    // own section.
    for (const auto& text : c.shown) EXPECT_NE(r.out.find(text, section), std::string::npos) << text << "\n" << r.out;
    EXPECT_NE(r.out.find("\ntest result: FAILED. 1 passed; 1 failed;"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n1 passed, 1 failed\n")) << r.out;
  }
}

// The expected-to-fail flag turns the thrown error into a pass, and the status is 0.
TEST(Harness, ATestExpectedToFailPassesByFailing) {
  const TestDesc tests[] = {{"fails", "t", 1, 1, 2, harness::Kind::Unit, false, true, throws_other_error}};
  auto r = run_harness(tests, {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n1 passed, 0 failed\n")) << r.out;
}

// ---- selection ----

TEST(Harness, SelectsByFilterSkipExactAndIgnored) {
  // beta has the ignored flag (the seventh field).
  const TestDesc tests[] = {
      {"alpha", "t", 1, 1, 2, harness::Kind::Unit, false, false, passes},
      {"alphabet", "t", 2, 1, 2, harness::Kind::Unit, false, false, passes},
      {"beta", "t", 3, 1, 2, harness::Kind::Unit, true, false, passes},
  };
  struct Case {
    std::vector<std::string_view> args;
    std::string listed;
  } cases[] = {
      {{}, "alpha: test\nalphabet: test\nbeta: test\n\n3 tests, 0 benchmarks\n"},
      {{"alpha"}, "alpha: test\nalphabet: test\n\n2 tests, 0 benchmarks\n"},
      {{"--exact", "alpha"}, "alpha: test\n\n1 test, 0 benchmarks\n"},
      {{"--exact", "alph"}, "\n0 tests, 0 benchmarks\n"},
      {{"beta", "bet"}, "alphabet: test\nbeta: test\n\n2 tests, 0 benchmarks\n"},
      {{"--skip", "bet"}, "alpha: test\n\n1 test, 0 benchmarks\n"},
      {{"--skip=bet", "--exact"}, "alpha: test\nalphabet: test\nbeta: test\n\n3 tests, 0 benchmarks\n"},
      {{"--ignored"}, "beta: test\n\n1 test, 0 benchmarks\n"},
      {{"--", "--exact"}, "\n0 tests, 0 benchmarks\n"},
  };
  // Filters match by substring and a name passes when any filter matches: "beta" and "bet"
  // together select alphabet and beta. --exact also applies to --skip, so "bet" skips nothing.
  // After "--", "--exact" is a filter that matches no name.
  for (auto& c : cases) {
    auto args = c.args;
    // --list reports the selection without running anything.
    args.insert(args.begin(), "--list");
    auto r = run_harness(tests, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.listed) << testing::PrintToString(c.args);
  }
  // An ignored test is reported, not run, unless asked for.
  auto r = run_harness(tests, {});
  // Without --ignored or --include-ignored, beta is listed as ignored but not run.
  EXPECT_NE(r.out.find("test beta ... ignored\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out"), std::string::npos) << r.out;
  // -q still prints the summary line.
  r = run_harness(tests, {"--include-ignored", "-q"});
  EXPECT_NE(r.out.find("3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out"), std::string::npos) << r.out;
}

TEST(Harness, RefusesABadCommandLine) {
  // In order: zero threads, a non-number, a missing count, an unknown format, an unknown option, a
  // value on a flag, --skip without its value, and two options that exclude each other.
  const std::vector<std::vector<std::string_view>> bad = {
      {"--test-threads", "0"}, {"--test-threads=x"}, {"--test-threads"}, {"--format", "xml"},
      {"--bogus"},             {"--exact=1"},        {"--skip"},         {"--ignored", "--include-ignored"},
  };
  for (const auto& args : bad) {
    auto p = harness::parse_args(args);
    EXPECT_FALSE(p.options) << testing::PrintToString(args);
    EXPECT_FALSE(p.error.empty());
  }
}

// ---- the integration-test program as a process ----

RunResult run_program(const std::string& args) {
  // stderr is discarded, so out holds only the program's stdout. The arguments pass through the
  // shell unquoted.
  const std::string cmd = std::string(VANDREL_PROGRAM) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, {}};
  std::string out;
  char buf[4096];
  // Reads until end of file.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = pclose(p);
  // A program ended by a signal reports -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// These must match the test names given in vandrel.cpp's main.
constexpr const char* kLeak = "roster_exchange_never_leaks_unproven_subnets";
constexpr const char* kPropagate = "roster_propagates_transitively_on_connect";

// Run once in the JSON format and once in the default text format.
TEST(Program, RunsBothTestsAtOnce) {
  auto r = run_program("--format json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(event_kinds(r.out), kAtOnce) << r.out;

  r = run_program("");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("test result: ok. 2 passed; 0 failed;"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n2 passed, 0 failed\n")) << r.out;
}

// With --exact and one name, the other test counts as filtered out.
TEST(Program, RunsEachTestAloneByItsFilter) {
  for (const char* name : {kLeak, kPropagate}) {
    auto r = run_program(std::string("--exact ") + name);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("test ") + name + " ... ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out"), std::string::npos) << r.out;
  }
}

TEST(Program, RunsThemOneAtATimeOnRequest) {
  auto r = run_program("--test-threads 1 --format json");
  ASSERT_EQ(r.status, 0) << r.out;
  using E = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events(r.out), (E{{"started", kLeak}, {"ok", kLeak}, {"started", kPropagate}, {"ok", kPropagate}}));
}

// The positions and kind come from the TestDesc entries in vandrel.cpp's main: the third field is
// start_line and the fifth is end_col.
TEST(Program, ListsItsTestsInOrderWithTheirPositions) {
  auto r = run_program("--list --format json");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream in(r.out);
  std::vector<Json> listed;
  for (std::string line; std::getline(in, line);) listed.push_back(Json::parse(line));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], kLeak);
  EXPECT_EQ(listed[0]["start_line"], 185);
  EXPECT_EQ(listed[0]["end_col"], 48);
  EXPECT_EQ(listed[1]["name"], kPropagate);
  EXPECT_EQ(listed[1]["start_line"], 120);
  EXPECT_EQ(listed[1]["end_col"], 45);
  EXPECT_EQ(listed[1]["kind"], "integration test");

  // An unknown option exits with status 2.
  EXPECT_EQ(run_program("--no-such-option").status, 2);
}

}  // namespace
