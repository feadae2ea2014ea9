#include "daemon/host/nethost.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <thread>

#include "daemon/host/seedproofx.hpp"
#include "daemon/testing/hosts.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/totp.hpp"
#include "net/testing/pair_joiner.hpp"
#include "thread_count.hpp"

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

// Who gives way when a holder adds an entry: the newcomer never does.
TEST(Holdings, TheNewcomerStaysAndTheHolderOfTheMostGivesWay) {
  struct Case {
    const char* what;
    std::vector<std::string> before;  // holders of entries 1, 2, ... in age order
    std::string newcomer;
    size_t share, cap;
    std::vector<uint64_t> gone;
  };
  const std::vector<Case> cases{
      {"within bounds", {"a", "b"}, "c", 4, 4, {}},
      {"the newcomer over its own share loses its oldest", {"a", "b", "a"}, "a", 2, 10, {1}},
      {"a full table: the holder of the most", {"a", "b", "b", "a", "b"}, "c", 8, 5, {2}},
      {"equals: the one whose oldest entry is oldest", {"b", "a", "a", "b"}, "c", 8, 4, {1}},
      {"one holder alone", {"a", "a", "a"}, "a", 8, 3, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Holdings h;
    uint64_t id = 1;
    for (const auto& holder : c.before) h.add(id++, holder);
    const uint64_t fresh = id;
    h.add(fresh, c.newcomer);
    EXPECT_EQ(h.make_room(c.newcomer, c.share, c.cap), c.gone);
    EXPECT_EQ(h.size(), c.before.size() + 1 - c.gone.size());
    EXPECT_EQ(h.held_by(c.newcomer), static_cast<size_t>(std::count(c.before.begin(), c.before.end(), c.newcomer)) + 1 -
                                         static_cast<size_t>(std::count_if(c.gone.begin(), c.gone.end(), [&](uint64_t g) {
                                           return c.before[g - 1] == c.newcomer;
                                         })));
    EXPECT_FALSE(h.remove(c.gone.empty() ? 0 : c.gone[0]));
    EXPECT_TRUE(h.remove(fresh));
  }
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
  // Registration enters the table and queues the event under two locks taken one after the
  // other, so the event may trail the table entry.
  ASSERT_TRUE(testhosts::eventually([&] { return !b.shared()->presence.lock()->events.empty(); }));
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
  // Left open until its entry is seen: an ended stream leaves the table at once.
  auto opened = (*driver)->block_on([](net::endpoint::Connection c, size_t n) -> rt::Task<std::optional<net::endpoint::BiStream>> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
      Bytes chunk(1000, static_cast<uint8_t>(i));
      if (!co_await bi->send.write_all(chunk)) co_return std::nullopt;
    }
    co_return std::move(*bi);
  }(conn, chunks));
  ASSERT_TRUE(opened);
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
  ASSERT_TRUE((*driver)->block_on([](net::endpoint::BiStream bi) -> rt::Task<bool> {
    co_return static_cast<bool>(co_await bi.send.finish());
  }(std::move(*opened))));
  ASSERT_TRUE(testhosts::eventually([&] { return live->lock()->eof; }));
  EXPECT_TRUE(testhosts::eventually([&] { return b.shared()->streams.lock()->empty(); }));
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
  const size_t threads = testsupport::settled_thread_count();
  const size_t fds = count_entries("/proc/self/fd");
  for (int i = 0; i < 100; ++i) {
    NetHost a = testhosts::start(identity::generate(), home());
    NetHost b = testhosts::start(identity::generate(), home());
    a.set_roster_hooks(h);
    b.set_roster_hooks(h);
    auto r = a.dial_member(b.endpoint_addr());
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_TRUE(testhosts::eventually([&] { return testsupport::thread_count() == threads; }))
      << testsupport::thread_count() << " against " << threads;
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(h.snapshot.use_count(), 1);  // no task of a destroyed host kept a copy
}

// ---- hostile peers ------------------------------------------------------------------------

namespace {

using testhosts::RawPeer;
namespace ep = net::endpoint;
namespace sx = seedproofx;
namespace sp = net::mesh::seedproof;

bool closed_with(const std::optional<net::quic::CloseInfo>& info, uint64_t code) {
  return info && info->kind == net::quic::CloseInfo::Kind::PeerApplication && info->code == code;
}

// Writes b (when not empty) on a new stream, or after the proof, then stays silent.
rt::Task<void> write_then_sleep(ep::Connection c, identity::PublicKey own, std::vector<MeshSubnet> subs, Bytes b,
                                bool prove) {
  std::optional<ep::BiStream> bi;
  if (prove) {
    bi = co_await RawPeer::prove_as_dialer(c, own, subs);
  } else {
    auto opened = co_await c.open_bi();
    if (opened) bi = std::move(*opened);
  }
  if (!bi) co_return;
  if (!b.empty()) {
    auto op = RawPeer::write(bi->send, std::move(b));
    (void)co_await std::move(op);
  }
  co_await rt::sleep(std::chrono::hours(1));  // keeps the stream open and never reads
}

// Opens n streams on c and writes `bytes` on each, leaving them open in *out.
rt::Task<bool> open_streams(ep::Connection c, size_t n, size_t bytes, std::vector<ep::BiStream>* out) {
  const Bytes chunk(bytes, 0x5a);
  for (size_t i = 0; i < n; ++i) {
    auto bi = co_await c.open_bi();
    if (!bi) co_return false;
    if (!co_await bi->send.write_all(chunk)) co_return false;
    out->push_back(std::move(*bi));
  }
  co_return true;
}

bool has_event(const NetHost& h, const std::string& kind) {
  auto p = h.shared()->presence.lock();
  return std::any_of(p->events.begin(), p->events.end(), [&](const auto& e) { return e.kind == kind; });
}

}  // namespace

