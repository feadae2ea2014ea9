#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include <future>

#include "identity.hpp"
#include "rt/rt.hpp"

namespace qev::net::endpoint {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<rt::Runtime> make_rt() {
  auto r = rt::Runtime::create(2, "qev-test-net");
  if (!r) throw std::runtime_error("runtime");
  return *r;
}

EndpointOptions loopback_opts(const identity::IdentityKey& key, std::vector<std::string_view> alpns = {ALPN_NET}) {
  EndpointOptions o{key, RelayChoice::Disabled(), true, {}, BindMode::LoopbackOnly()};
  for (auto a : alpns) o.alpns.push_back(alpn_bytes(a));
  return o;
}

Endpoint bind_ok(rt::Runtime& rt, EndpointOptions o) {
  auto ep = rt.block_on(bind(std::move(o)));
  if (!ep) throw std::runtime_error(ep.error().message());
  return *ep;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Accepts connections and echoes each stream back, uppercased, until the endpoint closes.
rt::Task<void> echo_server(Endpoint ep) {
  while (auto inc = co_await accept(ep)) {
    auto connecting = inc->accept();
    if (!connecting) continue;
    rt::Handle::current()->spawn([](quic::Connecting c) -> rt::Task<void> {
      auto conn = co_await c.wait();
      if (!conn) co_return;
      for (;;) {
        auto bi = co_await conn->accept_bi();
        if (!bi) co_return;
        rt::Handle::current()->spawn([](BiStream s) -> rt::Task<void> {
          auto data = co_await s.recv.read_to_end(1 << 20);
          if (!data) co_return;
          for (auto& ch : *data) ch = static_cast<uint8_t>(std::toupper(ch));
          (void)co_await s.send.write_all(*data);
          (void)co_await s.send.finish();
        }(std::move(*bi)));
      }
    }(std::move(*connecting)));
  }
}

TEST(Endpoint, LoopbackCardAndJson) {
  auto rt = make_rt();
  auto key = identity::generate();
  auto ep = bind_ok(*rt, loopback_opts(key));
  auto card = own_addr(ep);
  EXPECT_EQ(card.id, key.public_key().bytes());
  ASSERT_EQ(card.addrs.size(), 2u);
  auto a = std::get<quic::UdpAddr>(card.addrs[0]);
  auto b = std::get<quic::UdpAddr>(card.addrs[1]);
  EXPECT_EQ(a.address().to_string(), "127.0.0.1");
  EXPECT_EQ(b.address().to_string(), "::1");
  EXPECT_NE(a.port(), 0);
  EXPECT_NE(b.port(), 0);
  auto j = to_json(card);
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j["id"], id_hex(ep));
  EXPECT_EQ(j.dump(), "{\"id\":\"" + id_hex(ep) + "\",\"addrs\":[{\"Ip\":\"127.0.0.1:" + std::to_string(a.port()) +
                          "\"},{\"Ip\":\"[::1]:" + std::to_string(b.port()) + "\"}]}");
}

TEST(Endpoint, ConnectBothFamiliesAndEcho) {
  auto rt = make_rt();
  auto ka = identity::generate(), kb = identity::generate();
  auto a = bind_ok(*rt, loopback_opts(ka));
  auto b = bind_ok(*rt, loopback_opts(kb, {ALPN_NET, ALPN_PAIR}));
  rt->spawn(echo_server(b));
  auto full = own_addr(b);
  for (int fam = 0; fam < 2; ++fam) {
    AddressCard card{full.id, {full.addrs[fam]}};
    auto out = rt->block_on([](Endpoint a, AddressCard card) -> rt::Task<std::string> {
      auto conn = co_await connect(a, card, alpn_bytes(ALPN_PAIR));
      if (!conn) co_return "connect: " + conn.error().message();
      if (text(conn->alpn()) != ALPN_PAIR) co_return "alpn " + text(conn->alpn());
      if (conn->remote_id() != card.id) co_return "wrong remote id";
      auto bi = co_await conn->open_bi();
      if (!bi) co_return "open: " + bi.error().message();
      if (auto w = co_await bi->send.write_all(bytes("hello quic")); !w) co_return "write: " + w.error().message();
      if (auto f = co_await bi->send.finish(); !f) co_return "finish: " + f.error().message();
      auto r = co_await bi->recv.read_to_end(1000);
      if (!r) co_return "read: " + r.error().message();
      co_return text(*r);
    }(a, card));
    EXPECT_EQ(out, "HELLO QUIC") << "family " << fam;
  }
}

}  // namespace
}  // namespace qev::net::endpoint
