#include "net/endpoint.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "proto/fatal.hpp"

namespace qev::net::endpoint {

std::string EndpointError::message() const {
  switch (kind_) {
    case Kind::Bind:
      return "endpoint bind failed: " + text_;
    case Kind::Connect:
      return "connect failed: " + text_;
  }
  return text_;
}

void AddressCard::add(TransportAddr a) {
  if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
}

std::vector<quic::UdpAddr> AddressCard::ip_addrs() const {
  std::vector<quic::UdpAddr> out;
  for (const auto& a : addrs)
    if (auto* ip = std::get_if<quic::UdpAddr>(&a)) out.push_back(*ip);
  return out;
}

std::string socket_addr_text(const quic::UdpAddr& a) {
  auto ip = a.address();
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    std::string s = v6.to_string();
    return "[" + s + "]:" + std::to_string(a.port());
  }
  return ip.to_string() + ":" + std::to_string(a.port());
}

nlohmann::ordered_json to_json(const AddressCard& card) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = identity::hex_encode(card.id);
  auto addrs = nlohmann::ordered_json::array();
  for (const auto& a : card.addrs) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    if (auto* r = std::get_if<RelayUrl>(&a)) {
      e["Relay"] = r->url;
    } else if (auto* ip = std::get_if<quic::UdpAddr>(&a)) {
      e["Ip"] = socket_addr_text(*ip);
    } else if (auto* c = std::get_if<CustomAddr>(&a)) {
      nlohmann::ordered_json data = nlohmann::ordered_json::object();
      if (c->data.size() <= 30) {
        nlohmann::ordered_json inl = nlohmann::ordered_json::object();
        inl["size"] = c->data.size();
        auto bytes = nlohmann::ordered_json::array();
        for (size_t i = 0; i < 30; ++i) bytes.push_back(i < c->data.size() ? c->data[i] : 0);
        inl["data"] = std::move(bytes);
        data["Inline"] = std::move(inl);
      } else {
        auto bytes = nlohmann::ordered_json::array();
        for (auto b : c->data) bytes.push_back(b);
        data["Heap"] = std::move(bytes);
      }
      nlohmann::ordered_json cj = nlohmann::ordered_json::object();
      cj["id"] = c->id;
      cj["data"] = std::move(data);
      e["Custom"] = std::move(cj);
    }
    addrs.push_back(std::move(e));
  }
  j["addrs"] = std::move(addrs);
  return j;
}

std::shared_ptr<const quic::TransportSettings> transport_config() {
  auto s = std::make_shared<quic::TransportSettings>();
  s->keep_alive = std::chrono::seconds(15);
  s->idle_timeout = std::chrono::seconds(60);
  // ngtcp2 takes the idle timeout in nanoseconds (a u64): 60 s always fits.
  if (s->idle_timeout.count() <= 0 ||
      static_cast<uint64_t>(s->idle_timeout.count()) > UINT64_MAX / 1'000'000)
    qev::fatal("60s is a valid QUIC idle timeout");
  return s;
}

rt::Task<std::expected<Endpoint, EndpointError>> bind(EndpointOptions options) {
  auto runtime = rt::Handle::current();
  if (!runtime) co_return std::unexpected(EndpointError::Bind("no async runtime on this thread"));
  quic::EndpointConfig cfg{options.secret_key, options.alpns, {}, *transport_config(), {}};
  using asio::ip::address_v4;
  using asio::ip::address_v6;
  switch (options.bind.kind()) {
    case BindMode::Kind::Default:
      // The default configuration binds every interface on ports the OS picks.
      cfg.bind_addrs = {quic::UdpAddr(address_v4::any(), 0), quic::UdpAddr(address_v6::any(), 0)};
      break;
    case BindMode::Kind::LoopbackOnly:
      cfg.bind_addrs = {quic::UdpAddr(address_v4::loopback(), 0), quic::UdpAddr(address_v6::loopback(), 0)};
      break;
    case BindMode::Kind::AllInterfaces:
      cfg.bind_addrs = {quic::UdpAddr(address_v4::any(), options.bind.port()),
                        quic::UdpAddr(address_v6::any(), options.bind.port())};
      break;
  }
  // Relays are not provided here; a custom map's URLs are still advertised.
  if (options.relay.kind() == RelayChoice::Kind::Custom && options.relay.map())
    cfg.relay_urls = options.relay.map()->urls;
  // Local discovery (multicast DNS) is not provided on this platform: the flag is accepted.
  auto ep = quic::Endpoint::bind(*runtime, std::move(cfg));
  if (!ep) co_return std::unexpected(EndpointError::Bind(ep.error().text));
  co_return std::move(*ep);
}

