#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include <future>

#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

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

// Dials that must fail, each with a connect error, and never hang the endpoint.
TEST(Endpoint, FailedDials) {
  auto rt = make_rt();
  auto ka = identity::generate(), kb = identity::generate(), kc = identity::generate();
  auto a = bind_ok(*rt, loopback_opts(ka));
  auto b = bind_ok(*rt, loopback_opts(kb, {ALPN_NET}));
  rt->spawn(echo_server(b));
  auto good = own_addr(b);
  // A port where nothing listens: bind and drop a socket to get one.
  uint16_t dead_port;
  {
    asio::io_context io;
    asio::ip::udp::socket s(io, quic::UdpAddr(asio::ip::address_v4::loopback(), 0));
    dead_port = s.local_endpoint().port();
  }
  struct Case {
    const char* name;
    AddressCard card;
    std::string_view alpn;
    std::string want;  // part of the error text
  };
  auto relay_only = AddressCard{kb.public_key().bytes(), {RelayUrl{"https://relay.example./"}}};
  std::vector<Case> cases{
      {"wrong id", AddressCard{kc.public_key().bytes(), good.addrs}, ALPN_NET, "not the dialed peer"},
      {"protocol not offered", good, ALPN_PAIR, "TLS alert 120"},
      {"no address", AddressCard{kb.public_key().bytes(), {}}, ALPN_NET, "no usable address"},
      {"relay only", relay_only, ALPN_NET, "relays are not supported"},
  };
  for (auto& c : cases) {
    auto r = rt->block_on(connect(a, c.card, alpn_bytes(c.alpn)));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), EndpointError::Kind::Connect) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("connect failed: ")) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
    // With several addresses the text names each address's failure.
    if (c.card.ip_addrs().size() > 1) {
      for (const auto& addr : c.card.ip_addrs()) {
        EXPECT_NE(r.error().message().find(socket_addr_text(addr) + ": "), std::string::npos)
            << c.name << ": " << r.error().message();
      }
    }
  }
  // Nothing listens: the caller's time limit cuts the dial.
  AddressCard dead{kb.public_key().bytes(), {quic::UdpAddr(asio::ip::address_v4::loopback(), dead_port)}};
  auto r = rt->block_on(rt::with_timeout(300ms, connect_net(a, dead)));
  EXPECT_TRUE(!r || !*r);
  // The endpoint still dials fine afterwards.
  auto ok = rt->block_on(connect_net(a, good));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(remote_addr(*ok).id, kb.public_key().bytes());
  EXPECT_EQ(ok->alpn(), alpn_bytes(ALPN_NET));
  // A certificate seen before is not taken for another key: the wrong id still fails.
  auto again = rt->block_on(connect(a, cases[0].card, alpn_bytes(ALPN_NET)));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("not the dialed peer"), std::string::npos) << again.error().message();
}

// More distinct peers than the certificate key cache holds, then the first again after it was
// turned over: each side always names the other by the key its certificate carries.
TEST(Endpoint, ManyPeersAreEachNamedByTheirOwnKey) {
  auto rt = make_rt();
  auto kb = identity::generate();
  auto b = bind_ok(*rt, loopback_opts(kb));
  auto card = own_addr(b);
  std::vector<identity::IdentityKey> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(identity::generate());
  keys.push_back(keys.front());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto a = bind_ok(*rt, loopback_opts(keys[i]));
    auto seen = rt->block_on([](Endpoint a, Endpoint b, AddressCard card) -> rt::Task<std::string> {
      auto out = co_await connect_net(a, card);
      if (!out) co_return "dial: " + out.error().message();
      auto inc = co_await accept(b);
      if (!inc) co_return "no incoming";
      auto connecting = inc->accept();
      if (!connecting) co_return "not accepted";
      auto in = co_await connecting->wait();
      if (!in) co_return "handshake";
      if (remote_addr(*out).id != card.id) co_return "wrong server id";
      // The checked key and the id are one key on both sides.
      if (!out->remote_key() || out->remote_key()->bytes() != card.id) co_return "wrong server key";
      if (!in->remote_key() || in->remote_key()->bytes() != in->remote_id()) co_return "key and id differ";
      co_return identity::hex_encode(remote_addr(*in).id);
    }(a, b, card));
    EXPECT_EQ(seen, identity::hex_encode(keys[i].public_key().bytes())) << "peer " << i;
  }
}

