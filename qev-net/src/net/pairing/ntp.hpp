#pragma once
// The ceremony clock: the system clock plus an offset measured against an SNTP server at most
// once per 900 seconds, cached for the whole process. The system clock itself is never changed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qev::net::pairing::ntp {

// How long a measured offset (0 included) stays in force.
inline constexpr std::chrono::seconds kCacheLifetime{900};
// Receive (and send) timeout of one server query.
inline constexpr std::chrono::milliseconds kQueryTimeout{500};
// Seconds from 1900-01-01 (the NTP era) to 1970-01-01.
inline constexpr uint64_t kNtpUnixDelta = 2208988800ULL;

// Whether a measurement may query a server; on at process start.
void set_enabled(bool on);
[[nodiscard]] bool enabled();

// Unix seconds on the ceremony clock: local_now() plus cached_offset(), held within u64.
[[nodiscard]] uint64_t corrected_now();
// Unix seconds of the system clock; 0 before 1970.
[[nodiscard]] uint64_t local_now();
// The cached offset (server minus local seconds); remeasured when older than 900 s.
[[nodiscard]] int64_t cached_offset();
// One measurement over the servers that QEV_NTP_SERVER selects; none when off or unanswered.
[[nodiscard]] std::optional<int64_t> measure_offset();
// Tries the servers in order; the first answer gives its offset against local_now().
[[nodiscard]] std::optional<int64_t> measure_offset_from(std::span<const std::string> servers);
// The servers tried for a value of QEV_NTP_SERVER (none = unset or not valid UTF-8).
[[nodiscard]] std::vector<std::string> servers_for(std::optional<std::string_view> env_value);
// One SNTP request to "host:port"; the server's Unix seconds, or none.
[[nodiscard]] std::optional<uint64_t> query(std::string_view server, std::chrono::milliseconds timeout);
// The transmit seconds of a reply as Unix seconds; none when short or before 1970.
[[nodiscard]] std::optional<uint64_t> parse_reply(std::span<const uint8_t> bytes);

// local + offset, saturating at 0 and at the largest u64.
[[nodiscard]] uint64_t apply_offset(uint64_t local, int64_t offset);

// The offset cache with its clock and measurement passed in; the process uses one instance.
class OffsetCache {
 public:
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;
  using Measure = std::function<std::optional<int64_t>()>;
  OffsetCache(MonoClock mono, Measure measure);
  // The offset, measuring first when stale; the lock is held across the measurement.
  int64_t get();
  // Forgets the measurement, so the next get() measures.
  void reset();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Test seams: replace the clocks the process-wide functions read (an empty function restores
// the real clock) and forget the process-wide cache.
namespace testing {
void set_monotonic_clock(std::function<std::chrono::steady_clock::time_point()> clock);
void set_system_clock(std::function<std::chrono::system_clock::time_point()> clock);
void reset_cache();
}  // namespace testing

}  // namespace qev::net::pairing::ntp
