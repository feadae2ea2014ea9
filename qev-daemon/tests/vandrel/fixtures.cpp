/*
 * Test fixtures that back the roster hooks with one mutex-guarded RosterStore, shared by every
 * hook, plus helpers to start a loopback-only host, build subnet specs and poll a condition.
 * snapshot first writes the local node into each proven subnet and then gathers members and
 * tombstones subnet by subnet. apply feeds incoming entries and tombstones back into the same
 * store, and lookup reads from it. A tombstone wins over membership.
 */
#include "daemon/testing/vandrel_fixtures.hpp"

#include <chrono>
#include <thread>

#include "proto/fatal.hpp"

namespace vandrel {

using qev::nethost::Json;
using qev::nethost::MemberStatus;
using qev::nethost::ProvenSet;
using qev::nethost::RosterSnapshot;
using qev::roster::RosterEntry;
using qev::roster::RosterStore;
using qev::roster::Tombstone;

// A shared_ptr lets the test and every hook see the same store.
SharedRoster new_roster() { return std::make_shared<qev::Mutex<RosterStore>>(RosterStore()); }

RosterHooks hooks_over(SharedRoster roster, std::string own_hex) {
  RosterHooks h;
  h.snapshot = [r = roster, own_hex](const ProvenSet& proven, const Json& own_card) {
    auto g = r->lock("shared roster");
    std::optional<Json> own_addr;
    // A null card leaves own_addr empty, so no address is written for this node.
    if (!own_card.is_null()) own_addr = own_card;
    // Each call writes this node's own entry, with fixed label, id and stamp, into every proven
    // subnet before gathering, so the snapshot carries it.
    for (const auto& name : proven) g->upsert_parts(name, own_hex, "lbl", "mid", own_addr, "1700000000", 5);
    RosterSnapshot out;
    for (const auto& name : proven) {
      // Parts are taken per proven subnet. Subnets that are not proven contribute nothing.
      RosterStore part = g->for_subnet(name);
      for (auto& m : part.members) out.members.push_back(std::move(m));
      for (auto& t : part.tombstones) out.tombstones.push_back(std::move(t));
    }
    return out;
  };
  h.apply = [r = roster](std::vector<RosterEntry> members, std::vector<Tombstone> tombstones) {
    auto g = r->lock("shared roster");
    for (const auto& m : members) (void)g->upsert(m);
    for (const auto& t : tombstones) g->tombstone(t.subnet, t.pubkey_hex, t.stamp);
  };
  h.lookup = [r = roster](const std::string& subnet, const std::string& peer_hex) {
    auto g = r->lock("shared roster");
    // The tombstone check comes first, so a peer that is both tombstoned and stored reads as
    // Tombstoned.
    if (g->is_tombstoned(subnet, peer_hex)) return MemberStatus::Tombstoned;
    if (g->get(subnet, peer_hex)) return MemberStatus::Member;
    return MemberStatus::Unknown;
  };
  h.adopt_seed = [](const std::string&, std::span<const uint8_t>, uint64_t) { return false; };
  // This drops only the local reference. Each lambda holds its own copy, so the store lives on.
  roster.reset();
  return h;
}

SubnetsProvider subnets_provider(std::vector<MeshSubnet> subnets) {
  return [list = std::move(subnets)] { return list; };
}

MeshSubnet subnet_spec(const std::string& name, uint8_t seed_byte, uint64_t epoch) {
  return MeshSubnet{name, std::vector<uint8_t>(20, seed_byte), std::nullopt, epoch};
}

NetHost start_host(const qev::identity::IdentityKey& identity, std::vector<MeshSubnet> subnets) {
  qev::nethost::NetHostConfig cfg{qev::net::endpoint::RelayChoice::Disabled(), identity};
  cfg.subnets = subnets_provider(std::move(subnets));
  cfg.bind = qev::net::endpoint::BindMode::LoopbackOnly();
  cfg.local_discovery_off = true;
  auto host = NetHost::start(std::move(cfg));
  if (!host) qev::fatal("net host start: " + host.error().message());
  return std::move(*host);
}

bool wait_until(const std::function<bool()>& probe) {
  // 400 tries, 5 ms apart, bound the wait at about 2 s plus probe time. There is no probe after
  // the final sleep.
  for (int i = 0; i < 400; ++i) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string hex_of(const qev::identity::IdentityKey& key) {
  return qev::identity::public_key_hex(qev::identity::public_key(key));
}

}  // namespace vandrel
