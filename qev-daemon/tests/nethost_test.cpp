#include "nethost.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <thread>

#include "net/pairing/ntp.hpp"
#include "seedproofx.hpp"
#include "testhosts.hpp"

using namespace qev;
using namespace qev::nethost;
using namespace std::chrono_literals;

namespace {

// A connected socket pair: the first end becomes a subscriber, frames are read from the second.
struct SubscriberPair {
  LocalSubscriber sub;
  int peer = -1;
  SubscriberPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    sub = std::make_shared<Mutex<codec::SocketSink>>(codec::SocketSink(fds[0]));
    peer = fds[1];
  }
  ~SubscriberPair() { ::close(peer); }
  // One frame's body (blocking).
  std::string read_frame() {
    uint8_t len[4];
    read_all(len, 4);
    uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3];
    std::string body(n, '\0');
    read_all(reinterpret_cast<uint8_t*>(body.data()), n);
    return body;
  }
  void read_all(uint8_t* p, size_t n) {
    while (n) {
      ssize_t r = ::read(peer, p, n);
      if (r <= 0) std::abort();
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
};

std::string hex64(char c) { return std::string(64, c); }

}  // namespace

TEST(PresenceQueue, NumbersFromZeroAndKeepsTheLatest) {
  PresenceQueue q(4096);
  for (uint64_t i = 0; i < 4097; ++i) q.push("connected", i + 1, hex64('a'));
  EXPECT_EQ(q.next_seq, 4097u);
  ASSERT_EQ(q.events.size(), 4096u);
  EXPECT_EQ(q.events.front().seq, 1u);
  EXPECT_EQ(q.events.back().seq, 4096u);
}

TEST(PresenceQueue, SubscriberGetsEachEventAsAFrame) {
  SubscriberPair p;
  PresenceQueue q(2);
  q.subscriber = p.sub;
  q.push("connected", 1, hex64('b'));
  q.push("disconnected", 1, hex64('b'));
  EXPECT_EQ(p.read_frame(), R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":")" +
                                hex64('b') + "\"}}");
  EXPECT_NE(p.read_frame().find(R"("seq":1,"kind":"disconnected")"), std::string::npos);
}

TEST(LiveStream, BacklogTrimsToCapWithoutWindow) {
  LiveStream s(1, 4096);
  const uint8_t byte = 7;
  for (int i = 0; i < 5000; ++i) s.append(std::span<const uint8_t>(&byte, 1));
  EXPECT_EQ(s.next_seq, 5000u);
  ASSERT_EQ(s.backlog.size(), 4096u);
  EXPECT_EQ(s.backlog.front().first, 904u);
  EXPECT_EQ(s.backlog.back().first, 4999u);
  s.flow_window = 3;
  for (int i = 0; i < 10; ++i) s.append(std::span<const uint8_t>(&byte, 1));
  EXPECT_EQ(s.backlog.size(), 4106u);  // a window stops the trimming
}

TEST(LiveStream, SubscriberGetsDataAndEnd) {
  SubscriberPair p;
  LiveStream s(3, 8);
  s.subscriber = p.sub;
  const uint8_t abc[] = {'a', 'b', 'c'};
  s.append(abc);
  s.finish();
  std::string data = p.read_frame();
  EXPECT_EQ(data.size(), 99u);
  EXPECT_EQ(data, R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":3,"seq":0,"data_b64":"YWJj"}})");
  EXPECT_EQ(p.read_frame(), R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":3,"next_seq":1}})");
  EXPECT_TRUE(s.eof);
}

