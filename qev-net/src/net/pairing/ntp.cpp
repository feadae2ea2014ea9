/*
 * Estimates how far the local wall clock is off by sending one SNTP client request per resolved
 * address of each configured server. The offset is the server's transmit second minus the local
 * second. A process-wide OffsetCache keeps one offset for kCacheLifetime of monotonic time and
 * measures under its lock, so concurrent callers share a single measurement. corrected_now applies
 * the cached offset to the local time, saturating at both ends. The testing hooks replace the
 * clocks, and their replacements are read on each call.
 */
#include "net/pairing/ntp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "proto/diag.hpp"
#include "proto/sync.hpp"

namespace qev::net::pairing::ntp {

namespace {

// Built-in servers, tried in this order when QEV_NTP_SERVER is unset.
constexpr std::array<const char*, 2> kBuiltinServers = {"time.cloudflare.com:123", "pool.ntp.org:123"};

// When this flag is false, measure_offset returns nothing and the cache stores 0.
std::atomic<bool> g_enabled{true};

// Test overrides of the clocks; empty means the real clock.
struct ClockOverrides {
  std::function<std::chrono::steady_clock::time_point()> mono;
  std::function<std::chrono::system_clock::time_point()> wall;
};
std::mutex g_clock_mu;
ClockOverrides g_clocks;

// The override is copied under the lock and called outside it, so a slow or re-entrant test clock
// never runs while the mutex is held.
std::chrono::steady_clock::time_point mono_now() {
  std::function<std::chrono::steady_clock::time_point()> f;
  {
    std::lock_guard l(g_clock_mu);
    f = g_clocks.mono;
  }
  return f ? f() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point wall_now() {
  std::function<std::chrono::system_clock::time_point()> f;
  {
    std::lock_guard l(g_clock_mu);
    f = g_clocks.wall;
  }
  return f ? f() : std::chrono::system_clock::now();
}

// The cache is built on first use. cached_offset and testing::reset_cache share this one instance.
OffsetCache& process_cache() {
  static OffsetCache cache(mono_now, [] { return measure_offset(); });
  return cache;
}

// Decodes each code point and rejects truncated sequences, overlong forms, surrogates and values
// above U+10FFFF. For example, C0 80 decodes to 0, which is below 0x80, so it fails.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // i + n is the index of the last continuation byte, which must lie inside the string.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Closes the socket on every return path of query_addr.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// "host:port" split at the last colon; a bracketed IPv6 host loses its brackets.
std::optional<std::pair<std::string, uint16_t>> split_server(std::string_view server) {
  // Splitting at the last colon keeps a bracketed IPv6 host whole. "[::1]:123" becomes host "::1"
  // and port 123, while "x:123456" fails on length and "x:70000" fails on value.
  size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = server.substr(0, colon);
  std::string_view port = server.substr(colon + 1);
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

// The length check keeps a short source address from being read as a full sockaddr_in or
// sockaddr_in6. Only the family, port and address are compared.
bool same_address(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    if (alen < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    if (alen < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

}  // namespace

void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

// Saturates instead of wrapping. Local 100 with offset -200 gives 0, and INT64_MIN becomes back =
// INT64_MAX + 1 = 2^63 without signed overflow.
uint64_t apply_offset(uint64_t local, int64_t offset) {
  if (offset < 0) {
    // Magnitude of a negative i64 always fits u64 (INT64_MIN included).
    uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
    return back > local ? 0 : local - back;
  }
  uint64_t ahead = static_cast<uint64_t>(offset);
  uint64_t max = std::numeric_limits<uint64_t>::max();
  // Any sum that would pass the u64 maximum is clamped to the maximum.
  return ahead > max - local ? max : local + ahead;
}

uint64_t corrected_now() {
  uint64_t local = local_now();
  return apply_offset(local, cached_offset());
}

// A wall clock before the Unix epoch gives 0; sub-second parts are truncated.
uint64_t local_now() {
  auto since = wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

int64_t cached_offset() { return process_cache().get(); }

// An unset or non-UTF-8 value selects the built-in list, and "off" selects no server, so the
// offset becomes 0. Any other value is used as the single server, unsplit.
std::vector<std::string> servers_for(std::optional<std::string_view> env_value) {
  if (!env_value || !valid_utf8(*env_value)) return {kBuiltinServers.begin(), kBuiltinServers.end()};
  if (*env_value == "off") return {};
  return {std::string(*env_value)};
}

std::optional<int64_t> measure_offset() {
  if (!enabled()) return std::nullopt;
  // The environment is read again on each measurement, not once per process.
  const char* env = std::getenv("QEV_NTP_SERVER");
  std::optional<std::string_view> value;
  if (env) value = std::string_view(env);
  auto servers = servers_for(value);
  return measure_offset_from(servers);
}

// The first server that answers decides; later ones are not tried. A positive result means the
// local clock is behind. The local second is read after the reply, so the round-trip time adds to
// the offset.
std::optional<int64_t> measure_offset_from(std::span<const std::string> servers) {
  for (const auto& server : servers) {
    auto secs = query(server, kQueryTimeout);
    if (!secs) continue;
    uint64_t local = local_now();
    // Both fit i64 for any time before the year 292 billion; wrap like a plain cast otherwise.
    return static_cast<int64_t>(*secs) - static_cast<int64_t>(local);
  }
  return std::nullopt;
}

namespace {

// At most this many resolved addresses are asked, each within the query's timeout.
constexpr size_t kMaxAddrsPerServer = 3;

// One request to one address, from a socket of the address's family; the reply counts only
// from that address.
std::optional<uint64_t> query_addr(const sockaddr_storage& dest, socklen_t dest_len, std::chrono::milliseconds timeout) {
  // The socket uses the destination's family and is bound to that family's wildcard address with
  // port 0.
  Fd sock{::socket(dest.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  sockaddr_storage any{};
  socklen_t any_len = 0;
  if (dest.ss_family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(any);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    any_len = sizeof(sockaddr_in);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(any);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    any_len = sizeof(sockaddr_in6);
  }
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&any), any_len) != 0) return std::nullopt;

  timeval tv{};
  // The millisecond timeout is split into seconds and microseconds; 2500 ms becomes 2 s and 500000
  // µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::nullopt;

  std::array<uint8_t, 48> request{};
  // The rest of the 48-byte request stays zero.
  request[0] = 0x23;  // LI 0, version 4, mode 3 (client)
  if (::sendto(sock.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&dest), dest_len) < 0)
    return std::nullopt;

  std::array<uint8_t, 48> reply{};
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  ssize_t n = ::recvfrom(sock.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) return std::nullopt;
  // A datagram from any other source fails this address; no second read is attempted.
  if (!same_address(from, from_len, dest)) return std::nullopt;
  return parse_reply(std::span<const uint8_t>(reply.data(), static_cast<size_t>(n)));
}

}  // namespace

std::optional<uint64_t> query(std::string_view server, std::chrono::milliseconds timeout) {
  auto parts = split_server(server);
  if (!parts) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // getaddrinfo is given no service, so the parsed port is written into each result below.
  if (::getaddrinfo(parts->first.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    if (res) ::freeaddrinfo(res);
    return std::nullopt;
  }
  // The resolved addresses in the resolver's order, each once, with the server's port.
  std::vector<std::pair<sockaddr_storage, socklen_t>> dests;
  for (auto* ai = res; ai && dests.size() < kMaxAddrsPerServer; ai = ai->ai_next) {
    // An address too long for sockaddr_storage is skipped, so the memcpy cannot overflow.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage d{};
    std::memcpy(&d, ai->ai_addr, ai->ai_addrlen);
    if (d.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(d).sin_port = htons(parts->second);
    } else if (d.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6&>(d).sin6_port = htons(parts->second);
    } else {
      continue;
    }
    auto len = static_cast<socklen_t>(ai->ai_addrlen);
    // Duplicates, such as the same address listed once per protocol, are matched on length and
    // bytes and kept only once.
    bool seen = std::any_of(dests.begin(), dests.end(), [&](const auto& x) {
      return x.second == len && std::memcmp(&x.first, &d, len) == 0;
    });
    if (!seen) dests.emplace_back(d, len);
  }
  ::freeaddrinfo(res);
  for (const auto& [dest, len] : dests) {
    // Addresses are tried in resolver order, and the first reply that parses wins.
    if (auto secs = query_addr(dest, len, timeout)) return secs;
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_reply(std::span<const uint8_t> bytes) {
  // The transmit timestamp's seconds are big-endian at bytes 40 to 43; its fraction and the rest
  // of the reply are ignored.
  if (bytes.size() < 44) return std::nullopt;
  uint64_t secs = (uint64_t{bytes[40]} << 24) | (uint64_t{bytes[41]} << 16) | (uint64_t{bytes[42]} << 8) |
                  uint64_t{bytes[43]};
  // Seconds below kNtpUnixDelta are refused rather than wrapped.
  if (secs < kNtpUnixDelta) return std::nullopt;
  return secs - kNtpUnixDelta;
}

struct OffsetCache::State {
  MonoClock mono;
  Measure measure;
  struct Cached {
    int64_t offset = 0;
    std::optional<std::chrono::steady_clock::time_point> measured_at;
  };
  Mutex<Cached> cached;
};

OffsetCache::OffsetCache(MonoClock mono, Measure measure) : state_(std::make_shared<State>()) {
  state_->mono = std::move(mono);
  state_->measure = std::move(measure);
}

// The lock is held across the measurement, so concurrent callers wait and reuse its result. A
// failed measurement stores 0 and still counts as fresh until kCacheLifetime passes.
int64_t OffsetCache::get() {
  auto guard = state_->cached.lock("ntp offset cache");
  auto now = state_->mono();
  bool fresh = guard->measured_at && now - *guard->measured_at < kCacheLifetime;
  if (!fresh) {
    // The instant is taken before measuring, so a slow measurement does not stretch the cache.
    guard->measured_at = now;
    guard->offset = state_->measure().value_or(0);
    // An offset of 0, including a failed measurement, is not reported.
    if (guard->offset != 0) {
      diag::keyed("NTP_TOTP_OFFSET", "ceremony clock corrected by " + std::to_string(guard->offset) +
                                         "s (system clock skewed; OS clock untouched)");
    }
  }
  return guard->offset;
}

// Clearing the instant makes the next get() measure again.
void OffsetCache::reset() {
  auto guard = state_->cached.lock("ntp offset cache");
  guard->measured_at.reset();
  guard->offset = 0;
}

namespace testing {
// An empty function restores the real clock.
void set_monotonic_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard l(g_clock_mu);
  g_clocks.mono = std::move(clock);
}
void set_system_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard l(g_clock_mu);
  g_clocks.wall = std::move(clock);
}
void reset_cache() { process_cache().reset(); }
}  // namespace testing

}  // namespace qev::net::pairing::ntp
