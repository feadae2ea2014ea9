/*
 * Checks how EpochFile turns a small text file into an unsigned 64-bit value. load_from reads a
 * given path and load reads identity/epoch under the data folder. Each result keeps the path it
 * was loaded from. Any text that is not a single in-range decimal number, and any missing or
 * unreadable file, gives 0 instead of an error.
 */
#include "store/epoch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/testing/files.hpp"

namespace fs = std::filesystem;
using qev::store_test::spit;
using qev::store_test::TempDir;

TEST(EpochFile, ParsesDecimalText) {
  struct Case {
    const char* what;
    std::string content;
    uint64_t expected;
  };
  // Each case overwrites the same file. Only white space and one leading plus sign may surround
  // the digits. A value one past 2^64-1 gives 0 rather than wrapping, and so does any second
  // token, sign or letter.
  const Case cases[] = {
      {"CRLF", "42\r\n", 42},
      {"surrounding white space", " \t9\n\n", 9},
      {"Unicode white space", "\u00a042\u3000", 42},
      {"leading zeros", "007", 7},
      {"plus sign", "+5", 5},
      {"zero", "0", 0},
      {"2^64-1", "18446744073709551615", UINT64_MAX},
      {"2^64", "18446744073709551616", 0},
      {"far too long", "99999999999999999999999", 0},
      {"minus sign", "-5", 0},
      {"minus zero", "-0", 0},
      {"two plus signs", "++5", 0},
      {"plus alone", "+", 0},
      {"two numbers", "1 2", 0},
      {"hex", "0x10", 0},
      {"trailing letter", "12a", 0},
      {"full-width digits", "\uff14\uff12", 0},
      {"empty", "", 0},
      {"white space only", " \r\n", 0},
      {"not UTF-8", "4\xff" "2", 0},
      {"NUL inside", std::string("4\0" "2", 3), 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path p = dir.path() / "epoch";
    spit(p, c.content);
    auto e = qev::epoch::EpochFile::load_from(p);
    EXPECT_EQ(e.value(), c.expected);
    // path() reports the path that was passed in, even when the value has fallen back to 0.
    EXPECT_EQ(e.path(), p);
  }
}

TEST(EpochFile, MissingOrUnreadableIsZero) {
  TempDir dir;
  fs::path missing = dir.path() / "nope" / "epoch";
  auto e = qev::epoch::EpochFile::load_from(missing);
  EXPECT_EQ(e.value(), 0u);
  EXPECT_EQ(e.path(), missing);
  // A folder where the file should be.
  EXPECT_EQ(qev::epoch::EpochFile::load_from(dir.path()).value(), 0u);
}

TEST(EpochFile, LoadReadsTheIdentityFolder) {
  TempDir dir;
  // With the data home pointed at the temporary folder, load() resolves to identity/epoch beneath
  // it, as the expected path shows.
  qev::store_test::ScopedHome home(dir.path());
  fs::create_directories(dir.path() / "identity");
  spit(dir.path() / "identity" / "epoch", "17\n");
  auto e = qev::epoch::EpochFile::load();
  EXPECT_EQ(e.value(), 17u);
  EXPECT_EQ(e.path(), dir.path() / "identity" / "epoch");
}