// Many small writes racing a reader on other threads: each write wakes the parked reader,
// none falls between the reader's emptiness check and its park (the reader would hang).
TEST(BytePipe, NoWriteIsMissedByAParkedReader) {
  auto rt = rt::Runtime::create(4, "qev-test");
  ASSERT_TRUE(rt);
  constexpr size_t kWrites = 20'000;
  auto [w, r] = BytePipe::make();
  auto got = std::make_shared<std::atomic<size_t>>(0);
  auto sum = std::make_shared<std::atomic<uint64_t>>(0);
  (*rt)->spawn([](BytePipe::Reader r, std::shared_ptr<std::atomic<size_t>> got,
                  std::shared_ptr<std::atomic<uint64_t>> sum) -> rt::Task<void> {
    std::array<uint8_t, 3> buf{};
    for (;;) {
      auto n = co_await r.read(buf);
      if (!n || *n == 0) co_return;
      for (size_t i = 0; i < *n; ++i) *sum += buf[i];
      *got += *n;
    }
  }(r, got, sum));
  // Each write waits until the reader took everything, so the reader parks before almost
  // every write: the window for a lost wake-up opens 20,000 times.
  std::thread writer([&, w = w] {
    for (size_t i = 0; i < kWrites; ++i) {
      const uint8_t b = static_cast<uint8_t>(i);
      (*rt)->block_on([](BytePipe::Writer w, uint8_t b) -> rt::Task<void> {
        (void)co_await w.write_all(std::span<const uint8_t>(&b, 1));
      }(w, b));
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (got->load() != i + 1) {
        if (std::chrono::steady_clock::now() > end) return;  // a lost wake-up: the reader hangs
        std::this_thread::yield();
      }
    }
    w.close();
  });
  writer.join();
  uint64_t want = 0;
  for (size_t i = 0; i < kWrites; ++i) want += static_cast<uint8_t>(i);
  EXPECT_EQ(got->load(), kWrites);
  EXPECT_EQ(sum->load(), want);
}

TEST(LiveStream, PumpNumbersChunksAndRecordsTheEnd) {
  auto rt = rt::Runtime::create(2, "qev-test");
  ASSERT_TRUE(rt);
  auto shared = std::make_shared<HostShared>();
  auto [w, r] = BytePipe::make();
  auto [w2, r2] = BytePipe::make();
  uint64_t id = (*rt)->block_on([](SharedState s, BytePipe::Writer send, BytePipe::Reader recv) -> rt::Task<uint64_t> {
    co_return register_stream(s, 9, "label", StreamSendHalf(send), StreamRecvHalf(recv), false);
  }(shared, w2, r));
  EXPECT_EQ(id, 1u);
  std::shared_ptr<Mutex<LiveStream>> live;
  {
    auto t = shared->streams.lock();
    ASSERT_EQ(t->count(1), 1u);
    EXPECT_EQ(t->at(1).conn_id, 9u);
    EXPECT_EQ(t->at(1).label, "label");
    live = t->at(1).live;
  }
  (*rt)->block_on([](BytePipe::Writer w) -> rt::Task<void> {
    const uint8_t hello[] = {'h', 'i'};
    (void)co_await w.write_all(hello);
  }(w));
  auto settled = [&](auto pred) {
    return testhosts::eventually([&] { return pred(*live->lock()); }, std::chrono::seconds(20));
  };
  ASSERT_TRUE(settled([](const LiveStream& s) { return s.next_seq == 1; }));
  w.close();
  ASSERT_TRUE(settled([](const LiveStream& s) { return s.eof; }));
  auto g = live->lock();
  EXPECT_EQ(g->backlog.front().first, 0u);
  EXPECT_EQ(g->backlog.front().second, (Bytes{'h', 'i'}));
}