// A card whose first address never answers: the next address is tried a short delay later
// and wins long before the first attempt's handshake would time out (10 s).
TEST(Endpoint, DeadFirstAddressDoesNotStopTheDial) {
  auto rt = make_rt();
  auto ka = identity::generate(), kb = identity::generate();
  auto a = bind_ok(*rt, loopback_opts(ka));
  auto b = bind_ok(*rt, loopback_opts(kb, {ALPN_NET}));
  rt->spawn(echo_server(b));
  asio::io_context io;
  asio::ip::udp::socket silent(io, quic::UdpAddr(asio::ip::address_v4::loopback(), 0));  // reads nothing
  auto live = own_addr(b);
  AddressCard card{kb.public_key().bytes(), {silent.local_endpoint()}};
  for (auto& x : live.addrs) card.add(x);
  auto r = rt->block_on(rt::with_timeout(8s, connect_net(a, card)));
  ASSERT_TRUE(r.has_value()) << "the dial waited for the dead address";
  ASSERT_TRUE(r->has_value()) << r->error().message();
  EXPECT_EQ((*r)->remote_id(), kb.public_key().bytes());
  EXPECT_NE((*r)->remote_address(), silent.local_endpoint());
  // The connection that won works.
  auto echoed = rt->block_on([](Connection c) -> rt::Task<std::string> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return bi.error().message();
    (void)co_await bi->send.write_all(bytes("x"));
    (void)co_await bi->send.finish();
    auto back = co_await bi->recv.read_to_end(10);
    co_return back ? text(*back) : back.error().message();
  }(**r));
  EXPECT_EQ(echoed, "X");
}

TEST(Endpoint, BindModesAndRelays) {
  auto rt = make_rt();
  auto key = identity::generate();
  // AllInterfaces with a fixed port already held by another endpoint.
  auto first = bind_ok(*rt, EndpointOptions{key, RelayChoice::Disabled(), true, {alpn_bytes(ALPN_NET)},
                                            BindMode::AllInterfaces(0)});
  auto addrs = first.local_addrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_TRUE(addrs[0].address().is_unspecified() && addrs[0].address().is_v4());
  EXPECT_TRUE(addrs[1].address().is_unspecified() && addrs[1].address().is_v6());
  uint16_t port = addrs[0].port();
  auto clash = rt->block_on(bind(EndpointOptions{identity::generate(), RelayChoice::Disabled(), true,
                                                 {alpn_bytes(ALPN_NET)}, BindMode::AllInterfaces(port)}));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), EndpointError::Kind::Bind);
  EXPECT_TRUE(clash.error().message().starts_with("endpoint bind failed: ")) << clash.error().message();
  // The wildcard card lists interface addresses with the bound ports and no relay.
  auto card = own_addr(first);
  EXPECT_FALSE(card.addrs.empty());
  for (auto& a : card.addrs) {
    auto* ip = std::get_if<quic::UdpAddr>(&a);
    ASSERT_NE(ip, nullptr);
    EXPECT_FALSE(ip->address().is_unspecified());
    EXPECT_EQ(ip->port(), ip->address().is_v4() ? addrs[0].port() : addrs[1].port());
  }
  // A custom relay map shows up as Relay entries; Default and Disabled add none.
  auto map = std::make_shared<const RelayMap>(RelayMap{{"https://relay.example.net/"}});
  auto custom = bind_ok(*rt, EndpointOptions{identity::generate(), RelayChoice::Custom(map), false,
                                             {alpn_bytes(ALPN_NET)}, BindMode::LoopbackOnly()});
  auto j = to_json(own_addr(custom));
  EXPECT_EQ(j["addrs"].back(), nlohmann::ordered_json({{"Relay", "https://relay.example.net/"}}));
  auto dflt = bind_ok(*rt, EndpointOptions{identity::generate(), RelayChoice::Default(), true,
                                           {alpn_bytes(ALPN_NET)}, BindMode::LoopbackOnly()});
  auto dj = to_json(own_addr(dflt));
  for (auto& e : dj["addrs"]) EXPECT_TRUE(e.contains("Ip"));
}

TEST(Endpoint, CustomAddressJson) {
  AddressCard card{};
  card.add(CustomAddr{7, {1, 2, 3}});
  card.add(CustomAddr{8, Bytes(31, 9)});
  card.add(CustomAddr{7, {1, 2, 3}});  // a set: kept once
  auto j = to_json(card);
  ASSERT_EQ(j["addrs"].size(), 2u);
  auto inl = j["addrs"][0]["Custom"];
  EXPECT_EQ(inl["id"], 7);
  EXPECT_EQ(inl["data"]["Inline"]["size"], 3);
  EXPECT_EQ(inl["data"]["Inline"]["data"].size(), 30u);
  EXPECT_EQ(inl["data"]["Inline"]["data"][2], 3);
  EXPECT_EQ(inl["data"]["Inline"]["data"][3], 0);
  EXPECT_EQ(j["addrs"][1]["Custom"]["data"]["Heap"].size(), 31u);
  EXPECT_EQ(EndpointError::Bind("x").message(), "endpoint bind failed: x");
  EXPECT_EQ(EndpointError::Connect("y").message(), "connect failed: y");
  EXPECT_EQ(transport_config()->idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(transport_config()->keep_alive, std::chrono::seconds(15));
}

}  // namespace
}  // namespace qev::net::endpoint
