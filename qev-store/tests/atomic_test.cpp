/*
 * Tests the atomic replacement of store files: how the temporary's name is derived, how write()
 * leaves only the target and its lock file behind, and how failed renames are retried. Renames and
 * pauses are swapped through atomic::Hooks, so a test can make every rename fail with a chosen
 * errno and record each pause without sleeping. retry(), is_retryable() and backoff() are also
 * checked on their own. Together they fix which errors are retried, how many attempts are made,
 * and which pauses fall between them.
 */
#include "store/atomic.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/testing/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qev::IoError;
namespace atomic = qev::atomic;
using qev::store_test::names_in;
using qev::store_test::slurp;
using qev::store_test::TempDir;

namespace {

// Records every pause instead of sleeping.
struct PauseLog {
  std::vector<std::chrono::milliseconds> pauses;
  // The returned function captures this, so the PauseLog must outlive every write or retry that is
  // given the hook.
  atomic::Pause hook() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

// Writes "new" over a target holding "old" while every rename fails with `err`.
struct FailedRenames {
  atomic::Result result;
  int attempts = 0;
  std::vector<std::chrono::milliseconds> pauses;
};

// The hook never moves the temporary, so a correct write must leave the target holding "old" and
// must remove its own temporary.
FailedRenames write_while_renames_fail(const fs::path& target, int err) {
  std::ofstream(target) << "old";
  FailedRenames out;
  PauseLog log;
  atomic::Hooks hooks;
  hooks.pause = log.hook();
  // The error is built with from_errno, so it carries an OS code, and that code is what decides
  // whether write() tries again.
  hooks.rename = [&](const fs::path&, const fs::path&) -> atomic::Result {
    ++out.attempts;
    return std::unexpected(IoError::from_errno(err));
  };
  out.result = atomic::write(target, std::string_view("new"), hooks);
  out.pauses = log.pauses;
  return out;
}

// Turns plain integers into milliseconds so expected pause lists read as short literals.
std::vector<std::chrono::milliseconds> ms(std::initializer_list<int> v) {
  std::vector<std::chrono::milliseconds> out;
  for (int x : v) out.emplace_back(x);
  return out;
}

}  // namespace

TEST(Atomic, TempPathNaming) {
  struct Case {
    std::string target, expected;
  };
  // The temporary is the file name plus ".tmp" in the same folder, and a trailing slash is dropped
  // first. When there is no usable file name (a "..", the root, an empty path, or a name that is
  // not UTF-8), the fixed name epoch.tmp is used instead.
  const Case cases[] = {
      {"/d/roster.json", "/d/roster.json.tmp"},
      {"/d/peer-addrs.json", "/d/peer-addrs.json.tmp"},
      {"machine-id", "machine-id.tmp"},
      {"/d/name/", "/d/name.tmp"},
      {"/d/..", "/d/../epoch.tmp"},
      {"/", "/epoch.tmp"},
      {"", "epoch.tmp"},
      {"/d/bad\xff", "/d/epoch.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(atomic::temp_path(c.target).native(), c.expected);
  }
}

TEST(Atomic, WriteCreatesAndReplacesLeavingNoTemporary) {
  TempDir dir;
  fs::path target = dir.path() / "roster.json";
  // After a successful write, the only extra name left in the folder is the lock file, which
  // stays.
  ASSERT_TRUE(atomic::write(target, std::string_view("first")));
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"roster.json", "roster.json.lock"}));

  // A temporary left behind by a saver that died is neither reused nor in the way: it goes.
  std::ofstream(dir.path() / "roster.json.tmp") << "stale leftover that is longer";
  // The content holds a NUL and a 0xff byte to show that bytes pass through unchanged. The
  // expected string is given a length of 5 because the literal has an embedded NUL.
  const std::vector<uint8_t> bytes{'n', 0, 'e', 0xff, 'w'};
  ASSERT_TRUE(atomic::write(target, bytes));
  EXPECT_EQ(slurp(target), std::string("n\0e\xffw", 5));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"roster.json", "roster.json.lock"}));

  // Empty content is a valid document and replaces the earlier bytes.
  ASSERT_TRUE(atomic::write(target, std::string_view("")));
  EXPECT_EQ(slurp(target), "");
}

