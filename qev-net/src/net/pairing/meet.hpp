#pragma once
// The host's side of the rendezvous: bind the meeting point of (subnet, step) and answer a
// joiner's probe with the host's real address card.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "net/endpoint.hpp"
#include "net/pairing/rendezvous.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

namespace qev::net::pairing::meet {

inline constexpr std::string_view kKeyLabel = "qev-core/pairing/rendezvous-id/v1";
// A probe is read and thrown away; anything longer is refused.
inline constexpr std::size_t kMaxProbe = 4096;
// A joiner has this long from its attempt being accepted until its answer is written (its
// handshake, its stream and its probe included); then its connection is released.
inline constexpr std::chrono::seconds kAnswerLimit{10};
// After the answer the joiner is expected to close; it is given this long to read the answer.
inline constexpr std::chrono::seconds kLingerLimit{5};

class MeetError {
 public:
  struct Protocol {
    std::string text;
    bool operator==(const Protocol&) const = default;
  };
  static MeetError endpoint(endpoint::EndpointError e) { return MeetError(std::move(e)); }
  static MeetError protocol(std::string text) { return MeetError(Protocol{std::move(text)}); }

  bool is_endpoint() const { return std::holds_alternative<endpoint::EndpointError>(v_); }
  bool is_protocol() const { return std::holds_alternative<Protocol>(v_); }
  const std::variant<endpoint::EndpointError, Protocol>& value() const { return v_; }
  std::string message() const;
  bool operator==(const MeetError&) const = default;

 private:
  // Constrained: clang otherwise recurses through std::expected's constructor checks.
  template <class V>
    requires(std::same_as<V, endpoint::EndpointError> || std::same_as<V, Protocol>)
  explicit MeetError(V v) : v_(std::move(v)) {}
  std::variant<endpoint::EndpointError, Protocol> v_;
};

[[nodiscard]] identity::IdentityKey rendezvous_key(const rendezvous::Secret& secret);

// Binds the rendezvous endpoint of (subnet, step) with "qev-core/pair-meet/0" alone; the
// endpoint's own error comes back unchanged.
[[nodiscard]] rt::Task<std::expected<endpoint::Endpoint, endpoint::EndpointError>> bind(
    std::string subnet, uint64_t step, endpoint::RelayChoice relay, bool local_discovery_off,
    endpoint::BindMode bind);

// Answers exactly one joiner: next_joiner, then answer. Call again for the next joiner; a
// failed answer leaves the endpoint usable.
[[nodiscard]] rt::Task<std::expected<void, MeetError>> serve(endpoint::Endpoint endpoint,
                                                             endpoint::AddressCard card);

// The next joiner's attempt on the rendezvous endpoint; "meet endpoint closed" (as a bind
// error) once the endpoint is closed.
[[nodiscard]] rt::Task<std::expected<endpoint::Incoming, MeetError>> next_joiner(endpoint::Endpoint endpoint);

// One joiner's answer: accept the attempt, wait for its probe to end, send the 4-byte
// big-endian length and the card's compact JSON, finish, and give the joiner kLingerLimit to
// close. Everything up to the answer is bounded by kAnswerLimit ("answer: ... timed out").
// Answers of different joiners are independent: callers run one of these per joiner.
[[nodiscard]] rt::Task<std::expected<void, MeetError>> answer(endpoint::Incoming incoming,
                                                              endpoint::AddressCard card);

}  // namespace qev::net::pairing::meet
