// A flood of genuine, never-answered client Initials from one socket (captured from real
// dials), then a genuine dial while the endpoint digests them: resident memory added and
// the dial's latency. Usage: bench-quic_flood [initials=8000]
// Or handshakes that answer the Retry and then fall silent, at a steady rate, and genuine dials
// one after another beside them (each given 10 s): bench-quic_flood retry <addresses>
// <attempts per second> [dials=8] [warm-up seconds=4], e.g. "retry 1 90" or "retry 512 1000".
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/quic_memory.hpp"
#include "net/testing/handshake_flood.hpp"
#include "net/quic/quic.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

using namespace qev;
using namespace qev::net::quic;

namespace {

using bench::rss_kib;

// Every dial here passes the same single byte 'f' as its ALPN.
Endpoint make(rt::Runtime& rt, const identity::IdentityKey& k) { return bench::loopback_endpoint(rt, k, 'f'); }

// The result is ignored. This dial only exists to make the capturer send a first datagram to a
// socket that never answers. The key is read through a pointer, so what it points to must outlive
// the task; main's server_id does.
rt::Task<void> dial_once(Endpoint e, UdpAddr to, const identity::Bytes32* id) {
  Bytes alpn(1, 'f');
  (void)co_await e.connect(to, *id, std::move(alpn));
}

// The server accepts every attempt and waits for its handshake, as a host does.
void accept_all(rt::Runtime& rt, Endpoint server) {
  // An attempt whose accept yields nothing is skipped. Each accepted attempt gets its own task
  // that waits on its handshake, and the loop ends when accept returns none.
  rt.spawn([](Endpoint s) -> rt::Task<void> {
    while (auto inc = co_await s.accept()) {
      auto c = inc->accept();
      if (!c) continue;
      rt::Handle::current()->spawn([](Connecting c) -> rt::Task<void> { (void)co_await c.wait(); }(*c));
    }
  }(std::move(server)));
}

int retry_flood(int addresses, double rate, int dials, int warmup_s) {
  auto rt = *rt::Runtime::create(2, "qev-bench-flood");
  auto ks = identity::generate();
  auto server = make(*rt, ks);
  auto dialer = make(*rt, identity::generate());
  accept_all(*rt, server);
  std::vector<asio::ip::address> sources;
  // Gives 200 addresses per third octet, starting at 127.0.10.1. For example, i = 250 gives
  // 127.0.11.51.
  for (int i = 0; i < addresses; ++i)
    sources.push_back(asio::ip::make_address("127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200)));
  const auto target = server.local_addrs()[0];
  qev::testing::HandshakeFlood flood(target, sources, rate, "f");
  // Exits with 2 before any dial if the flood does not report ready for every source.
  if (!flood.ready(sources.size())) return 2;
  flood.start();
  // The warm-up lets the flood run at its rate before any genuine dial is timed.
  usleep(static_cast<useconds_t>(warmup_s) * 1000 * 1000);
  const auto server_id = ks.public_key().bytes();
  std::vector<double> ms;
  int ok = 0;
  for (int i = 0; i < dials; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // Each dial is capped at 10 s. Only dials that both beat the timeout and connected add their
    // time to ms.
    auto dial = rt->block_on(rt::with_timeout(std::chrono::seconds(10), dialer.connect(target, server_id, Bytes(1, 'f'))));
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (dial && *dial) {
      ++ok;
      ms.push_back(took);
    }
  }
  flood.stop();
  // Sorting lets the median be read at ms.size()/2 and the maximum at the back. An empty list
  // prints 0 for both.
  std::sort(ms.begin(), ms.end());
  std::printf("retry flood from %d addresses at %.0f/s (%llu attempts, %llu Retries answered): %d of %d genuine dials "
              "completed within 10 s; latency median %.1f ms, max %.1f ms\n",
              addresses, rate, static_cast<unsigned long long>(flood.attempts()),
              static_cast<unsigned long long>(flood.retries_answered()), ok, dials, ms.empty() ? 0 : ms[ms.size() / 2],
              ms.empty() ? 0 : ms.back());
  return ok == dials ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // "retry" mode needs at least the address count and the rate. Dials default to 8 and warm-up to
  // 4 s.
  if (argc > 3 && std::string_view(argv[1]) == "retry")
    return retry_flood(std::atoi(argv[2]), std::atof(argv[3]), argc > 4 ? std::atoi(argv[4]) : 8,
                       argc > 5 ? std::atoi(argv[5]) : 4);
  int count = argc > 1 ? std::atoi(argv[1]) : 8000;
  auto rt = *rt::Runtime::create(2, "qev-bench-flood");
  auto ks = identity::generate();
  auto server = make(*rt, ks);
  auto capturer = make(*rt, identity::generate());
  auto dialer = make(*rt, identity::generate());
  asio::io_context io;
  // A bare UDP socket on a free loopback port acts as a peer that never replies, so each dial
  // aimed at it gives up its Initial. The requested 16 MiB (16 << 20) receive buffer is not
  // checked.
  asio::ip::udp::socket raw(io, UdpAddr(asio::ip::address_v4::loopback(), 0));
  int sz = 16 << 20;
  setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  // Genuine Initials: the first datagram of `count` fresh dials to the raw socket.
  std::vector<Bytes> initials;
  const auto server_id = ks.public_key().bytes();
  // Each round spawns one dial and waits up to 2 s for a datagram, aborting the dial once one
  // arrives. A datagram is kept only if it is at least 1200 bytes with a long header of Initial
  // type (top nibble 0xc0). Otherwise, or on timeout, the round ends and a fresh dial tries again.
  while (static_cast<int>(initials.size()) < count) {
    auto t = rt->spawn(dial_once(capturer, raw.local_endpoint(), &server_id));
    for (;;) {
      pollfd pf{raw.native_handle(), POLLIN, 0};
      if (::poll(&pf, 1, 2000) <= 0) break;
      Bytes b(2048);
      UdpAddr from;
      size_t n = raw.receive_from(asio::buffer(b), from);
      b.resize(n);
      t.abort();
      if (n >= 1200 && (b[0] & 0xf0) == 0xc0) {
        initials.push_back(std::move(b));
        break;
      }
    }
  }
  // Dropping the capturer and waiting 0.5 s, then draining until 300 ms pass quietly, clears the
  // aborted dials' retransmissions from the socket.
  capturer = Endpoint();
  usleep(500 * 1000);
  while (true) {  // drop retransmissions of the aborted dials
    pollfd pf{raw.native_handle(), POLLIN, 0};
    if (::poll(&pf, 1, 300) <= 0) break;
    Bytes b(2048);
    UdpAddr from;
    raw.receive_from(asio::buffer(b), from);
  }
  // The server only starts accepting now, and RSS is read 200 ms later, so the capture traffic
  // adds nothing to the baseline.
  accept_all(*rt, server);
  usleep(200 * 1000);
  long before = rss_kib();
  auto target = server.local_addrs()[0];
  auto t0 = std::chrono::steady_clock::now();
  // All Initials go back to back from the one socket. Send errors land in ec and are ignored.
  for (auto& d : initials) {
    std::error_code ec;
    raw.send_to(asio::buffer(d), target, 0, ec);
  }
  auto sent = std::chrono::steady_clock::now();
  // The genuine dial starts right after the flood is sent and is capped at 30 s. Its latency is
  // measured from the end of sending.
  auto dial = rt->block_on(rt::with_timeout(std::chrono::seconds(30), dialer.connect(target, server_id, Bytes(1, 'f'))));
  auto dialed = std::chrono::steady_clock::now();
  // The peak is the highest of 21 samples: one now, then one every 100 ms for 2 s.
  long peak = rss_kib();
  for (int i = 0; i < 20; ++i) {
    usleep(100 * 1000);
    peak = std::max(peak, rss_kib());
  }
  bool ok = dial && *dial;
  std::printf("flood of %zu Initials sent in %.0f ms; genuine dial %s in %.1f ms after the flood; RSS +%.1f MiB (peak within 2 s)\n",
              initials.size(), std::chrono::duration<double, std::milli>(sent - t0).count(), ok ? "completed" : "FAILED",
              std::chrono::duration<double, std::milli>(dialed - sent).count(), double(peak - before) / 1024.0);
  return ok ? 0 : 1;
}
