#pragma once
// The system's QUIC endpoint: built and bound with this system's settings, dialled by
// address card, and reported in the system's own types.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/quic/quic.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

namespace qev::net::endpoint {

using Endpoint = quic::Endpoint;
using Connection = quic::Connection;
using Incoming = quic::Incoming;
using Connecting = quic::Connecting;
using SendStream = quic::SendStream;
using RecvStream = quic::RecvStream;
using BiStream = quic::BiStream;
using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view ALPN_NET = "qev-core/net/0";
inline constexpr std::string_view ALPN_PAIR = "qev-core/pair/0";
inline constexpr std::string_view ALPN_PAIR_MEET = "qev-core/pair-meet/0";

inline Bytes alpn_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A set of relay servers (their URLs). Relays are not provided on this platform: the URLs
// only show up in the address card.
struct RelayMap {
  std::vector<std::string> urls;
};

class RelayChoice {
 public:
  enum class Kind : uint8_t { Default = 0, Custom = 1, Disabled = 2 };
  static RelayChoice Default() { return RelayChoice(Kind::Default, nullptr); }
  static RelayChoice Custom(std::shared_ptr<const RelayMap> map) { return RelayChoice(Kind::Custom, std::move(map)); }
  static RelayChoice Disabled() { return RelayChoice(Kind::Disabled, nullptr); }
  RelayChoice() : RelayChoice(Kind::Default, nullptr) {}
  Kind kind() const { return kind_; }
  // The shared map of a Custom choice (copying the choice copies this handle).
  const std::shared_ptr<const RelayMap>& map() const { return map_; }

 private:
  RelayChoice(Kind k, std::shared_ptr<const RelayMap> m) : kind_(k), map_(std::move(m)) {}
  Kind kind_;
  std::shared_ptr<const RelayMap> map_;
};

class BindMode {
 public:
  enum class Kind : uint16_t { Default = 0, LoopbackOnly = 1, AllInterfaces = 2 };
  static BindMode Default() { return BindMode(Kind::Default, 0); }
  static BindMode LoopbackOnly() { return BindMode(Kind::LoopbackOnly, 0); }
  static BindMode AllInterfaces(uint16_t port) { return BindMode(Kind::AllInterfaces, port); }
  BindMode() : BindMode(Kind::Default, 0) {}
  Kind kind() const { return kind_; }
  // Only meaningful for AllInterfaces.
  uint16_t port() const { return port_; }
  bool operator==(const BindMode&) const = default;

 private:
  BindMode(Kind k, uint16_t p) : kind_(k), port_(p) {}
  Kind kind_;
  uint16_t port_;
};

struct EndpointOptions {
  identity::IdentityKey secret_key;
  RelayChoice relay;
  bool local_discovery_off = false;
  std::vector<Bytes> alpns;
  BindMode bind;
};

class EndpointError {
 public:
  enum class Kind { Bind, Connect };
  static EndpointError Bind(std::string text) { return EndpointError(Kind::Bind, std::move(text)); }
  static EndpointError Connect(std::string text) { return EndpointError(Kind::Connect, std::move(text)); }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string message() const;
  bool operator==(const EndpointError&) const = default;

 private:
  EndpointError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

struct RelayUrl {
  std::string url;
  bool operator==(const RelayUrl&) const = default;
};
struct CustomAddr {
  uint64_t id = 0;
  Bytes data;
  bool operator==(const CustomAddr&) const = default;
};
using TransportAddr = std::variant<RelayUrl, quic::UdpAddr, CustomAddr>;

struct AddressCard {
  identity::Bytes32 id{};
  std::vector<TransportAddr> addrs;  // a set: add() keeps each address once

  void add(TransportAddr a);
  std::vector<quic::UdpAddr> ip_addrs() const;
  bool operator==(const AddressCard&) const = default;
};

// The card's JSON: {"id": hex, "addrs": [{"Ip": "..."} | {"Relay": "..."} | {"Custom": {...}}]}.
[[nodiscard]] nlohmann::ordered_json to_json(const AddressCard& card);
// "a.b.c.d:p" or "[v6]:p".
[[nodiscard]] std::string socket_addr_text(const quic::UdpAddr& a);

// Keep-alive 15 s and idle timeout 60 s; everything else stays at the layer's defaults.
[[nodiscard]] std::shared_ptr<const quic::TransportSettings> transport_config();

// Bind on the current runtime (the caller's).
[[nodiscard]] rt::Task<std::expected<Endpoint, EndpointError>> bind(EndpointOptions options);
// The next incoming attempt, or nothing once the endpoint is closed.
[[nodiscard]] rt::Task<std::optional<Incoming>> accept(const Endpoint& endpoint);
[[nodiscard]] rt::Task<std::expected<Connection, EndpointError>> connect(const Endpoint& endpoint, AddressCard peer,
                                                                         Bytes alpn);
[[nodiscard]] rt::Task<std::expected<Connection, EndpointError>> connect_net(const Endpoint& endpoint,
                                                                             AddressCard peer);
[[nodiscard]] AddressCard own_addr(const Endpoint& endpoint);
[[nodiscard]] AddressCard remote_addr(const Connection& connection);
[[nodiscard]] identity::PublicKey public_key(const Endpoint& endpoint);
[[nodiscard]] std::string id_hex(const Endpoint& endpoint);

}  // namespace qev::net::endpoint
