#pragma once
// Per-subnet admission of pairing ceremonies: one at a time, with a doubling bar after failures.
// Not thread-safe: its owner serialises access. Times are Unix seconds passed in by the caller.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qev::net::pairing::ratelimit {

inline constexpr uint64_t STALE_AFTER_SECONDS = 60;
inline constexpr uint64_t MAX_BACKOFF_SECONDS = 3600;

class RateLimitError {
 public:
  enum class Kind { AlreadyActive, RateLimited };
  static RateLimitError already_active() { return RateLimitError(Kind::AlreadyActive, 0); }
  static RateLimitError rate_limited(uint64_t retry_in) { return RateLimitError(Kind::RateLimited, retry_in); }
  Kind kind() const { return kind_; }
  // Seconds until admission for RateLimited; 0 otherwise.
  uint64_t retry_in() const { return retry_in_; }
  std::string message() const;
  bool operator==(const RateLimitError&) const = default;

 private:
  RateLimitError(Kind k, uint64_t s) : kind_(k), retry_in_(s) {}
  Kind kind_;
  uint64_t retry_in_;
};

// Seconds a subnet is barred after its n-th failure since the last success.
[[nodiscard]] uint64_t backoff(uint32_t failures);

struct RateSlot {
  std::optional<uint64_t> active_since;
  uint64_t next_allowed = 0;
  uint32_t failures = 0;

  // Counts one more failure (saturating) and bars from `now`.
  void record_failure(uint64_t now);
  bool operator==(const RateSlot&) const = default;
};

class RateLimiter {
 public:
  RateLimiter() = default;

  // Creates the subnet's slot when missing.
  [[nodiscard]] std::expected<void, RateLimitError> try_begin(std::string_view subnet, uint64_t now);
  void success(std::string_view subnet);
  void failure(std::string_view subnet, uint64_t now);

  // Inspection for the owner and tests; nullptr when the subnet was never asked about.
  [[nodiscard]] const RateSlot* slot(std::string_view subnet) const;
  [[nodiscard]] size_t size() const { return slots_.size(); }

 private:
  std::map<std::string, RateSlot, std::less<>> slots_;
};

}  // namespace qev::net::pairing::ratelimit
