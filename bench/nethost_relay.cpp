// Relay of a peer-opened stream into the host's backlog: 256 MiB, throughput.
#include <chrono>
#include <cstdio>
#include <thread>

#include "daemon/host/nethost.hpp"

using namespace qev;
using namespace qev::nethost;

namespace {
// Starts a host bound to loopback only, with no relay and local discovery off; if it fails to
// start, the run ends through fatal with the host's error message.
NetHost start() {
  NetHostConfig cfg{net::endpoint::RelayChoice::Disabled(), identity::generate()};
  cfg.bind = net::endpoint::BindMode::LoopbackOnly();
  cfg.local_discovery_off = true;
  auto h = NetHost::start(std::move(cfg));
  if (!h) fatal("net host start: " + h.error().message());
  return std::move(*h);
}
}  // namespace

int main() {
  constexpr size_t kTotal = 256u << 20, kWrite = 1u << 20;
  NetHost a = start(), b = start();
  // The dial's result carries a conn_id, which is the key for looking up the live connection in
  // a's shared connection table on the next line.
  auto r = a.dial_member(b.endpoint_addr());
  if (!r) fatal("dial: " + r.error().message());
  net::endpoint::Connection conn = a.shared()->conns.lock()->at(r->conn_id).connection;
  auto driver = rt::Runtime::create(1, "bench-driver");
  if (!driver) fatal("runtime");
  const auto t0 = std::chrono::steady_clock::now();
  // The clock starts before the write, so the figure covers sending as well as relaying. The
  // coroutine opens one bidirectional stream, writes kTotal in kWrite pieces (256 MiB / 1 MiB =
  // 256 writes), then finishes the stream so the far side can reach end of stream.
  bool ok = (*driver)->block_on([](net::endpoint::Connection c) -> rt::Task<bool> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return false;
    Bytes chunk(kWrite, 0x5a);
    for (size_t sent = 0; sent < kTotal; sent += kWrite)
      if (!co_await bi->send.write_all(chunk)) co_return false;
    co_return static_cast<bool>(co_await bi->send.finish());
  }(conn));
  if (!ok) fatal("stream write failed");
  std::shared_ptr<Mutex<LiveStream>> live;
  // Polls b's stream table every 200 us and takes the first entry, the one stream this run opens.
  // It stops once that stream reports eof, so t1 marks when b has taken in the whole stream.
  for (;;) {
    {
      auto t = b.shared()->streams.lock();
      if (!t->empty()) live = t->begin()->second.live;
    }
    if (live && live->lock()->eof) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto t1 = std::chrono::steady_clock::now();
  size_t kept = 0;
  uint64_t chunks;
  {
    // Both values are read under one lock: the bytes still kept in the backlog summed over its
    // chunks, and next_seq as the count of chunks.
    auto g = live->lock();
    for (const auto& c : g->backlog) kept += c.second.size();
    chunks = g->next_seq;
  }
  const double s = std::chrono::duration<double>(t1 - t0).count();
  // Example: 256 MiB in 1.000 s prints 256.0 MiB/s and 268435456 * 8 / 1e9 = 2.15 Gbit/s.
  std::printf("relayed %zu MiB in %.3f s: %.1f MiB/s (%.2f Gbit/s), %llu chunks, %zu MiB kept in the backlog\n",
              kTotal >> 20, s, (kTotal >> 20) / s, kTotal * 8 / s / 1e9, static_cast<unsigned long long>(chunks),
              kept >> 20);
}
