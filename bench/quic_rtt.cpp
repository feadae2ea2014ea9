// Round trips on one open QUIC stream over 127.0.0.1: a byte each way, repeated; median and
// p99 of the round trip (compare bench-udp_wire rtt, the wire's own). Both endpoints share one
// runtime of two workers, as a host's do; the caller's side runs on the workers.
// Usage: bench-quic_rtt [count=20000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/quic_memory.hpp"

using namespace qev;
using namespace qev::net::quic;

namespace {

Endpoint make(rt::Runtime& rt, const identity::IdentityKey& k) { return bench::loopback_endpoint(rt, k, 'r'); }

rt::Task<void> echo(Endpoint ep) {
  auto conn = co_await bench::accept_one(std::move(ep));
  if (!conn) co_return;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return;
  for (;;) {
    auto b = co_await bi->recv.read_exact(1);
    if (!b || b->empty()) break;
    if (!co_await bi->send.write_all(std::span<const uint8_t>(*b))) break;
  }
  co_await conn->closed();
}

rt::Task<std::vector<double>> bounce(Endpoint client, UdpAddr to, identity::Bytes32 id, int count) {
  std::vector<double> us;
  auto op = client.connect(to, id, Bytes{'r'});
  auto conn = co_await std::move(op);
  if (!conn) co_return us;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return us;
  const uint8_t one = 'x';
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!co_await bi->send.write_all(std::span<const uint8_t>(&one, 1))) break;
    auto back = co_await bi->recv.read_exact(1);
    if (!back || back->size() != 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  conn->close(0, "bye");
  co_return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (count < 1) return 2;
  auto rt = *rt::Runtime::create(2, "qev-bench-rtt");
  auto ks = identity::generate();
  auto server = make(*rt, ks);
  auto client = make(*rt, identity::generate());
  rt->spawn(echo(server));
  auto us = rt->run_on_workers(bounce(client, server.local_addrs()[0], ks.public_key().bytes(), count));
  if (us.size() != size_t(count)) {
    std::fprintf(stderr, "only %zu of %d round trips\n", us.size(), count);
    return 1;
  }
  std::sort(us.begin(), us.end());
  std::printf("qev stream round trip, %d times: median %.1f us, p99 %.1f us\n", count, us[us.size() / 2],
              us[std::min(us.size() - 1, us.size() * 99 / 100)]);
  return 0;
}
