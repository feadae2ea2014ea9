// Dial latency on 127.0.0.1: connect, accept, open a stream, one round trip; repeated in
// sequence, then (the cost per dial under load) the same number all at once, alternating
// for a few rounds. Per dial: wall time and process CPU (both endpoints live in this process).
// The dials run on the run-time's workers, as a host's dial does. Both endpoints share the one
// running worker (the other stands by until the run-time is loaded), so a dial in sequence is
// bound by CPU, not by a thread's wake-up: read its wall time as the CPU of both sides.
// Usage: bench-quic_dial [count=1000] [rounds=3] [seq | crowd: in sequence only or at once only, e.g. for profiling]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "bench/process_cpu.hpp"
#include "net/quic/quic.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

using namespace qev;
using namespace qev::net::quic;

namespace {

Endpoint make(rt::Runtime& rt, const identity::IdentityKey& k) {
  EndpointConfig cfg{k, {Bytes{'d'}}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, {}, {}};
  // One client key on one address opens every connection of a run.
  cfg.max_conns_per_address = cfg.max_conns_per_key = size_t{1} << 20;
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

// One dial; its latency in microseconds, or a negative value when it failed.
rt::Task<double> dial_once(Endpoint client, UdpAddr to, identity::Bytes32 id) {
  auto t0 = std::chrono::steady_clock::now();
  auto op = client.connect(to, id, Bytes{'d'});
  auto conn = co_await std::move(op);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().text.c_str());
    co_return -1;
  }
  double us = -1;
  if (auto bi = co_await conn->open_bi()) {
    Bytes one{'x'};
    (void)co_await bi->send.write_all(one);
    auto back = co_await bi->recv.read_exact(1);
    auto t1 = std::chrono::steady_clock::now();
    if (back) us = std::chrono::duration<double, std::micro>(t1 - t0).count();
  }
  conn->close(0, "bye");
  co_return us;
}

rt::Task<std::vector<double>> dial_many(Endpoint client, UdpAddr to, const identity::PublicKey& id, int count) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    double d = co_await dial_once(client, to, id.bytes());
    if (d >= 0) us.push_back(d);
  }
  co_return us;
}

struct Crowd {
  std::mutex mu;
  std::vector<double> us;
  std::atomic<int> left{0};
  rt::Notify done;
};

rt::Task<void> crowd_member(Endpoint client, UdpAddr to, identity::Bytes32 id, std::shared_ptr<Crowd> c) {
  double d = co_await dial_once(client, to, id);
  if (d >= 0) {
    std::lock_guard lk(c->mu);
    c->us.push_back(d);
  }
  if (--c->left == 0) c->done.notify_one();
}

rt::Task<std::vector<double>> dial_at_once(Endpoint client, UdpAddr to, const identity::PublicKey& id, int count) {
  auto c = std::make_shared<Crowd>();
  c->left = count;
  auto h = *rt::Handle::current();
  for (int i = 0; i < count; ++i) h.spawn(crowd_member(client, to, id.bytes(), c));
  co_await c->done.notified();
  std::lock_guard lk(c->mu);
  co_return c->us;
}

struct Row {
  double wall_per_dial_us, cpu_per_dial_us, p50, p99;
  size_t ok;
};

template <class F>
Row measure(rt::Runtime& rt, F make_task, int count) {
  const double c0 = bench::cpu_us();
  const auto t0 = std::chrono::steady_clock::now();
  auto us = rt.run_on_workers(make_task());
  const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = bench::cpu_us() - c0;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  return {wall / count, cpu / count, at(0.5), at(0.99), us.size()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool seq_only = argc > 3 && std::string_view(argv[3]) == "seq";
  const bool crowd_only = argc > 3 && std::string_view(argv[3]) == "crowd";
  if (count < 1 || rounds < 1) return 2;
  // Two workers, as a host has; QEV_BENCH_WORKERS=1 shows what the pool's hand-offs cost.
  const char* workers = std::getenv("QEV_BENCH_WORKERS");
  auto rt = *rt::Runtime::create(workers ? std::atoi(workers) : 2, "qev-bench-net");
  auto ks = identity::generate();
  auto server = make(*rt, ks);
  auto client = make(*rt, identity::generate());
  rt->spawn(server_loop(server));
  const auto to = server.local_addrs()[0];
  const auto id = ks.public_key();
  std::vector<double> seq_p50, seq_p99, wall_ratio, cpu_ratio;
  bool failed = false;
  for (int r = 0; r < rounds; ++r) {
    std::optional<Row> s, o;
    if (!crowd_only) s = measure(*rt, [&] { return dial_many(client, to, id, count); }, count);
    if (!seq_only) o = measure(*rt, [&] { return dial_at_once(client, to, id, count); }, count);
    std::printf("round %d:", r);
    if (s) {
      std::printf(" in sequence %zu/%d ok, median %.0f us, p99 %.0f us, per dial %.0f us wall %.0f us CPU", s->ok, count,
                  s->p50, s->p99, s->wall_per_dial_us, s->cpu_per_dial_us);
      failed |= s->ok != size_t(count);
      seq_p50.push_back(s->p50), seq_p99.push_back(s->p99);
    }
    if (o) {
      std::printf("%s at once %zu/%d ok, per dial %.0f us wall %.0f us CPU (latency median %.0f us, p99 %.0f us)",
                  s ? ";" : "", o->ok, count, o->wall_per_dial_us, o->cpu_per_dial_us, o->p50, o->p99);
      failed |= o->ok != size_t(count);
    }
    std::printf("\n");
    if (s && o) {
      wall_ratio.push_back(o->wall_per_dial_us / s->wall_per_dial_us);
      cpu_ratio.push_back(o->cpu_per_dial_us / s->cpu_per_dial_us);
    }
  }
  if (crowd_only) return failed ? 1 : 0;
  std::printf("qev dial+accept+stream+round trip, %d in sequence: median %.0f us, p99 %.0f us (medians of %d rounds; malloc from %s)\n",
              count, median(seq_p50), median(seq_p99), rounds, bench::allocator().c_str());
  if (!seq_only)
    std::printf("%d at once vs in sequence, per dial (median of the rounds' ratios): wall %.2fx, CPU %.2fx\n", count,
              median(wall_ratio), median(cpu_ratio));
  return failed ? 1 : 0;
}