TEST(Atomic, WriteUsesTheTemporaryBesideTheTarget) {
  TempDir dir;
  fs::path target = dir.path() / "roster.json";
  std::vector<std::pair<fs::path, fs::path>> renames;
  atomic::Hooks hooks;
  // The hook performs the real rename itself, so the write succeeds while every source and
  // destination is recorded.
  hooks.rename = [&](const fs::path& from, const fs::path& to) -> atomic::Result {
    renames.emplace_back(from, to);
    EXPECT_EQ(slurp(from), "body");  // whole content is in place before the rename
    fs::rename(from, to);
    return {};
  };
  ASSERT_TRUE(atomic::write(target, std::string_view("body"), hooks));
  ASSERT_EQ(renames.size(), 1u);
  // One fixed name in the target's folder: savers of any process take turns on the lock.
  EXPECT_EQ(renames[0].first, dir.path() / "roster.json.tmp");
  EXPECT_EQ(renames[0].second, target);
}

TEST(Atomic, MissingFolderFailsAtOnceAndCreatesNothing) {
  TempDir dir;
  int renames = 0;
  atomic::Hooks hooks;
  hooks.rename = [&](const fs::path&, const fs::path&) -> atomic::Result {
    ++renames;
    return {};
  };
  // The missing folder is reported as ENOENT before any rename, and not even the lock file is
  // created.
  auto r = atomic::write(dir.path() / "missing" / "roster.json", std::string_view("x"), hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ENOENT);
  EXPECT_EQ(r.error().kind, std::errc::no_such_file_or_directory);
  EXPECT_EQ(renames, 0);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Atomic, HeldTargetIsTriedTenTimesThenGivesUp) {
  TempDir dir;
  fs::path target = dir.path() / "roster.json";
  // EACCES is retryable, so there are ten attempts and nine pauses between them. Each pause is
  // backoff(n) for n = 1..9, which is 2..18 ms.
  auto w = write_while_renames_fail(target, EACCES);
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error().os_code, EACCES);
  EXPECT_EQ(w.attempts, 10);
  EXPECT_EQ(w.pauses, ms({2, 4, 6, 8, 10, 12, 14, 16, 18}));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"roster.json", "roster.json.lock"}));  // temporary removed
}

TEST(Atomic, BriefHoldIsRiddenOut) {
  TempDir dir;
  fs::path target = dir.path() / "machine-id";
  int attempts = 0;
  PauseLog log;
  atomic::Hooks hooks;
  hooks.pause = log.hook();
  hooks.rename = [&](const fs::path& from, const fs::path& to) -> atomic::Result {
    // The first attempt fails with EBUSY and the second with ETXTBSY, and the third succeeds. That
    // gives two pauses, backoff(1) = 2 ms and backoff(2) = 4 ms.
    if (++attempts <= 2) return std::unexpected(IoError::from_errno(attempts == 1 ? EBUSY : ETXTBSY));
    fs::rename(from, to);
    return {};
  };
  ASSERT_TRUE(atomic::write(target, std::string_view("id"), hooks));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(log.pauses, ms({2, 4}));
  EXPECT_EQ(slurp(target), "id");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"machine-id", "machine-id.lock"}));
}

TEST(Atomic, NonRetryableRenameErrorIsTriedOnce) {
  // errno 5 and 32 mean I/O error and broken pipe on Linux, not access denied.
  for (int err : {EIO, EPIPE, ENOENT, ENOSPC, EXDEV, EISDIR}) {
    SCOPED_TRACE(err);
    TempDir dir;
    fs::path target = dir.path() / "roster.json";
    // A non-retryable error ends the write after its first attempt, with no pause, and the
    // temporary is still removed.
    auto w = write_while_renames_fail(target, err);
    ASSERT_FALSE(w.result);
    EXPECT_EQ(w.result.error().os_code, err);
    EXPECT_EQ(w.attempts, 1);
    EXPECT_TRUE(w.pauses.empty());
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"roster.json", "roster.json.lock"}));
  }
}

