#include "nethost.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "net/pairing/ntp.hpp"
#include "seedproofx.hpp"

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
    for (int i = 0; i < 2000; ++i) {
      {
        auto g = live->lock();
        if (pred(*g)) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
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