TEST(OpBound, TimeOutText) {
  EXPECT_EQ(op_bound_text(10'000ms),
            "broker QUIC op exceeded the 10s bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary per-peer error");
  EXPECT_EQ(duration_debug(1'500ms), "1.5s");
  EXPECT_EQ(duration_debug(1'025ms), "1.025s");
  EXPECT_EQ(duration_debug(250ms), "250ms");
  EXPECT_EQ(duration_debug(0ms), "0ns");
}

// The trace switch is read once per process, so its two cases run in child processes.
TEST(WedgeTrace, LinesOnlyWithTheVariableSet) {
  if (std::getenv("QEV_TRACE_CHILD")) {
    LiveStream s(5, 4);
    const uint8_t b = 1;
    s.append(std::span<const uint8_t>(&b, 1));
    s.append(std::span<const uint8_t>(&b, 1));
    SubscriberPair p;
    s.subscriber = p.sub;
    s.append(std::span<const uint8_t>(&b, 1));
    return;
  }
  auto run = [](bool set) {
    std::string cmd = "QEV_TRACE_CHILD=1 ";
    cmd += set ? "QEV_WEDGE_TRACE= " : "";
    cmd += "/proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=WedgeTrace.* 2>&1 >/dev/null";
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
    return out;
  };
  std::string with = run(true);
  EXPECT_EQ(with,
            "WEDGE_TRACE c3-DROP: stream=5 append seq=0 but NO subscriber yet\n"
            "WEDGE_TRACE c3-DROP: stream=5 append seq=1 but NO subscriber yet\n"
            "WEDGE_TRACE c3: stream=5 live-send seq=2 count=1 write_ok=true\n");
  EXPECT_EQ(run(false), "");
}

// ---- hosts on loopback --------------------------------------------------------------------

namespace {

size_t count_entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

std::vector<MeshSubnet> home() { return {testhosts::subnet("home", 1, 1)}; }

}  // namespace

TEST(NetHost, StartLeavesSntpOffOnLoopbackAndCardCarriesTheKey) {
  net::pairing::ntp::set_enabled(true);
  const auto id = identity::generate();
  NetHost h = testhosts::start(id, home());
  EXPECT_FALSE(net::pairing::ntp::enabled());
  auto card = h.endpoint_addr();
  EXPECT_EQ(card.id, identity::public_key(id).bytes());
  EXPECT_FALSE(card.ip_addrs().empty());
  EXPECT_EQ(h.op_bound(), std::chrono::milliseconds(10'000));
}

TEST(NetHost, PresenceConnectedThenDisconnected) {
  const auto ida = identity::generate(), idb = identity::generate();
  const std::string a_hex = identity::public_key_hex(identity::public_key(ida));
  const std::string b_hex = identity::public_key_hex(identity::public_key(idb));
  NetHost a = testhosts::start(ida, home());
  NetHost b = testhosts::start(idb, home());
  auto r = a.dial_member(b.endpoint_addr());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->conn_id, 1u);
  ASSERT_TRUE(testhosts::eventually([&] { return testhosts::conn_count(b) == 1; }));
  {
    auto pb = b.shared()->presence.lock();
    ASSERT_EQ(pb->events.size(), 1u);
    EXPECT_EQ(pb->events[0].seq, 0u);
    EXPECT_EQ(pb->events[0].kind, "connected");
    EXPECT_EQ(pb->events[0].conn_id, 1u);
    EXPECT_EQ(pb->events[0].remote_id_hex, a_hex);
  }
  // B closes its side: both watchers remove their entries and queue "disconnected" once.
  b.shared()->conns.lock()->at(1).connection.close(0, std::string_view("bye"));
  ASSERT_TRUE(testhosts::eventually([&] { return a.shared()->presence.lock()->events.size() == 2; }));
  ASSERT_TRUE(testhosts::eventually([&] { return b.shared()->presence.lock()->events.size() == 2; }));
  EXPECT_EQ(testhosts::conn_count(a), 0u);
  EXPECT_EQ(testhosts::conn_count(b), 0u);
  std::this_thread::sleep_for(20ms);
  auto pa = a.shared()->presence.lock();
  ASSERT_EQ(pa->events.size(), 2u);
  EXPECT_EQ(pa->events[0].kind, "connected");
  EXPECT_EQ(pa->events[1].seq, 1u);
  EXPECT_EQ(pa->events[1].kind, "disconnected");
  EXPECT_EQ(pa->events[1].conn_id, 1u);
  EXPECT_EQ(pa->events[1].remote_id_hex, b_hex);
}

TEST(NetHost, DestroyingAHostEndsItsTasks) {
  auto rec = std::make_shared<testhosts::Recorder>();
  RosterHooks h = testhosts::hooks_for(rec);
  NetHost a = testhosts::start(identity::generate(), home());
  SharedState b_shared;
  {
    NetHost b = testhosts::start(identity::generate(), home());
    b.set_roster_hooks(h);
    b_shared = b.shared();
    ASSERT_TRUE(a.dial_member(b.endpoint_addr()));
    ASSERT_TRUE(testhosts::eventually([&] { return testhosts::conn_count(b) == 1; }));
    EXPECT_GT(b_shared.use_count(), 2);  // watcher and stream acceptor hold it
  }
  // Nothing of B runs any more: no task keeps its state or its hooks.
  EXPECT_EQ(b_shared.use_count(), 1);
  EXPECT_EQ(h.snapshot.use_count(), 1);
}

TEST(NetHost, PeerOpenedStreamIsRelayedIntoTheBacklog) {
  NetHost a = testhosts::start(identity::generate(), std::nullopt);
  NetHost b = testhosts::start(identity::generate(), std::nullopt);
  auto r = a.dial_member(b.endpoint_addr());
  ASSERT_TRUE(r) << r.error().message();
  net::endpoint::Connection conn = a.shared()->conns.lock()->at(r->conn_id).connection;
  auto driver = rt::Runtime::create(1, "qev-test");
  ASSERT_TRUE(driver);
  const size_t chunks = 5;
  bool ok = (*driver)->block_on([](net::endpoint::Connection c, size_t n) -> rt::Task<bool> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return false;
    for (size_t i = 0; i < n; ++i) {
      Bytes chunk(1000, static_cast<uint8_t>(i));
      if (!co_await bi->send.write_all(chunk)) co_return false;
    }
    co_return static_cast<bool>(co_await bi->send.finish());
  }(conn, chunks));
  ASSERT_TRUE(ok);
  std::shared_ptr<Mutex<LiveStream>> live;
  ASSERT_TRUE(testhosts::eventually([&] {
    auto t = b.shared()->streams.lock();
    if (t->empty()) return false;
    live = t->begin()->second.live;
    EXPECT_EQ(t->begin()->first, 1u);
    EXPECT_EQ(t->begin()->second.label, identity::public_key_hex(a.own_key()));
    EXPECT_FALSE(t->begin()->second.origin_flag);
    return true;
  }));
  ASSERT_TRUE(testhosts::eventually([&] { return live->lock()->eof; }));
  auto g = live->lock();
  Bytes all;
  uint64_t expect_seq = 0;
  for (const auto& [seq, bytes] : g->backlog) {
    EXPECT_EQ(seq, expect_seq++);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(g->next_seq, expect_seq);
  ASSERT_EQ(all.size(), chunks * 1000);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<uint8_t>(i / 1000));
}

TEST(NetHost, TwoHostsDialEachOtherAtOnce) {
  NetHost a = testhosts::start(identity::generate(), home());
  NetHost b = testhosts::start(identity::generate(), home());
  std::expected<DialResult, IoError> ra, rb;
  std::thread ta([&] { ra = a.dial_member(b.endpoint_addr()); });
  std::thread tb([&] { rb = b.dial_member(a.endpoint_addr()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  ASSERT_TRUE(testhosts::eventually([&] { return testhosts::conn_count(a) == 2 && testhosts::conn_count(b) == 2; }));
  auto ids = a.shared()->conns.lock();
  EXPECT_TRUE(ids->contains(1) && ids->contains(2));
}

TEST(NetHost, HooksAreCopiedWhenTheDialStarts) {
  auto first = std::make_shared<testhosts::Recorder>(), second = std::make_shared<testhosts::Recorder>();
  NetHost a = testhosts::start(identity::generate(), home());
  NetHost b = testhosts::start(identity::generate(), home());
  a.set_roster_hooks(testhosts::hooks_for(first));
  a.set_roster_hooks(testhosts::hooks_for(second));
  ASSERT_TRUE(a.dial_member(b.endpoint_addr()));
  EXPECT_TRUE(first->call_log().empty());
  // B has no hooks: A's snapshot goes out, nothing comes back to apply.
  EXPECT_EQ(second->call_log(), (std::vector<std::string>{"lookup", "snapshot"}));
}

TEST(NetHost, DialingNothingFailsWithTheConnectError) {
  NetHost a = testhosts::start(identity::generate(), home());
  std::optional<net::endpoint::AddressCard> gone;
  {
    NetHost b = testhosts::start(identity::generate(), home());
    gone = b.endpoint_addr();
  }
  a.set_op_bound(std::chrono::milliseconds(500));
  auto r = a.dial_member(*gone);
  ASSERT_FALSE(r);
  const std::string m = r.error().message();
  EXPECT_TRUE(m.starts_with("connect failed: ") || m.ends_with("bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary per-peer error")) << m;
}

// Hosts started, connected and destroyed many times leave no thread or descriptor behind.
TEST(NetHost, ManyHostsLeaveNothingBehind) {
  auto hooks = std::make_shared<testhosts::Recorder>();
  RosterHooks h = testhosts::hooks_for(hooks);
  { NetHost warm = testhosts::start(identity::generate(), home()); }
  const size_t threads = count_entries("/proc/self/task");
  const size_t fds = count_entries("/proc/self/fd");
  for (int i = 0; i < 100; ++i) {
    NetHost a = testhosts::start(identity::generate(), home());
    NetHost b = testhosts::start(identity::generate(), home());
    a.set_roster_hooks(h);
    b.set_roster_hooks(h);
    auto r = a.dial_member(b.endpoint_addr());
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(h.snapshot.use_count(), 1);  // no task of a destroyed host kept a copy
}
