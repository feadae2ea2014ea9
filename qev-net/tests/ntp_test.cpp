/*
 * Tests the ceremony clock correction against local fake SNTP servers on loopback, over IPv4 and
 * IPv6. They cover server choice from the environment, reply parsing at its size and era limits,
 * saturating offset arithmetic, and the 900-second offset cache. FakeServer answers each request
 * on its own polling thread and records what it got. The NtpTest fixture pins the system clock at
 * kLocal and gives a monotonic clock that only advance() moves. It resets the cache, the switch
 * and QEV_NTP_SERVER both before and after each test.
 */
#include "net/pairing/ntp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace ntp = qev::net::pairing::ntp;
using namespace std::chrono_literals;

namespace {

// Reply timestamps are built as kLocal + kNtpUnixDelta + offset, so a query reads back exactly
// that offset against the pinned system clock.
constexpr uint64_t kLocal = 1'700'000'000;

// Binds port 0 so the kernel picks a free port, which port_of reads back.
int udp_on_loopback(bool v6 = false) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

// Writes the seconds big-endian into bytes 40–43. A size below 44 leaves them out, so truncated
// replies can be made; for example, size 43 carries no timestamp at all.
std::vector<uint8_t> reply_with(uint64_t ntp_secs, size_t size = 48) {
  std::vector<uint8_t> r(size, 0);
  r[0] = 0x24;
  if (size >= 44) {
    r[40] = static_cast<uint8_t>(ntp_secs >> 24);
    r[41] = static_cast<uint8_t>(ntp_secs >> 16);
    r[42] = static_cast<uint8_t>(ntp_secs >> 8);
    r[43] = static_cast<uint8_t>(ntp_secs);
  }
  return r;
}

// A local SNTP server: answers each request with a fixed reply (or stays silent), optionally
// from a second socket so that the answer comes from an unexpected source.
class FakeServer {
 public:
  // With reply_from_other_socket, replies leave from a second socket, so their source port differs
  // from the address that was queried; other_ is -1 otherwise.
  explicit FakeServer(std::optional<std::vector<uint8_t>> reply, bool reply_from_other_socket = false, bool v6 = false)
      : reply_(std::move(reply)),
        v6_(v6),
        fd_(udp_on_loopback(v6)),
        other_(reply_from_other_socket ? udp_on_loopback(v6) : -1) {
    thread_ = std::thread([this] { run(); });
  }
  // Stops and joins the thread before closing the sockets, so run() never polls a closed
  // descriptor; the 20 ms poll timeout bounds the wait.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (other_ >= 0) ::close(other_);
  }
  std::string addr() const { return (v6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_of(fd_)); }
  int requests() const { return requests_; }
  std::vector<uint8_t> last_request() const { return last_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      last_.assign(buf, buf + n);
      ++requests_;
      if (reply_) {
        // Answers the sender's address, but from other_ when it exists.
        int out = other_ >= 0 ? other_ : fd_;
        ::sendto(out, reply_->data(), reply_->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  std::optional<std::vector<uint8_t>> reply_;
  bool v6_;
  int fd_;
  int other_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::vector<uint8_t> last_;
  std::thread thread_;
};

// Fixed system clock at kLocal, a monotonic clock the test moves by hand, a fresh cache.
class NtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ntp::testing::set_system_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kLocal)); });
    // The cache reads mono_ through this clock, so its staleness changes only through advance().
    ntp::testing::set_monotonic_clock([this] { return std::chrono::steady_clock::time_point(mono_.load()); });
    // A fresh cache per test keeps an offset measured earlier from leaking in.
    ntp::testing::reset_cache();
    ntp::set_enabled(true);
    ::unsetenv("QEV_NTP_SERVER");
  }
  void TearDown() override {
    ntp::testing::set_system_clock({});
    ntp::testing::set_monotonic_clock({});
    ntp::testing::reset_cache();
    ntp::set_enabled(true);
    ::unsetenv("QEV_NTP_SERVER");
  }
  void advance(std::chrono::seconds s) { mono_ = mono_.load() + s; }
  // Starts at one hour, not at zero.
  std::atomic<std::chrono::steady_clock::duration> mono_{std::chrono::hours(1)};
};

TEST_F(NtpTest, OffsetFromLocalServerIsAppliedLoggedAndCached) {
  struct Case {
    int64_t offset;
    const char* line;
  };
  for (Case c : {Case{10, "NTP_TOTP_OFFSET: ceremony clock corrected by 10s (system clock skewed; OS clock untouched)\n"},
                 Case{-25, "NTP_TOTP_OFFSET: ceremony clock corrected by -25s (system clock skewed; OS clock untouched)\n"}}) {
    SCOPED_TRACE(c.offset);
    ntp::testing::reset_cache();
    // For -25 the server claims kLocal − 25, so corrected_now() must return 1'699'999'975.
    FakeServer server(reply_with(static_cast<uint64_t>(static_cast<int64_t>(kLocal + ntp::kNtpUnixDelta) + c.offset)));
    ::setenv("QEV_NTP_SERVER", server.addr().c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ntp::corrected_now(), static_cast<uint64_t>(static_cast<int64_t>(kLocal) + c.offset));
    // 899 s is still inside the cache window, so there is no second request and no second log
    // line.
    advance(899s);
    EXPECT_EQ(ntp::corrected_now(), static_cast<uint64_t>(static_cast<int64_t>(kLocal) + c.offset));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(server.requests(), 1);
    std::vector<uint8_t> want(48, 0);
    // The expected request is 48 bytes with only the first byte set.
    want[0] = 0x23;
    EXPECT_EQ(server.last_request(), want);
  }
}

