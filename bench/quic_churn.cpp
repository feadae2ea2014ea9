// A peer opens streams, writes a few bytes, finishes and lets go of them; the application
// accepts none. Resident memory added, and how many the peer could open (each open waits at
// most 1 s for a place). Usage: bench-quic_churn [streams=100000]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench/quic_memory.hpp"
#include "net/quic/quic.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

using namespace qev;
using namespace qev::net::quic;

namespace {

using bench::rss_kib;

Endpoint make(rt::Runtime& rt, const identity::IdentityKey& k) { return bench::loopback_endpoint(rt, k, 'c'); }

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  auto rt = *rt::Runtime::create(2, "qev-bench-churn");
  auto ks = identity::generate();
  auto server = make(*rt, ks);
  auto client = make(*rt, identity::generate());
  auto held = std::make_shared<std::optional<Connection>>();
  rt->spawn([](Endpoint s, std::shared_ptr<std::optional<Connection>> held) -> rt::Task<void> {
    auto inc = co_await s.accept();
    if (!inc) co_return;
    auto c = inc->accept();
    if (!c) co_return;
    auto conn = co_await c->wait();
    if (conn) *held = *conn;  // held, never asked for a stream
  }(server, held));
  auto conn = rt->block_on(client.connect(server.local_addrs()[0], ks.public_key().bytes(), Bytes{'c'}));
  if (!conn) return 1;
  usleep(200 * 1000);
  long before = rss_kib();
  int opened = rt->block_on([](Connection c, int count) -> rt::Task<int> {
    int n = 0;
    for (; n < count; ++n) {
      auto bi = co_await rt::with_timeout(std::chrono::seconds(1), c.open_bi());
      if (!bi || !*bi) break;
      static const uint8_t msg[16] = {'c', 'h', 'u', 'r', 'n'};
      (void)co_await (*bi)->send.write_all(msg);
      (void)co_await (*bi)->send.finish();
    }
    co_return n;
  }(*conn, count));
  usleep(1000 * 1000);
  long after = rss_kib();
  std::printf("churn: the peer opened %d of %d streams (none accepted); RSS +%.1f MiB\n", opened, count,
              double(after - before) / 1024.0);
  return 0;
}
