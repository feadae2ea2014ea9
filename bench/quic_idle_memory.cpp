// Resident memory added per idle connection: N connections between two endpoints in one
// process (both sides counted). Usage: bench-quic_idle_memory [count=1000]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "bench/quic_memory.hpp"
#include "net/quic/quic.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

using namespace qev;
using namespace qev::net::quic;

namespace {

using bench::rss_kib;

Endpoint make(rt::Runtime& rt, const identity::IdentityKey& k) { return bench::loopback_endpoint(rt, k, 'm'); }

// Accepts up to count incoming connections and waits for each handshake. Established ones go into
// held, which is shared with main, so they outlive this coroutine and stay open while memory is
// read. A failed accept ends the loop early. A refused or failed handshake still uses up one of
// the count.
rt::Task<void> accept_all(Endpoint ep, int count, std::shared_ptr<std::vector<Connection>> held) {
  for (int i = 0; i < count; ++i) {
    auto inc = co_await ep.accept();
    if (!inc) co_return;
    auto c = inc->accept();
    if (!c) continue;
    auto conn = co_await c->wait();
    if (conn) held->push_back(*conn);
  }
}

// Dials count connections one after another and keeps only those that succeed, so out may hold
// fewer than count.
rt::Task<std::vector<Connection>> dial_all(Endpoint client, UdpAddr to, const identity::PublicKey& id, int count) {
  std::vector<Connection> out;
  for (int i = 0; i < count; ++i) {
    auto op = client.connect(to, id.bytes(), Bytes{'m'});
    auto c = co_await std::move(op);
    if (c) out.push_back(*c);
  }
  co_return out;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number.
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto rt = *rt::Runtime::create(2, "qev-bench-net");
  auto ks = identity::generate();
  auto server = make(*rt, ks);
  auto client = make(*rt, identity::generate());
  auto held = std::make_shared<std::vector<Connection>>();
  // Warm up allocators and TLS with a few connections that are dropped again.
  rt->spawn(accept_all(server, 20, held));
  { auto warm = rt->block_on(dial_all(client, server.local_addrs()[0], ks.public_key(), 20)); }
  // Drops the held warm-up server connections before the baseline. The client ones went when warm
  // left scope.
  held->clear();
  usleep(200 * 1000);
  long before = rss_kib();
  rt->spawn(accept_all(server, count, held));
  auto conns = rt->block_on(dial_all(client, server.local_addrs()[0], ks.public_key(), count));
  usleep(500 * 1000);  // let both sides settle
  long after = rss_kib();
  // The figure divides the growth by the connections the client established. For example, 1000
  // connections and +40000 KiB print 40.0 KiB, covering both ends.
  std::printf("qev idle connections: %zu established; RSS +%ld KiB = %.1f KiB per connection (both ends)\n",
              conns.size(), after - before, double(after - before) / double(conns.size()));
  return 0;
}
