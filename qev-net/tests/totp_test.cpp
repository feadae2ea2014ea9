/*
 * Checks the TOTP helpers against fixed tables: step() divides seconds by 30, within_window()
 * accepts steps at most one apart in either order, and code() reproduces the RFC 4226 HOTP and RFC
 * 6238 SHA-1 values with a result below ten to the power of its digit count.
 */
#include "net/pairing/totp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "proto/fatal.hpp"

using namespace qev::net::pairing::totp;

namespace {
std::array<uint8_t, TOTP_SEED_LEN> rfc_seed() {
  std::array<uint8_t, TOTP_SEED_LEN> s{};
  // Reads TOTP_SEED_LEN bytes from the 21-byte literal, so the terminating NUL is not copied.
  std::memcpy(s.data(), "12345678901234567890", TOTP_SEED_LEN);
  return s;
}
}  // namespace

TEST(Totp, StepAndWindow) {
  const std::pair<uint64_t, uint64_t> steps[] = {{0, 0}, {29, 0}, {30, 1}, {59, 1}, {60, 2}, {UINT64_MAX, UINT64_MAX / 30}};
  for (auto [secs, want] : steps) EXPECT_EQ(step(secs), want) << secs;

  struct W { uint64_t a, b; bool in; };
  // Steps one apart are in and two apart are out; the extremes show the distance is taken without
  // wrapping, so 0 and UINT64_MAX are far apart.
  const W windows[] = {{10, 9, true}, {10, 10, true}, {10, 11, true}, {10, 8, false}, {10, 12, false},
                       {0, UINT64_MAX, false}, {UINT64_MAX, 0, false}, {UINT64_MAX, UINT64_MAX - 1, true}};
  for (const auto& w : windows) {
    EXPECT_EQ(within_window(w.a, w.b), w.in) << w.a << "," << w.b;
    EXPECT_EQ(within_window(w.b, w.a), w.in) << "symmetric " << w.a << "," << w.b;
  }
}

TEST(Totp, Rfc4226HotpValues) {
  const uint32_t want[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
  for (uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(code(rfc_seed(), counter, 6), want[counter]) << counter;
  }
}

TEST(Totp, Rfc6238Sha1Values) {
  const std::pair<uint64_t, uint32_t> cases[] = {{59, 94287082},         {1111111109, 7081804}, {1111111111, 14050471},
                                                 {1234567890, 89005924}, {2000000000, 69279037}, {20000000000, 65353130}};
  for (auto [secs, want] : cases) EXPECT_EQ(code(rfc_seed(), step(secs), 8), want) << secs;
}

TEST(Totp, CodeStaysBelowTheDigitBound) {
  const auto seed = rfc_seed();
  uint32_t bound = 1;
  for (uint32_t digits = 0; digits <= 9; ++digits) {
    for (uint64_t s = 0; s < 50; ++s) EXPECT_LT(code(seed, s * 7919, digits), bound) << digits;
    // The bound runs 1, 10, …, 10^9 and stays put at 9 digits, since 10^10 does not fit in
    // uint32_t.
    bound = digits < 9 ? bound * 10 : bound;
  }
  EXPECT_EQ(code(seed, 1, 0), 0u);
  EXPECT_THROW((void)code(seed, 1, 10), qev::FatalError);
}
