// One half of a whole-process QUIC transfer on loopback, for timing both processes from
// outside (bench/quic_compare.sh runs them under /usr/bin/time). Mirrors the ngtcp2 example
// pair: the client dials, asks on each of N streams for total/N bytes, the server sends
// them, and each side checks the byte count it sent or received (exit status 1 otherwise).
//
//   bench-quic_pair server <ready-file> [windows...]
//       binds 127.0.0.1:0, writes its port to <ready-file>, serves one connection, exits.
//   bench-quic_pair client <port> <bytes> [streams=1] [windows...]
//       prints "qev-client: received B of B bytes on N streams in S s = R MiB/s".
//   windows: --stream-window=N --max-stream-window=N --conn-window=N --max-conn-window=N
//   QEV_BENCH_DROP_CHUNKS=1: the client drops each chunk it read instead of giving it back.
//
// Both sides take their key from a fixed seed, so the client knows whom it dials.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/quic/quic.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

using namespace qev;
using namespace qev::net::quic;

namespace {

constexpr auto kLimit = std::chrono::seconds(300);  // a hung transfer ends the process
const Bytes kAlpn{'q', 'p'};

identity::IdentityKey server_key() {
  std::array<uint8_t, 32> seed{};
  seed.fill(0x51);
  return identity::from_secret_bytes(seed);
}

uint64_t parse_size(const char* s) {
  char* end = nullptr;
  uint64_t v = std::strtoull(s, &end, 10);
  switch (*end) {
    case 'K': v <<= 10; break;
    case 'M': v <<= 20; break;
    case 'G': v <<= 30; break;
    default: break;
  }
  return v;
}

TransportSettings windows(int argc, char** argv, int from) {
  TransportSettings t;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](const char* name, uint64_t& out) {
      std::string p = std::string("--") + name + "=";
      if (a.rfind(p, 0) == 0) out = parse_size(a.c_str() + p.size());
    };
    val("stream-window", t.stream_window);
    val("max-stream-window", t.max_stream_window);
    val("conn-window", t.conn_window);
    val("max-conn-window", t.max_conn_window);
  }
  return t;
}

Endpoint bind(rt::Runtime& rt, identity::IdentityKey key, TransportSettings t) {
  EndpointConfig cfg{std::move(key), {kAlpn}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, t, {}};
  auto ep = Endpoint::bind(rt.handle(), cfg);
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().text.c_str());
    std::exit(1);
  }
  return *ep;
}

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

struct Tally {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  rt::Notify all_done;
};

// Every request is 12 bytes: the number of streams the client opens (so the server knows
// when it is done, whichever stream arrives first), then how many bytes this one wants.
constexpr size_t kRequest = 12;
int get_streams(const uint8_t* p) { return int(p[0]) << 24 | int(p[1]) << 16 | int(p[2]) << 8 | int(p[3]); }

// Server side of one stream, its request read: the payload, then the client's one-byte
// receipt, which says everything arrived.
rt::Task<void> serve_stream(BiStream bi, Bytes req, std::shared_ptr<Tally> t, int streams) {
  bool ok = false;
  if (req.size() == kRequest && get_streams(req.data()) == streams) {
    uint64_t want = get_u64(req.data() + 4);
    static const Bytes chunk(1 << 20, 0x5a);
    uint64_t sent = 0;
    while (sent < want) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), want - sent));
      if (!co_await bi.send.write_all(std::span(chunk.data(), n))) break;
      sent += n;
    }
    t->bytes += sent;
    if (sent == want && co_await bi.send.finish()) ok = static_cast<bool>(co_await bi.recv.read_exact(1));
  }
  if (!ok) ++t->failed;
  if (++t->done == streams) t->all_done.notify_one();
}

rt::Task<int> run_server(Endpoint ep, std::string ready) {
  {
    std::string tmp = ready + ".tmp";
    std::ofstream(tmp) << ep.local_addrs()[0].port() << "\n";
    std::rename(tmp.c_str(), ready.c_str());
  }
  auto inc = co_await ep.accept();
  if (!inc) co_return 1;
  auto connecting = inc->accept();
  if (!connecting) co_return 1;
  auto conn = co_await connecting->wait();
  if (!conn) {
    std::fprintf(stderr, "server handshake: %s\n", conn.error().text.c_str());
    co_return 1;
  }
  auto first = co_await conn->accept_bi();
  if (!first) co_return 1;
  auto req = co_await first->recv.read_exact(kRequest);
  if (!req) co_return 1;
  const int streams = get_streams(req->data());
  if (streams < 1 || streams > 1000) co_return 1;
  auto t = std::make_shared<Tally>();
  auto h = *rt::Handle::current();
  h.spawn(serve_stream(std::move(*first), std::move(*req), t, streams));
  for (int i = 1; i < streams; ++i) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return 1;
    auto r = co_await bi->recv.read_exact(kRequest);
    if (!r) co_return 1;
    h.spawn(serve_stream(std::move(*bi), std::move(*r), t, streams));
  }
  co_await t->all_done.notified();
  conn->close(0, "done");
  (void)co_await rt::with_timeout(std::chrono::seconds(2), conn->closed());  // the close packet is out
  std::printf("qev-server: sent %llu bytes on %d streams, %d failed\n", (unsigned long long)t->bytes.load(), streams,
              t->failed.load());
  co_return t->failed.load() == 0 ? 0 : 1;
}