rt::Task<std::optional<Incoming>> accept(const Endpoint& endpoint) { return endpoint.accept(); }

namespace {

// How long a dial attempt runs alone before the next address starts (RFC 8305's
// "Connection Attempt Delay"); a failed attempt starts the next one at once.
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

// The shared state of one multi-address dial: the attempts report here, the dialer waits here.
struct DialRace {
  std::mutex mu;
  std::optional<Connection> winner;
  std::vector<std::optional<std::string>> failures;  // per address, once it failed
  size_t failed = 0;
  std::vector<rt::Waker<bool>> waiters;

  void wake(std::unique_lock<std::mutex>& l) {
    auto ws = std::move(waiters);
    waiters.clear();
    l.unlock();
    for (auto& w : ws) w.wake(true);
  }
};

rt::Task<void> dial_attempt(Endpoint endpoint, quic::UdpAddr addr, identity::Bytes32 id, Bytes alpn,
                            std::shared_ptr<DialRace> race, size_t index) {
  auto c = co_await endpoint.connect(addr, id, std::move(alpn));
  std::unique_lock l(race->mu);
  if (c) {
    if (race->winner) {
      l.unlock();
      c->close(0, std::string_view("another address won"));  // a later success: not needed
      co_return;
    }
    race->winner = std::move(*c);
  } else {
    race->failures[index] = c.error().text;
    ++race->failed;
  }
  race->wake(l);
}

// Waits until `done()` holds (checked under the race's lock) or the time is up.
rt::Task<bool> wait_race(std::shared_ptr<DialRace> race, std::function<bool()> done) {
  {
    // Settled already: no parking, which would resume this task only after one more trip
    // through the scheduler.
    std::lock_guard l(race->mu);
    if (done()) co_return true;
  }
  auto [ok] = co_await rt::park<bool>(
      [&](rt::Waker<bool> w) {
        std::unique_lock l(race->mu);
        if (done()) {
          l.unlock();
          w.wake(true);
          return;
        }
        std::erase_if(race->waiters, [](const rt::Waker<bool>& x) { return !x.pending(); });
        race->waiters.push_back(std::move(w));
      },
      [](rt::Waker<bool> w) { w.wake(false); });
  if (!ok) throw std::system_error(asio::error::operation_aborted);
  co_return true;
}

}  // namespace