TEST(Atomic, RealRenameOntoAFolderFailsOnceAndCleansUp) {
  TempDir dir;
  fs::path target = dir.path() / "roster.json";
  // A real folder with content sits at the target's name, so the operating system's rename fails.
  // The error carries an OS code, there is no pause, and the folder survives untouched.
  fs::create_directories(target / "inside");
  PauseLog log;
  atomic::Hooks hooks;
  hooks.pause = log.hook();
  auto r = atomic::write(target, std::string_view("x"), hooks);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().os_code.has_value());
  EXPECT_TRUE(log.pauses.empty());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"roster.json", "roster.json.lock"}));  // no temporary left
}

TEST(Atomic, RetryCountsAttemptsAndPauses) {
  struct Case {
    uint32_t maximum;
    int fail_times;  // failures before success; -1: always fails
    int expected_attempts;
    bool expected_ok;
    std::vector<std::chrono::milliseconds> pauses;
  };
  // Each row gives the maximum attempts, failures before success, expected attempts, expected
  // outcome and expected pauses. A maximum of 0 still makes one attempt, the same as 1, and a
  // single attempt never pauses.
  const Case cases[] = {
      {10, 0, 1, true, {}},
      {10, 1, 2, true, ms({2})},
      {10, 9, 10, true, ms({2, 4, 6, 8, 10, 12, 14, 16, 18})},
      {10, -1, 10, false, ms({2, 4, 6, 8, 10, 12, 14, 16, 18})},
      {1, -1, 1, false, {}},
      {0, -1, 1, false, {}},
      {30, -1, 30, false, {}},  // pauses checked below: capped at 50 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.maximum << " fail " << c.fail_times);
    int attempts = 0;
    PauseLog log;
    auto r = atomic::retry(
        c.maximum,
        [&]() -> atomic::Result {
          ++attempts;
          // EPERM is retryable, so only the maximum stops an attempt that always fails.
          if (c.fail_times < 0 || attempts <= c.fail_times) return std::unexpected(IoError::from_errno(EPERM));
          return {};
        },
        log.hook());
    EXPECT_EQ(attempts, c.expected_attempts);
    EXPECT_EQ(r.has_value(), c.expected_ok);
    // Thirty attempts give 29 pauses, where pause i is backoff(i + 1). Index 24 is 25 failures,
    // which is 50 ms, the cap, and every later pause stays at 50.
    if (c.maximum == 30) {
      ASSERT_EQ(log.pauses.size(), 29u);
      EXPECT_EQ(log.pauses[24], 50ms);
      EXPECT_EQ(log.pauses[28], 50ms);
    } else {
      EXPECT_EQ(log.pauses, c.pauses);
    }
  }
}

TEST(Atomic, RetryableErrors) {
  struct Case {
    IoError error;
    bool retryable;
  };
  // When an OS code is present it decides the outcome even against the kind, as in the last row.
  // Without one, the errc kind decides, and IoError::other is never retried.
  const Case cases[] = {
      {IoError::from_errno(EACCES), true},
      {IoError::from_errno(EPERM), true},
      {IoError::from_errno(EBUSY), true},
      {IoError::from_errno(ETXTBSY), true},
      {IoError::from_errno(5), false},
      {IoError::from_errno(32), false},
      {IoError::from_errno(ENOENT), false},
      {IoError::from_errno(ENOSPC), false},
      {IoError{std::errc::permission_denied, "denied", {}}, true},
      {IoError{std::errc::no_such_file_or_directory, "missing", {}}, false},
      {IoError::other("other"), false},
      // The OS code decides when there is one.
      {IoError{std::errc::permission_denied, "coded", ENOENT}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(atomic::is_retryable(c.error), c.retryable);
  }
}

TEST(Atomic, Backoff) {
  // The pause is 2 ms per failure with a cap of 50 ms, so 24 failures give 48 and 25 give 50.
  // UINT32_MAX also gives 50 rather than wrapping around.
  const std::pair<uint32_t, int> cases[] = {{0, 0}, {1, 2}, {9, 18}, {24, 48}, {25, 50}, {26, 50}, {UINT32_MAX, 50}};
  for (auto [failures, expected] : cases) EXPECT_EQ(atomic::backoff(failures), std::chrono::milliseconds(expected));
}
