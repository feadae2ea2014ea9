// Dial latency on 127.0.0.1: connect, accept, open a stream, one round trip; repeated in
// sequence. Usage: bench-quic_dial [count=1000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "identity.hpp"
#include "net/quic/quic.hpp"
#include "rt/rt.hpp"

using namespace qev;
using namespace qev::net::quic;

namespace {

Endpoint make(rt::Runtime& rt, const identity::IdentityKey& k) {
  EndpointConfig cfg{k, {Bytes{'d'}}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, {}, {}};
  auto ep = Endpoint::bind(rt.handle(), cfg);
  if (!ep) std::exit(1);
  return *ep;
}

rt::Task<void> serve_conn(Connecting c) {
  auto conn = co_await c.wait();
  if (!conn) co_return;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return;
  auto b = co_await bi->recv.read_exact(1);
  if (b) (void)co_await bi->send.write_all(*b);
  (void)co_await bi->send.finish();
  co_await conn->closed();
}

rt::Task<void> server_loop(Endpoint ep) {
  while (auto inc = co_await ep.accept()) {
    if (auto c = inc->accept()) rt::Handle::current()->spawn(serve_conn(std::move(*c)));
  }
}

rt::Task<std::vector<double>> dial_many(Endpoint client, UdpAddr to, const identity::PublicKey& id, int count) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto op = client.connect(to, id.bytes(), Bytes{'d'});
    auto conn = co_await std::move(op);
    if (!conn) {
      std::fprintf(stderr, "dial %d: %s\n", i, conn.error().text.c_str());
      continue;
    }
    auto bi = co_await conn->open_bi();
    Bytes one{'x'};
    (void)co_await bi->send.write_all(one);
    auto back = co_await bi->recv.read_exact(1);
    auto t1 = std::chrono::steady_clock::now();
    if (back) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    conn->close(0, "bye");
  }
  co_return us;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto rt = *rt::Runtime::create(2, "qev-bench-net");
  auto ks = identity::generate();
  auto server = make(*rt, ks);
  auto client = make(*rt, identity::generate());
  rt->spawn(server_loop(server));
  auto us = rt->block_on(dial_many(client, server.local_addrs()[0], ks.public_key(), count));
  if (us.empty()) return 1;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("qev dial+accept+stream+round trip, %zu in sequence: median %.0f us, p99 %.0f us\n", us.size(), at(0.5),
              at(0.99));
  return 0;
}
