// The QUIC endpoint against peers that misbehave on purpose: a raw client that chooses every
// frame and acknowledgement, and a path that loses everything for a while.
#include <gtest/gtest.h>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizers' allocator
#endif

#include <future>

#include <map>
#include <set>
#include <random>
#include <thread>

#include "net/quic/core.hpp"
#include "net/quic/quic.hpp"
#include "net/rt/rt.hpp"
#include "net/testing/raw_quic_client.hpp"
#include "net/testing/udp_relay.hpp"
#include "proto/identity.hpp"

namespace qev::net::quic {
namespace {

using namespace std::chrono_literals;
namespace raw = testsupport::rawquic;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

// Echoes every stream of the connection (read to the end, write it back, finish).
rt::Task<void> echo_streams(Connection conn) {
  while (auto bi = co_await conn.accept_bi()) {
    rt::Handle::current()->spawn([](BiStream s) -> rt::Task<void> {
      auto d = co_await s.recv.read_to_end(8 << 20);
      if (d) (void)co_await s.send.write_all(std::move(*d));
      (void)co_await s.send.finish();
    }(std::move(*bi)));
  }
}

// An endpoint on 127.0.0.1 that echoes every stream.
struct EchoServer {
  std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create(2, "qev-test-hostile");
  identity::IdentityKey key = identity::generate();
  Endpoint ep;
  explicit EchoServer(TransportSettings t = {}) {
    EndpointConfig cfg{key, {bytes("test/1")}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, t, {}};
    ep = *Endpoint::bind(rt->handle(), cfg);
    rt->spawn(serve(ep));
  }
  UdpAddr addr() const { return ep.local_addrs()[0]; }
  static rt::Task<void> serve(Endpoint ep) {
    while (auto inc = co_await ep.accept()) {
      auto c = inc->accept();
      if (!c) continue;
      rt::Handle::current()->spawn([](Connecting c) -> rt::Task<void> {
        auto conn = co_await c.wait();
        if (conn) co_await echo_streams(*conn);
      }(*c));
    }
  }
};

// An honest client of the server: echoes of its own patterns, each checked whole.
struct HonestClient {
  std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create(1, "qev-test-honest");
  Endpoint ep;
  Result<Connection> conn;
  HonestClient(UdpAddr server, const identity::PublicKey& id, identity::IdentityKey key = identity::generate()) {
    EndpointConfig cfg{key, {bytes("test/1")}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, {}, {}};
    ep = *Endpoint::bind(rt->handle(), cfg);
    conn = rt->block_on(ep.connect(server, id.bytes(), bytes("test/1")));
  }
  // "ok" when each of n echoes of `size` bytes came back whole.
  std::string echo(size_t size, int n, uint32_t seed) {
    if (!conn) return "connect: " + conn.error().text;
    return rt->block_on([](Connection c, size_t size, int n, uint32_t seed) -> rt::Task<std::string> {
      for (int i = 0; i < n; ++i) {
        auto data = pattern(size, seed + static_cast<uint32_t>(i));
        auto bi = co_await c.open_bi();
        if (!bi) co_return "open: " + bi.error().text;
        if (!co_await bi->send.write_all(data)) co_return "write";
        (void)co_await bi->send.finish();
        auto back = co_await rt::with_timeout(20s, bi->recv.read_to_end(8 << 20));
        if (!back) co_return "no answer";
        if (!*back) co_return "read: " + back->error().text;
        if (**back != data) co_return "different bytes";
      }
      co_return "ok";
    }(*conn, size, n, seed));
  }
};

// Whether every STREAM frame carried the bytes of its own stream at its offset: `own` maps a
// stream to the bytes it may carry. Names the first frame that did not.
std::string frames_match(const std::vector<raw::Packet>& pkts, const std::map<int64_t, Bytes>& own) {
  for (const auto& p : pkts)
    for (const auto& f : p.streams) {
      auto it = own.find(f.id);
      if (it == own.end()) return "data on stream " + std::to_string(f.id);
      const Bytes& b = it->second;
      if (f.off + f.data.size() > b.size() || !std::equal(f.data.begin(), f.data.end(), b.begin() + f.off))
        return "stream " + std::to_string(f.id) + " carried other bytes at " + std::to_string(f.off);
    }
  return "ok";
}

// The peer gives the echo 1,000 bytes of credit, sends a 300,000-byte request, acknowledges
// nothing, then raises the credit and stops the stream in one packet, and opens a second
// stream whose answer alone it acknowledges: the first answer's lost packets are resent (or
// not) from bytes that must still be that answer's, while an honest client's echoes churn the
// server's memory. The server stays up and every stream carries only its own bytes.
TEST(QuicHostile, StopSendingAfterUnackedDataResendsOnlyTheStreamsOwnBytes) {
  EchoServer srv;
  HonestClient honest(srv.addr(), srv.key.public_key());
  ASSERT_TRUE(honest.conn.has_value()) << honest.conn.error().text;
  raw::Client c;
  raw::Options o{.alpn = bytes("test/1"), .stream_window = 1000};
  auto e = c.connect(srv.addr(), o);
  ASSERT_FALSE(e) << *e;

  const Bytes first = pattern(300'000, 1), second = pattern(50'000, 2);
  std::vector<raw::Packet> got;
  auto count = [](const std::vector<raw::Packet>& ps, int64_t id) {
    size_t n = 0;
    for (const auto& p : ps)
      for (const auto& f : p.streams) n += f.id == id ? f.data.size() : 0;
    return n;
  };
  c.send_stream(0, 0, first, true);
  auto early = c.receive(5s, [&](const std::vector<raw::Packet>& ps) { return count(ps, 0) >= 1000; });
  ASSERT_GE(count(early, 0), 1000u);
  got.insert(got.end(), early.begin(), early.end());

  c.send({raw::frame::max_stream_data(0, 1u << 20), raw::frame::stop_sending(0, 5)});
  std::thread churn([&] { EXPECT_EQ(honest.echo(200'000, 6, 100), "ok"); });
  c.send_stream(4, 0, second, true);
  c.send({raw::frame::max_stream_data(4, 1u << 20)});
  // Acknowledge only the packets of the second answer, for a while after it is complete.
  std::set<uint64_t> acked;
  const auto until = std::chrono::steady_clock::now() + 15s;
  std::optional<std::chrono::steady_clock::time_point> complete_at;
  while (std::chrono::steady_clock::now() < until) {
    auto ps = c.receive(50ms);
    for (const auto& p : ps) {
      const bool ours = std::any_of(p.streams.begin(), p.streams.end(), [](auto& f) { return f.id == 4; });
      if (ours) acked.insert(p.pn);
    }
    got.insert(got.end(), ps.begin(), ps.end());
    if (!acked.empty()) c.send({raw::frame::ack_of(acked)});
    if (!complete_at && count(got, 4) >= second.size()) complete_at = std::chrono::steady_clock::now();
    if (complete_at && std::chrono::steady_clock::now() - *complete_at > 1500ms) break;
  }
  churn.join();
  EXPECT_TRUE(complete_at.has_value()) << "the second answer did not come whole";
  EXPECT_EQ(frames_match(got, {{0, first}, {4, second}}), "ok");
  EXPECT_EQ(honest.echo(1000, 1, 200), "ok");  // the server is still up
}

// Paths that lose everything for a second, while a stream's data is in flight and the stream
// is ended early: by a reset of the sender, or by the reader's STOP_SENDING. What the sender
// resends after the outage is its own data; an echo on another stream beside it comes back
// whole, and the reader gets a prefix of what was written.
TEST(QuicHostile, StreamEndedEarlyOnALossyPathResendsOnlyItsOwnBytes) {
  enum class End { SenderResets, ReaderStops };
  for (End how : {End::SenderResets, End::ReaderStops}) {
    SCOPED_TRACE(how == End::SenderResets ? "sender resets" : "reader stops");
    auto rt = *rt::Runtime::create(2, "qev-test-lossy");
    auto ka = identity::generate(), kb = identity::generate();
    auto bind = [&](const identity::IdentityKey& k) {
      EndpointConfig cfg{k, {bytes("test/1")}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, {}, {}};
      return *Endpoint::bind(rt->handle(), cfg);
    };
    Endpoint a = bind(ka), b = bind(kb);
    testsupport::UdpRelay relay(b.local_addrs()[0]);
    const Bytes big = pattern(3u << 20, 7);
    auto out = rt->block_on([](Endpoint a, Endpoint b, UdpAddr front, identity::Bytes32 id, const Bytes& big,
                               testsupport::UdpRelay& relay, End how) -> rt::Task<std::string> {
      auto h = *rt::Handle::current();
      auto accepted = std::make_shared<std::optional<Connection>>();
      auto ready = std::make_shared<rt::Notify>();
      h.spawn([](Endpoint b, std::shared_ptr<std::optional<Connection>> out,
                 std::shared_ptr<rt::Notify> ready) -> rt::Task<void> {
        if (auto inc = co_await b.accept())
          if (auto c = inc->accept())
            if (auto conn = co_await c->wait()) *out = *conn;
        ready->notify_one();
      }(b, accepted, ready));
      auto ca = co_await a.connect(front, id, bytes("test/1"));
      if (!ca) co_return "connect: " + ca.error().text;
      co_await ready->notified();
      if (!*accepted) co_return "accept";
      Connection cb = **accepted;
      auto bi = co_await ca->open_bi();
      if (!bi) co_return "open";
      if (!co_await bi->send.write_all(bytes("go"))) co_return "write go";
      auto peer = co_await cb.accept_bi();
      if (!peer) co_return "accept_bi";
      if (!co_await peer->recv.read_exact(2)) co_return "read go";
      // The server's answer goes into a path that loses everything for a second.
      relay.drop_for(1000ms);
      h.spawn([](SendStream s, const Bytes& big) -> rt::Task<void> {
        (void)co_await s.write_all(std::span<const uint8_t>(big));
      }(peer->send, big));
      co_await rt::sleep(150ms);
      if (how == End::SenderResets) peer->send.reset(7);
      else bi->recv.stop(9);
      // An echo on another stream of the same connection, written after the stream ended.
      const Bytes other = pattern(1u << 20, 8);
      auto echoed = std::make_shared<std::optional<bool>>();
      auto served = std::make_shared<rt::Notify>();
      h.spawn([](Connection cb, const Bytes& other, std::shared_ptr<std::optional<bool>> ok,
                 std::shared_ptr<rt::Notify> served) -> rt::Task<void> {
        bool good = false;
        if (auto p = co_await cb.accept_bi()) {
          auto d = co_await p->recv.read_to_end(4 << 20);
          good = d && *d == other && co_await p->send.write_all(std::move(*d)) && co_await p->send.finish();
        }
        *ok = good;
        served->notify_one();
      }(cb, other, echoed, served));
      auto bi2 = co_await ca->open_bi();
      if (!bi2) co_return "open 2";
      if (!co_await bi2->send.write_all(other) || !co_await bi2->send.finish()) co_return "write 2";
      auto back = co_await rt::with_timeout(30s, bi2->recv.read_to_end(4 << 20));
      if (!back || !*back) co_return "no echo on the other stream";
      if (**back != other) co_return "the other stream's echo differs";
      co_await served->notified();
      if (!**echoed) co_return "server side of the other stream";
      if (how == End::SenderResets) {
        // What the reader got before the reset is the start of what was written.
        Bytes seen;
        for (;;) {
          auto r = co_await rt::with_timeout(30s, bi->recv.read_chunk(1 << 20));
          if (!r) co_return "read timed out";
          if (!*r || !**r) break;
          seen.insert(seen.end(), (**r)->begin(), (**r)->end());
        }
        if (seen.size() > big.size() || !std::equal(seen.begin(), seen.end(), big.begin()))
          co_return "the reset stream delivered other bytes";
      }
      co_return "ok";
    }(a, b, relay.front(), kb.public_key().bytes(), big, relay, how));
    EXPECT_EQ(out, "ok");
    EXPECT_GT(relay.dropped(), 0u);
  }
}

// --- receive memory ----------------------------------------------------------------------

// Heap in use by the process (the sanitizers' allocators keep their own count).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// An endpoint whose application takes connections and never reads a stream, except those of
// one honest peer, which it echoes: whatever the others send stays with the endpoint.
struct SilentServer {
  std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create(2, "qev-test-silent");
  identity::IdentityKey key = identity::generate();
  Endpoint ep;
  std::shared_ptr<std::vector<Connection>> held = std::make_shared<std::vector<Connection>>();
  SilentServer(TransportSettings t, identity::Bytes32 honest) {
    EndpointConfig cfg{key, {bytes("test/1")}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, t, {}};
    ep = *Endpoint::bind(rt->handle(), cfg);
    rt->spawn([](Endpoint ep, std::shared_ptr<std::vector<Connection>> held, identity::Bytes32 honest) -> rt::Task<void> {
      while (auto inc = co_await ep.accept()) {
        auto c = inc->accept();
        if (!c) continue;
        auto conn = co_await c->wait();
        if (!conn) continue;
        held->push_back(*conn);
        if (conn->remote_id() == honest) rt::Handle::current()->spawn(echo_streams(*conn));
      }
    }(ep, held, honest));
  }
  UdpAddr addr() const { return ep.local_addrs()[0]; }
  // The endpoint's count of what its connections hold, and of those it closed for it.
  std::pair<size_t, uint64_t> counted() {
    auto core = detail::Access::ref(ep)->core;
    std::promise<std::pair<size_t, uint64_t>> p;
    core->post([&] { p.set_value({core->held_total, core->recv_over_budget.load()}); });
    return p.get_future().get();
  }
};

// Peers that scatter single bytes across their windows make the endpoint hold no more than
// its budgets (one connection over its own budget; several over the endpoint's), the heap
// included, while an honest connection beside them goes on transferring.
TEST(QuicHostile, ScatteredBytesStayWithinTheReceiveBudgets) {
  struct Case {
    const char* what;
    uint64_t conn_budget, endpoint_budget;
    int peers;
  };
  for (const Case& k : {Case{"connection budget", 2u << 20, 64u << 20, 1},
                        Case{"endpoint budget", 40u << 20, 12u << 20, 5}}) {
    SCOPED_TRACE(k.what);
    TransportSettings t;
    t.recv_budget_conn = k.conn_budget;
    t.recv_budget_endpoint = k.endpoint_budget;
    auto honest_key = identity::generate();
    SilentServer srv(t, honest_key.public_key().bytes());
    HonestClient honest(srv.addr(), srv.key.public_key(), honest_key);
    ASSERT_TRUE(honest.conn.has_value()) << honest.conn.error().text;
    std::vector<std::unique_ptr<raw::Client>> peers;
    for (int i = 0; i < k.peers; ++i) {
      auto c = std::make_unique<raw::Client>();
      auto e = c->connect(srv.addr(), raw::Options{.alpn = bytes("test/1")});
      ASSERT_FALSE(e) << *e;
      peers.push_back(std::move(c));
    }
    const size_t before = heap_in_use();
    for (auto& c : peers) raw::send_scatter(*c);
    for (auto& c : peers) (void)c->receive(300ms);  // the server has read it all
    const size_t grown = heap_in_use() - std::min(heap_in_use(), before);
    auto [held, closed] = srv.counted();
    const size_t budget = std::min<size_t>(k.conn_budget * static_cast<size_t>(k.peers), k.endpoint_budget);
    EXPECT_LE(held, budget);
    EXPECT_GE(closed, 1u);
    EXPECT_LE(grown, budget + (4u << 20)) << "heap grew by " << grown;
    // The honest connection holds little and stays; it still transfers, both ways.
    EXPECT_EQ(honest.echo(1u << 20, 2, 3), "ok");
    EXPECT_FALSE(honest.conn->close_info().has_value());
  }
}

// One byte on each of 256 streams, none of them taken by the application: a small block
// each, not a whole one.
TEST(QuicHostile, OneByteOnManyStreamsHoldsLittle) {
  auto honest_key = identity::generate();
  SilentServer srv(TransportSettings{}, honest_key.public_key().bytes());
  HonestClient honest(srv.addr(), srv.key.public_key(), honest_key);
  ASSERT_TRUE(honest.conn.has_value()) << honest.conn.error().text;
  raw::Client c;
  auto e = c.connect(srv.addr(), raw::Options{.alpn = bytes("test/1")});
  ASSERT_FALSE(e) << *e;
  const size_t before = heap_in_use();
  raw::send_one_byte_streams(c, 256);
  (void)c.receive(300ms);
  const size_t grown = heap_in_use() - std::min(heap_in_use(), before);
  EXPECT_LE(grown, 2u << 20) << "heap grew by " << grown;
  EXPECT_LE(srv.counted().first, 2u << 20);
  EXPECT_EQ(honest.echo(1u << 20, 1, 9), "ok");
}

}  // namespace
}  // namespace qev::net::quic
