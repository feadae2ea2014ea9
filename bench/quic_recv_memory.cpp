// Heap that a QUIC endpoint holds for data its application never reads, as hostile peers
// make it: (1) `peers` connections that each send one byte at every 8 KiB offset of two
// streams until the connection window is covered (nothing ever in order); (2) one connection
// sending one byte on each of 256 streams. The application takes the connections and no stream.
// Prints the heap's growth per connection for each, measured with mallinfo2.
// Usage: bench-quic_recv_memory [peers=16] [rounds=3]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/quic_memory.hpp"
#include "net/testing/raw_quic_client.hpp"

using namespace qev;
using namespace qev::net::quic;
namespace raw = qev::testsupport::rawquic;

namespace {

size_t heap() {
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Server {
  std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create(2, "bench-srv");
  identity::IdentityKey key = identity::generate();
  Endpoint ep = bench::loopback_endpoint(*rt, key, 'm');
  std::shared_ptr<std::vector<Connection>> held = std::make_shared<std::vector<Connection>>();
  Server() {
    rt->spawn([](Endpoint ep, std::shared_ptr<std::vector<Connection>> held) -> rt::Task<void> {
      while (auto inc = co_await ep.accept()) {
        auto c = inc->accept();
        if (!c) continue;
        if (auto conn = co_await c->wait()) held->push_back(*conn);
      }
    }(ep, held));
  }
  ~Server() {
    ep.close();
    held.reset();
  }
};

std::vector<std::unique_ptr<raw::Client>> dial(Server& s, int n) {
  std::vector<std::unique_ptr<raw::Client>> out;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<raw::Client>();
    if (auto e = c->connect(s.ep.local_addrs()[0], raw::Options{.alpn = Bytes{'m'}})) {
      std::fprintf(stderr, "connect: %s\n", e->c_str());
      std::exit(1);
    }
    out.push_back(std::move(c));
  }
  return out;
}

void settle(std::vector<std::unique_ptr<raw::Client>>& cs) {
  for (auto& c : cs) (void)c->receive(std::chrono::milliseconds(200));
}

}  // namespace

int main(int argc, char** argv) {
  const int peers = argc > 1 ? std::atoi(argv[1]) : 16;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  for (int r = 1; r <= rounds; ++r) {
    size_t sent = 0, grown = 0;
    {
      Server s;
      auto cs = dial(s, peers);
      settle(cs);
      const size_t before = heap();
      for (auto& c : cs) sent += raw::send_scatter(*c);
      settle(cs);
      const size_t after = heap();
      grown = after > before ? after - before : 0;
      std::printf("round %d: scatter, %d connections: %.1f KiB of frames each, heap +%.1f MiB, %.0f KiB a connection\n",
                  r, peers, sent / 1024.0 / peers, grown / 1048576.0, grown / 1024.0 / peers);
    }
    {
      Server s;
      auto cs = dial(s, 1);
      settle(cs);
      const size_t before = heap();
      raw::send_one_byte_streams(*cs[0], 256);
      settle(cs);
      const size_t after = heap();
      std::printf("round %d: 256 one-byte streams: heap +%.0f KiB\n", r, (after > before ? after - before : 0) / 1024.0);
    }
    std::fflush(stdout);
  }
}