rt::Task<std::expected<Connection, EndpointError>> connect(const Endpoint& endpoint, AddressCard peer, Bytes alpn) {
  auto addrs = peer.ip_addrs();
  if (addrs.empty()) {
    bool relay = std::any_of(peer.addrs.begin(), peer.addrs.end(),
                             [](const TransportAddr& a) { return std::holds_alternative<RelayUrl>(a); });
    co_return std::unexpected(EndpointError::Connect(
        relay ? "no direct address for the peer and relays are not supported on this platform"
              : "the peer's address card holds no usable address"));
  }
  // Only the families the endpoint has a socket for.
  auto local = endpoint.local_addrs();
  auto have = [&](bool v6) {
    return std::any_of(local.begin(), local.end(), [&](const quic::UdpAddr& l) { return l.address().is_v6() == v6; });
  };
  std::erase_if(addrs, [&](const quic::UdpAddr& a) { return !have(a.address().is_v6()); });
  if (addrs.empty())
    co_return std::unexpected(EndpointError::Connect("no address of the peer matches this endpoint's address families"));
  auto runtime = rt::Handle::current();
  if (!runtime) co_return std::unexpected(EndpointError::Connect("no async runtime on this thread"));
  if (addrs.size() == 1) {
    // Nothing to race: the dial runs in this task, which resumes as soon as the handshake is
    // done rather than after a spawned attempt reports back.
    auto c = co_await endpoint.connect(addrs[0], peer.id, std::move(alpn));
    if (!c) co_return std::unexpected(EndpointError::Connect(c.error().text));
    co_return std::move(*c);
  }

  // Staggered attempts: the next address starts kAttemptDelay after the previous one, or at
  // once when every started attempt has failed; the first established connection wins.
  auto race = std::make_shared<DialRace>();
  race->failures.resize(addrs.size());
  std::vector<rt::TaskHandle> attempts;
  // Whatever way this dial ends (won, all failed, or cancelled by the caller), attempts still
  // in their handshake are aborted: their handles go, which closes them.
  struct AbortAll {
    std::vector<rt::TaskHandle>& tasks;
    ~AbortAll() {
      for (auto& t : tasks) t.abort();
    }
  } abort_all{attempts};
  for (size_t i = 0; i < addrs.size(); ++i) {
    attempts.push_back(runtime->spawn(dial_attempt(endpoint, addrs[i], peer.id, alpn, race, i)));
    if (i + 1 == addrs.size()) break;
    const size_t started = i + 1;
    (void)co_await rt::with_timeout(kAttemptDelay, wait_race(race, [&race, started] {
                                      return race->winner.has_value() || race->failed == started;
                                    }));
    std::lock_guard l(race->mu);
    if (race->winner) break;
  }
  (void)co_await wait_race(race, [&race, n = attempts.size()] { return race->winner.has_value() || race->failed == n; });
  std::lock_guard l(race->mu);
  if (race->winner) co_return std::move(*race->winner);
  std::string text;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (!text.empty()) text += "; ";
    text += socket_addr_text(addrs[i]) + ": " + race->failures[i].value_or("not tried");
  }
  co_return std::unexpected(EndpointError::Connect(text));
}

rt::Task<std::expected<Connection, EndpointError>> connect_net(const Endpoint& endpoint, AddressCard peer) {
  return connect(endpoint, std::move(peer), alpn_bytes(ALPN_NET));
}

namespace {

// The host's interface addresses of one family (link-local IPv6 left out: it needs a scope).
std::vector<asio::ip::address> interface_addrs(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(a->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &a->sin6_addr, 16);
      asio::ip::address_v6 addr(b);
      if (!addr.is_link_local()) out.push_back(addr);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

AddressCard own_addr(const Endpoint& endpoint) {
  AddressCard card;
  card.id = endpoint.id();
  for (const auto& a : endpoint.local_addrs()) {
    if (a.address().is_unspecified()) {
      // Wildcard binds report the host's interface addresses with the bound port.
      for (const auto& ip : interface_addrs(a.address().is_v6())) card.add(quic::UdpAddr(ip, a.port()));
    } else {
      card.add(a);
    }
  }
  for (const auto& u : endpoint.relay_urls()) card.add(RelayUrl{u});
  return card;
}

AddressCard remote_addr(const Connection& connection) {
  AddressCard card;
  card.id = connection.remote_id();
  for (const auto& p : connection.paths())
    if (!p.closed) card.add(p.remote);
  return card;
}

identity::PublicKey public_key(const Endpoint& endpoint) {
  auto id = endpoint.id();
  auto pk = identity::public_key_from_bytes(std::span<const uint8_t, 32>(id));
  if (!pk) qev::fatal("an endpoint identifier is always a valid Ed25519 public key");
  return *pk;
}

std::string id_hex(const Endpoint& endpoint) { return identity::public_key_hex(public_key(endpoint)); }

}  // namespace qev::net::endpoint