TEST_F(NtpTest, OffOrSwitchedOffSendsNothing) {
  FakeServer server(reply_with(kLocal + ntp::kNtpUnixDelta + 10));
  ::setenv("QEV_NTP_SERVER", "off", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ntp::corrected_now(), ntp::local_now());
  EXPECT_EQ(ntp::measure_offset(), std::nullopt);

  ::setenv("QEV_NTP_SERVER", server.addr().c_str(), 1);
  // Even with a reachable server configured, the switch being off keeps the server at zero
  // requests.
  ntp::set_enabled(false);
  ntp::testing::reset_cache();
  EXPECT_EQ(ntp::corrected_now(), kLocal);
  EXPECT_EQ(ntp::measure_offset(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(NtpTest, ServerChoiceFromEnvironment) {
  EXPECT_EQ(ntp::servers_for(std::nullopt).size(), 2u);
  // Text that is not UTF-8 falls back to the two defaults, as if unset.
  EXPECT_EQ(ntp::servers_for(std::string_view("\xff\xfe")).size(), 2u);  // not UTF-8: as unset
  EXPECT_TRUE(ntp::servers_for("off").empty());
  // Only the exact text "off" disables; other text, including empty, case or space variants, is
  // taken verbatim as one server.
  for (const char* text : {"OFF", " off", "", "127.0.0.1:9"}) {
    EXPECT_EQ(ntp::servers_for(text), std::vector<std::string>{text}) << text;
  }
  // Texts that are not host:port fail at once and give no offset.
  for (const char* text : {"OFF", " off", "", "127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000"}) {
    EXPECT_EQ(ntp::query(text, 50ms), std::nullopt) << text;
  }
}

TEST_F(NtpTest, SilentFirstServerFallsThroughToSecond) {
  FakeServer silent(std::nullopt);
  FakeServer answering(reply_with(kLocal + ntp::kNtpUnixDelta + 10));
  std::vector<std::string> servers{silent.addr(), answering.addr()};
  // The silent server gets its one request and times out; the second answers with an offset of 10.
  EXPECT_EQ(ntp::measure_offset_from(servers), 10);
  EXPECT_EQ(silent.requests(), 1);
  EXPECT_EQ(answering.requests(), 1);
}

// A server reached over IPv6 (asked from an IPv6 socket; the reply counts only from it).
TEST_F(NtpTest, ServerOverIpv6) {
  FakeServer server(reply_with(kLocal + ntp::kNtpUnixDelta + 7), false, true);
  EXPECT_EQ(ntp::query(server.addr(), 500ms), kLocal + 7);
  EXPECT_EQ(server.requests(), 1);
  // A reply that comes from another port is not accepted, even over IPv6.
  FakeServer other_source(reply_with(kLocal + ntp::kNtpUnixDelta), true, true);
  EXPECT_EQ(ntp::query(other_source.addr(), 500ms), std::nullopt);
}

TEST_F(NtpTest, UnusableRepliesCountAsNoAnswer) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    bool other_source;
    std::optional<uint64_t> want;
  };
  // Boundaries: 43 bytes are too short and 44 are enough; a timestamp of zero or one second before
  // the Unix epoch is refused, while exactly kNtpUnixDelta gives 0.
  std::vector<Case> cases = {
      {"43 bytes", reply_with(kLocal + ntp::kNtpUnixDelta, 43), false, std::nullopt},
      {"44 bytes", reply_with(kLocal + ntp::kNtpUnixDelta, 44), false, kLocal},
      {"zero timestamp", reply_with(0), false, std::nullopt},
      {"before 1970", reply_with(ntp::kNtpUnixDelta - 1), false, std::nullopt},
      {"exactly 1970", reply_with(ntp::kNtpUnixDelta), false, 0},
      {"other source", reply_with(kLocal + ntp::kNtpUnixDelta), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server(c.reply, c.other_source);
    EXPECT_EQ(ntp::query(server.addr(), 500ms), c.want);
  }
  // A reply of more than 48 bytes is cut to 48 and still read.
  FakeServer big(reply_with(kLocal + ntp::kNtpUnixDelta, 100));
  EXPECT_EQ(ntp::query(big.addr(), 500ms), kLocal);

  // Unanswered through the cache: 0 cached, nothing printed.
  FakeServer short_reply(reply_with(kLocal + ntp::kNtpUnixDelta + 10, 43));
  ::setenv("QEV_NTP_SERVER", short_reply.addr().c_str(), 1);
  ::testing::internal::CaptureStderr();
  // A failed measurement through the cache yields 0 and prints nothing.
  EXPECT_EQ(ntp::cached_offset(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(NtpParse, ReplyBytes) {
  auto r = reply_with(ntp::kNtpUnixDelta + 1'234'567);
  EXPECT_EQ(ntp::parse_reply(r), 1'234'567u);
  EXPECT_EQ(ntp::parse_reply(std::span<const uint8_t>(r.data(), 44)), 1'234'567u);
  EXPECT_EQ(ntp::parse_reply(std::span<const uint8_t>(r.data(), 43)), std::nullopt);
  EXPECT_EQ(ntp::parse_reply({}), std::nullopt);
  // The largest 32-bit seconds value maps to 0xFFFFFFFF − kNtpUnixDelta, with no wrap into a later
  // era.
  EXPECT_EQ(ntp::parse_reply(reply_with(0xFFFFFFFFu)), 0xFFFFFFFFull - ntp::kNtpUnixDelta);
}

TEST(NtpParse, OffsetSaturates) {
  // Results clamp at 0 below and at UINT64_MAX above: 100 − 100 = 0, 100 − 99 = 1.
  EXPECT_EQ(ntp::apply_offset(50, -100), 0u);
  EXPECT_EQ(ntp::apply_offset(100, -100), 0u);
  EXPECT_EQ(ntp::apply_offset(100, -99), 1u);
  EXPECT_EQ(ntp::apply_offset(5, INT64_MIN), 0u);
  EXPECT_EQ(ntp::apply_offset(UINT64_MAX - 5, 10), UINT64_MAX);
  EXPECT_EQ(ntp::apply_offset(UINT64_MAX - 10, 10), UINT64_MAX);
  EXPECT_EQ(ntp::apply_offset(kLocal, 10), kLocal + 10);
}

TEST(NtpCache, RemeasuresOnlyAfter900Seconds) {
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  int calls = 0;
  std::optional<int64_t> next;  // none: a failed measurement
  ntp::OffsetCache cache([&] { return t; }, [&] { ++calls; return next; });

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cache.get(), 0);
  EXPECT_EQ(calls, 1);
  next = 7;
  t += 899s;
  // A failure is cached like a success; staleness starts at exactly 900 s, so 899 + 1 triggers the
  // second call.
  EXPECT_EQ(cache.get(), 0);  // the failure's 0 holds for the full 900 s
  EXPECT_EQ(calls, 1);
  t += 1s;
  EXPECT_EQ(cache.get(), 7);
  EXPECT_EQ(calls, 2);
  next = 0;
  t += 900s;
  // Only a nonzero measured offset prints the log line, so the captured text holds just the line
  // for 7.
  EXPECT_EQ(cache.get(), 0);  // a measured 0 prints nothing
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NTP_TOTP_OFFSET: ceremony clock corrected by 7s (system clock skewed; OS clock untouched)\n");
}

TEST(NtpCache, InstantIsTakenBeforeMeasuring) {
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  int calls = 0;
  // The measurement itself takes 100 s on the monotonic clock.
  ntp::OffsetCache cache([&] { return t; }, [&] { ++calls; t += 100s; return std::optional<int64_t>(); });
  (void)cache.get();
  // The second call measures again, so staleness is counted from the instant before measuring;
  // counted from the end it would be only 800 s.
  t += 800s;  // 900 s after the measurement began
  (void)cache.get();
  EXPECT_EQ(calls, 2);
}

TEST_F(NtpTest, SwitchDoesNotClearOrTriggerBeforeStale) {
  FakeServer server(reply_with(kLocal + ntp::kNtpUnixDelta + 3));
  ::setenv("QEV_NTP_SERVER", server.addr().c_str(), 1);
  ntp::set_enabled(false);
  ::testing::internal::CaptureStderr();
  // The 0 returned while switched off is cached as fresh, so re-enabling does not query until 900
  // s have passed.
  EXPECT_EQ(ntp::cached_offset(), 0);
  ntp::set_enabled(true);
  advance(10s);
  EXPECT_EQ(ntp::cached_offset(), 0);  // still fresh: no query
  EXPECT_EQ(server.requests(), 0);
  advance(890s);
  EXPECT_EQ(ntp::cached_offset(), 3);
  ntp::set_enabled(false);
  advance(10s);
  // Switching off later keeps the measured 3 rather than falling back to 0.
  EXPECT_EQ(ntp::cached_offset(), 3);  // switching off keeps the measured offset
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(NtpTest, LocalNowBefore1970IsZero) {
  ntp::testing::set_system_clock([] { return std::chrono::system_clock::time_point(-std::chrono::seconds(5)); });
  // A system time before the Unix epoch clamps to 0 instead of wrapping.
  EXPECT_EQ(ntp::local_now(), 0u);
}

}  // namespace
