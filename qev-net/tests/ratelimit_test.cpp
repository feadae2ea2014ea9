/*
 * Tests the per-subnet pairing rate limiter. A subnet is admitted, refused while a ceremony is
 * active, or barred until a retry time. Each failure pushes the retry time out by a doubling
 * backoff. A success clears the slot. The run helper replays a table of Step records against one
 * RateLimiter, so steps share slot state and must stay in time order. Other tests check the
 * backoff curve, the error texts, saturation at the integer limits and clocks that run backwards.
 */
#include "net/pairing/ratelimit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace qev::net::pairing::ratelimit;

namespace {
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr uint32_t U32_MAX = std::numeric_limits<uint32_t>::max();

// Success ignores the step's time, because success takes only the subnet; Begin and Failure pass
// the time through.
enum class Op { Begin, Success, Failure };
// Outcome of a Begin: admitted (retry unused), already active, or barred for `retry` seconds.
enum class Want { Admitted, Active, Barred, Nothing };

// One scripted call; retry is read only when a Begin step expects anything other than Admitted or
// Active.
struct Step {
  Op op;
  const char* subnet;
  uint64_t now;
  Want want;
  uint64_t retry = 0;
};

// Any Begin whose want is neither Admitted nor Active, Nothing included, is checked against
// rate_limited(retry). An ASSERT failure returns from run and skips the remaining steps, which
// would only report noise once the state has diverged.
void run(const std::vector<Step>& steps, RateLimiter& lim) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " at " << s.now);
    switch (s.op) {
      case Op::Begin: {
        auto r = lim.try_begin(s.subnet, s.now);
        if (s.want == Want::Admitted) {
          EXPECT_TRUE(r.has_value());
        } else if (s.want == Want::Active) {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error(), RateLimitError::already_active());
        } else {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error(), RateLimitError::rate_limited(s.retry));
        }
        break;
      }
      case Op::Success:
        lim.success(s.subnet);
        break;
      case Op::Failure:
        lim.failure(s.subnet, s.now);
        break;
    }
  }
}
}  // namespace

// Zero failures give 0. After that the delay doubles from 1 s (n=3 gives 4, n=12 gives 2048) and
// is capped at 3600 from n=13 on. The 64, 65 and U32_MAX cases show that large counts do not
// overflow the shift.
TEST(RateLimit, BackoffValues) {
  const std::pair<uint32_t, uint64_t> cases[] = {{0, 0},    {1, 1},        {2, 2},       {3, 4},        {11, 1024},
                                                 {12, 2048}, {13, 3600},    {63, 3600},   {64, 3600},    {65, 3600},
                                                 {1000, 3600}, {U32_MAX, 3600}};
  for (auto [n, want] : cases) EXPECT_EQ(backoff(n), want) << n;
}

