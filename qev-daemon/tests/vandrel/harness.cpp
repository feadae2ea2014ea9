/*
 * Runs a table of test descriptions as a command-line program. parse_args turns argv into Options;
 * run selects tests by filters, skips and the ignored flags, then either lists them or runs them
 * on a pool of worker threads. run_one turns any exception from a body into a failure message and
 * inverts the result for tests expected to fail. Workers share one Reporter, whose lock keeps each
 * write whole, plus an outcomes vector indexed by test position. Once every thread has joined, the
 * summary is built from those outcomes in pretty, terse or JSON form.
 */
#include "harness.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "proto/sync.hpp"

namespace harness {

namespace {

// kUsage states both exit codes, so they must change together with these constants.
constexpr int kFailedStatus = 101;
constexpr int kUsageStatus = 2;

constexpr std::string_view kUsage =
    "Usage: vandrel [OPTIONS] [FILTERS...]\n"
    "Runs the tests whose names contain one of FILTERS (all when none is given), at once, each on\n"
    "a thread of its own.\n"
    "\n"
    "Options:\n"
    "    --exact              filters and skips match whole test names only\n"
    "    --skip FILTER        leave out tests whose names contain FILTER (repeatable)\n"
    "    --list               list the selected tests instead of running them\n"
    "    --ignored            run only the ignored tests\n"
    "    --include-ignored    run the ignored tests too\n"
    "    --test-threads N     run at most N tests at once; 1 runs them one at a time\n"
    "                         (default: the number of cores, at least 2)\n"
    "    --format FORMAT      pretty (default), terse (one character per test) or json\n"
    "                         (one JSON object per line)\n"
    "    -q, --quiet          the same as --format terse\n"
    "    -h, --help           this text\n"
    "\n"
    "Exit status: 0 when no selected test failed, 101 when one did, 2 for a bad command line.\n";

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

std::string seconds(Clock::duration d) {
  char buf[32];
  // Two decimals, e.g. 1.234 s becomes "1.23s".
  std::snprintf(buf, sizeof buf, "%.2fs", std::chrono::duration<double>(d).count());
  return buf;
}

const char* kind_name(Kind k) { return k == Kind::Unit ? "unit test" : "integration test"; }

bool matches(const std::string& name, const std::string& pattern, bool exact) {
  // Without exact, an empty pattern matches every name, because find of an empty string returns 0.
  return exact ? name == pattern : name.find(pattern) != std::string::npos;
}

bool selected(const TestDesc& t, const Options& o) {
  const bool by_filter = o.filters.empty() || std::any_of(o.filters.begin(), o.filters.end(), [&](const auto& f) {
                           return matches(t.name, f, o.exact);
                         });
  const bool skipped = std::any_of(o.skips.begin(), o.skips.end(), [&](const auto& s) { return matches(t.name, s, o.exact); });
  // A test needs a filter match (or no filters), no skip match, and, under ignored_only, the
  // ignored mark. For example, filter "roster" with skip "slow" selects "roster_sync" but not
  // "roster_slow".
  return by_filter && !skipped && (!o.ignored_only || t.ignored);
}

struct Outcome {
  bool passed = false;
  std::string message;  // why it failed
  Clock::duration took{};
};

Outcome run_one(const TestDesc& t) {
  const auto t0 = Clock::now();
  std::optional<std::string> error;
  try {
    t.body();
  } catch (const qev::FatalError& e) {
    error = e.what();
  } catch (const std::exception& e) {
    error = std::string("unhandled error: ") + e.what();
  } catch (...) {
    error = "unhandled error of an unknown type";
  }
  Outcome o;
  // The time covers only the body, not any reporting.
  o.took = Clock::now() - t0;
  // For an expected failure, any exception is a pass and its message is dropped. A normal return
  // fails with a fixed message.
  if (t.expected_to_fail) {
    o.passed = error.has_value();
    if (!o.passed) o.message = "the test returned, but it is expected to fail";
  } else {
    o.passed = !error;
    if (error) o.message = std::move(*error);
  }
  return o;
}

// Writes whole lines; the test threads share it.
class Reporter {
 public:
  Reporter(std::ostream& out, Format format) : out_(out), format_(format) {}

  Format format() const { return format_; }

  // dump() without an indent gives one compact line, so each event is one JSON object per line.
  void json(const Json& event) { write(event.dump() + "\n"); }

  void write(const std::string& text) {
    // The lock is held across write and flush, so text from concurrent workers never interleaves.
    // Flushing each time shows terse characters as soon as each test ends.
    auto g = lock_.lock("test report");
    out_ << text;
    out_.flush();
  }

