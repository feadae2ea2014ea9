#pragma once
// What the QUIC benches share: this process's resident size, a loopback endpoint, and taking
// the one connection a bench's server serves.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "net/quic/quic.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

namespace qev::bench {

inline long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long size = 0, res = 0;
  f >> size >> res;
  return res * (sysconf(_SC_PAGESIZE) / 1024);
}

// An endpoint on 127.0.0.1 offering the one-byte protocol `alpn`; the bench ends if it cannot bind.
inline net::quic::Endpoint loopback_endpoint(rt::Runtime& rt, const identity::IdentityKey& k, char alpn) {
  using namespace net::quic;
  EndpointConfig cfg{k, {Bytes{static_cast<uint8_t>(alpn)}}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, {}, {}};
  // One client key on one address opens every connection of a run.
  cfg.max_conns_per_address = cfg.max_conns_per_key = size_t{1} << 20;
  auto ep = Endpoint::bind(rt.handle(), cfg);
  if (!ep) std::exit(1);
  return *ep;
}

// The endpoint's first incoming connection, once its handshake is done; nothing if it failed.
inline rt::Task<std::optional<net::quic::Connection>> accept_one(net::quic::Endpoint ep) {
  auto inc = co_await ep.accept();
  if (!inc) co_return std::nullopt;
  auto c = inc->accept();
  if (!c) co_return std::nullopt;
  auto conn = co_await c->wait();
  if (!conn) co_return std::nullopt;
  co_return std::move(*conn);
}

}  // namespace qev::bench
