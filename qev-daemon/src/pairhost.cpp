/*
 * Host side of one pairing connection. serve_pairing takes a slot from the shared limiter, loads
 * the subnet store (detached subnets dropped) and the roster, and runs the responder ceremony
 * under a time limit on the ceremony clock. On success it records the joiner's remote card in the
 * peer-address file. It then applies, in one roster update, the host's own entries, the registry
 * rekey check, the removal of the joiner's tombstone and the joiner's roster entry. The helpers
 * turn a connection's remote address into card JSON and build those roster entries.
 */
#include "pairhost.hpp"

#include <atomic>

#include "attachment.hpp"
#include "diag.hpp"
#include "epoch.hpp"
#include "machineid.hpp"
#include "net/pairing/ntp.hpp"
#include "peeraddrs.hpp"
#include "perch.hpp"
#include "registryhost.hpp"

namespace qev::pairhost {

namespace ep = net::endpoint;
namespace wire = net::pairing::wire;

namespace {

// Milliseconds allowed for one ceremony, read afresh at the start of each one; relaxed order
// suffices because it is a lone value that nothing else is ordered against.
std::atomic<int64_t> g_ceremony_limit_ms{static_cast<int64_t>(kCeremonyLimitSecs) * 1000};

// None for a card with no addresses, so both the roster address and the peer-address seed are
// skipped rather than storing an empty card.
std::optional<json::Value> card_json(const ep::AddressCard& card) {
  if (card.addrs.empty()) return std::nullopt;
  json::Value value = ep::to_json(card);
  // A card that cannot be written (text that is not UTF-8) is no card.
  if (!json::compact(value)) return std::nullopt;
  return value;
}

}  // namespace

void set_ceremony_limit_for_tests(std::chrono::milliseconds limit) {
  g_ceremony_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

uint64_t now_secs() { return net::pairing::ntp::corrected_now(); }

std::optional<json::Value> remote_card(const ep::Connection& connection) {
  return card_json(ep::remote_addr(connection));
}

void seed_peer_addrs(const ep::Connection& connection, std::string_view joiner_hex) {
  auto card = card_json(ep::remote_addr(connection));
  if (!card) return;
  auto recorded = peeraddrs::record(peeraddrs::path(), joiner_hex, std::move(*card));
  if (!recorded) diag::keyed_tight("PEER_ADDR_SEED_FAIL", std::string(joiner_hex) + ": " + recorded.error().message());
}

// One entry per subnet record in the given store, so detached subnets dropped from it get none. An
// unknown machine name or identifier is stored as an empty string, and the address is left unset.
// It is called both on the loaded roster and again inside the update on the fresh one.
void upsert_self_entries(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_hex) {
  const std::string label = peeraddrs::machine_name().value_or("");
  const std::string machine_id = machineid::machine_id().value_or("");
  const uint64_t lease_epoch = epoch::EpochFile::load().value();
  const std::string last_seen = std::to_string(now_secs());
  for (const auto& record : subnets.subnets) {
    roster.upsert_parts(record.name, own_hex, label, machine_id, std::nullopt, last_seen, lease_epoch);
  }
}

// Without an intro, the label and machine identifier are empty; the lease epoch is always 0 for a
// joiner.
roster::UpsertOutcome upsert_joiner_entry(roster::RosterStore& roster, std::string_view subnet,
                                          std::string_view joiner_hex, const std::optional<wire::Intro>& intro,
                                          const ep::Connection& connection) {
  roster::RosterEntry entry;
  entry.pubkey_hex = std::string(joiner_hex);
  entry.subnet = std::string(subnet);
  entry.label = intro ? intro->label : std::string();
  entry.machine_id = intro ? intro->machine_id : std::string();
  entry.address = remote_card(connection);
  entry.last_seen = std::to_string(now_secs());
  entry.lease_epoch = 0;
  return roster.upsert(std::move(entry));
}

rt::Task<void> serve_pairing(ep::Connection connection, identity::PublicKey own_key, PairLimiter limiter) {
  // At the limiter's cap the connection is closed with the busy code before any store is loaded.
  auto slot = limiter->try_lock();
  if (!slot) {
    connection.close(kBusyCode, kBusyReason);
    co_return;
  }

  subnet::SubnetStore subnets = subnet::SubnetStore::load();
  attachment::AttachmentStore::load().drop_detached(subnets);
  roster::RosterStore roster = roster::RosterStore::load();
  upsert_self_entries(roster, subnets, identity::public_key_hex(own_key));
  const uint64_t now = now_secs();

  const auto limit = std::chrono::milliseconds(g_ceremony_limit_ms.load(std::memory_order_relaxed));
  // The result has two layers: no value means the time limit ran out, an inner error means the
  // ceremony failed, otherwise it carries the host outcome.
  auto ceremony = rt::with_timeout(limit, wire::responder_ceremony(connection, own_key, subnets, roster, **slot, now));
  auto result = co_await std::move(ceremony);

  if (!result) {
    diag::keyed("PAIRING_TIMEOUT", "ceremony exceeded " + std::to_string(kCeremonyLimitSecs) + "s");
  } else if (!*result) {
    diag::keyed("PAIRING_ATTEMPT_FAIL", result->error().message());
  } else {
    const wire::HostOutcome& outcome = **result;
    seed_peer_addrs(connection, outcome.joiner_hex);
    // The changes go into the file as it is now, in one step: another host sharing this data
    // folder may have saved since the load, and a file that cannot be read is not replaced.
    auto saved = roster::RosterStore::update([&](roster::RosterStore& fresh) {
      upsert_self_entries(fresh, subnets, identity::public_key_hex(own_key));
      if (outcome.intro) {
        registryhost::record_machine(fresh, outcome.subnet, outcome.joiner_hex, *outcome.intro,
                                     perch::identity_dir() / "registry");
      }
      (void)fresh.clear_tombstone(outcome.subnet, outcome.joiner_hex);
      (void)upsert_joiner_entry(fresh, outcome.subnet, outcome.joiner_hex, outcome.intro, connection);
    });
    if (saved) {
      diag::keyed("PAIRED", "joiner " + outcome.joiner_hex + " recorded in subnet '" + outcome.subnet + "'");
    } else {
      diag::keyed("PAIRING_ROSTER_SAVE_FAIL", saved.error().message());
    }
  }

  // The slot is released before the closing wait, so a joiner that is slow to close does not hold
  // back the next ceremony.
  slot->release();
  // The joiner gets time to read the last frames before the connection's last handle goes.
  auto closing = rt::with_timeout(std::chrono::duration_cast<rt::Duration>(kClosingWait), connection.closed());
  (void)co_await std::move(closing);
}

}  // namespace qev::pairhost