TEST(HostilePeer, DeliveriesAreFilteredToWhatTheConnectionEarned) {
  // The peer proved "work" at epoch 4 with the seed 20 x 9 (its first entry), and our epoch 3
  // with its second; "home" it proved level.
  const auto dk = identity::public_key(identity::generate()), ak = identity::public_key(identity::generate());
  const std::vector<MeshSubnet> peer{{"work", Bytes(20, 9), std::make_pair(Bytes(20, 3), 3), 4}};
  auto keys = sx::proof_contexts({"work"}, sx::index_subnets(peer), dk, ak, sx::fresh_nonce(), sx::fresh_nonce());
  ASSERT_TRUE(keys);
  sx::ProofJudgement j;
  j.proven = {"home", "work"};
  j.peer_ahead.insert_or_assign("work", sx::AheadClaim{(*keys)[0].current, sp::MeshRole::Dialer,
                                                     sx::own_proofs((*keys)[0], sp::MeshRole::Dialer)[0]});
  struct Row {
    const char* what;
    std::vector<sx::SeedGrant> in;
    size_t kept;
  };
  const std::vector<Row> grants{
      {"the seed the peer proved, at its epoch", {{"work", Bytes(20, 9), 4}}, 1},
      {"another seed at that epoch", {{"work", Bytes(20, 8), 4}}, 0},
      {"that seed at another epoch", {{"work", Bytes(20, 9), 5}}, 0},
      {"grant for a subnet proven level", {{"home", Bytes(20, 9), 4}}, 0},
      {"grant for a subnet never proven", {{"else", Bytes(20, 9), 4}}, 0},
      {"a forged seed, then the proved one", {{"work", Bytes(20, 8), 4}, {"work", Bytes(20, 9), 4}}, 1},
      {"the same grant twice", {{"work", Bytes(20, 9), 4}, {"work", Bytes(20, 9), 4}}, 1},
  };
  for (const auto& r : grants) {
    auto [kept, dropped] = sx::filter_grants(r.in, j);
    EXPECT_EQ(kept.size(), r.kept) << r.what;
    EXPECT_EQ(dropped, r.in.size() - r.kept) << r.what;
  }
  RosterSnapshot snap;
  snap.members = {{"a", "home", "", "", std::nullopt, "", 1}, {"b", "work", "", "", std::nullopt, "", 1},
                  {"c", "home", "", "", std::nullopt, "", 1}};
  snap.tombstones = {{"d", "work", "1"}, {"e", "home", "1"}};
  auto f = sx::filter_snapshot(snap, ProvenSet{"home"});
  EXPECT_EQ(f.dropped, 2u);
  ASSERT_EQ(f.kept.members.size(), 2u);
  EXPECT_EQ(f.kept.members[1].pubkey_hex, "c");
  ASSERT_EQ(f.kept.tombstones.size(), 1u);
  EXPECT_EQ(f.kept.tombstones[0].pubkey_hex, "e");
}

// A peer that proved only "home" plants itself (and a removal) in "work", where it holds
// only an old seed. Over repeated dials it never becomes a "work" member, is never granted
// the current "work" seed and never receives "work" members.
TEST(HostilePeer, PlantedEntriesNeverEarnAnotherSubnet) {
  const auto ida = identity::generate(), idb = identity::generate();
  const std::string a_hex = testhosts::hex_of(ida), b_hex = testhosts::hex_of(idb);
  const std::string c_hex(64, 'c');
  auto roster_b = std::make_shared<Mutex<roster::RosterStore>>();
  (void)roster_b->lock()->upsert({c_hex, "work", "c", "c", std::nullopt, "1699999999", 1});
  auto ra = std::make_shared<testhosts::Recorder>();
  ra->to_send.members = {{a_hex, "work", "planted", "m", std::nullopt, "1700000000", 9},
                         {a_hex, "home", "a", "m", std::nullopt, "1700000000", 9}};
  ra->to_send.tombstones = {{c_hex, "work", "1700000001"}};
  MeshSubnet work_new = testhosts::subnet("work", 0x22, 2);
  work_new.previous = std::make_pair(Bytes(20, 0x21), 1);
  NetHost a = testhosts::start(ida, std::vector{testhosts::subnet("home", 1, 1), testhosts::subnet("work", 0x21, 1)});
  NetHost b = testhosts::start(idb, std::vector{testhosts::subnet("home", 1, 1), work_new});
  a.set_roster_hooks(testhosts::hooks_for(ra));
  b.set_roster_hooks(testhosts::roster_hooks(roster_b, b_hex));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    auto r = a.dial_member(b.endpoint_addr());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(testhosts::eventually([&] { return testhosts::conn_count(b) == static_cast<size_t>(i + 1); }));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  {
    auto g = roster_b->lock();
    EXPECT_FALSE(g->get("work", a_hex));
    EXPECT_FALSE(g->is_tombstoned("work", c_hex));
    EXPECT_TRUE(g->is_live("home", a_hex));
  }
  EXPECT_TRUE(ra->adopted.lock()->empty());
  const auto applied = *ra->applied.lock();
  for (const auto& snap : applied) {
    for (const auto& m : snap.members) EXPECT_EQ(m.subnet, "home") << m.pubkey_hex;
  }
  EXPECT_NE(err.find("mesh: dropped 2 roster entries from " + a_hex + " outside the subnets proven on this connection\n"),
            std::string::npos)
      << err;
}

