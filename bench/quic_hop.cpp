// The cost of one stream operation that needs no packet: reads of one byte from a stream whose
// data has all arrived, so each read is only the trip into the endpoint's strand and back to
// the reading coroutine. Both endpoints share one runtime of two workers, as a host's do; the
// reader runs on the workers. Prints the mean time per read over `count` reads, each round.
// Usage: bench-quic_hop [count=50000] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/quic_memory.hpp"

using namespace qev;
using namespace qev::net::quic;

namespace {

constexpr std::size_t kMaxCount = 1'000'000;

// Answers each stream's one-byte request with `count` bytes and the end of the stream.
rt::Task<void> serve(Endpoint ep, std::size_t count) {
  auto conn = co_await bench::accept_one(std::move(ep));
  if (!conn) co_return;
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    auto req = co_await bi->recv.read_exact(1);
    if (!req || req->size() != 1) co_return;
    Bytes data(count, 'y');
    if (!co_await bi->send.write_all(std::span<const uint8_t>(data))) co_return;
    (void)co_await bi->send.finish();
  }
}

// Mean microseconds per one-byte read, one stream per round; a negative value is a failure.
rt::Task<std::vector<double>> reads(Endpoint client, UdpAddr to, identity::Bytes32 id, std::size_t count,
                                    int rounds) {
  std::vector<double> per;
  auto op = client.connect(to, id, Bytes{'h'});
  auto conn = co_await std::move(op);
  if (!conn) co_return per;
  for (int r = 0; r < rounds; ++r) {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return per;
    const uint8_t one = 'x';
    if (!co_await bi->send.write_all(std::span<const uint8_t>(&one, 1))) co_return per;
    (void)co_await bi->send.finish();
    // Wait for the first byte, then long enough for the rest to be buffered.
    auto first = co_await bi->recv.read_exact(1);
    if (!first || first->size() != 1) co_return per;
    co_await rt::sleep(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t got = 1;
    while (got < count) {
      auto b = co_await bi->recv.read_chunk(1);
      if (!b || !*b || (*b)->size() != 1) co_return per;
      ++got;
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    per.push_back(us / static_cast<double>(count - 1));
  }
  conn->close(0, "bye");
  co_return per;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (count < 2 || static_cast<std::size_t>(count) > kMaxCount || rounds < 1) return 2;
  auto rt = *rt::Runtime::create(2, "qev-bench-hop");
  auto ks = identity::generate();
  auto server = bench::loopback_endpoint(*rt, ks, 'h');
  auto client = bench::loopback_endpoint(*rt, identity::generate(), 'h');
  rt->spawn(serve(server, static_cast<std::size_t>(count)));
  auto per = rt->run_on_workers(
      reads(client, server.local_addrs()[0], ks.public_key().bytes(), static_cast<std::size_t>(count), rounds));
  if (per.size() != static_cast<std::size_t>(rounds)) {
    std::fprintf(stderr, "only %zu of %d rounds completed\n", per.size(), rounds);
    return 1;
  }
  for (std::size_t i = 0; i < per.size(); ++i) std::printf("round %zu: %.2f us per one-byte read\n", i, per[i]);
  std::sort(per.begin(), per.end());
  std::printf("qev stream read with the data buffered, %ld reads: median of %d rounds %.2f us\n", count, rounds,
              per[per.size() / 2]);
  return 0;
}
