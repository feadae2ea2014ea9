#pragma once
// Small fixtures shared by the net and daemon tests.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "net/endpoint.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

namespace qev::testsupport {

// The public key of the seed made of 32 copies of `b`.
inline identity::PublicKey key_of(uint8_t b) {
  std::array<uint8_t, 32> s;
  s.fill(b);
  return identity::from_secret_bytes(s).public_key();
}

// A fresh endpoint on the loopback addresses with no relays and no discovery; a failed bind
// fails the running test and yields an empty handle.
inline net::endpoint::Endpoint bind_loopback(rt::Runtime& runtime) {
  namespace ep = net::endpoint;
  ep::EndpointOptions o{.secret_key = identity::generate(),
                        .relay = ep::RelayChoice::Disabled(),
                        .local_discovery_off = true,
                        .alpns = {ep::alpn_bytes(ep::ALPN_NET)},
                        .bind = ep::BindMode::LoopbackOnly()};
  auto bound = runtime.block_on(ep::bind(std::move(o)));
  if (!bound) ADD_FAILURE() << bound.error().message();
  return bound.value_or(ep::Endpoint{});
}

}  // namespace qev::testsupport