// Address cards nested far past the strict layer's limit are refused without recursion:
// decoding on a small stack, and a host that receives one keeps serving.
TEST(HostilePeer, DeepCardIsABadEntryEvenOnASmallStack) {
  const Bytes deep = testhosts::member_with_address("home", testhosts::nested_arrays(10'000));
  ASSERT_LT(deep.size(), 21'000u);
  bool refused = false, shallow_ok = false;
  testhosts::on_small_stack([&] {
    refused = !sx::decode_snapshot(deep);
    shallow_ok = static_cast<bool>(sx::decode_snapshot(testhosts::member_with_address("home", testhosts::nested_arrays(100))));
  });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(shallow_ok);

  const auto subs = std::vector{testhosts::subnet("home", 1, 1)};
  // As acceptor: a proven raw dialer sends the deep snapshot.
  auto rb = std::make_shared<testhosts::Recorder>();
  NetHost b = testhosts::start(identity::generate(), subs);
  b.set_roster_hooks(testhosts::hooks_for(rb));
  RawPeer peer;
  auto conn = peer.connect(b.endpoint_addr());
  ASSERT_TRUE(conn);
  bool sent = peer.run([](ep::Connection c, identity::PublicKey own, std::vector<MeshSubnet> s, Bytes body) -> rt::Task<bool> {
    auto bi = co_await RawPeer::prove_as_dialer(c, own, s);
    if (!bi) co_return false;
    auto op = RawPeer::write(bi->send, testhosts::frame_of(body));
    if (!co_await std::move(op)) co_return false;
    auto answer = co_await sx::read_frame(bi->recv, sx::MAX_FRAME);
    co_return answer.has_value();
  }(*conn, peer.key(), subs, deep));
  EXPECT_TRUE(sent);
  EXPECT_TRUE(rb->applied.lock()->empty());
  NetHost a = testhosts::start(identity::generate(), subs);
  auto r = a.dial_member(b.endpoint_addr());
  EXPECT_TRUE(r) << r.error().message();

  // As dialer, with the whole dial on a small stack: a raw acceptor answers with the card.
  RawPeer acceptor;
  acceptor.runtime().spawn([](ep::Endpoint e, identity::PublicKey own, std::vector<MeshSubnet> s, Bytes body) -> rt::Task<void> {
    (void)co_await RawPeer::serve_as_acceptor(e, own, s, body);
  }(acceptor.endpoint(), acceptor.key(), subs, deep));
  auto rd = std::make_shared<testhosts::Recorder>();
  NetHost d = testhosts::start(identity::generate(), subs);
  d.set_roster_hooks(testhosts::hooks_for(rd));
  std::optional<std::expected<DialResult, IoError>> dialed;
  const auto card = acceptor.card();
  testhosts::on_small_stack([&] { dialed = d.dial_member(card); });
  ASSERT_TRUE(dialed && *dialed) << (dialed ? dialed->error().message() : "no result");
  EXPECT_EQ(rd->call_log(), (std::vector<std::string>{"lookup", "snapshot"}));  // nothing applied
}

// Every step of an accepted connection is bounded: a peer that stalls anywhere is closed with
// a code when the op bound runs out, and nothing of it is registered.
TEST(HostilePeer, StalledExchangesAreClosedWithinTheBound) {
  const auto subs = std::vector{testhosts::subnet("home", 1, 1)};
  struct Script {
    Bytes bytes;
    bool prove;
  };
  auto write_only = [](Bytes b) { return Script{std::move(b), false}; };
  auto after_proof = [](Bytes b) { return Script{std::move(b), true}; };
  sp::SeedProofMsg hello{sp::SeedProofMsg::Hello{sx::fresh_nonce(), {"home"}}};
  Bytes header_and_part = testhosts::be32(100);
  header_and_part.resize(14, 7);
  struct Case {
    const char* name;
    Script script;
    uint64_t code;
  };
  const std::vector<Case> cases{
      {"handshake only", write_only({}), CLOSE_EXCHANGE_TIMEOUT},
      {"two bytes of a header", write_only({0, 0}), CLOSE_EXCHANGE_TIMEOUT},
      {"a 4-byte length", write_only(testhosts::be32(40)), CLOSE_EXCHANGE_TIMEOUT},
      {"a header and part of a body", write_only(header_and_part), CLOSE_EXCHANGE_TIMEOUT},
      {"a valid hello, then silence", write_only(testhosts::frame_of(sp::encode_msg(hello))), CLOSE_EXCHANGE_TIMEOUT},
      {"proven, then silence", after_proof({}), CLOSE_EXCHANGE_TIMEOUT},
      {"proven, snapshot sent, never reads", after_proof(testhosts::frame_of(Bytes(8, 0))), CLOSE_EXCHANGE_TIMEOUT},
      {"a hello that does not decode", write_only(testhosts::frame_of(Bytes{9, 9, 9})), CLOSE_EXCHANGE_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rb = std::make_shared<testhosts::Recorder>();
    rb->to_send.members.resize(1);
    NetHost b = testhosts::start(identity::generate(), subs);
    b.set_roster_hooks(testhosts::hooks_for(rb));
    b.set_op_bound(std::chrono::milliseconds(1'000));
    RawPeer peer;
    auto conn = peer.connect(b.endpoint_addr());
    ASSERT_TRUE(conn);
    peer.runtime().spawn(write_then_sleep(*conn, peer.key(), subs, c.script.bytes, c.script.prove));
    EXPECT_TRUE(closed_with(peer.closed(*conn), c.code));
    EXPECT_TRUE(testhosts::eventually([&] { return b.shared()->unfinished.load() == 0; }));
    EXPECT_FALSE(has_event(b, "connected"));
    EXPECT_TRUE(b.shared()->setting_up.lock()->empty());
  }
}

// 300 connections that never finish their exchange do not keep a genuine peer out, and each
// of them is closed: when its bound runs out, or earlier when it gives way to a newer one
// (one peer's share of the unfinished connections is less than 300).
TEST(HostilePeer, GenuinePeerCompletesBesideThreeHundredSilentOnes) {
  const auto subs = std::vector{testhosts::subnet("home", 1, 1)};
  NetHost b = testhosts::start(identity::generate(), subs);
  b.set_roster_hooks(testhosts::hooks_for(std::make_shared<testhosts::Recorder>()));
  b.set_op_bound(std::chrono::milliseconds(5'000));
  RawPeer peer;
  std::vector<ep::Connection> silent;
  for (int i = 0; i < 300; ++i) {
    auto c = peer.connect(b.endpoint_addr());
    ASSERT_TRUE(c) << i;
    if (i % 2) peer.runtime().spawn(write_then_sleep(*c, peer.key(), subs, testhosts::be32(40), false));
    silent.push_back(std::move(*c));
  }
  NetHost a = testhosts::start(identity::generate(), subs);
  auto r = a.dial_member(b.endpoint_addr());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(testhosts::eventually([&] { return has_event(b, "connected"); }));
  size_t closed = 0;
  size_t gave_way = 0;
  for (const auto& c : silent) {
    auto info = peer.closed(c, std::chrono::seconds(60));
    closed += closed_with(info, CLOSE_EXCHANGE_TIMEOUT);
    gave_way += closed_with(info, CLOSE_GAVE_WAY);
  }
  EXPECT_EQ(closed, UNFINISHED_SHARE);
  EXPECT_EQ(gave_way, silent.size() - UNFINISHED_SHARE);
  EXPECT_TRUE(testhosts::eventually([&] { return b.shared()->unfinished.load() == 0; }));
  EXPECT_EQ(testhosts::conn_count(b), 1u);
}

// At the cap of unfinished connections the newcomer is let in and the oldest of the peer
// holding the most gives way (closed with its code); a genuine peer beside them gets in.
TEST(HostilePeer, UnfinishedConnectionsAreCapped) {
  const auto subs = std::vector{testhosts::subnet("home", 1, 1)};
  NetHost b = testhosts::start(identity::generate(), subs);
  b.shared()->unfinished_cap = 4;
  // Long enough that none of them is closed by its bound while the test runs, however slow.
  b.set_op_bound(std::chrono::milliseconds(60'000));
  RawPeer peer;
  std::vector<ep::Connection> connected;
  for (int i = 0; i < 6; ++i) {
    auto c = peer.connect(b.endpoint_addr());
    ASSERT_TRUE(c) << i;
    connected.push_back(std::move(*c));
  }
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(closed_with(peer.closed(connected[i]), CLOSE_GAVE_WAY)) << i;
  ASSERT_TRUE(testhosts::eventually([&] { return b.shared()->unfinished.load() == 4; }));
  NetHost a = testhosts::start(identity::generate(), subs);
  auto r = a.dial_member(b.endpoint_addr());
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(closed_with(peer.closed(connected[2]), CLOSE_GAVE_WAY));
  for (size_t i = 3; i < connected.size(); ++i) EXPECT_FALSE(connected[i].close_info()) << i;
  EXPECT_EQ(b.shared()->unfinished_drops.total(), 3u);
}

// Streams a peer opens before its proof is done get no room: they are refused and never
// relayed. Streams opened after the exchange are relayed as usual.
TEST(HostilePeer, StreamsBeforeTheProofAreRefused) {
  const auto subs = std::vector{testhosts::subnet("home", 1, 1)};
  NetHost b = testhosts::start(identity::generate(), subs);
  RawPeer peer;
  auto conn = peer.connect(b.endpoint_addr());
  ASSERT_TRUE(conn);
  // Once the host answered the hello, the peer opens a second stream with 6 MiB, more than a
  // stream's window: the write ends (and the proof goes on) only because the host refuses it.
  bool proved = peer.run([](ep::Connection c, identity::PublicKey own, std::vector<MeshSubnet> s) -> rt::Task<bool> {
    auto bi = co_await RawPeer::prove_as_dialer(c, own, s, 6u << 20);
    co_return bi.has_value();
  }(*conn, peer.key(), subs));
  ASSERT_TRUE(proved);
  ASSERT_TRUE(testhosts::eventually([&] { return has_event(b, "connected"); }));
  EXPECT_EQ(b.shared()->next_stream_id.load(), 1u);  // nothing relayed from before the proof
  bool late = peer.run([](ep::Connection c) -> rt::Task<bool> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return false;
    auto op = RawPeer::write(bi->send, Bytes{'l', 'a', 't', 'e'});
    if (!co_await std::move(op)) co_return false;
    co_return static_cast<bool>(co_await bi->send.finish());
  }(*conn));
  ASSERT_TRUE(late);
  EXPECT_TRUE(testhosts::eventually([&] { return b.shared()->next_stream_id.load() == 2; }));
}

// Relayed bytes are bounded per stream and per host, the oldest chunks dropped and counted;
// an ended stream releases its entry and bytes at once, and so does a closed connection.
TEST(HostilePeer, RelayedBytesStayUnderTheirBounds) {
  NetHost a = testhosts::start(identity::generate(), std::nullopt);
  NetHost b = testhosts::start(identity::generate(), std::nullopt);  // no proof needed at all
  b.shared()->stream_byte_cap = 64u << 10;
  b.shared()->budget->cap = 512u << 10;
  auto r = a.dial_member(b.endpoint_addr());
  ASSERT_TRUE(r) << r.error().message();
  ep::Connection conn = a.shared()->conns.lock()->at(r->conn_id).connection;
  auto driver = rt::Runtime::create(1, "qev-test");
  ASSERT_TRUE(driver);
  const size_t streams = 40;
  std::vector<ep::BiStream> open;
  ASSERT_TRUE((*driver)->block_on(open_streams(conn, streams, 256u << 10, &open)));
  std::vector<std::shared_ptr<Mutex<LiveStream>>> lives;
  ASSERT_TRUE(testhosts::eventually([&] { return b.shared()->streams.lock()->size() == streams; }));
  for (auto& [id, e] : *b.shared()->streams.lock()) lives.push_back(e.live);
  ASSERT_TRUE((*driver)->block_on([](std::vector<ep::BiStream> all) -> rt::Task<bool> {
    for (auto& bi : all)
      if (!co_await bi.send.finish()) co_return false;
    co_return true;
  }(std::move(open))));
  // Ended streams leave the table at once; what they kept lives as long as a handle does.
  ASSERT_TRUE(testhosts::eventually([&] {
    return std::all_of(lives.begin(), lives.end(), [](auto& l) { return l->lock()->eof; });
  }));
  EXPECT_TRUE(testhosts::eventually([&] { return b.shared()->streams.lock()->empty(); }));
  EXPECT_EQ(b.shared()->streams.lock()->holders.size(), 0u);
  uint64_t dropped = 0;
  size_t kept = 0;
  for (auto& l : lives) {
    auto g = l->lock();
    EXPECT_LE(g->kept_bytes, 64u << 10);
    dropped += g->dropped_chunks;
    kept += g->kept_bytes;
  }
  EXPECT_LE(b.shared()->budget->bytes.load(), 512u << 10);
  EXPECT_EQ(b.shared()->budget->bytes.load(), kept);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(b.shared()->budget->dropped_chunks.load(), dropped);
  // The stream's pump lets go of its handle just after it marks the end, so wait for that.
  lives.clear();
  EXPECT_TRUE(testhosts::eventually([&] { return b.shared()->budget->bytes.load() == 0; }));
  // Streams left open go with their connection.
  open.clear();
  ASSERT_TRUE((*driver)->block_on(open_streams(conn, 3, 1000, &open)));
  ASSERT_TRUE(testhosts::eventually([&] { return b.shared()->streams.lock()->size() == 3; }));
  conn.close(0, std::string_view("done"));
  conn = ep::Connection();
  EXPECT_TRUE(testhosts::eventually([&] { return b.shared()->streams.lock()->empty(); }));
  EXPECT_TRUE(testhosts::eventually([&] { return b.shared()->budget->bytes.load() == 0; }));
}

// Out of descriptors, start returns the error and leaves no thread behind.
TEST(HostilePeer, StartUnderALowDescriptorLimitReturnsTheError) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe before its type checks; with no
  // descriptor left it reports every object as invalid, so this case runs in plain builds.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime also needs";
#endif
  { NetHost warm = testhosts::start(identity::generate(), std::nullopt); }
  const size_t threads = testsupport::settled_thread_count();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  NetHostConfig cfg{ep::RelayChoice::Disabled(), identity::generate()};
  cfg.bind = ep::BindMode::LoopbackOnly();
  cfg.local_discovery_off = true;
  auto h = NetHost::start(std::move(cfg));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(h);
  EXPECT_FALSE(h.error().message().empty());
  EXPECT_TRUE(testhosts::eventually([&] { return testsupport::thread_count() == threads; }))
      << testsupport::thread_count() << " against " << threads;
}

// A host that goes away closes its connections, registered and unfinished ones alike.
TEST(HostilePeer, DestroyedHostClosesEveryConnection) {
  const auto subs = std::vector{testhosts::subnet("home", 1, 1)};
  NetHost a = testhosts::start(identity::generate(), subs);
  RawPeer peer;
  std::optional<ep::Connection> unfinished;
  std::optional<ep::BiStream> kept;
  ep::Connection registered;
  {
    NetHost b = testhosts::start(identity::generate(), subs);
    auto r = a.dial_member(b.endpoint_addr());
    ASSERT_TRUE(r) << r.error().message();
    registered = a.shared()->conns.lock()->at(r->conn_id).connection;
    unfinished = peer.connect(b.endpoint_addr());
    ASSERT_TRUE(unfinished);
    // One round trip of the exchange (hello and the host's answer), so the connection is in
    // use both ways when the host goes; the host then waits for proofs that never come. The
    // stream is kept (declared before the host, so it outlives it): dropping it would end
    // the exchange before the host goes.
    bool answered = peer.run([](ep::Connection c, std::optional<ep::BiStream>* kept) -> rt::Task<bool> {
      auto bi = co_await c.open_bi();
      if (!bi) co_return false;
      *kept = *bi;
      sp::SeedProofMsg hello{sp::SeedProofMsg::Hello{sx::fresh_nonce(), {"home"}}};
      auto op = RawPeer::write(bi->send, testhosts::frame_of(sp::encode_msg(hello)));
      if (!co_await std::move(op)) co_return false;
      auto reply = co_await sx::read_frame(bi->recv, sx::MAX_FRAME);
      co_return reply.has_value();
    }(*unfinished, &kept));
    ASSERT_TRUE(answered);
    ASSERT_TRUE(testhosts::eventually([&] { return b.shared()->setting_up.lock()->size() == 1; }));
  }
  EXPECT_TRUE(closed_with(peer.closed(*unfinished), CLOSE_HOST_STOPPED));
  ASSERT_TRUE(testhosts::eventually([&] { return has_event(a, "disconnected"); }));
  EXPECT_TRUE(closed_with(registered.close_info(), CLOSE_HOST_STOPPED));
}

// ---- seed grants: only a seed the peer proved is adopted ---------------------------------

namespace {

const Bytes kForgedSeed(20, 0x66);

// A member that holds only the current "home" seed, and claims a newer one: its first entry
// says epoch 999 with a tag of random bytes, its genuine entry follows.
std::vector<sp::ProofEntry> claim_999(const sx::SubnetKeys& k, sp::MeshRole role) {
  sp::ProofEntry forged{999, {}};
  for (auto& b : forged.tag) b = static_cast<uint8_t>(std::rand());
  auto out = sx::own_proofs(k, role);
  out.insert(out.begin(), forged);
  return out;
}

Bytes grant_999() { return sx::encode_seed_refresh({{"home", kForgedSeed, 999}}); }

}  // namespace

// The forged grant reaches adopt_seed in neither role; the connection still stands, since the
// genuine entry proves "home".
TEST(SeedGrant, ForgedGrantIsRefusedInBothRoles) {
  const auto subs = std::vector{testhosts::subnet("home", 1, 1)};
  {  // the host accepts
    auto rh = std::make_shared<testhosts::Recorder>();
    rh->answer = MemberStatus::Member;
    NetHost h = testhosts::start(identity::generate(), subs);
    h.set_roster_hooks(testhosts::hooks_for(rh));
    RawPeer m;
    auto conn = m.connect(h.endpoint_addr());
    ASSERT_TRUE(conn);
    bool ran = m.run([](ep::Connection c, identity::PublicKey own, std::vector<MeshSubnet> s) -> rt::Task<bool> {
      auto bi = co_await RawPeer::prove_as_dialer(c, own, s, 0, claim_999);
      if (!bi) co_return false;
      Bytes out = testhosts::frame_of(Bytes(8, 0));
      Bytes g = testhosts::frame_of(grant_999());
      out.insert(out.end(), g.begin(), g.end());
      if (!co_await RawPeer::write(bi->send, std::move(out))) co_return false;
      auto snap = co_await sx::read_frame(bi->recv, sx::MAX_FRAME);
      auto grants = co_await sx::read_frame(bi->recv, sx::MAX_FRAME);
      co_return snap && grants;
    }(*conn, m.key(), subs));
    ASSERT_TRUE(ran);
    ASSERT_TRUE(testhosts::eventually([&] { return has_event(h, "connected"); }));
    EXPECT_TRUE(rh->adopted.lock()->empty());
    EXPECT_EQ(rh->call_log(), (std::vector<std::string>{"lookup", "apply", "snapshot"}));
  }
  {  // the host dials
    RawPeer m;
    m.runtime().spawn([](ep::Endpoint e, identity::PublicKey own, std::vector<MeshSubnet> s) -> rt::Task<void> {
      (void)co_await RawPeer::serve_as_acceptor(e, own, s, Bytes(8, 0), claim_999, grant_999());
    }(m.endpoint(), m.key(), subs));
    auto rh = std::make_shared<testhosts::Recorder>();
    rh->answer = MemberStatus::Member;
    NetHost h = testhosts::start(identity::generate(), subs);
    h.set_roster_hooks(testhosts::hooks_for(rh));
    auto r = h.dial_member(m.card());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(rh->adopted.lock()->empty());
    EXPECT_EQ(rh->call_log(), (std::vector<std::string>{"lookup", "snapshot", "apply"}));
  }
}

// A member at epoch 2 (epoch 1 its previous seed) grants epoch 2 to a member at epoch 1, which
// adopts it, whichever of the two dials.
TEST(SeedGrant, HonestRotationIsAdoptedInBothRoles) {
  MeshSubnet rotated = testhosts::subnet("home", 2, 2);
  rotated.previous = std::make_pair(Bytes(20, 1), 1);
  for (bool behind_dials : {true, false}) {
    SCOPED_TRACE(behind_dials ? "the member behind dials" : "the member ahead dials");
    auto r_ahead = std::make_shared<testhosts::Recorder>(), r_behind = std::make_shared<testhosts::Recorder>();
    r_ahead->answer = r_behind->answer = MemberStatus::Member;
    NetHost ahead = testhosts::start(identity::generate(), std::vector{rotated});
    NetHost behind = testhosts::start(identity::generate(), std::vector{testhosts::subnet("home", 1, 1)});
    ahead.set_roster_hooks(testhosts::hooks_for(r_ahead));
    behind.set_roster_hooks(testhosts::hooks_for(r_behind));
    auto r = behind_dials ? behind.dial_member(ahead.endpoint_addr()) : ahead.dial_member(behind.endpoint_addr());
    ASSERT_TRUE(r) << r.error().message();
    using Adopted = std::vector<std::tuple<std::string, Bytes, uint64_t>>;
    ASSERT_TRUE(testhosts::eventually([&] { return !r_behind->adopted.lock()->empty(); }));
    EXPECT_EQ(*r_behind->adopted.lock(), (Adopted{{"home", Bytes(20, 2), 2}}));
    EXPECT_TRUE(r_ahead->adopted.lock()->empty());
  }
}

// ---- one peer against the caps of the mesh host -------------------------------------------

namespace {

size_t held_streams(const NetHost& h, const std::string& hex) { return h.shared()->streams.lock()->holders.held_by(hex); }

// The kept bytes of the first stream of `hex` in h's table.
std::optional<size_t> kept_of(const NetHost& h, const std::string& hex) {
  auto t = h.shared()->streams.lock();
  for (auto& [id, e] : *t)
    if (e.label == hex) return e.live->lock()->kept_bytes;
  return std::nullopt;
}

// A member that dials h, opens one stream and writes `bytes` on it (left open): the host
// keeps every one of them.
void expect_member_relayed(const NetHost& h, size_t bytes) {
  NetHost m = testhosts::start(identity::generate(), std::vector{testhosts::subnet("home", 1, 1)});
  auto r = m.dial_member(h.endpoint_addr());
  ASSERT_TRUE(r) << r.error().message();
  ep::Connection conn = m.shared()->conns.lock()->at(r->conn_id).connection;
  auto driver = rt::Runtime::create(1, "qev-test");
  ASSERT_TRUE(driver);
  std::vector<ep::BiStream> open;
  ASSERT_TRUE((*driver)->block_on(open_streams(conn, 1, bytes, &open)));
  const std::string hex = identity::public_key_hex(m.own_key());
  EXPECT_TRUE(testhosts::eventually([&] { return kept_of(h, hex) == bytes; })) << kept_of(h, hex).value_or(0);
}

// A member's connections to h, from a host of its own.
struct Hog {
  NetHost host = testhosts::start(identity::generate(), std::vector{testhosts::subnet("home", 1, 1)});
  std::shared_ptr<rt::Runtime> driver = *rt::Runtime::create(1, "qev-hog");
  std::vector<ep::Connection> conns;
  std::vector<ep::BiStream> streams;
  std::string hex() const { return identity::public_key_hex(host.own_key()); }
  void dial(const NetHost& h, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto r = host.dial_member(h.endpoint_addr());
      ASSERT_TRUE(r) << r.error().message();
      conns.push_back(host.shared()->conns.lock()->at(r->conn_id).connection);
    }
  }
  // `per_conn` streams on each connection, `bytes` written on each and left open.
  void open(size_t per_conn, size_t bytes) {
    for (const auto& c : conns) ASSERT_TRUE(driver->block_on(open_streams(c, per_conn, bytes, &streams)));
  }
};

}  // namespace

// One member opening streams on many connections and leaving them open holds at most its
// share of the stream table, and at a full table it (holding the most) gives way: another
// member's stream and bytes get in. (At the real sizes: 16 connections x 256 streams.)
TEST(HostileShare, OnePeerCannotFillTheStreamTable) {
  struct Case {
    const char* what;
    size_t cap, share, conns, per_conn;
  };
  const std::vector<Case> cases{
      {"over its share", 64, 16, 4, 32},
      {"the whole table", 64, 64, 4, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NetHost h = testhosts::start(identity::generate(), std::vector{testhosts::subnet("home", 1, 1)});
    h.shared()->stream_table_cap = c.cap;
    h.shared()->stream_peer_share = c.share;
    Hog hog;
    hog.dial(h, c.conns);
    hog.open(c.per_conn, 1);
    const uint64_t all = c.conns * c.per_conn;
    ASSERT_TRUE(testhosts::eventually([&] { return h.shared()->next_stream_id.load() == all + 1; }));
    EXPECT_EQ(held_streams(h, hog.hex()), std::min(c.share, c.cap));
    expect_member_relayed(h, 1000);
    EXPECT_LE(h.shared()->streams.lock()->size(), c.cap);
    EXPECT_GE(h.shared()->stream_drops.total(), all - std::min(c.share, c.cap));
  }
}

// One connection opening and ending 4,200 streams one after another, at the real sizes:
// each ended stream leaves the table at once, so the table never fills.
TEST(HostileShare, EndedStreamsLeaveTheTableAtOnce) {
  NetHost h = testhosts::start(identity::generate(), std::vector{testhosts::subnet("home", 1, 1)});
  ASSERT_EQ(h.shared()->stream_table_cap, STREAM_TABLE_CAP);
  Hog hog;
  hog.dial(h, 1);
  const size_t n = 4'200;
  ASSERT_TRUE(hog.driver->block_on([](ep::Connection c, size_t n) -> rt::Task<bool> {
    const Bytes one{1};
    for (size_t i = 0; i < n; ++i) {
      auto bi = co_await c.open_bi();
      if (!bi) co_return false;
      if (!co_await bi->send.write_all(one)) co_return false;
      if (!co_await bi->send.finish()) co_return false;
    }
    co_return true;
  }(hog.conns[0], n)));
  ASSERT_TRUE(testhosts::eventually([&] { return h.shared()->next_stream_id.load() == n + 1; }));
  EXPECT_TRUE(testhosts::eventually([&] { return held_streams(h, hog.hex()) == 0; }));
  EXPECT_EQ(h.shared()->stream_drops.total(), 0u);
  expect_member_relayed(h, 1000);
}

// Silent connections on the mesh protocol (a handshake, then nothing) give way as newer ones
// come: a member's dial and a pairing joiner beside them are served. The first case is the
// real sizes: 600 connections against a cap of 512.
TEST(HostileShare, SilentConnectionsGiveWayToAMemberAndAJoiner) {
  struct Case {
    const char* what;
    size_t cap, share, silent;
  };
  const std::vector<Case> cases{
      {"600 at the real sizes", UNFINISHED_CAP, UNFINISHED_SHARE, 600},
      {"a full table", 8, 8, 20},
  };
  const auto subs = std::vector{testhosts::subnet("home", 1, 1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NetHost h = testhosts::start(identity::generate(), subs);
    h.shared()->unfinished_cap = c.cap;
    h.shared()->unfinished_share = c.share;
    h.set_op_bound(std::chrono::milliseconds(120'000));  // none ends by its bound meanwhile
    RawPeer peer;
    std::vector<ep::Connection> silent;
    for (size_t i = 0; i < c.silent; ++i) {
      auto conn = peer.connect(h.endpoint_addr());
      ASSERT_TRUE(conn) << i;
      silent.push_back(std::move(*conn));
    }
    const size_t kept = std::min(c.cap, c.share);
    ASSERT_TRUE(testhosts::eventually([&] { return h.shared()->unfinished.load() == kept; }));
    NetHost a = testhosts::start(identity::generate(), subs);
    auto r = a.dial_member(h.endpoint_addr());
    ASSERT_TRUE(r) << r.error().message();
    qev::pairtest::Joiner joiner;
    ASSERT_TRUE(joiner.connect(h.endpoint_addr())) << joiner.connect_error();
    ASSERT_TRUE(joiner.send(qev::pairtest::hello_body("nope", net::pairing::totp::step(net::pairing::ntp::local_now()))));
    auto reply = joiner.recv();
    ASSERT_TRUE(reply) << reply.error().message();
    const auto* abort = reply->get<net::pairing::wire::Abort>();
    ASSERT_TRUE(abort) << reply->kind();
    EXPECT_EQ(abort->reason, 4u);  // unknown subnet: the ceremony ran
    size_t gave_way = 0;
    for (const auto& s : silent) gave_way += closed_with(s.close_info(), CLOSE_GAVE_WAY);
    EXPECT_GE(gave_way, c.silent - kept);
    EXPECT_GE(h.shared()->unfinished_drops.total(), c.silent - kept);
  }
}

// A peer relaying more than the host's byte budget holds gives way to another member's bytes,
// which are kept whole, also while the peer goes on sending. (At the real sizes: 8 MiB on
// each of 9 streams against 64 MiB.)
TEST(HostileShare, RelayHogGivesWayToAnotherMembersBytes) {
  NetHost h = testhosts::start(identity::generate(), std::vector{testhosts::subnet("home", 1, 1)});
  h.shared()->stream_byte_cap = 256u << 10;
  h.shared()->budget->cap = 1u << 20;
  Hog hog;
  hog.dial(h, 1);
  hog.open(9, 256u << 10);
  ASSERT_TRUE(testhosts::eventually([&] { return h.shared()->budget->drops.total() > 0; }));
  std::thread more([&] {
    (void)hog.driver->block_on([](std::vector<ep::BiStream> s) -> rt::Task<bool> {
      const Bytes chunk(256u << 10, 0x77);
      for (int round = 0; round < 4; ++round)
        for (auto& bi : s)
          if (!co_await bi.send.write_all(chunk)) co_return false;
      co_return true;
    }(hog.streams));
  });
  expect_member_relayed(h, 64u << 10);
  more.join();
  EXPECT_TRUE(testhosts::eventually([&] { return h.shared()->budget->bytes.load() <= h.shared()->budget->cap; }));
}
