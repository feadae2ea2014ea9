// Who gets in: handshake floods beside a genuine dial, the connection caps per address and per
// key, closing under traffic, and the certificate an endpoint presents.
#include <gtest/gtest.h>
#include <gnutls/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "net/quic/core.hpp"
#include "net/quic/quic.hpp"
#include "net/rt/rt.hpp"
#include "net/testing/handshake_flood.hpp"
#include "proto/identity.hpp"
#include "stderr_tap.hpp"

namespace qev::net::quic {
namespace {

using namespace std::chrono_literals;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
UdpAddr at(const std::string& ip) { return UdpAddr(asio::ip::make_address(ip), 0); }

Endpoint bind_at(rt::Runtime& r, const identity::IdentityKey& k, const std::string& ip = "127.0.0.1",
              size_t per_address = 1024, size_t per_key = 512) {
  EndpointConfig cfg{k, {bytes("test/1")}, {at(ip)}, {}, {}};
  cfg.max_conns_per_address = per_address;
  cfg.max_conns_per_key = per_key;
  auto ep = Endpoint::bind(r.handle(), cfg);
  if (!ep) throw std::runtime_error(ep.error().text);
  return *ep;
}

// Accepts everything, as a host does, and echoes each stream to its end.
void serve_echo(rt::Runtime& r, Endpoint srv) {
  r.spawn([](Endpoint srv) -> rt::Task<void> {
    while (auto inc = co_await srv.accept()) {
      auto c = inc->accept();
      if (!c) continue;
      rt::Handle::current()->spawn([](Connecting c) -> rt::Task<void> {
        auto conn = co_await c.wait();
        if (!conn) co_return;
        while (auto bi = co_await conn->accept_bi()) {
          auto b = co_await bi->recv.read_to_end(1024);
          if (b) (void)co_await bi->send.write_all(*b);
          (void)co_await bi->send.finish();
        }
      }(*c));
    }
  }(std::move(srv)));
}

// One round trip on a stream of c: "ok" or what went wrong.
rt::Task<std::string> echo(Connection c) {
  auto op = rt::with_timeout(20s, [](Connection c) -> rt::Task<std::string> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return "open: " + bi.error().text;
    if (!co_await bi->send.write_all(bytes("ping")) || !co_await bi->send.finish()) co_return "write failed";
    auto back = co_await bi->recv.read_to_end(1024);
    if (!back) co_return "read: " + back.error().text;
    co_return *back == bytes("ping") ? "ok" : "different bytes";
  }(std::move(c)));
  auto r = co_await std::move(op);
  co_return r ? *r : std::string("no answer in time");
}

// A dial within `bound` and one round trip: "ok" or what went wrong.
std::string dial_and_echo(rt::Runtime& r, Endpoint from, UdpAddr to, identity::Bytes32 id, rt::Duration bound = 15s) {
  return r.block_on([](Endpoint from, UdpAddr to, identity::Bytes32 id, rt::Duration bound) -> rt::Task<std::string> {
    auto c = co_await rt::with_timeout(bound, from.connect(to, id, bytes("test/1")));
    if (!c) co_return "no connection in time";
    if (!*c) co_return "connect: " + c->error().text;
    co_return co_await echo(**c);
  }(std::move(from), to, id, bound));
}

// Handshakes that answer the Retry and then fall silent hold no place a genuine dial needs:
// neither a single address at 90 attempts a second (capped per address) nor many addresses
// together (silent ones give their place up while others wait, and the waiting list serves
// the address with the fewest handshakes first). Each flood runs past the places and the
// waiting list the endpoint has (first in, first out, a dial waited behind it for the oldest
// to time out: 7 s and more); genuine dials one after another complete beside them, each
// within a bound that leaves a silent handshake's release time (2 s) a wide margin.
TEST(QuicAdmission, GenuineDialsCompleteBesideHandshakeFloods) {
  struct Case {
    const char* name;
    int addresses;
    double per_second;
    uint64_t warm;  // Retries answered before the genuine dials
  };
  for (const Case& k : {Case{"one address", 1, 90, 400}, Case{"many addresses", 256, 300, 1300}}) {
    SCOPED_TRACE(k.name);
    auto rt = *rt::Runtime::create(2, "qev-test-adm");
    auto ks = identity::generate();
    auto srv = bind_at(*rt, ks);
    serve_echo(*rt, srv);
    std::vector<asio::ip::address> sources;
    for (int i = 0; i < k.addresses; ++i)
      sources.push_back(asio::ip::make_address("127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200)));
    testing::HandshakeFlood flood(srv.local_addrs()[0], sources, k.per_second, "test/1");
    ASSERT_TRUE(flood.ready(sources.size()));
    flood.start();
    auto& core = *detail::Access::ref(srv)->core;
    for (int i = 0; i < 3000 && flood.retries_answered() < k.warm; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(flood.retries_answered(), k.warm);
    EXPECT_GT(core.initials_waited.load(), 0u);
    auto cli = bind_at(*rt, identity::generate());
    for (int d = 0; d < 3; ++d)
      EXPECT_EQ(dial_and_echo(*rt, cli, srv.local_addrs()[0], ks.public_key().bytes(), 6s), "ok") << d;
    flood.stop();
    if (k.addresses > 1) {
      EXPECT_GT(core.attempts_released.load(), 0u);
    }
  }
}

// At a cap per source address or per peer key, a newcomer is served and the oldest idle
// connection of that address or key is closed; a busy one older still is kept.
TEST(QuicAdmission, ConnectionCapsCloseTheOldestIdle) {
  constexpr size_t kCap = 4;
  struct Case {
    const char* name;
    bool same_key;  // else: the same address, a key each
  };
  for (const Case& k : {Case{"per address", false}, Case{"per key", true}}) {
    SCOPED_TRACE(k.name);
    auto rt = *rt::Runtime::create(2, "qev-test-adm");
    auto ks = identity::generate();
    auto srv = bind_at(*rt, ks, "127.0.0.1", k.same_key ? 1000 : kCap, k.same_key ? kCap : 1000);
    serve_echo(*rt, srv);
    const auto to = srv.local_addrs()[0];
    const auto id = ks.public_key().bytes();
    const auto shared = identity::generate();
    std::vector<Endpoint> clients;
    std::vector<Connection> conns;
    for (size_t i = 0; i <= kCap; ++i) {
      // One key from addresses of its own, or keys of their own from one address.
      clients.push_back(k.same_key ? bind_at(*rt, shared, "127.0.1." + std::to_string(1 + i))
                                   : bind_at(*rt, identity::generate(), "127.0.1.1"));
      if (i == kCap) break;
      auto c = rt->block_on(clients.back().connect(to, id, bytes("test/1")));
      ASSERT_TRUE(c) << c.error().text;
      conns.push_back(*c);
      ASSERT_EQ(rt->block_on(echo(*c)), "ok");
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(detail::kConnIdleAtCap) + 300ms);
    // The oldest stays busy meanwhile: the second oldest is the oldest idle one.
    auto busy = std::make_shared<std::atomic<bool>>(true);
    auto pinger = rt->spawn([](Connection c, std::shared_ptr<std::atomic<bool>> busy) -> rt::Task<void> {
      while (*busy && co_await echo(c) == "ok") co_await rt::sleep(50ms);
    }(conns[0], busy));
    std::this_thread::sleep_for(200ms);
    auto newcomer = rt->block_on(clients.back().connect(to, id, bytes("test/1")));
    *busy = false;
    ASSERT_TRUE(newcomer) << newcomer.error().text;
    EXPECT_EQ(rt->block_on(echo(*newcomer)), "ok");
    auto closed = rt->block_on(rt::with_timeout(20s, conns[1].closed()));
    ASSERT_TRUE(closed) << "the oldest idle connection was not closed";
    EXPECT_EQ(closed->kind, CloseInfo::Kind::PeerTransport);
    EXPECT_EQ(closed->code, 0u);  // no error: it was only replaced
    for (size_t i : {size_t{0}, size_t{2}, kCap - 1}) EXPECT_EQ(rt->block_on(echo(conns[i])), "ok") << i;
    EXPECT_EQ(detail::Access::ref(srv)->core->conns_replaced.load(), 1u);
  }
}


// Closing endpoints while datagrams pour in: a close of ours is no socket failure, so no
// "QUIC socket ... failed" line, whatever was queued to read when the socket went.
TEST(QuicAdmission, ClosingUnderTrafficReportsNoSocketFailure) {
  auto rt = *rt::Runtime::create(2, "qev-test-adm");
  std::atomic<uint16_t> port{0};
  std::atomic<bool> stop{false};
  std::thread sprayer([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint8_t junk[64];
    std::memset(junk, 0x41, sizeof junk);  // short header, an unknown connection
    while (!stop) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port.load());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < 16 && to.sin_port != 0; ++i)
        ::sendto(fd, junk, sizeof junk, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::yield();
    }
    ::close(fd);
  });
  std::string lines;
  {
    tap::StderrTap cap;
    for (int i = 0; i < 200; ++i) {
      auto ep = bind_at(*rt, identity::generate());
      port = ep.local_addrs()[0].port();
      std::this_thread::sleep_for(1ms);
      ep.close();
      for (int w = 0; w < 1000 && !ep.is_closed(); ++w) std::this_thread::sleep_for(1ms);
    }
    port = 0;
    std::this_thread::sleep_for(100ms);
    lines = cap.text();
  }
  stop = true;
  sprayer.join();
  EXPECT_EQ(lines.find("failed:"), std::string::npos) << lines;
}

// The certificate carries what an ordinary self-signed end-entity certificate does (a
// critical basicConstraints with cA false, keyUsage digitalSignature, a DNS subjectAltName),
// GnuTLS's own chain check takes it as its own anchor, and dials still work.
TEST(QuicAdmission, CertificateHasEndEntityExtensions) {
  auto key = identity::generate();
  auto cred = detail::make_credentials(key);
  ASSERT_TRUE(cred) << cred.error().text;
  gnutls_datum_t der{};
  ASSERT_GE(gnutls_certificate_get_crt_raw(*cred, 0, 0, &der), 0);
  gnutls_x509_crt_t crt = nullptr;
  ASSERT_GE(gnutls_x509_crt_init(&crt), 0);
  ASSERT_GE(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  unsigned critical = 0, ca = 1;
  int pathlen = 0;
  EXPECT_GE(gnutls_x509_crt_get_basic_constraints(crt, &critical, &ca, &pathlen), 0);
  EXPECT_EQ(critical, 1u);
  EXPECT_EQ(ca, 0u);
  unsigned usage = 0;
  critical = 0;
  EXPECT_GE(gnutls_x509_crt_get_key_usage(crt, &usage, &critical), 0);
  EXPECT_EQ(usage, static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE));
  char name[64];
  size_t size = sizeof name;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, name, &size, nullptr), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(name, size), "qev-peer");
  gnutls_x509_trust_list_t trust = nullptr;
  ASSERT_GE(gnutls_x509_trust_list_init(&trust, 0), 0);
  gnutls_x509_crt_t anchor = nullptr;
  gnutls_x509_crt_init(&anchor);
  gnutls_x509_crt_import(anchor, &der, GNUTLS_X509_FMT_DER);
  ASSERT_EQ(gnutls_x509_trust_list_add_cas(trust, &anchor, 1, 0), 1);
  unsigned status = ~0u;
  EXPECT_GE(gnutls_x509_trust_list_verify_crt(trust, &crt, 1, 0, &status, nullptr), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_NE(gnutls_x509_crt_check_hostname(crt, "qev-peer"), 0);
  gnutls_x509_trust_list_deinit(trust, 1);
  gnutls_x509_crt_deinit(crt);  // der stays the credentials' own
  gnutls_certificate_free_credentials(*cred);

  auto rt = *rt::Runtime::create(2, "qev-test-adm");
  auto srv = bind_at(*rt, key);
  serve_echo(*rt, srv);
  EXPECT_EQ(dial_and_echo(*rt, bind_at(*rt, identity::generate()), srv.local_addrs()[0], key.public_key().bytes()), "ok");
}

}  // namespace
}  // namespace qev::net::quic
