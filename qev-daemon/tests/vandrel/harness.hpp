#pragma once
// The integration-test program's own harness: it reads its command line, runs the selected
// tests at once, each on a thread of its own, and reports each result. A test passes when its
// body returns and fails when the body ends with an exception (a fatal error: a failed check, an
// unhandled error, a poisoned lock), whose message is reported. Checks are plain fatal errors,
// so they are as safe on any thread as the code under test.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <source_location>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "proto/fatal.hpp"

namespace harness {

enum class Kind { Unit, Integration };

struct TestDesc {
  std::string name;
  std::string source;
  uint32_t line = 0;
  uint32_t start_col = 0, end_col = 0;
  Kind kind = Kind::Integration;
  bool ignored = false;
  bool expected_to_fail = false;
  void (*body)() = nullptr;
};

enum class Format { Pretty, Terse, Json };

struct Options {
  std::vector<std::string> filters;  // a test runs when its name contains one (or any, when empty)
  std::vector<std::string> skips;    // ... and contains none of these
  bool exact = false;                // filters and skips match whole names
  bool list = false;
  bool ignored_only = false, include_ignored = false;
  unsigned threads = 0;  // 0: the default, at least two
  Format format = Format::Pretty;
  bool help = false;
};

// The options, or the text of what is wrong with them.
struct Parsed {
  std::optional<Options> options;
  std::string error;
};
Parsed parse_args(std::span<const std::string_view> args);

// Runs (or lists) the tests the options select, writing the report to `out`; the exit status:
// 0 when none failed, 101 when one did.
int run(std::span<const TestDesc> tests, const Options& options, std::ostream& out);

// The program's entry: parses argv (a bad command line prints the usage and gives status 2).
int main(std::span<const TestDesc> tests, int argc, char** argv);

// ---- checks ----

[[noreturn]] void fail_check(std::string_view message, std::string_view detail, const std::source_location& at);

inline void check(bool ok, std::string_view message, const std::source_location& at = std::source_location::current()) {
  if (!ok) fail_check(message, {}, at);
}

// How a value shows in an equality failure.
template <class T>
std::string show(const T& v) {
  if constexpr (requires { v.dump(); }) {  // a JSON value, before it passes for a string
    return v.dump();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::ostringstream s;
    s << '"' << std::string_view(v) << '"';
    return s.str();
  } else if constexpr (requires { v.has_value(); *v; }) {
    return v.has_value() ? "some(" + show(*v) + ")" : "none";
  } else if constexpr (requires(std::ostream& o) { o << v; }) {
    std::ostringstream s;
    s << v;
    return s.str();
  } else if constexpr (requires { v.begin(); v.end(); }) {
    std::string s = "[";
    for (const auto& e : v) s += (s.size() > 1 ? ", " : "") + show(e);
    return s + "]";
  } else {
    static_assert(sizeof(T) == 0, "no way to show this type");
  }
}

template <class L, class R>
void check_eq(const L& left, const R& right, std::string_view message,
              const std::source_location& at = std::source_location::current()) {
  if (!(left == right)) fail_check(message, "\n  left: " + show(left) + "\n right: " + show(right), at);
}

}  // namespace harness
