/*
 * Admits pairing ceremonies one subnet at a time. try_begin creates the subnet's slot on first
 * use, then refuses while a ceremony has been active for under 60 seconds or while the subnet's
 * bar (next_allowed) has not yet passed. The owner reports each admitted ceremony's end through
 * success, which clears the slot, or through failure, which ends the ceremony and lengthens the
 * bar. A ceremony whose end is never reported counts as a failure at the next try_begin after 60
 * seconds.
 */
#include "net/pairing/ratelimit.hpp"

#include <limits>

namespace qev::net::pairing::ratelimit {

std::string RateLimitError::message() const {
  switch (kind_) {
    case Kind::AlreadyActive:
      return "a pairing ceremony is already active for this subnet";
    case Kind::RateLimited:
      return "pairing rate-limited \xE2\x80\x94 retry in " + std::to_string(retry_in_) + "s";
  }
  return {};
}

// The bar doubles with each failure and is capped at an hour. One failure gives 1 s, two give 2 s,
// twelve give 2048 s, and thirteen would give 4096 s but are capped to 3600. The check at 64 keeps
// the shift below 64 bits, where shifting a u64 is undefined.
uint64_t backoff(uint32_t failures) {
  if (failures == 0) return 0;
  if (failures >= 64) return MAX_BACKOFF_SECONDS;
  const uint64_t doubled = uint64_t{1} << (failures - 1);
  return doubled < MAX_BACKOFF_SECONDS ? doubled : MAX_BACKOFF_SECONDS;
}

void RateSlot::record_failure(uint64_t now) {
  // Saturates instead of wrapping to 0, which would give a zero bar.
  if (failures != std::numeric_limits<uint32_t>::max()) ++failures;
  const uint64_t bar = backoff(failures);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Saturates at the largest u64, so a huge `now` can never wrap the bar into the past.
  next_allowed = now > max - bar ? max : now + bar;
}

std::expected<void, RateLimitError> RateLimiter::try_begin(std::string_view subnet, uint64_t now) {
  auto it = slots_.find(subnet);
  // The slot is kept even when this call refuses, so every subnet that is asked about stays in the
  // map.
  if (it == slots_.end()) it = slots_.emplace(std::string(subnet), RateSlot{}).first;
  RateSlot& s = it->second;
  if (s.active_since) {
    // A clock that ran backwards counts as no time elapsed.
    const uint64_t elapsed = now >= *s.active_since ? now - *s.active_since : 0;
    if (elapsed < STALE_AFTER_SECONDS) return std::unexpected(RateLimitError::already_active());
    // The earlier ceremony never reported its end: count it as failed.
    s.active_since.reset();
    s.record_failure(now);
  }
  // For example, with next_allowed 1000 and now 990, the caller is told to retry in 10 seconds.
  if (now < s.next_allowed) return std::unexpected(RateLimitError::rate_limited(s.next_allowed - now));
  s.active_since = now;
  return {};
}

void RateLimiter::success(std::string_view subnet) {
  auto it = slots_.find(subnet);
  if (it == slots_.end()) return;
  // Clears the failure count and the bar together with the active mark.
  it->second = RateSlot{};
}

void RateLimiter::failure(std::string_view subnet, uint64_t now) {
  auto it = slots_.find(subnet);
  // An unknown subnet is ignored. A known subnet gets a failure counted even when no ceremony is
  // active.
  if (it == slots_.end()) return;
  it->second.active_since.reset();
  it->second.record_failure(now);
}

const RateSlot* RateLimiter::slot(std::string_view subnet) const {
  auto it = slots_.find(subnet);
  return it == slots_.end() ? nullptr : &it->second;
}

}  // namespace qev::net::pairing::ratelimit
