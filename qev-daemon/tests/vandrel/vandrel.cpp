// End-to-end: two hosts in this process on loopback, A dials B, the rosters are checked.
#include <array>

#include "daemon/testing/vandrel_fixtures.hpp"
#include "harness.hpp"
#include "proto/fatal.hpp"

using namespace vandrel;
using harness::check;
using harness::check_eq;
using qev::nethost::Json;

namespace {

// Both hosts use the same home seed. B's work seed differs from the one A uses for "work".
constexpr uint8_t kHomeSeed = 0x11;
constexpr uint8_t kWorkSeed = 0x22;
constexpr uint8_t kWrongWorkSeed = 0x23;  // A's "work": same name, another seed
// Fixed secret bytes, so C's identity is the same on every run; C never starts a host.
constexpr std::array<uint8_t, 32> kSeedC{0xc0, 0x01, 0xc0, 0x02, 0xc0, 0x03, 0xc0, 0x04, 0xc0, 0x05, 0xc0,
                                         0x06, 0xc0, 0x07, 0xc0, 0x08, 0xc0, 0x09, 0xc0, 0x0a, 0xc0, 0x0b,
                                         0xc0, 0x0c, 0xc0, 0x0d, 0xc0, 0x0e, 0xc0, 0x0f, 0xc0, 0x10};
constexpr std::array<uint8_t, 32> kSeedD{0xd0, 0x01, 0xd0, 0x02, 0xd0, 0x03, 0xd0, 0x04, 0xd0, 0x05, 0xd0,
                                         0x06, 0xd0, 0x07, 0xd0, 0x08, 0xd0, 0x09, 0xd0, 0x0a, 0xd0, 0x0b,
                                         0xd0, 0x0c, 0xd0, 0x0d, 0xd0, 0x0e, 0xd0, 0x0f, 0xd0, 0x10};

// C is known only to B, under "work", which A cannot prove. The wrapped hooks record what B's
// snapshot is asked for and what A is handed, so a leak would show in either record.
void roster_exchange_never_leaks_unproven_subnets() {
  const auto a = qev::identity::generate();
  const auto b = qev::identity::generate();
  const std::string a_hex = hex_of(a), b_hex = hex_of(b);
  std::string c_hex;
  {
    const auto c = qev::identity::from_secret_bytes(kSeedD);
    c_hex = hex_of(c);
  }
  // Each host has its own roster, so A learns only what the exchange brings.
  SharedRoster roster_a = new_roster(), roster_b = new_roster();
  {
    auto g = roster_b->lock("B's roster");
    (void)g->upsert(qev::roster::RosterEntry{c_hex, "work", "d", "d", std::nullopt, "1699999999", 1});
  }
  // Every proven set B's snapshot is asked for, and every subnet A is handed.
  auto asked = std::make_shared<qev::Mutex<std::vector<qev::nethost::ProvenSet>>>();
  // Shared pointers let the wrapping lambdas keep these alive inside the hosts' hooks. The mutex
  // covers the hooks filling them while this thread reads.
  auto handed = std::make_shared<qev::Mutex<std::vector<std::string>>>();
  {
    // A also names "work", with a wrong seed: the common list is then {"home", "work"}, and only
    // a host that asks `snapshot` for the proven set (not the common list) keeps "work" home.
    NetHost host_a = start_host(a, {subnet_spec("home", kHomeSeed, 1), subnet_spec("work", kWrongWorkSeed, 1)});
    NetHost host_b = start_host(b, {subnet_spec("home", kHomeSeed, 1), subnet_spec("work", kWorkSeed, 1)});
    RosterHooks hooks_a = hooks_over(roster_a, a_hex);
    RosterHooks hooks_b = hooks_over(roster_b, b_hex);
    // The old apply is captured by value and called after the record's lock is released.
    // Tombstones are recorded as well, so a removal for "work" would also count as a leak.
    hooks_a.apply = [inner = hooks_a.apply, handed](std::vector<qev::roster::RosterEntry> m,
                                                    std::vector<qev::roster::Tombstone> t) {
      {
        auto g = handed->lock("handed subnets");
        for (const auto& e : m) g->push_back(e.subnet);
        for (const auto& e : t) g->push_back(e.subnet);
      }
      inner(std::move(m), std::move(t));
    };
    // Records the proven set before delegating; the card is passed through unchanged.
    hooks_b.snapshot = [inner = hooks_b.snapshot, asked](const qev::nethost::ProvenSet& proven, const Json& card) {
      asked->lock("asked sets")->push_back(proven);
      return inner(proven, card);
    };
    // Set before dialing, so the exchange the dial triggers goes through the wrappers.
    host_a.set_roster_hooks(hooks_a);
    host_b.set_roster_hooks(hooks_b);

    // Hosts go in reverse order at the end of this scope: B first, then A.
    auto dialed = host_a.dial_member(host_b.endpoint_addr());
    // A failed dial throws through qev::fatal and fails the test.
    if (!dialed) qev::fatal("dial: " + dialed.error().message());

    {
      // Read with no wait_until: these checks count on A's side of the exchange being applied once
      // dial_member returns.
      auto g = roster_a->lock("A's roster");
      check(g->is_live("home", b_hex), "A still learned B in home");
      check(!g->get("work", c_hex), "A never received the unproven `work` roster (no cross-subnet leak)");
      check(g->for_subnet("work").members.empty(), "A holds nothing of `work`");
    }
    // B's side is not awaited by the dial, so this polls until B has been asked.
    check(wait_until([&] { return !asked->lock("asked sets")->empty(); }), "B was asked for a snapshot");
    // Copied out under the lock, so the checks below run without holding it.
    const auto asked_sets = *asked->lock("asked sets");
    for (const auto& set : asked_sets) {
      check_eq(set, qev::nethost::ProvenSet{"home"}, "B's snapshot is asked for the proven set only");
    }
    const auto handed_subnets = *handed->lock("handed subnets");
    for (const auto& subnet : handed_subnets) {
      check_eq(subnet, "home", "A is handed nothing of `work`");
    }
  }
}

// C never runs; it exists only as an entry with an address card in B's roster. A should learn C,
// with that card, through B alone.
void roster_propagates_transitively_on_connect() {
  const auto a = qev::identity::generate();
  const auto b = qev::identity::generate();
  const std::string a_hex = hex_of(a), b_hex = hex_of(b);
  std::string c_hex;
  {
    const auto c = qev::identity::from_secret_bytes(kSeedC);
    c_hex = hex_of(c);
  }
  SharedRoster roster_a = new_roster(), roster_b = new_roster();
  Json c_card = Json::object();
  c_card["id"] = c_hex;
  c_card["addrs"] = Json::array({"10.9.9.9:4711"});
  {
    auto g = roster_b->lock("B's roster");
    (void)g->upsert(qev::roster::RosterEntry{c_hex, "home", "c-host", "c-mid", c_card, "1699999999", 2});
  }
  {
    NetHost host_a = start_host(a, {subnet_spec("home", kHomeSeed, 1)});
    NetHost host_b = start_host(b, {subnet_spec("home", kHomeSeed, 1)});
    host_a.set_roster_hooks(hooks_over(roster_a, a_hex));
    host_b.set_roster_hooks(hooks_over(roster_b, b_hex));

    // Hosts go in reverse order at the end of this scope: B first, then A.
    auto dialed = host_a.dial_member(host_b.endpoint_addr());
    if (!dialed) qev::fatal("dial member: " + dialed.error().message());
    // The dialed connection must report B's identity.
    check_eq(dialed->remote_id_hex, b_hex, "handshake proves B");

    {
      auto g = roster_a->lock("A's roster");
      check(g->is_live("home", c_hex), "A learned the offline C transitively via B's roster");
      auto c_entry = g->get("home", c_hex);
      std::optional<Json> c_addr;
      // c_addr stays empty when the entry or its address is missing, so check_eq reports a
      // mismatch instead of reading through null.
      if (c_entry && c_entry->address) c_addr = *c_entry->address;
      check_eq(c_addr, std::optional<Json>(c_card), "A learned C's advertised address (the Mesh-D6 reach precondition)");
      check(g->is_live("home", b_hex), "A learned B (its self-entry)");
      auto b_entry = g->get("home", b_hex);
      check(b_entry && b_entry->address, "B's entry carries B's live address (the self-address advertise flow)");
    }
    // B's side is polled, since the dial returns without waiting for it.
    check(wait_until([&] {
            auto g = roster_b->lock("B's roster");
            return g->is_live("home", a_hex);
          }),
          "B learned A over the same proven connection");
  }
}

}  // namespace

// harness::main reads the command line, runs or lists these tests, and its result becomes the exit
// status.
int main(int argc, char** argv) {
  // The harness gets the two tests in this order, with their own source positions.
  static const harness::TestDesc tests[] = {
      {"roster_exchange_never_leaks_unproven_subnets", "qev-daemon/tests/vandrel", 185, 4, 48,
       harness::Kind::Integration, false, false, roster_exchange_never_leaks_unproven_subnets},
      {"roster_propagates_transitively_on_connect", "qev-daemon/tests/vandrel", 120, 4, 45,
       harness::Kind::Integration, false, false, roster_propagates_transitively_on_connect},
  };
  return harness::main(tests, argc, argv);
}
