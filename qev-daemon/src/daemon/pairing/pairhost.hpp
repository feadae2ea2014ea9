#pragma once
// The pairing host: serves "qev-core/pair/0" connections one at a time per host, runs the
// responder ceremony against the identity folder's subnets and roster, and records a joiner
// after a successful one. (The rendezvous advertiser lives in this module as well.)
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/pairing/pairhost_meet.hpp"
#include "net/endpoint.hpp"
#include "net/pairing/ratelimit.hpp"
#include "net/pairing/wire.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"
#include "store/json.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace qev::pairhost {

// The host's limiter behind its try-only lock; holding the lock is holding the pairing slot.
using PairLimiter = std::shared_ptr<rt::TrySlot<net::pairing::ratelimit::RateLimiter>>;

inline constexpr uint64_t kBusyCode = 1;
inline constexpr std::string_view kBusyReason = "pairing busy";
inline constexpr uint64_t kCeremonyLimitSecs = 60;
inline constexpr std::chrono::seconds kClosingWait{10};
// A joiner sends its Hello as soon as its stream is open; one that has not within this bound
// is closed (code 1, kHelloLateReason) without a line. The pairing slot is taken only once the
// Hello is in, so a silent connection never holds it.
inline constexpr std::chrono::seconds kHelloLimit{10};
inline constexpr std::string_view kHelloLateReason = "pairing hello timeout";
// Connections still waiting for their Hello, per host. At the cap the one that has waited
// longest is closed (code 1, "pairing busy"): a joiner that speaks at once is never the one.
inline constexpr size_t kMaxAwaitingHello = 32;

// Serves one pairing connection to its end, closing wait included. Never fails outward:
// every outcome is one diagnostic line.
//
// Order of recording and sending: once the joiner's confirmation matched and its Seed is built
// to fit one frame, the joiner is recorded and the roster saved; only after the save succeeded
// are Done true and the Seed sent. A failed save answers Done false (neither side counts the
// pairing); a Seed that then does not go out whole takes the roster entry back (the roster as
// it was before the joiner is saved again) and no PAIRED line is written.
rt::Task<void> serve_pairing(net::endpoint::Connection connection, identity::PublicKey own_key, PairLimiter limiter);

// The host's own entry in every subnet of `subnets` (label, machine id, epoch file, now).
void upsert_self_entries(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_hex);
// The joiner's entry with lease epoch 0: inserted when missing, an existing one is kept.
roster::UpsertOutcome upsert_joiner_entry(roster::RosterStore& roster, std::string_view subnet,
                                          std::string_view joiner_hex,
                                          const std::optional<net::pairing::wire::Intro>& intro,
                                          const net::endpoint::Connection& connection);
// Records the joiner's card in peer-addrs.json; a failure is reported, never returned.
void seed_peer_addrs(const net::endpoint::Connection& connection, std::string_view joiner_hex);
// The joiner's address card, or none when the connection knows no transport address for it.
[[nodiscard]] std::optional<json::Value> remote_card(const net::endpoint::Connection& connection);
// Unix seconds on the ceremony clock (SNTP-corrected).
[[nodiscard]] uint64_t now_secs();

// Tests only: a shorter ceremony bound (the product keeps 60 s). The timeout line still names
// the product's limit.
void set_ceremony_limit_for_tests(std::chrono::milliseconds limit);
void set_hello_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace qev::pairhost
