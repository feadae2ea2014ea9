#include "net/quic/quic.hpp"
#include "net/quic/core.hpp"  // the sender's queue accounting and a closing connection's state

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "net/rt/rt.hpp"
#include "net/testing/udp_relay.hpp"
#include "proto/identity.hpp"

namespace qev::net::quic {
namespace {

using namespace std::chrono_literals;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

// Waits for n within a bound; true when it came (with_timeout of a void task says nothing).
rt::Task<bool> notified_within(rt::Duration d, std::shared_ptr<rt::Notify> n) {
  auto r = co_await rt::with_timeout(d, [](std::shared_ptr<rt::Notify> n) -> rt::Task<bool> {
    co_await n->notified();
    co_return true;
  }(std::move(n)));
  co_return r.has_value();
}

uint64_t fnv(const Bytes& b, uint64_t h = 1469598103934665603ull) {
  for (auto x : b) h = (h ^ x) * 1099511628211ull;
  return h;
}

struct Pair {
  std::shared_ptr<rt::Runtime> rt;
  identity::IdentityKey ka = identity::generate(), kb = identity::generate();
  Endpoint a, b;
  Connection ca, cb;  // a dialled b

  Pair() {
    rt = *rt::Runtime::create(2, "qev-test-quic");
    a = make(ka);
    b = make(kb);
    auto [x, y] = rt->block_on(connect_pair());
    ca = x;
    cb = y;
  }
  Endpoint make(const identity::IdentityKey& k) {
    EndpointConfig cfg{k, {bytes("test/1")}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, {}, {}};
    auto ep = Endpoint::bind(rt->handle(), cfg);
    if (!ep) throw std::runtime_error(ep.error().text);
    return *ep;
  }
  rt::Task<std::pair<Connection, Connection>> connect_pair() {
    auto srv = b;
    auto accepted = std::make_shared<std::optional<Connection>>();
    auto done = std::make_shared<rt::Notify>();
    auto acc = [](Endpoint srv, std::shared_ptr<std::optional<Connection>> out,
                  std::shared_ptr<rt::Notify> done) -> rt::Task<void> {
      auto inc = co_await srv.accept();
      if (inc) {
        auto c = inc->accept();
        if (c) {
          auto conn = co_await c->wait();
          if (conn) *out = *conn;
        }
      }
      done->notify_one();
    }(srv, accepted, done);
    rt->spawn(std::move(acc));
    auto op = a.connect(b.local_addrs()[0], kb.public_key().bytes(), bytes("test/1"));
    auto c = co_await std::move(op);
    if (!c) throw std::runtime_error(c.error().text);
    co_await done->notified();
    if (!*accepted) throw std::runtime_error("accept failed");
    co_return std::pair{*c, **accepted};
  }
};

// Several streams at once in both directions, each checked end to end.
TEST(Quic, ManyStreamsBothWays) {
  Pair p;
  auto result = p.rt->block_on([](Connection ca, Connection cb, rt::Handle h) -> rt::Task<std::string> {
    constexpr int kPerSide = 6;
    auto failures = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto all = std::make_shared<rt::Notify>();
    // Each side echoes every stream the other opens, reversed.
    auto echo = [](Connection c, int n, std::shared_ptr<std::atomic<int>> fails) -> rt::Task<void> {
      for (int i = 0; i < n; ++i) {
        auto bi = co_await c.accept_bi();
        if (!bi) {
          ++*fails;
          co_return;
        }
        auto data = co_await bi->recv.read_to_end(4 << 20);
        if (!data) {
          ++*fails;
          continue;
        }
        std::reverse(data->begin(), data->end());
        if (!co_await bi->send.write_all(*data) || !co_await bi->send.finish()) ++*fails;
      }
    };
    h.spawn(echo(ca, kPerSide, failures));
    h.spawn(echo(cb, kPerSide, failures));
    auto client = [](Connection c, uint32_t seed, std::shared_ptr<std::atomic<int>> fails,
                     std::shared_ptr<std::atomic<int>> fin, std::shared_ptr<rt::Notify> all) -> rt::Task<void> {
      auto data = pattern(100'000 + seed * 7919, seed);
      auto bi = co_await c.open_bi();
      if (!bi || !co_await bi->send.write_all(data) || !co_await bi->send.finish()) {
        ++*fails;
      } else {
        auto back = co_await bi->recv.read_to_end(4 << 20);
        std::reverse(data.begin(), data.end());
        if (!back || *back != data) ++*fails;
      }
      if (++*fin == 2 * kPerSide) all->notify_one();
    };
    for (int i = 0; i < kPerSide; ++i) {
      h.spawn(client(ca, i, failures, finished, all));
      h.spawn(client(cb, 100 + i, failures, finished, all));
    }
    co_await all->notified();
    co_return "failures=" + std::to_string(failures->load());
  }(p.ca, p.cb, p.rt->handle()));
  EXPECT_EQ(result, "failures=0");
}

TEST(Quic, ReadModesAndEndOfStream) {
  Pair p;
  auto out = p.rt->block_on([](Connection ca, Connection cb) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> log;
    auto bi = *co_await ca.open_bi();
    (void)co_await bi.send.write_all(bytes("0123456789abcdef"));
    auto peer = *co_await cb.accept_bi();
    auto e = co_await peer.recv.read_exact(4);
    log.push_back(e ? text(*e) : e.error().text);
    auto ch = co_await peer.recv.read_chunk(3);
    log.push_back(ch && *ch ? std::to_string((*ch)->size() >= 1 && (*ch)->size() <= 3) : "bad chunk");
    (void)co_await bi.send.finish();
    auto rest = co_await peer.recv.read_to_end(100);
    log.push_back(rest ? std::to_string(rest->size() + 4 + (*ch)->size()) : rest.error().text);
    auto end = co_await peer.recv.read_chunk(10);
    log.push_back(end && !*end ? "end" : "not end");
    auto past = co_await peer.recv.read_exact(1);
    log.push_back(!past && past.error().kind == Error::Kind::Finished ? "finished" : "no error");

    // read_exact across the end, and read_to_end over its limit
    auto bi2 = *co_await cb.open_bi();
    (void)co_await bi2.send.write_all(bytes("abc"));
    (void)co_await bi2.send.finish();
    auto peer2 = *co_await ca.accept_bi();
    auto short_read = co_await peer2.recv.read_exact(5);
    log.push_back(!short_read && short_read.error().kind == Error::Kind::Finished ? "short" : "no error");
    auto bi3 = *co_await ca.open_bi();
    (void)co_await bi3.send.write_all(Bytes(5000, 'x'));
    (void)co_await bi3.send.finish();
    auto peer3 = *co_await cb.accept_bi();
    auto too_long = co_await peer3.recv.read_to_end(4999);
    log.push_back(!too_long && too_long.error().kind == Error::Kind::TooLong ? "too long" : "no error");
    // An empty stream: finish at once.
    auto bi4 = *co_await cb.open_bi();
    (void)co_await bi4.send.finish();
    auto peer4 = *co_await ca.accept_bi();
    auto empty = co_await peer4.recv.read_to_end(0);
    log.push_back(empty && empty->empty() ? "empty" : "not empty");
    co_return log;
  }(p.ca, p.cb));
  std::vector<std::string> want{"0123", "1", "16", "end", "finished", "short", "too long", "empty"};
  EXPECT_EQ(out, want);
}

// 64 MiB through one stream: a reader that stops holds the writer back; then all of it
// arrives intact.
TEST(Quic, LargeTransferFollowsTheReader) {
  Pair p;
  constexpr size_t kTotal = 64u << 20;
  auto out = p.rt->block_on([](Connection ca, Connection cb, rt::Handle h) -> rt::Task<std::string> {
    auto bi = *co_await ca.open_bi();
    auto sent_sum = std::make_shared<uint64_t>(0);
    auto writer_done = std::make_shared<std::atomic<bool>>(false);
    auto wdone = std::make_shared<rt::Notify>();
    h.spawn([](SendStream s, std::shared_ptr<uint64_t> sum, std::shared_ptr<std::atomic<bool>> flag,
               std::shared_ptr<rt::Notify> n) -> rt::Task<void> {
      uint64_t h = 1469598103934665603ull;
      for (size_t off = 0; off < kTotal; off += 1 << 20) {
        auto chunk = pattern(1 << 20, static_cast<uint32_t>(off >> 20));
        h = fnv(chunk, h);
        if (!co_await s.write_all(chunk)) break;
      }
      (void)co_await s.finish();
      *sum = h;
      flag->store(true);
      n->notify_one();
    }(bi.send, sent_sum, writer_done, wdone));
    auto peer = *co_await cb.accept_bi();
    auto first = co_await peer.recv.read_exact(1 << 20);
    if (!first) co_return "first read: " + first.error().text;
    co_await rt::sleep(300ms);  // the reader stalls: the writer must be held back
    if (writer_done->load()) co_return "writer finished while the reader stalled";
    uint64_t hsum = fnv(*first);
    size_t got = first->size();
    int pauses = 0;
    for (;;) {
      auto c = co_await peer.recv.read_chunk(256 << 10);
      if (!c) co_return "read: " + c.error().text;
      if (!*c) break;
      got += (*c)->size();
      hsum = fnv(**c, hsum);
      if ((got >> 22) > static_cast<size_t>(pauses)) {  // a slow reader: short pauses every 4 MiB
        ++pauses;
        co_await rt::sleep(2ms);
      }
    }
    co_await wdone->notified();
    if (got != kTotal) co_return "got " + std::to_string(got);
    if (hsum != *sent_sum) co_return "checksum mismatch";
    co_return "ok";
  }(p.ca, p.cb, p.rt->handle()));
  EXPECT_EQ(out, "ok");
}

// Reads of odd sizes across the receiver's blocks (parts copied out, whole blocks handed
// over), a reader that pauses and one that does not, borrowed and owned writes, chunks given
// back for reuse (and buffers full of other bytes): every byte arrives once and in order.
TEST(Quic, OddSizedReadsGetEveryByteInOrder) {
  Pair p;
  constexpr size_t kTotal = 6u << 20;
  auto out = p.rt->block_on([](Connection ca, Connection cb, rt::Handle h) -> rt::Task<std::string> {
    auto data = std::make_shared<Bytes>(pattern(kTotal, 7));
    auto bi = *co_await ca.open_bi();
    h.spawn([](SendStream s, std::shared_ptr<Bytes> d) -> rt::Task<void> {
      size_t off = 0;
      for (size_t k = 0; off < d->size(); ++k) {
        size_t n = std::min(d->size() - off, 150'001 * (k % 5) + 1 + (k % 3) * (1u << 20));
        std::span<const uint8_t> part(d->data() + off, n);
        Result<void> r;
        if (k % 2) {
          auto op = s.write_all(Bytes(part.begin(), part.end()));
          r = co_await std::move(op);
        } else {
          r = co_await s.write_all(part);
        }
        if (!r) co_return;
        off += n;
      }
      (void)co_await s.finish();
    }(bi.send, data));
    auto peer = *co_await cb.accept_bi();
    static constexpr size_t kSizes[] = {1, 7, 4093, 16385, 65537, (1u << 20) + 3, 999'999, 2, 300'000, 1u << 20};
    Bytes got, spent;
    for (size_t i = 0;; ++i) {
      const size_t want = kSizes[i % std::size(kSizes)];
      if (i % 4 == 3 && got.size() < kTotal) {
        size_t n = std::min(want, kTotal - got.size());
        auto e = co_await peer.recv.read_exact(n);
        if (!e) co_return "read_exact: " + e.error().text;
        if (e->size() != n) co_return "read_exact gave " + std::to_string(e->size()) + " of " + std::to_string(n);
        got.insert(got.end(), e->begin(), e->end());
        continue;
      }
      if (i % 5 == 1) spent.assign(64u << 10, 0xee);
      const bool give = i % 3 != 2;
      const size_t gave = give ? spent.capacity() : 0;
      auto op = give ? peer.recv.read_chunk(want, std::move(spent)) : peer.recv.read_chunk(want);
      auto c = co_await std::move(op);
      spent = {};
      if (!c) co_return "read_chunk: " + c.error().text;
      if (!*c) break;
      if ((*c)->empty() || (*c)->size() > want)
        co_return "chunk of " + std::to_string((*c)->size()) + " for at most " + std::to_string(want);
      // A reader holding chunks is not handed mostly empty capacity (but for its own buffer).
      if ((*c)->capacity() > std::max(2 * (*c)->size(), gave))
        co_return "chunk of " + std::to_string((*c)->size()) + " in " + std::to_string((*c)->capacity()) + " bytes";
      got.insert(got.end(), (*c)->begin(), (*c)->end());
      spent = std::move(**c);
      if (got.size() > kTotal) break;
      if (got.size() < kTotal / 2 && i % 3 == 0) co_await rt::sleep(1ms);  // blocks fill up meanwhile
    }
    if (got.size() != kTotal) co_return "got " + std::to_string(got.size()) + " of " + std::to_string(kTotal);
    if (got != *data) co_return "bytes differ";
    co_return "ok";
  }(p.ca, p.cb, p.rt->handle()));
  EXPECT_EQ(out, "ok");
}

// Appending copies every byte once and in order whichever way the copy goes: in one call, or
// in pieces when the destination sits just past the source (modulo 4 KiB).
TEST(Quic, AppendedBytesArriveWholeAtEveryDistance) {
  const Bytes src = pattern(3 * 4096 + 20'000, 11);
  for (size_t ahead : {0, 1, 31, 32, 63, 64, 4095}) {
    for (size_t n : {0, 1, 2048, 2049, 4096 + 7, 20'000}) {
      for (size_t held : {0, 5}) {
        Bytes out(held, 0xee);
        out.reserve(held + n);
        // The source position whose distance behind the destination is `ahead`.
        const auto dst = reinterpret_cast<uintptr_t>(out.data() + out.size());
        const auto base = reinterpret_cast<uintptr_t>(src.data());
        const size_t at = (dst - ahead - base) % 4096;
        detail::append_bytes(out, src.data() + at, n);
        Bytes want(held, 0xee);
        want.insert(want.end(), src.begin() + static_cast<std::ptrdiff_t>(at),
                    src.begin() + static_cast<std::ptrdiff_t>(at + n));
        EXPECT_EQ(out, want) << "ahead " << ahead << ", " << n << " bytes after " << held;
      }
    }
  }
  // Without room reserved the buffer grows by doubling, not by each append (a read to the end
  // appends once per chunk).
  Bytes grow;
  std::set<const uint8_t*> homes;
  for (int i = 0; i < 1000; ++i) {
    detail::append_bytes(grow, src.data(), 100);
    homes.insert(grow.data());
  }
  EXPECT_EQ(grow.size(), 100'000u);
  EXPECT_LE(homes.size(), 12u);
}

// A send quantum takes as many full packets as fit it on every path size (45 of 1,452 bytes,
// 5 of 12 KiB, one whole loopback payload), while a flight of small packets never uses it up,
// not even where one full packet is about the whole quantum.
TEST(Quic, SendQuantumCountsBytesNotPackets) {
  constexpr size_t kQuantum = 64u << 10;
  struct Case {
    size_t path_udp, full_packets;
  };
  for (const Case c : {Case{1452, 45}, Case{12u << 10, 5}, Case{detail::kLoopbackUdpPayload, 1}}) {
    size_t n = 0, written = 0;
    while (!detail::quantum_used(written, kQuantum, c.path_udp)) {
      written += c.path_udp;
      ++n;
    }
    EXPECT_EQ(n, c.full_packets) << c.path_udp;
    size_t small = 0;  // a handshake's worth of 1,200-byte datagrams and acknowledgements
    for (int i = 0; i < 10; ++i) small += i % 2 ? 1200 : 50;
    EXPECT_FALSE(detail::quantum_used(small, kQuantum, c.path_udp)) << c.path_udp;
  }
}

// A hundred writers at once on one connection all get their data through, each stream intact,
// while the sender queues no more than its connection's budget (plus the chunk that crossed
// it), not every stream's own limit, and keeps no more than its cap of it unsent.
TEST(Quic, ManyWritersShareTheConnectionBudget) {
  Pair p;
  constexpr int kStreams = 100;
  constexpr size_t kEach = 512u << 10;
  auto out = p.rt->block_on([](Connection ca, Connection cb, rt::Handle h) -> rt::Task<std::string> {
    auto fails = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<int>>(0);
    auto all = std::make_shared<rt::Notify>();
    auto finish_one = [](std::shared_ptr<std::atomic<int>> done, std::shared_ptr<rt::Notify> all) {
      if (++*done == 2 * kStreams) all->notify_one();
    };
    // The data first, so all writers queue at once.
    std::vector<Bytes> datas;
    for (uint32_t i = 0; i < kStreams; ++i) {
      datas.push_back(pattern(kEach, i));
      std::memcpy(datas.back().data(), &i, sizeof i);
    }
    // Half the writers hand their buffer over, half lend it (copied once there is room).
    for (int i = 0; i < kStreams; ++i) {
      h.spawn([](Connection c, Bytes data, bool lend, std::shared_ptr<std::atomic<int>> fails,
                 auto fin) -> rt::Task<void> {
        auto bi = co_await c.open_bi();
        if (!bi) {
          ++*fails;
        } else {
          auto op = lend ? bi->send.write_all(std::span<const uint8_t>(data)) : bi->send.write_all(std::move(data));
          if (!co_await std::move(op) || !co_await bi->send.finish()) ++*fails;
        }
        fin();
      }(ca, std::move(datas[i]), i % 2 == 1, fails, [=] { finish_one(done, all); }));
    }
    for (int i = 0; i < kStreams; ++i) {
      auto bi = co_await cb.accept_bi();
      if (!bi) co_return "accept: " + bi.error().text;
      h.spawn([](RecvStream r, std::shared_ptr<std::atomic<int>> fails, auto fin) -> rt::Task<void> {
        auto got = co_await r.read_to_end(kEach);
        uint32_t i = 0;
        if (got && got->size() == kEach) std::memcpy(&i, got->data(), sizeof i);
        auto want = pattern(kEach, i);
        std::memcpy(want.data(), &i, sizeof i);
        if (!got || *got != want) ++*fails;
        fin();
      }(bi->recv, fails, [=] { finish_one(done, all); }));
    }
    if (!co_await notified_within(60s, all)) co_return "not done within 60 s: " + std::to_string(done->load());
    co_return "failures=" + std::to_string(fails->load());
  }(p.ca, p.cb, p.rt->handle()));
  EXPECT_EQ(out, "failures=0");
  auto& core = *detail::Access::ref(p.ca)->core;
  EXPECT_GT(core.sq_peak.load(), 0u);
  EXPECT_LE(core.sq_peak.load(), core.send_budget + kEach);
  EXPECT_GT(core.unsent_peak.load(), 0u);
  EXPECT_LE(core.unsent_peak.load(), detail::kUnsentCap + kEach);
}

// A stream the peer does not read holds its queued bytes, but not the room of other writers:
// they are not left waiting behind bytes that cannot be sent.
TEST(Quic, StreamHeldBackByThePeerDoesNotHoldUpOthers) {
  Pair p;
  auto out = p.rt->block_on([](Connection ca, Connection cb, rt::Handle h) -> rt::Task<std::string> {
    auto held = *co_await ca.open_bi();
    h.spawn([](SendStream s) -> rt::Task<void> {
      for (int i = 0; i < 16; ++i)  // far beyond the peer's credit for one stream
        if (!co_await s.write_all(Bytes(1u << 20, 'h'))) co_return;
    }(held.send));
    auto peer_held = *co_await cb.accept_bi();
    if (!co_await peer_held.recv.read_exact(1)) co_return "the held stream did not arrive";
    auto& core = *detail::Access::ref(ca)->core;
    for (int i = 0; i < 400 && core.sq_peak.load() < detail::kSendQueueLimit; ++i) co_await rt::sleep(10ms);
    if (core.sq_peak.load() < detail::kSendQueueLimit) co_return "the held stream did not fill its queue";
    static const Bytes data = pattern(3u << 20, 3);  // more than the cap of unsent bytes
    auto other = *co_await ca.open_bi();
    auto arrived = std::make_shared<std::string>("the other stream did not arrive");
    auto done = std::make_shared<rt::Notify>();
    h.spawn([](Connection cb, std::shared_ptr<std::string> arrived, std::shared_ptr<rt::Notify> done) -> rt::Task<void> {
      if (auto bi = co_await cb.accept_bi()) {
        auto got = co_await bi->recv.read_to_end(4u << 20);
        *arrived = got && *got == data ? "ok" : "the other stream arrived damaged";
      }
      done->notify_one();
    }(cb, arrived, done));
    auto wrote = co_await rt::with_timeout(20s, other.send.write_all(std::span<const uint8_t>(data)));
    if (!wrote) co_return "the other writer still waits after 20 s";
    if (!*wrote) co_return "write: " + wrote->error().text;
    (void)co_await other.send.finish();
    if (!co_await notified_within(20s, done)) co_return "the other stream was not read within 20 s";
    co_return *arrived;
  }(p.ca, p.cb, p.rt->handle()));
  EXPECT_EQ(out, "ok");
}

// Bulk that cannot leave (the peer's connection credit is used up) fills the cap of unsent
// bytes; a short message on another stream is still taken at once, not held behind it.
TEST(Quic, ShortWriteIsNotHeldBehindOtherStreamsBulk) {
  Pair p;
  auto out = p.rt->block_on([](Connection ca, rt::Handle h) -> rt::Task<std::string> {
    std::vector<BiStream> bulk;  // the peer reads none of them
    for (int i = 0; i < 3; ++i) {
      auto bi = co_await ca.open_bi();
      if (!bi) co_return "open: " + bi.error().text;
      bulk.push_back(*bi);
      h.spawn([](SendStream s) -> rt::Task<void> {
        for (int k = 0; k < 8; ++k)
          if (!co_await s.write_all(Bytes(1u << 20, 'b'))) co_return;
      }(bi->send));
    }
    auto& core = *detail::Access::ref(ca)->core;
    for (int i = 0; i < 400 && core.unsent_peak.load() < detail::kUnsentCap; ++i) co_await rt::sleep(10ms);
    if (core.unsent_peak.load() < detail::kUnsentCap) co_return "the bulk did not fill the cap";
    co_await rt::sleep(200ms);  // the bulk uses up the peer's credit, the cap stays full
    auto msg = co_await ca.open_bi();
    if (!msg) co_return "open: " + msg.error().text;
    auto wrote = co_await rt::with_timeout(20s, msg->send.write_all(bytes("a short message")));
    if (!wrote) co_return "the short write still waits after 20 s";
    co_return *wrote ? "ok" : "write: " + wrote->error().text;
  }(p.ca, p.rt->handle()));
  EXPECT_EQ(out, "ok");
}

// Streams read up to their data, each with a reader waiting for more, hold no receive block:
// their memory went back to the endpoint's pool for whichever stream gets data next.
TEST(Quic, StreamsWaitingForDataHoldNoReceiveBlocks) {
  Pair p;
  constexpr int kStreams = 20;
  constexpr size_t kEach = 300u << 10;
  auto kept = std::make_shared<std::vector<BiStream>>();  // both ends stay open
  auto out = p.rt->block_on([](Connection ca, Connection cb, rt::Handle h,
                               std::shared_ptr<std::vector<BiStream>> kept) -> rt::Task<std::string> {
    for (uint32_t i = 0; i < kStreams; ++i) {
      auto bi = co_await ca.open_bi();
      if (!bi) co_return "open: " + bi.error().text;
      kept->push_back(*bi);
      if (!co_await bi->send.write_all(pattern(kEach, i))) co_return "write";
      auto peer = co_await cb.accept_bi();
      if (!peer) co_return "accept: " + peer.error().text;
      kept->push_back(*peer);
      size_t got = 0;
      Bytes spent;  // each chunk given back, as a reader that reuses its buffers does
      while (got < kEach) {
        auto c = co_await peer->recv.read_chunk(1u << 20, std::move(spent));
        if (!c || !*c) co_return "read";
        got += (*c)->size();
        spent = std::move(**c);
      }
      h.spawn([](RecvStream r, Bytes spent) -> rt::Task<void> {
        (void)co_await r.read_chunk(1u << 20, std::move(spent));  // waits: no more data comes
      }(peer->recv, std::move(spent)));
    }
    co_return "ok";
  }(p.ca, p.cb, p.rt->handle(), kept));
  ASSERT_EQ(out, "ok");
  auto ep = detail::Access::ref(p.cb)->core->ep;
  size_t waiting = 0, held = 0;
  for (int round = 0; round < 1000 && waiting < kStreams; ++round) {
    std::promise<void> checked;
    ep->post([&] {
      waiting = held = 0;
      for (size_t k = 1; k < kept->size(); k += 2) {
        auto& s = *detail::Access::ref((*kept)[k].recv)->s;
        waiting += s.reader && s.rq_bytes == 0;
        held += s.rspare.capacity() + s.reader_spent.capacity();
        for (auto& b : s.rblocks) held += b.capacity();
      }
      checked.set_value();
    });
    checked.get_future().wait();
    if (waiting < kStreams) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(waiting, static_cast<size_t>(kStreams));
  EXPECT_EQ(held, 0u);
}

// Writers cancelled while they wait for room (the peer does not read) leave the connection's
// budget as it was: afterwards the peer reads everything, and a new stream's write gets through.
TEST(Quic, CancelledWritersGiveBackTheirRoom) {
  Pair p;
  auto out = p.rt->block_on([](Connection ca, Connection cb, rt::Handle h) -> rt::Task<std::string> {
    constexpr int kWriters = 40;  // 40 MiB lent: more than the budget and the peer's windows
    static const Bytes data = pattern(1u << 20, 7);
    static const Bytes last_data = pattern(1u << 20, 8);
    std::vector<rt::TaskHandle> writers;
    for (int i = 0; i < kWriters; ++i) {
      auto bi = co_await ca.open_bi();
      if (!bi) co_return "open: " + bi.error().text;
      writers.push_back(h.spawn([](SendStream s) -> rt::Task<void> {
        for (;;)
          if (!co_await s.write_all(std::span<const uint8_t>(data))) co_return;
      }(bi->send)));
    }
    co_await rt::sleep(300ms);
    for (auto& w : writers) w.abort();
    co_await rt::sleep(100ms);
    // Now the peer reads every stream that reached it; the one that starts like last_data is
    // the new one.
    auto found = std::make_shared<rt::Notify>();
    auto accepting = h.spawn([](Connection cb, std::shared_ptr<rt::Notify> found, rt::Handle h) -> rt::Task<void> {
      for (;;) {
        auto peer = co_await cb.accept_bi();
        if (!peer) co_return;
        h.spawn([](BiStream peer, std::shared_ptr<rt::Notify> found) -> rt::Task<void> {
          auto got = co_await peer.recv.read_to_end(64u << 20);
          if (got && *got == last_data) found->notify_one();
        }(*peer, found));
      }
    }(cb, found, h));
    auto last = co_await ca.open_bi();
    if (!last) co_return "open last: " + last.error().text;
    auto wrote = co_await rt::with_timeout(30s, last->send.write_all(std::span<const uint8_t>(last_data)));
    if (!wrote) co_return "the last write found no room within 30 s";
    if (!*wrote) co_return "last write: " + wrote->error().text;
    (void)co_await last->send.finish();
    const bool arrived = co_await notified_within(30s, found);
    accepting.abort();
    co_return arrived ? "ok" : "the last stream did not arrive whole";
  }(p.ca, p.cb, p.rt->handle()));
  EXPECT_EQ(out, "ok");
}

// A read ended by a time limit or an abort takes nothing: the bytes go to the next read.
TEST(Quic, CancelledReadTakesNothing) {
  Pair p;
  for (const char* how : {"timeout", "abort"}) {
    auto out = p.rt->block_on([](Connection ca, Connection cb, rt::Handle h, std::string how) -> rt::Task<std::string> {
      auto bi = *co_await ca.open_bi();
      (void)co_await bi.send.write_all(bytes("x"));
      auto peer = *co_await cb.accept_bi();
      auto first = co_await peer.recv.read_exact(1);
      if (!first) co_return "first: " + first.error().text;
      if (how == "timeout") {
        auto r = co_await rt::with_timeout(200ms, peer.recv.read_chunk(100));
        if (r) co_return "the read did not time out";
      } else {
        auto t = h.spawn([](RecvStream r) -> rt::Task<void> { (void)co_await r.read_chunk(100); }(peer.recv));
        co_await rt::sleep(100ms);
        t.abort();
        // The abort is posted: the bytes must come after the read has really ended.
        for (int i = 0; i < 20'000 && !t.is_finished(); ++i) co_await rt::sleep(1ms);
        if (!t.is_finished()) co_return "the aborted read did not end";
      }
      (void)co_await bi.send.write_all(bytes("hello"));
      (void)co_await bi.send.finish();
      auto rest = co_await rt::with_timeout(20s, peer.recv.read_to_end(100));
      if (!rest) co_return "read_to_end timed out";
      if (!*rest) co_return "read_to_end: " + rest->error().text;
      co_return text(**rest);
    }(p.ca, p.cb, p.rt->handle(), how));
    EXPECT_EQ(out, "hello") << how;
  }
}

// A writer waiting for the peer's credit fails as soon as the peer stops reading.
TEST(Quic, BlockedWriterFailsOnStopSending) {
  Pair p;
  auto out = p.rt->block_on([](Connection ca, Connection cb, rt::Handle h) -> rt::Task<std::string> {
    auto bi = *co_await ca.open_bi();
    auto result = std::make_shared<std::optional<Result<void>>>();
    auto done = std::make_shared<rt::Notify>();
    h.spawn([](SendStream s, std::shared_ptr<std::optional<Result<void>>> res,
               std::shared_ptr<rt::Notify> n) -> rt::Task<void> {
      Result<void> r;
      for (int i = 0; i < 256 && r; ++i) r = co_await s.write_all(Bytes(1 << 20, 'w'));
      *res = r;
      n->notify_one();
    }(bi.send, result, done));
    auto peer = *co_await cb.accept_bi();
    auto first = co_await peer.recv.read_exact(1000);  // the stream reached the peer
    if (!first) co_return "first: " + first.error().text;
    co_await rt::sleep(500ms);
    if (result->has_value()) co_return "the writer was not held back";
    peer.recv.stop(42);
    if (!co_await notified_within(20s, done)) co_return "the writer still waits";
    if (**result) co_return "the writer succeeded";
    co_return (*result)->error().kind == Error::Kind::Reset ? "reset" : "other: " + (*result)->error().text;
  }(p.ca, p.cb, p.rt->handle()));
  EXPECT_EQ(out, "reset");
}

// Handles let go of without finish or stop: the peer still gets every byte and then the end of
// the stream, and its writer on that stream is stopped.
TEST(Quic, ReleasedHalvesEndTheStreamForThePeer) {
  Pair p;
  auto out = p.rt->block_on([](Connection ca, Connection cb) -> rt::Task<std::string> {
    std::optional<BiStream> peer;
    {
      auto bi = *co_await ca.open_bi();
      (void)co_await bi.send.write_all(bytes("hello"));
      peer = *co_await cb.accept_bi();
      auto first = co_await peer->recv.read_exact(5);
      if (!first || text(*first) != "hello") co_return "the bytes did not arrive";
    }  // both halves released here
    auto rest = co_await rt::with_timeout(20s, peer->recv.read_to_end(100));
    if (!rest) co_return "no end of stream";
    if (!*rest || !(*rest)->empty()) co_return "not the end after the bytes";
    Result<void> w;
    for (int i = 0; i < 400 && w; ++i) {
      auto r = co_await rt::with_timeout(20s, peer->send.write_all(Bytes(64 << 10, 'w')));
      if (!r) co_return "the writer still waits";
      w = *r;
      if (w) co_await rt::sleep(5ms);
    }
    co_return w ? "the writer was not stopped" : "ok";
  }(p.ca, p.cb));
  EXPECT_EQ(out, "ok");
}

// Streams come to accept_bi in the order the peer opened them, also when their first frames
// arrive in another order: here four STOP_SENDING frames that leave together, which the
// sender writes newest first.
TEST(Quic, PeerStreamsAreAcceptedInTheOrderOpened) {
  Pair p;
  auto out = p.rt->block_on([](Connection ca, Connection cb) -> rt::Task<std::string> {
    std::vector<SendStream> sends;
    {
      std::vector<RecvStream> recvs;
      for (int i = 0; i < 4; ++i) {
        auto bi = co_await cb.open_bi();
        if (!bi) co_return "open: " + bi.error().text;
        sends.push_back(bi->send);
        recvs.push_back(bi->recv);
      }
    }  // the receive halves go in one turn: their stops share a packet, before any data
    co_await rt::sleep(100ms);
    for (size_t i = 0; i < sends.size(); ++i) {
      (void)co_await sends[i].write_all(bytes("x" + std::to_string(i)));
      (void)co_await sends[i].finish();
    }
    std::string order;
    for (int i = 0; i < 4; ++i) {
      auto in = co_await rt::with_timeout(20s, ca.accept_bi());
      if (!in || !*in) co_return "accept failed";
      auto data = co_await (*in)->recv.read_to_end(10);
      order += data ? text(*data) : "?";
    }
    co_return order;
  }(p.ca, p.cb));
  EXPECT_EQ(out, "x0x1x2x3");
}

// Streams the peer opens, finishes and lets go of while the application accepts none stay
// within the peer's stream limit (256): the peer waits for a place, and each accepted stream
// still holds its bytes and gives a place back.
TEST(Quic, UnacceptedClosedStreamsStayWithinTheLimit) {
  Pair p;
  auto out = p.rt->block_on([](Connection ca, Connection cb) -> rt::Task<std::string> {
    int opened = 0;
    for (; opened < 600; ++opened) {
      auto bi = co_await rt::with_timeout(2s, cb.open_bi());
      if (!bi) break;  // no place: the limit holds
      if (!*bi) co_return "open: " + (*bi).error().text;
      (void)co_await (*bi)->send.write_all(bytes("x" + std::to_string(opened)));
      (void)co_await (*bi)->send.finish();
    }  // both halves released: the peer stops reading (STOP_SENDING), so each stream closes
    if (opened != 256) co_return "opened " + std::to_string(opened);
    auto first = co_await ca.accept_bi();
    if (!first) co_return "accept: " + first.error().text;
    auto data = co_await first->recv.read_to_end(100);
    if (!data || text(*data) != "x0") co_return "first stream lost its bytes: " + (data ? text(*data) : data.error().text);
    auto more = co_await rt::with_timeout(20s, cb.open_bi());
    if (!more || !*more) co_return "no place after an accept";
    co_return "ok";
  }(p.ca, p.cb));
  EXPECT_EQ(out, "ok");
}

// Whether a closing or draining connection still holds its QUIC and TLS state, read on its
// strand; "ended" once its closing period is over (nothing left to look at).
rt::Task<std::string> state_after_close(const Connection& c) {
  auto core = detail::Access::ref(c)->core;
  auto op = detail::on_strand<std::string>(
      core->ep,
      [core](detail::OptWaker<std::string> w) {
        using S = detail::ConnCore::State;
        if (core->state != S::Closing && core->state != S::Draining) w.wake(std::string("ended"));
        else w.wake(std::string(core->conn || core->session ? "held" : "released"));
      },
      std::string("runtime gone"));
  co_return co_await std::move(op);
}

TEST(Quic, CloseIsSeenByThePeer) {
  Pair p;
  auto out = p.rt->block_on([](Connection ca, Connection cb) -> rt::Task<std::string> {
    cb.close(1, "pairing busy");
    auto seen = co_await ca.closed();
    auto own = co_await cb.closed();
    std::string r = std::to_string(static_cast<int>(seen.kind)) + "/" + std::to_string(seen.code) + "/" +
                    text(seen.reason) + "|" + std::to_string(static_cast<int>(own.kind));
    // Both only answer with (or wait out) the close now: what they held for the connection is
    // gone, not kept for the closing period.
    const std::vector<Connection> both{ca, cb};
    for (const auto& c : both) {
      auto held = co_await state_after_close(c);
      if (held == "held") r += " state kept while closing";
    }
    auto info = ca.close_info();
    if (!info || info->code != 1) r += " no close_info";
    auto bi = co_await ca.open_bi();
    if (bi) r += " open after close worked";
    co_return r;
  }(p.ca, p.cb));
  EXPECT_EQ(out, std::to_string(int(CloseInfo::Kind::PeerApplication)) + "/1/pairing busy|" +
                     std::to_string(int(CloseInfo::Kind::LocalApplication)));
}

TEST(Quic, LastHandleClosesConnection) {
  Pair p;
  auto watcher = p.cb;
  p.ca = Connection();  // the dialer's last handle goes
  auto info = p.rt->block_on(rt::with_timeout(5s, watcher.closed()));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, CloseInfo::Kind::PeerApplication);
  EXPECT_EQ(info->code, 0u);
}

TEST(Quic, AcceptOnClosedEndpointYieldsNothing) {
  Pair p;
  p.b.close();
  auto r = p.rt->block_on(rt::with_timeout(2s, p.b.accept()));
  ASSERT_TRUE(r.has_value());  // at once, not by the time limit
  EXPECT_FALSE(r->has_value());
  // Dialing the closed endpoint does not get a connection.
  auto d = p.rt->block_on(rt::with_timeout(
      500ms, p.a.connect(p.b.local_addrs()[0], p.kb.public_key().bytes(), bytes("test/1"))));
  EXPECT_TRUE(!d || !*d);
}

// The socket under an endpoint stops being a socket: one diagnostic line, the connections
// on it close with that error, and a dial fails at once instead of at its time limit.
TEST(Quic, SocketFailureClosesConnections) {
  Pair p;
  auto local = p.a.local_addrs()[0];
  int fd = -1;
  for (int i = 3; i < 4096 && fd < 0; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockname(i, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && len == local.size() &&
        std::memcmp(&ss, local.data(), len) == 0 && getsockopt(i, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 &&
        type == SOCK_DGRAM)
      fd = i;
  }
  ASSERT_GE(fd, 0);
  int devnull = ::open("/dev/null", O_RDWR);
  ASSERT_GE(devnull, 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(::dup2(devnull, fd), fd);  // the socket is closed under the endpoint
  ::close(devnull);
  auto out = p.rt->block_on([](Pair& p) -> rt::Task<std::string> {
    auto bi = co_await p.ca.open_bi();  // the next send meets the error
    if (bi) (void)co_await bi->send.write_all(bytes("into the void"));
    auto info = co_await rt::with_timeout(20s, p.ca.closed());
    if (!info) co_return "the connection stayed open";
    auto again = co_await rt::with_timeout(20s, p.a.connect(p.b.local_addrs()[0], p.kb.public_key().bytes(), bytes("test/1")));
    if (!again) co_return "the dial waited";
    if (*again) co_return "the dial worked";
    co_return info->describe();
  }(p));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("socket error: "), std::string::npos) << out;
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("QUIC socket 127.0.0.1:", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << err;
}

// Waits up to `ms` for one datagram on a raw socket.
std::optional<Bytes> receive_within_ms(asio::ip::udp::socket& s, int ms) {
  pollfd pf{s.native_handle(), POLLIN, 0};
  if (::poll(&pf, 1, ms) <= 0) return std::nullopt;
  Bytes b(2048);
  UdpAddr from;
  std::error_code ec;
  size_t n = s.receive_from(asio::buffer(b), from, 0, ec);
  if (ec) return std::nullopt;
  b.resize(n);
  return b;
}
std::optional<Bytes> receive_within(asio::ip::udp::socket& s) { return receive_within_ms(s, 20'000); }

// Packets a raw UDP socket sends to an endpoint: an unknown version is answered with Version
// Negotiation, a short header of an unknown connection with a shorter Stateless Reset, and
// a flood of those with at most the rate limit's worth.
TEST(Quic, VersionNegotiationAndStatelessReset) {
  Pair p;
  asio::io_context io;
  asio::ip::udp::socket raw(io, UdpAddr(asio::ip::address_v4::loopback(), 0));
  auto target = p.b.local_addrs()[0];
  std::mt19937 g(11);

  Bytes vn(1200, 0);
  vn[0] = 0xc0;
  vn[1] = 0x1a, vn[2] = 0x2a, vn[3] = 0x3a, vn[4] = 0x4a;  // a version nobody speaks
  vn[5] = 8;
  for (int i = 0; i < 8; ++i) vn[6 + i] = static_cast<uint8_t>(0xd0 + i);  // dcid
  vn[14] = 8;
  for (int i = 0; i < 8; ++i) vn[15 + i] = static_cast<uint8_t>(0x50 + i);  // scid
  raw.send_to(asio::buffer(vn), target);
  auto r = receive_within(raw);
  ASSERT_TRUE(r.has_value());
  ASSERT_GE(r->size(), 7u + 16u + 4u);
  EXPECT_TRUE((*r)[0] & 0x80);
  EXPECT_EQ(Bytes(r->begin() + 1, r->begin() + 5), (Bytes{0, 0, 0, 0}));  // version 0: negotiation
  EXPECT_EQ((*r)[5], 8);
  EXPECT_EQ(Bytes(r->begin() + 6, r->begin() + 14), Bytes(vn.begin() + 15, vn.begin() + 23));  // our scid back
  Bytes versions(r->begin() + 23, r->end());
  bool v1 = false;
  for (size_t i = 0; i + 4 <= versions.size(); i += 4) v1 |= versions[i + 3] == 1 && versions[i] == 0 && versions[i + 1] == 0;
  EXPECT_TRUE(v1);

  Bytes shortpkt = pattern(80, 3);
  shortpkt[0] = static_cast<uint8_t>(0x40 | (shortpkt[0] & 0x3f));
  raw.send_to(asio::buffer(shortpkt), target);
  auto reset = receive_within(raw);
  ASSERT_TRUE(reset.has_value());
  EXPECT_LT(reset->size(), shortpkt.size());
  EXPECT_GE(reset->size(), 21u);
  EXPECT_EQ((*reset)[0] & 0xc0, 0x40);

  // A flood of unknown short packets: answers stay within burst + rate x elapsed.
  raw.non_blocking(true);
  auto t0 = std::chrono::steady_clock::now();
  constexpr int kFlood = 3000;
  for (int i = 0; i < kFlood; ++i) {
    shortpkt[1 + i % 18] = static_cast<uint8_t>(g());
    std::error_code ec;
    raw.send_to(asio::buffer(shortpkt), target, 0, ec);
  }
  std::this_thread::sleep_for(300ms);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int answers = 0;
  for (;;) {
    Bytes b(2048);
    UdpAddr from;
    std::error_code ec;
    raw.receive_from(asio::buffer(b), from, 0, ec);
    if (ec) break;
    ++answers;
  }
  EXPECT_LE(answers, static_cast<int>(100 + 200 * elapsed) + 1) << "elapsed " << elapsed;
}

// An endpoint that restarts on the same port with the same key (its process died without a
// close) resets the connections of its former self: their peers close long before their
// idle timeout (60 s).
TEST(Quic, PeerOfRestartedEndpointClosesAtOnce) {
  auto rt = *rt::Runtime::create(2, "qev-test-quic");
  auto rt_b = *rt::Runtime::create(2, "qev-test-quic-b");
  auto ka = identity::generate(), kb = identity::generate();
  auto bind = [](rt::Runtime& r, const identity::IdentityKey& k, uint16_t port) {
    EndpointConfig cfg{k, {bytes("test/1")}, {UdpAddr(asio::ip::address_v4::loopback(), port)}, {}, {}};
    auto ep = Endpoint::bind(r.handle(), cfg);
    if (!ep) throw std::runtime_error(ep.error().text);
    return *ep;
  };
  auto a = bind(*rt, ka, 0);
  auto b = bind(*rt_b, kb, 0);
  auto baddr = b.local_addrs()[0];
  rt_b->spawn([](Endpoint b) -> rt::Task<void> {
    while (auto inc = co_await b.accept()) {
      auto c = inc->accept();
      if (!c) continue;
      auto conn = co_await c->wait();
      if (!conn) continue;
      rt::Handle::current()->spawn([](Connection conn) -> rt::Task<void> {
        while (auto bi = co_await conn.accept_bi()) {
          auto d = co_await bi->recv.read_to_end(100);
          if (d) (void)co_await bi->send.write_all(*d);
          (void)co_await bi->send.finish();
        }
      }(*conn));
    }
  }(b));
  auto echo = [](Connection c) -> rt::Task<std::string> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return bi.error().text;
    (void)co_await bi->send.write_all(bytes("ping"));
    (void)co_await bi->send.finish();
    auto back = co_await bi->recv.read_to_end(100);
    co_return back ? text(*back) : back.error().text;
  };
  auto conn = rt->block_on(a.connect(baddr, kb.public_key().bytes(), bytes("test/1")));
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  ASSERT_EQ(rt->block_on(echo(*conn)), "ping");

  rt_b.reset();  // b's process is gone: no close packet left
  auto b2 = bind(*rt, kb, baddr.port());
  auto out = rt->block_on([](Connection c) -> rt::Task<std::string> {
    auto bi = co_await c.open_bi();
    if (bi) (void)co_await bi->send.write_all(bytes("anyone?"));
    auto info = co_await rt::with_timeout(20s, c.closed());
    if (!info) co_return "still open";
    co_return info->describe();
  }(*conn));
  EXPECT_NE(out.find("stateless reset"), std::string::npos) << out;
  b = Endpoint();
}

using Relay = testsupport::UdpRelay;

// Two endpoints, the second serving echo streams, the first connected to it through a Relay.
struct RelayedEcho {
  std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create(2, "qev-test-quic");
  identity::IdentityKey ka = identity::generate(), kb = identity::generate();
  Endpoint a = bind(ka), b = bind(kb);
  std::shared_ptr<std::optional<Connection>> server_conn = std::make_shared<std::optional<Connection>>();
  std::shared_ptr<rt::Notify> accepted = std::make_shared<rt::Notify>();
  std::optional<Relay> relay;
  Result<Connection> conn;

  RelayedEcho() {
    rt->spawn(serve(b, server_conn, accepted));
    relay.emplace(b.local_addrs()[0]);
    conn = rt->block_on(a.connect(relay->front(), kb.public_key().bytes(), bytes("test/1")));
  }
  Endpoint bind(const identity::IdentityKey& k) {
    EndpointConfig cfg{k, {bytes("test/1")}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, {}, {}};
    return *Endpoint::bind(rt->handle(), cfg);
  }
  static rt::Task<void> serve(Endpoint b, std::shared_ptr<std::optional<Connection>> out,
                              std::shared_ptr<rt::Notify> n) {
    auto inc = co_await b.accept();
    if (!inc) co_return;
    auto c = inc->accept();
    if (!c) co_return;
    auto conn = co_await c->wait();
    if (!conn) co_return;
    *out = *conn;
    n->notify_one();
    while (auto bi = co_await conn->accept_bi()) {
      rt::Handle::current()->spawn([](BiStream s) -> rt::Task<void> {
        auto d = co_await s.recv.read_to_end(4 << 20);
        if (d) (void)co_await s.send.write_all(*d);
        (void)co_await s.send.finish();
      }(std::move(*bi)));
    }
  }
  // "ok" when data came back whole.
  std::string echo(Bytes data) {
    return rt->block_on([](Connection c, Bytes data) -> rt::Task<std::string> {
      auto bi = co_await c.open_bi();
      if (!bi) co_return "open: " + bi.error().text;
      if (auto w = co_await bi->send.write_all(data); !w) co_return "write: " + w.error().text;
      (void)co_await bi->send.finish();
      auto back = co_await rt::with_timeout(20s, bi->recv.read_to_end(4 << 20));
      if (!back) co_return "no answer";
      if (!*back) co_return "read: " + back->error().text;
      co_return **back == data ? "ok" : "different bytes";
    }(*conn, std::move(data)));
  }
};

// An echo goes on through a relay whose source port changes mid-connection (NAT rebinding):
// the server follows the validated new path, and its paths() report it in use.
TEST(Quic, EchoSurvivesSourcePortChange) {
  RelayedEcho e;
  ASSERT_TRUE(e.conn.has_value()) << e.conn.error().text;
  ASSERT_TRUE(e.rt->block_on(notified_within(20s, e.accepted)));
  auto first_up = e.relay->upstream();
  ASSERT_EQ(e.echo(pattern(100'000, 1)), "ok");
  EXPECT_EQ((*e.server_conn)->remote_address(), first_up);
  e.relay->rebind();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e.echo(pattern(200'000, 2 + i)), "ok") << i;
  auto paths = (*e.server_conn)->paths();
  std::vector<UdpAddr> open;
  for (auto& p : paths)
    if (!p.closed) open.push_back(p.remote);
  EXPECT_EQ(open, std::vector<UdpAddr>{e.relay->upstream()});
  EXPECT_EQ((*e.server_conn)->remote_address(), e.relay->upstream());
  EXPECT_FALSE(e.conn->close_info().has_value());
}

// On a loopback path both sides send packets bigger than a 1,500-byte link carries, but no
// datagram of the handshake is bigger than every peer must read (ngtcp2 pads Initials to the
// room it is given).
TEST(Quic, LoopbackTakesBigPacketsAfterAHandshakeOfSmallOnes) {
  RelayedEcho e;
  ASSERT_TRUE(e.conn.has_value()) << e.conn.error().text;
  EXPECT_EQ(e.echo(pattern(2 << 20, 9)), "ok");
  EXPECT_GT(e.relay->largest_long(), 0u);
  EXPECT_LE(e.relay->largest_long(), size_t{NGTCP2_MAX_UDP_PAYLOAD_SIZE});
  if (detail::loopback_udp_payload(e.relay->front()) > detail::kMaxUdpPayload) {
    EXPECT_GT(e.relay->largest_up(), detail::kMaxUdpPayload);
    EXPECT_GT(e.relay->largest_down(), detail::kMaxUdpPayload);
  }
}

// Captures `n` genuine client Initials (each of a fresh dial) on a raw socket.
std::vector<Bytes> capture_initials(Pair& p, asio::ip::udp::socket& raw, int n) {
  std::vector<Bytes> out;
  std::set<Bytes> seen;  // by destination ID: an earlier dial's retransmission or close is skipped
  auto dcid_of = [](const Bytes& d) {
    return d.size() > 6 && d[5] <= 20 && d.size() >= 6u + d[5] ? Bytes(d.begin() + 6, d.begin() + 6 + d[5]) : Bytes{};
  };
  for (int i = 0; i < n; ++i) {
    auto dial = p.rt->spawn([](Endpoint a, UdpAddr to, identity::Bytes32 id) -> rt::Task<void> {
      (void)co_await a.connect(to, id, bytes("test/1"));
    }(p.a, raw.local_endpoint(), p.kb.public_key().bytes()));
    std::optional<Bytes> got;
    for (int k = 0; k < 8; ++k) {
      got = receive_within(raw);
      if (!got || got->empty() || ((*got)[0] & 0xf0) != 0xc0 || seen.insert(dcid_of(*got)).second) break;
      got.reset();
    }
    dial.abort();
    if (got && !got->empty() && ((*got)[0] & 0xf0) == 0xc0) out.push_back(*got);
  }
  return out;
}

// Before any round trip is measured, a dial waits the standard time (about a second) before it
// sends its first Initial again: a server that is slow to answer, or far away, does not get a
// copy every few tens of milliseconds. (A loaded machine only makes the resend later.)
TEST(Quic, SilentServerGetsNoEarlyCopyOfTheFirstInitial) {
  Pair p;
  asio::io_context io;
  asio::ip::udp::socket raw(io, UdpAddr(asio::ip::address_v4::loopback(), 0));
  auto dial = p.rt->spawn([](Endpoint a, UdpAddr to, identity::Bytes32 id) -> rt::Task<void> {
    (void)co_await a.connect(to, id, bytes("test/1"));
  }(p.a, raw.local_endpoint(), p.kb.public_key().bytes()));
  auto first = receive_within(raw);
  ASSERT_TRUE(first && !first->empty() && ((*first)[0] & 0xf0) == 0xc0) << "no Initial";
  // 400 ms: well short of the second, so a late start of the look still ends before it.
  const bool copy = receive_within_ms(raw, 400).has_value();
  dial.abort();
  EXPECT_FALSE(copy) << "a copy of the first Initial within 400 ms";
}

// Initials from an address that never answers: past the threshold of attempts in flight the
// endpoint answers with Retry and keeps no state, and a genuine dial completes meanwhile.
TEST(Quic, InitialFloodIsMetWithRetry) {
  Pair p;
  asio::io_context io;
  asio::ip::udp::socket raw(io, UdpAddr(asio::ip::address_v4::loopback(), 0));
  auto initials = capture_initials(p, raw, 300);
  ASSERT_GE(initials.size(), 250u);
  while (receive_within_ms(raw, 200)) {
  }  // retransmissions of the aborted dials
  // Every incoming attempt is accepted and waited for; the genuine one is reported.
  auto genuine = std::make_shared<rt::Notify>();
  p.rt->spawn([](Endpoint b, identity::Bytes32 want, std::shared_ptr<rt::Notify> n) -> rt::Task<void> {
    while (auto inc = co_await b.accept()) {
      auto c = inc->accept();
      if (!c) continue;
      rt::Handle::current()->spawn([](Connecting c, identity::Bytes32 want, std::shared_ptr<rt::Notify> n) -> rt::Task<void> {
        auto conn = co_await c.wait();
        if (conn && conn->remote_id() == want) n->notify_one();
      }(*c, want, n));
    }
  }(p.b, p.ka.public_key().bytes(), genuine));
  auto target = p.b.local_addrs()[0];
  for (auto& d : initials) {
    std::error_code ec;
    raw.send_to(asio::buffer(d), target, 0, ec);
  }
  int retries = 0;
  while (auto r = receive_within_ms(raw, 1000))
    if (!r->empty() && ((*r)[0] & 0xf0) == 0xf0) ++retries;  // long header, type Retry
  // (a capture may repeat an earlier dial's retransmission, which goes to that attempt)
  EXPECT_GE(retries, static_cast<int>(initials.size()) / 2);
  auto dial = p.rt->block_on(rt::with_timeout(
      20s, p.a.connect(target, p.kb.public_key().bytes(), bytes("test/1"))));
  ASSERT_TRUE(dial.has_value()) << "the genuine dial did not complete";
  ASSERT_TRUE(dial->has_value()) << (*dial).error().text;
  EXPECT_TRUE(p.rt->block_on(notified_within(20s, genuine)));
}

// More dials at once than the accept queue holds: those beyond it wait for a place instead of
// being dropped (which would leave them to the client's retransmission), and a retransmitted
// Initial of a waiting attempt starts no second attempt.
TEST(Quic, DialsBeyondTheAcceptQueueWait) {
  Pair p;
  const int n = static_cast<int>(detail::kMaxPendingIncoming) + 32;
  auto& core = *detail::Access::ref(p.b)->core;
  struct Tally {
    std::mutex mu;
    std::vector<Connection> kept;  // dials stay open, so their places stay taken
    int ok = 0, failed = 0;
    std::atomic<int> incoming{0}, established{0};
    rt::Notify dials_done, all_established;
  };
  auto t = std::make_shared<Tally>();
  auto target = p.b.local_addrs()[0];
  for (int i = 0; i < n; ++i)
    p.rt->spawn([](Endpoint a, UdpAddr to, identity::Bytes32 id, std::shared_ptr<Tally> t, int n) -> rt::Task<void> {
      auto op = rt::with_timeout(60s, a.connect(to, id, bytes("test/1")));
      auto r = co_await std::move(op);
      std::lock_guard lk(t->mu);
      if (r && *r) {
        ++t->ok;
        t->kept.push_back(**r);
      } else {
        ++t->failed;
      }
      if (t->ok + t->failed == n) t->dials_done.notify_one();
    }(p.a, target, p.kb.public_key().bytes(), t, n));
  // Nobody accepts yet: the queue fills and the rest wait.
  for (int i = 0; i < 2000 && core.initials_waited.load() < 32; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(core.initials_waited.load(), 32u);
  p.rt->spawn([](Endpoint b, std::shared_ptr<Tally> t, int n) -> rt::Task<void> {
    while (auto inc = co_await b.accept()) {
      ++t->incoming;
      auto c = inc->accept();
      if (!c) continue;
      rt::Handle::current()->spawn([](Connecting c, std::shared_ptr<Tally> t, int n) -> rt::Task<void> {
        auto conn = co_await c.wait();
        if (conn && ++t->established == n) t->all_established.notify_one();
        if (conn) co_await conn->closed();
      }(*c, t, n));
    }
  }(p.b, t, n));
  auto done = std::make_shared<rt::Notify>();
  p.rt->spawn([](std::shared_ptr<Tally> t, std::shared_ptr<rt::Notify> done) -> rt::Task<void> {
    co_await t->dials_done.notified();
    co_await t->all_established.notified();
    done->notify_one();
  }(t, done));
  ASSERT_TRUE(p.rt->block_on(notified_within(60s, done)))
      << t->ok << " dials ok, " << t->failed << " failed, " << t->established.load() << " established";
  EXPECT_EQ(t->ok, n);
  EXPECT_EQ(t->incoming.load(), n);  // one attempt per dial, retransmissions included
  EXPECT_EQ(core.initials_dropped.load(), 0u);
}

// A handler that blocks its worker (a file write, a retry pause) does not stop the endpoint:
// while the first connection's handler holds one of the server's workers, a second dial from
// another runtime is still answered.
TEST(Quic, BlockedWorkerLeavesTheEndpointServed) {
  auto srv_rt = *rt::Runtime::create(2, "qev-test-quic");
  auto cli_rt = *rt::Runtime::create(2, "qev-test-quic");
  auto ks = identity::generate();
  auto bind = [](rt::Runtime& r, const identity::IdentityKey& k) {
    EndpointConfig cfg{k, {bytes("test/1")}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, {}, {}};
    return *Endpoint::bind(r.handle(), cfg);
  };
  Endpoint srv = bind(*srv_rt, ks), cli = bind(*cli_rt, identity::generate());
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> conns{0};
    std::atomic<bool> blocking{false};
  };
  auto gate = std::make_shared<Gate>();
  srv_rt->spawn([](Endpoint srv, std::shared_ptr<Gate> g) -> rt::Task<void> {
    while (auto inc = co_await srv.accept()) {
      auto c = inc->accept();
      if (!c) continue;
      rt::Handle::current()->spawn([](Connecting c, std::shared_ptr<Gate> g) -> rt::Task<void> {
        auto conn = co_await c.wait();
        if (!conn) co_return;
        if (g->conns++ == 0) {
          g->blocking = true;
          g->opened.wait_for(60s);  // blocks the worker, not just the task
        }
        auto bi = co_await conn->accept_bi();
        if (!bi) co_return;
        auto b = co_await bi->recv.read_to_end(1024);
        if (b) (void)co_await bi->send.write_all(*b);
        (void)co_await bi->send.finish();
        co_await conn->closed();
      }(std::move(*c), g));
    }
  }(srv, gate));
  auto dial = [&](std::string_view what) {
    return cli_rt->block_on([](Endpoint cli, UdpAddr to, identity::Bytes32 id, Bytes data) -> rt::Task<std::string> {
      auto op = rt::with_timeout(20s, cli.connect(to, id, bytes("test/1")));
      auto c = co_await std::move(op);
      if (!c) co_return "no connection in time";
      if (!*c) co_return "connect: " + c->error().text;
      auto bi = co_await (*c)->open_bi();
      if (!bi) co_return "open: " + bi.error().text;
      (void)co_await bi->send.write_all(data);
      (void)co_await bi->send.finish();
      auto back = co_await rt::with_timeout(20s, bi->recv.read_to_end(1024));
      if (!back) co_return "no answer in time";
      if (!*back) co_return "read: " + back->error().text;
      co_return **back == data ? "ok" : "different bytes";
    }(cli, srv.local_addrs()[0], ks.public_key().bytes(), bytes(what)));
  };
  auto first = std::async(std::launch::async, [&] { return dial("first"); });
  for (int i = 0; i < 2000 && !gate->blocking; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(gate->blocking);
  EXPECT_EQ(dial("second"), "ok");
  gate->open.set_value();
  EXPECT_EQ(first.get(), "ok");
}

// The waiting list itself, driven on the endpoint's strand: bounded in count and bytes, the
// oldest goes first, a repeat is kept once, and a source with more than a few waiting gives
// way to others before anyone else loses a place.
TEST(Quic, WaitingInitialsAreBoundedAndShared) {
  Pair p;
  auto core = detail::Access::ref(p.b)->core;
  using Core = detail::EndpointCore;
  auto on_strand = [&](auto fn) {
    std::promise<void> done;
    core->post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };
  auto addr = [](const char* ip, uint16_t port) { return UdpAddr(asio::ip::make_address(ip), port); };
  auto cid = [](uint32_t attempt) {
    ngtcp2_cid c;
    c.datalen = 8;
    for (int k = 0; k < 8; ++k) c.data[k] = static_cast<uint8_t>(attempt >> (8 * (k % 4)));
    return c;
  };
  auto hold = [&](const UdpAddr& from, uint32_t attempt, size_t len) {
    auto dcid = cid(attempt);
    Bytes d(len, 0xc3);
    core->hold_initial(0, from, dcid, d.data(), d.size());
  };
  auto count_from = [&](const char* ip) {
    size_t n = 0;
    for (auto& w : core->waiting) n += w.from.address() == asio::ip::make_address(ip);
    return n;
  };
  const auto flood = addr("127.0.0.9", 4000);
  on_strand([&] {
    for (uint32_t i = 0; i < Core::kMaxWaitingInitials + 76; ++i) hold(flood, i, 1200);
    EXPECT_EQ(core->waiting.size(), Core::kMaxWaitingInitials);
    EXPECT_EQ(core->initials_dropped.load(), 76u);
    EXPECT_EQ(core->waiting.front().dcid, detail::cid_key(cid(76)));  // attempt 76: the oldest left
    hold(flood, Core::kMaxWaitingInitials, 1200);  // a repeat of a waiting attempt
    EXPECT_EQ(core->waiting.size(), Core::kMaxWaitingInitials);
    EXPECT_EQ(core->initials_dropped.load(), 76u);
    // Others arriving at the cap push out the flood's oldest, not each other.
    for (uint16_t port = 1; port <= Core::kMaxWaitingPerSource; ++port) hold(addr("127.0.0.7", port), 9000 + port, 1200);
    for (uint32_t i = 0; i < 5; ++i) hold(addr("127.0.0.5", 1), 9100 + i, 1200);
    EXPECT_EQ(core->waiting.size(), Core::kMaxWaitingInitials);
    EXPECT_EQ(count_from("127.0.0.7"), Core::kMaxWaitingPerSource);
    EXPECT_EQ(count_from("127.0.0.5"), 5u);
    EXPECT_EQ(core->initials_dropped.load(), 76u + Core::kMaxWaitingPerSource + 5);
    // Large datagrams meet the byte cap before the count cap.
    core->waiting.clear();
    core->waiting_per_source.clear();
    core->waiting_bytes = 0;
    for (uint32_t i = 0; i < 1000; ++i) hold(addr("127.0.0.3", static_cast<uint16_t>(1 + i)), 20000 + i, 8192);
    EXPECT_EQ(core->waiting.size(), Core::kMaxWaitingBytes / 8192);
    EXPECT_LE(core->waiting_bytes, Core::kMaxWaitingBytes);
  });
}

// Garbage and truncated handshake packets change nothing; a real dial works afterwards.
TEST(Quic, BadDatagramsAreIgnored) {
  Pair p;
  asio::io_context io;
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Capture a real client Initial by letting `a` dial the raw socket.
  auto dial = p.rt->spawn([](Endpoint a, UdpAddr to, identity::Bytes32 id) -> rt::Task<void> {
    (void)co_await a.connect(to, id, bytes("test/1"));
  }(p.a, raw.local_endpoint(), p.kb.public_key().bytes()));
  Bytes initial(2048);
  UdpAddr from;
  size_t n = raw.receive_from(asio::buffer(initial), from);
  initial.resize(n);
  dial.abort();

  auto target = p.b.local_addrs()[0];
  std::mt19937 g(7);
  for (int i = 0; i < 30000; ++i) {
    Bytes d;
    switch (i % 4) {
      case 0:  // random bytes
        d = pattern(1 + g() % 1400, g());
        break;
      case 1:  // truncated Initial
        d.assign(initial.begin(), initial.begin() + (g() % initial.size()));
        break;
      case 2:  // Initial with one flipped byte
        d = initial;
        d[g() % d.size()] ^= static_cast<uint8_t>(1 + g() % 255);
        break;
      case 3:  // a long header with random content after it
        d = pattern(1 + g() % 1300, g());
        d[0] = 0xc0 | (d[0] & 0x3f);
        if (d.size() > 5) d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;
        break;
    }
    if (d.empty()) continue;
    std::error_code ec;
    raw.send_to(asio::buffer(d), target, 0, ec);
    if (i % 2000 == 0) std::this_thread::sleep_for(1ms);  // let the socket buffer drain
  }
  // Datagrams as big as a loopback peer may send: random, and in short-header form.
  for (int i = 0; i < 200; ++i) {
    Bytes d = pattern(detail::kLoopbackUdpPayload - (i % 2 ? 0 : g() % 4096), g());
    if (i % 2) d[0] = 0x40 | (d[0] & 0x3f);
    std::error_code ec;
    raw.send_to(asio::buffer(d), target, 0, ec);
    if (i % 20 == 0) std::this_thread::sleep_for(1ms);
  }
  // The established connection still works, and a new dial succeeds.
  auto ok = p.rt->block_on([](Pair& p) -> rt::Task<std::string> {
    auto bi = co_await p.ca.open_bi();
    if (!bi) co_return "open: " + bi.error().text;
    (void)co_await bi->send.write_all(bytes("still here"));
    (void)co_await bi->send.finish();
    auto peer = co_await p.cb.accept_bi();
    if (!peer) co_return "accept: " + peer.error().text;
    auto r = co_await peer->recv.read_to_end(100);
    if (!r || text(*r) != "still here") co_return "read failed";
    auto fresh = co_await p.connect_pair();
    co_return fresh.first.remote_id() == p.kb.public_key().bytes() ? "ok" : "wrong id";
  }(p));
  EXPECT_EQ(ok, "ok");
}

}  // namespace
}  // namespace qev::net::quic