rt::Task<void> fetch_stream(Connection conn, uint64_t want, int streams, std::shared_ptr<Tally> t) {
  static const bool drop_chunks = std::getenv("QEV_BENCH_DROP_CHUNKS") != nullptr;
  bool ok = false;
  if (auto bi = co_await conn.open_bi()) {
    uint8_t req[kRequest];
    req[0] = uint8_t(streams >> 24), req[1] = uint8_t(streams >> 16), req[2] = uint8_t(streams >> 8);
    req[3] = uint8_t(streams);
    put_u64(req + 4, want);
    if (co_await bi->send.write_all(std::span(req, kRequest))) {
      uint64_t got = 0;
      Bytes spent;  // each chunk goes back for the stream to fill again
      for (;;) {
        auto c = co_await bi->recv.read_chunk(1 << 20, std::move(spent));
        if (!c || !*c) {
          ok = c.has_value();
          break;
        }
        got += (*c)->size();
        if (!drop_chunks) spent = std::move(**c);
      }
      t->bytes += got;
      if (got != want) ok = false;
      const uint8_t receipt = 1;
      // The server closes once every receipt is in, so a finish() after it may find the
      // connection gone: only the receipt counts.
      if (ok) ok = static_cast<bool>(co_await bi->send.write_all(std::span(&receipt, 1)));
      if (ok) (void)co_await bi->send.finish();
    }
  }
  if (!ok) ++t->failed;
  if (++t->done == streams) t->all_done.notify_one();
}

rt::Task<int> run_client(Endpoint ep, uint16_t port, uint64_t total, int streams) {
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = co_await ep.connect(UdpAddr(asio::ip::address_v4::loopback(), port), server_key().public_key().bytes(),
                                  kAlpn);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().text.c_str());
    co_return 1;
  }
  auto t = std::make_shared<Tally>();
  auto h = *rt::Handle::current();
  const uint64_t each = total / uint64_t(streams);
  for (int i = 0; i < streams; ++i) {
    const uint64_t want = i == 0 ? total - each * uint64_t(streams - 1) : each;
    h.spawn(fetch_stream(*conn, want, streams, t));
  }
  co_await t->all_done.notified();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)co_await rt::with_timeout(std::chrono::seconds(5), conn->closed());  // the server's close
  const uint64_t got = t->bytes.load();
  std::printf("qev-client: received %llu of %llu bytes on %d streams in %.3f s = %.1f MiB/s\n",
              (unsigned long long)got, (unsigned long long)total, streams, secs, double(got) / secs / (1 << 20));
  co_return got == total && t->failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s server <ready-file> | client <port> <bytes> [streams]\n", argv[0]);
    return 2;
  }
  std::thread([] {
    std::this_thread::sleep_for(kLimit);
    std::fprintf(stderr, "gave up after %lld s\n", (long long)kLimit.count());
    std::_Exit(3);
  }).detach();
  const std::string mode = argv[1];
  // Two workers, as a host has; QEV_BENCH_WORKERS=1 shows what the pool's hand-offs cost.
  const char* workers = std::getenv("QEV_BENCH_WORKERS");
  auto rt = *rt::Runtime::create(workers ? std::atoi(workers) : 2, "qev-bench-pair");
  int rc = 2;
  if (mode == "server") {
    auto ep = bind(*rt, server_key(), windows(argc, argv, 3));
    rc = rt->block_on(run_server(ep, argv[2]));
  } else if (mode == "client" && argc >= 4) {
    int streams = 1, wfrom = 4;
    if (argc > 4 && argv[4][0] != '-') streams = std::atoi(argv[4]), wfrom = 5;
    if (streams < 1 || streams > 1000) return 2;
    auto ep = bind(*rt, identity::generate(), windows(argc, argv, wfrom));
    rc = rt->block_on(run_client(ep, static_cast<uint16_t>(std::atoi(argv[2])), parse_size(argv[3]), streams));
  }
  std::fflush(stdout);
  std::_Exit(rc);  // endpoints and runtime are torn down by the OS, as for the example pair
}