 private:
  std::ostream& out_;
  Format format_;
  qev::Mutex<int> lock_;
};

void report_started(Reporter& r, const TestDesc& t) {
  // Only the JSON format reports starts.
  if (r.format() == Format::Json) r.json({{"type", "test"}, {"event", "started"}, {"name", t.name}});
}

void report_result(Reporter& r, const TestDesc& t, const Outcome& o) {
  switch (r.format()) {
    case Format::Pretty:
      r.write("test " + t.name + " ... " + (o.passed ? "ok" : "FAILED") + "\n");
      break;
    case Format::Terse:
      // Terse writes no newline; run adds one before the summary.
      r.write(o.passed ? "." : "F");
      break;
    case Format::Json: {
      Json e{{"type", "test"}, {"name", t.name}, {"event", o.passed ? "ok" : "failed"},
             {"exec_time", std::chrono::duration<double>(o.took).count()}};
      if (!o.passed) e["message"] = o.message;
      r.json(e);
      break;
    }
  }
}

void report_ignored(Reporter& r, const TestDesc& t) {
  switch (r.format()) {
    case Format::Pretty: r.write("test " + t.name + " ... ignored\n"); break;
    case Format::Terse: r.write("i"); break;
    case Format::Json: r.json({{"type", "test"}, {"event", "ignored"}, {"name", t.name}}); break;
  }
}

int list(std::span<const TestDesc* const> tests, Format format, std::ostream& out) {
  for (const TestDesc* t : tests) {
    if (format == Format::Json) {
      // end_line repeats line, because a description holds just one line number.
      out << Json{{"type", "test"},          {"event", "discovered"},     {"name", t->name},
                  {"kind", kind_name(t->kind)}, {"source_path", t->source}, {"start_line", t->line},
                  {"start_col", t->start_col}, {"end_line", t->line},      {"end_col", t->end_col},
                  {"ignore", t->ignored},      {"expected_to_fail", t->expected_to_fail}}
                 .dump()
          << "\n";
    } else {
      out << t->name << ": test\n";
    }
  }
  // Only the pretty format prints the count footer.
  if (format == Format::Pretty) out << "\n" << tests.size() << (tests.size() == 1 ? " test" : " tests") << ", 0 benchmarks\n";
  out.flush();
  return 0;
}

std::optional<unsigned> parse_count(std::string_view text) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Rejects empty input, trailing text and zero. For example, "4" gives 4, while "4x", "" and "0"
  // give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

void fail_check(std::string_view message, std::string_view detail, const std::source_location& at) {
  std::string file = at.file_name();
  // Keeps only the base name, so "/src/tests/a.cpp" becomes "a.cpp".
  if (auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
  qev::fatal(std::string(message) + std::string(detail) + "\n  at " + file + ":" + std::to_string(at.line()));
}

Parsed parse_args(std::span<const std::string_view> args) {
  Options o;
  auto bad = [](std::string text) { return Parsed{std::nullopt, std::move(text)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // "--name value" and "--name=value" both work for options that take a value.
    std::optional<std::string_view> inline_value;
    // Only long options are split at '='. "-q=x" stays whole and ends up as an unknown option.
    if (a.starts_with("--")) {
      if (auto eq = a.find('='); eq != std::string_view::npos) {
        inline_value = a.substr(eq + 1);
        a = a.substr(0, eq);
      }
    }
    auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      // Advances i, so the consumed value is not read again as a filter.
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    auto flag = [&](bool& field) {
      field = true;
      // The field is set either way, but an inline value such as "--list=yes" makes the caller
      // fail the parse.
      return !inline_value;
    };
    // Everything after "--" becomes a filter, even arguments that start with '-'.
    if (a == "--") {
      for (++i; i < args.size(); ++i) o.filters.emplace_back(args[i]);
    } else if (a == "--exact") {
      if (!flag(o.exact)) return bad("--exact takes no value");
    } else if (a == "--list") {
      if (!flag(o.list)) return bad("--list takes no value");
    } else if (a == "--ignored") {
      if (!flag(o.ignored_only)) return bad("--ignored takes no value");
    } else if (a == "--include-ignored") {
      if (!flag(o.include_ignored)) return bad("--include-ignored takes no value");
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "-q" || a == "--quiet") {
      o.format = Format::Terse;
    } else if (a == "--skip") {
      auto v = value();
      if (!v) return bad("--skip needs a filter");
      o.skips.emplace_back(*v);
    } else if (a == "--test-threads") {
      auto v = value();
      auto n = v ? parse_count(*v) : std::nullopt;
      if (!n) return bad("--test-threads needs a whole number of at least 1");
      o.threads = *n;
    } else if (a == "--format") {
      auto v = value();
      // A missing value compares unequal to every name, so it falls through to the error.
      if (v == "pretty") o.format = Format::Pretty;
      else if (v == "terse") o.format = Format::Terse;
      else if (v == "json") o.format = Format::Json;
      else return bad("--format takes pretty, terse or json");
    } else if (a.starts_with("-")) {
      // Reports the whole argument as given, including any "=value" part.
      return bad("unknown option: " + std::string(args[i]));
    } else {
      o.filters.emplace_back(a);
    }
  }
  // Checked after the loop, so the order of the two flags makes no difference.
  if (o.ignored_only && o.include_ignored) return bad("--ignored and --include-ignored exclude each other");
  return Parsed{o, {}};
}

int run(std::span<const TestDesc> tests, const Options& o, std::ostream& out) {
  std::vector<const TestDesc*> chosen;
  for (const auto& t : tests)
    if (selected(t, o)) chosen.push_back(&t);
  const size_t filtered_out = tests.size() - chosen.size();
  if (o.list) return list(chosen, o.format, out);

  std::vector<const TestDesc*> to_run, to_ignore;
  // Ignored tests run only under --ignored or --include-ignored. Otherwise they are reported as
  // ignored and never started.
  for (const TestDesc* t : chosen) (t->ignored && !o.ignored_only && !o.include_ignored ? to_ignore : to_run).push_back(t);

  Reporter r(out, o.format);
  const auto t0 = Clock::now();
  if (o.format == Format::Json) {
    r.json({{"type", "suite"}, {"event", "started"}, {"test_count", chosen.size()}});
  } else {
    // This count includes the ignored tests.
    r.write("\nrunning " + std::to_string(chosen.size()) + (chosen.size() == 1 ? " test\n" : " tests\n"));
  }
  for (const TestDesc* t : to_ignore) report_ignored(r, *t);

  std::vector<Outcome> outcomes(to_run.size());
  // A thread count of 0 means one per core, at least 2; the floor also covers hardware_concurrency
  // returning 0.
  const unsigned wanted = o.threads ? o.threads : std::max(2u, std::thread::hardware_concurrency());
  // There are never more workers than tests, so each worker gets a first test and the latch count
  // matches its arrivals. For example, with 8 cores and 3 tests, 3 workers run. Extra workers
  // would never arrive, and the rest would wait forever.
  const size_t workers = std::min<size_t>(wanted, to_run.size());
  if (workers > 0) {
    // Each worker takes the next test until none is left. Their first tests are released
    // together, so every test of the first round has started before any of them ends.
    std::atomic<size_t> next{0};
    std::latch first_round(static_cast<std::ptrdiff_t>(workers));
    auto work = [&] {
      bool first = true;
      // fetch_add hands out each index exactly once across all workers.
      for (size_t i; (i = next.fetch_add(1)) < to_run.size();) {
        report_started(r, *to_run[i]);
        // exchange is true only on a worker's first pass, so each worker arrives at the latch
        // exactly once.
        if (std::exchange(first, false)) first_round.arrive_and_wait();
        // Each index is written by one worker only, so outcomes needs no lock. It is read only
        // after the threads join.
        outcomes[i] = run_one(*to_run[i]);
        report_result(r, *to_run[i], outcomes[i]);
      }
    };
    std::vector<std::jthread> threads;
    // The jthreads join when the vector is destroyed at the end of this block, before took is
    // measured.
    for (size_t w = 0; w < workers; ++w) threads.emplace_back(work);
  }
  const auto took = Clock::now() - t0;

  size_t passed = 0;
  std::vector<size_t> failed;
  for (size_t i = 0; i < to_run.size(); ++i) {
    if (outcomes[i].passed) ++passed;
    else failed.push_back(i);
  }
  const bool ok = failed.empty();

  if (o.format == Format::Json) {
    r.json({{"type", "suite"}, {"event", ok ? "ok" : "failed"}, {"passed", passed}, {"failed", failed.size()},
            {"ignored", to_ignore.size()}, {"measured", 0}, {"filtered_out", filtered_out},
            {"exec_time", std::chrono::duration<double>(took).count()}});
    return ok ? 0 : kFailedStatus;
  }
  // Ends the line of terse characters.
  std::string text = o.format == Format::Terse ? "\n" : "";
  if (!ok) {
    text += "\nfailures:\n\n";
    // Failures are listed in selection order, not in the order they finished.
    for (size_t i : failed) text += "---- " + to_run[i]->name + " ----\n" + outcomes[i].message + "\n\n";
    text += "failures:\n";
    for (size_t i : failed) text += "    " + to_run[i]->name + "\n";
  }
  text += "\ntest result: " + std::string(ok ? "ok" : "FAILED") + ". " + std::to_string(passed) + " passed; " +
          std::to_string(failed.size()) + " failed; " + std::to_string(to_ignore.size()) + " ignored; 0 measured; " +
          std::to_string(filtered_out) + " filtered out; finished in " + seconds(took) + "\n\n";
  // The plain count, alone on its line, for scripts that read it.
  text += std::to_string(passed) + " passed, " + std::to_string(failed.size()) + " failed\n";
  r.write(text);
  return ok ? 0 : kFailedStatus;
}

int main(std::span<const TestDesc> tests, int argc, char** argv) {
  // Skips the program name, and copes with argc being 0.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Parsed p = parse_args(args);
  if (!p.options) {
    // The error and the usage text go to stderr, with status 2.
    std::cerr << "error: " << p.error << "\n\n" << kUsage;
    return kUsageStatus;
  }
  if (p.options->help) {
    std::cout << kUsage;
    return 0;
  }
  return run(tests, *p.options, std::cout);
}

}  // namespace harness
