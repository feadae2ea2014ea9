// A host's memory while one peer floods it, at the host's own sizes, and whether a genuine
// member still gets through beside the flood (its dial, and 64 KiB relayed on a stream).
//   bench-nethost_flood_memory <flood>   flood: streams | sequential | silent | relay
// The host runs in this process, the flood in a child forked before any thread exists (so the
// resident size read here is the host's, plus the one member started at the end).
//   streams     16 connections x 256 streams, one byte each, left open
//   sequential  one connection opening and ending 4,200 streams one after another
//   silent      600 connections on the mesh protocol that never open a stream
//   relay       8 MiB on each of 9 streams, left open
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/quic_memory.hpp"
#include "daemon/host/nethost.hpp"

using namespace qev;
using namespace qev::nethost;
namespace ep = net::endpoint;

namespace {

const std::vector<MeshSubnet> kSubs{{"home", Bytes(20, 1), std::nullopt, 1}};

NetHost start(std::optional<std::vector<MeshSubnet>> subs) {
  NetHostConfig cfg{ep::RelayChoice::Disabled(), identity::generate()};
  if (subs) cfg.subnets = SubnetsProvider([s = *subs] { return s; });
  cfg.bind = ep::BindMode::LoopbackOnly();
  cfg.local_discovery_off = true;
  auto h = NetHost::start(std::move(cfg));
  if (!h) fatal("net host start: " + h.error().message());
  return std::move(*h);
}

// The card travels as its 32-byte id and the IPv4 port.
struct WireCard {
  identity::Bytes32 id;
  uint16_t port;
};

ep::AddressCard card_of(const WireCard& w) {
  ep::AddressCard c;
  c.id = w.id;
  c.add(net::quic::UdpAddr(asio::ip::address_v4::loopback(), w.port));
  return c;
}

rt::Task<bool> open_streams(ep::Connection c, size_t n, size_t bytes, bool end, std::vector<ep::BiStream>* out) {
  const Bytes chunk(bytes, 0x5a);
  for (size_t i = 0; i < n; ++i) {
    auto bi = co_await c.open_bi();
    if (!bi) co_return false;
    if (!co_await bi->send.write_all(chunk)) co_return false;
    if (end) {
      if (!co_await bi->send.finish()) co_return false;
    } else {
      out->push_back(std::move(*bi));
    }
  }
  co_return true;
}

// The flood, in the child. Writes one byte to `done` when it has sent everything it will
// (or stalled for 30 s), then holds what it opened until `hold` closes.
void flood(std::string_view kind, const ep::AddressCard& card, int done, int hold) {
  NetHost hog = start(kSubs);
  auto driver = *rt::Runtime::create(1, "flood");
  std::vector<ep::Connection> conns;
  std::vector<ep::BiStream> streams;
  std::string what = "complete";
  auto dial = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto r = hog.dial_member(card);
      if (!r) fatal("flood dial: " + r.error().message());
      conns.push_back(hog.shared()->conns.lock()->at(r->conn_id).connection);
    }
  };
  auto bounded = [&](rt::Task<bool> t) {
    auto r = driver->block_on(rt::with_timeout(std::chrono::seconds(30), std::move(t)));
    if (!r) what = "stalled (30 s)";
    else if (!*r) what = "failed";
  };
  if (kind == "streams") {
    dial(16);
    for (auto& c : conns) bounded(open_streams(c, 256, 1, false, &streams));
  } else if (kind == "sequential") {
    dial(1);
    bounded(open_streams(conns[0], 4'200, 1, true, &streams));
  } else if (kind == "relay") {
    dial(1);
    bounded(open_streams(conns[0], 9, 8u << 20, false, &streams));
  } else if (kind == "silent") {
    ep::EndpointOptions o{identity::generate(), ep::RelayChoice::Disabled(), true, {ep::alpn_bytes(ep::ALPN_NET)},
                          ep::BindMode::LoopbackOnly()};
    auto raw = driver->block_on(ep::bind(std::move(o)));
    if (!raw) fatal("flood bind");
    for (int i = 0; i < 600; ++i) {
      auto c = driver->block_on(ep::connect_net(*raw, card));
      if (c) conns.push_back(std::move(*c));
    }
    what = std::to_string(conns.size()) + " of 600 connected";
  }
  std::fprintf(stderr, "flood %s: %s\n", std::string(kind).c_str(), what.c_str());
  char b = 1;
  (void)!::write(done, &b, 1);
  (void)!::read(hold, &b, 1);  // until the parent closes its end
}

// A member's dial and 64 KiB relayed on a stream of it: "ok" or what failed.
std::string member_check(const NetHost& h) {
  NetHost m = start(kSubs);
  auto r = m.dial_member(h.endpoint_addr());
  if (!r) return "dial failed: " + r.error().message();
  ep::Connection conn = m.shared()->conns.lock()->at(r->conn_id).connection;
  auto driver = *rt::Runtime::create(1, "member");
  std::vector<ep::BiStream> open;
  if (!driver->block_on(open_streams(conn, 1, 64u << 10, false, &open))) return "stream write failed";
  const std::string hex = identity::public_key_hex(m.own_key());
  size_t kept = 0;
  for (int i = 0; i < 2'000; ++i) {
    {
      auto t = h.shared()->streams.lock();
      for (auto& [id, e] : *t)
        if (e.label == hex) kept = e.live->lock()->kept_bytes;
    }
    if (kept == (64u << 10)) return "ok";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "relayed " + std::to_string(kept) + " of 65536 bytes";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s streams|sequential|silent|relay\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  int card_pipe[2], done_pipe[2], hold_pipe[2];
  if (::pipe(card_pipe) || ::pipe(done_pipe) || ::pipe(hold_pipe)) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(card_pipe[1]);
    ::close(done_pipe[0]);
    ::close(hold_pipe[1]);
    WireCard w{};
    if (::read(card_pipe[0], &w, sizeof w) != sizeof w) _exit(1);
    flood(kind, card_of(w), done_pipe[1], hold_pipe[0]);
    _exit(0);
  }
  ::close(card_pipe[0]);
  ::close(done_pipe[1]);
  ::close(hold_pipe[0]);
  NetHost h = start(kSubs);
  const long started = bench::rss_kib();
  WireCard w{h.endpoint_addr().id, 0};
  for (const auto& a : h.endpoint_addr().ip_addrs())
    if (a.address().is_v4()) w.port = a.port();
  (void)!::write(card_pipe[1], &w, sizeof w);
  // Peak resident size until the flood is sent, then a second more for the host to take it in.
  long peak = started;
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> sent;
  for (;;) {
    peak = std::max(peak, bench::rss_kib());
    if (!sent) {
      timeval tv{0, 10'000};
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(done_pipe[0], &fds);
      if (::select(done_pipe[0] + 1, &fds, nullptr, nullptr, &tv) > 0) sent = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - *sent > std::chrono::seconds(1)) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const double secs = std::chrono::duration<double>(*sent - t0).count();
  size_t table = h.shared()->streams.lock()->size(), registered = h.shared()->conns.lock()->size();
  const std::string member = member_check(h);
  std::printf("%-10s flood sent in %.2f s: host RSS %ld KiB idle, peak %ld KiB (+%ld), stream table %zu, "
              "connections %zu; member beside it: %s\n",
              kind.c_str(), secs, started, peak, peak - started, table, registered, member.c_str());
  ::close(hold_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return member == "ok" ? 0 : 3;
}