// The retry count is printed in full decimal, so U64_MAX shows all 20 digits with no wrap or
// truncation.
TEST(RateLimit, ErrorTexts) {
  EXPECT_EQ(RateLimitError::already_active().message(), "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(RateLimitError::rate_limited(5).message(), "pairing rate-limited \xE2\x80\x94 retry in 5s");
  EXPECT_EQ(RateLimitError::rate_limited(U64_MAX).message(), "pairing rate-limited \xE2\x80\x94 retry in 18446744073709551615s");
}

TEST(RateLimit, StateTable) {
  RateLimiter lim;
  run({
          // idle -> active; a second ask within 60 s is refused and changes nothing.
          {Op::Begin, "home", 1000, Want::Admitted},
          {Op::Begin, "home", 1059, Want::Active},
          // Never ended: stale at 60 s, one failure recorded, barred for 1 s.
          {Op::Begin, "home", 1060, Want::Barred, 1},
          {Op::Begin, "home", 1061, Want::Admitted},
          // Second failure: 2 s from this failure's time.
          {Op::Failure, "home", 1070, Want::Nothing},
          {Op::Begin, "home", 1070, Want::Barred, 2},
          {Op::Begin, "home", 1071, Want::Barred, 1},
          // Subnets are independent.
          {Op::Begin, "work", 1071, Want::Admitted},
          {Op::Begin, "home", 1072, Want::Admitted},
          // Active -> success: idle, count 0; the next failure bars for 1 s again.
          {Op::Success, "home", 0, Want::Nothing},
          {Op::Begin, "home", 1072, Want::Admitted},
          {Op::Failure, "home", 1080, Want::Nothing},
          {Op::Begin, "home", 1080, Want::Barred, 1},
          {Op::Begin, "home", 1081, Want::Admitted},
      },
      lim);
  // Only try_begin creates slots, so exactly the two subnets that were admitted are present.
  EXPECT_EQ(lim.size(), 2u);
  // RateSlot fields are active_since, next_allowed, failures. Success emptied home, the failure at
  // 1080 set next_allowed to 1080+1, and the admission at 1081 set active_since.
  EXPECT_EQ(*lim.slot("home"), (RateSlot{1081, 1081, 1}));
  // The work ceremony was never ended or failed, so it is still active with next_allowed 0 and no
  // failures.
  EXPECT_EQ(*lim.slot("work"), (RateSlot{1071, 0, 0}));
}

// Attempts are spaced 100000 s apart, which is well beyond the 3600 s cap, so each of the k
// attempts is admitted. The bar after the k-th failure then equals backoff(k) counted from that
// failure's time.
TEST(RateLimit, KthFailureBarsForItsBackoff) {
  for (uint32_t k = 1; k <= 14; ++k) {
    RateLimiter lim;
    // Failures far enough apart that every attempt is admitted; the k-th is at t.
    uint64_t t = 0;
    for (uint32_t i = 0; i < k; ++i) {
      t = 100000 * uint64_t{i};
      ASSERT_TRUE(lim.try_begin("home", t).has_value());
      lim.failure("home", t);
    }
    const uint64_t bar = backoff(k);
    SCOPED_TRACE(k);
    EXPECT_EQ(lim.slot("home")->failures, k);
    EXPECT_EQ(lim.try_begin("home", t).error(), RateLimitError::rate_limited(bar));
    // The retry is next_allowed minus now: one second before the bar ends, 1 is left.
    EXPECT_EQ(lim.try_begin("home", t + bar - 1).error(), RateLimitError::rate_limited(1));
    EXPECT_TRUE(lim.try_begin("home", t + bar).has_value());
  }
}

// The fifth failure at 400 bars for backoff(5)=16 s. The success must wipe both the count and the
// bar.
TEST(RateLimit, SuccessAfterFiveFailuresClearsTheBar) {
  RateLimiter lim;
  for (uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(lim.try_begin("home", 100 * i).has_value());
    lim.failure("home", 100 * i);
  }
  EXPECT_EQ(lim.slot("home")->failures, 5u);
  EXPECT_EQ(lim.try_begin("home", 400).error(), RateLimitError::rate_limited(16));
  lim.success("home");
  // A slot equal to a default RateSlot means not active, no bar and zero failures.
  EXPECT_EQ(*lim.slot("home"), RateSlot{});
  ASSERT_TRUE(lim.try_begin("home", 400).has_value());
  lim.failure("home", 401);
  // With the count reset, the next failure starts the curve again at 1 s.
  EXPECT_EQ(lim.try_begin("home", 401).error(), RateLimitError::rate_limited(1));
}

// failure and success on a subnet with no slot are no-ops and leave size at 0.
TEST(RateLimit, UnknownSubnetsCreateNoSlot) {
  RateLimiter lim;
  lim.failure("home", 10);
  lim.success("work");
  EXPECT_EQ(lim.size(), 0u);
  EXPECT_EQ(lim.slot("home"), nullptr);
  // Subnet names are exact bytes.
  ASSERT_TRUE(lim.try_begin("home", 10).has_value());
  EXPECT_EQ(lim.slot("Home"), nullptr);
}

// next_allowed saturates at U64_MAX instead of wrapping: U64_MAX-1 plus 2 is clamped. U64_MAX-4
// plus 4 lands exactly on the limit. U64_MAX-100 plus 8 gives U64_MAX-92.
TEST(RateLimit, SaturationAndBackwardClocks) {
  RateSlot s;
  s.record_failure(U64_MAX);
  EXPECT_EQ(s.next_allowed, U64_MAX);
  EXPECT_EQ(s.failures, 1u);
  s.record_failure(U64_MAX - 1);  // 2 s past the end
  EXPECT_EQ(s.next_allowed, U64_MAX);
  s.record_failure(U64_MAX - 4);  // 4 s, exactly reaching the end
  EXPECT_EQ(s.next_allowed, U64_MAX);
  s.record_failure(U64_MAX - 100);  // 8 s
  EXPECT_EQ(s.next_allowed, U64_MAX - 92);
  EXPECT_EQ(s.failures, 4u);

  // failures saturates at U32_MAX, and the backoff for that count is still 3600, so the failure at
  // 10 bars until 3610.
  RateSlot full{std::nullopt, 0, U32_MAX};
  full.record_failure(10);
  EXPECT_EQ(full.failures, U32_MAX);
  EXPECT_EQ(full.next_allowed, 3610u);

  RateLimiter lim;
  ASSERT_TRUE(lim.try_begin("home", U64_MAX).has_value());
  lim.failure("home", U64_MAX);
  EXPECT_EQ(lim.slot("home")->next_allowed, U64_MAX);
  // now is behind next_allowed, and the retry is still the plain difference, 5 s.
  EXPECT_EQ(lim.try_begin("home", U64_MAX - 5).error(), RateLimitError::rate_limited(5));

  // An admission time in the future counts as no time elapsed.
  RateLimiter back;
  ASSERT_TRUE(back.try_begin("home", 1000).has_value());
  // With now at 10 before active_since at 1000, no time counts as elapsed. The ceremony is not
  // stale, so the request is refused and active_since stays unchanged.
  EXPECT_EQ(back.try_begin("home", 10).error(), RateLimitError::already_active());
  EXPECT_EQ(back.slot("home")->active_since, 1000u);
}
