// Bulk throughput of one QUIC stream between two endpoints on 127.0.0.1.
// Usage: bench-quic_throughput [MiB=1024]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "net/quic/quic.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

using namespace qev;
using namespace qev::net::quic;

namespace {

// Binds a loopback endpoint on an ephemeral port offering the one-byte protocol 'b'. The process
// exits with status 1 if binding fails.
Endpoint make(rt::Runtime& rt, const identity::IdentityKey& k) {
  EndpointConfig cfg{k, {Bytes{'b'}}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, {}, {}};
  auto ep = Endpoint::bind(rt.handle(), cfg);
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().text.c_str());
    std::exit(1);
  }
  return *ep;
}

// Takes one connection and its first bidirectional stream, and adds up the bytes received until
// the stream ends. It then finishes its own side and signals done.
rt::Task<void> sink(Endpoint server, std::shared_ptr<uint64_t> got, std::shared_ptr<rt::Notify> done) {
  auto inc = co_await server.accept();
  auto conn = co_await inc->accept()->wait();
  auto bi = co_await conn->accept_bi();
  Bytes spent;  // each chunk goes back for the stream to fill again
  for (;;) {
    auto c = co_await bi->recv.read_chunk(1 << 20, std::move(spent));
    // An error (!c) or the end of the stream (!*c) stops the count.
    if (!c || !*c) break;
    *got += (*c)->size();
    spent = std::move(**c);
  }
  (void)co_await bi->send.finish();
  done->notify_one();
  // Stays until the connection closes, which the client starts after done.
  co_await conn->closed();
}

rt::Task<double> run(Endpoint client, Endpoint server, identity::PublicKey id, uint64_t total) {
  auto got = std::make_shared<uint64_t>(0);
  auto done = std::make_shared<rt::Notify>();
  // The sink is spawned before the dial, so the server is already accepting.
  rt::Handle::current()->spawn(sink(server, got, done));
  auto op = client.connect(server.local_addrs()[0], id.bytes(), Bytes{'b'});
  auto conn = co_await std::move(op);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().text.c_str());
    co_return 0;
  }
  auto bi = co_await conn->open_bi();
  Bytes chunk(1 << 20, 0x5a);
  // Timing starts after the handshake. It stops only when the sink has read the end of the stream,
  // so it covers delivery and not just writing.
  auto t0 = std::chrono::steady_clock::now();
  // total is a whole number of MiB, so 1 MiB chunks reach it exactly. For example, 1024 MiB takes
  // 1024 writes.
  for (uint64_t sent = 0; sent < total; sent += chunk.size()) {
    if (!co_await bi->send.write_all(chunk)) break;
  }
  (void)co_await bi->send.finish();
  co_await done->notified();
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // got is read only after done, once the sink has stopped writing it.
  if (*got != total) std::fprintf(stderr, "received %llu of %llu bytes\n", (unsigned long long)*got, (unsigned long long)total);
  conn->close(0, "done");
  co_return secs;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  auto rt = *rt::Runtime::create(2, "qev-bench-net");
  auto ks = identity::generate();
  auto client = make(*rt, identity::generate());
  auto server = make(*rt, ks);
  uint64_t total = mib << 20;
  double secs = rt->block_on(run(client, server, ks.public_key(), total));
  // Gbit/s is bytes × 8 / seconds / 1e9. For example, 1024 MiB in 1 s is 8.59 Gbit/s.
  std::printf("qev: %llu MiB in %.3f s = %.1f MiB/s (%.2f Gbit/s)\n", (unsigned long long)mib, secs,
              double(mib) / secs, double(total) * 8 / secs / 1e9);
  return 0;
}
