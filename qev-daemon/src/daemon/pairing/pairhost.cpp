#include "daemon/pairing/pairhost.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "daemon/machine/machineid.hpp"
#include "daemon/pairing/registryhost.hpp"
#include "net/pairing/ntp.hpp"
#include "proto/diag.hpp"
#include "store/attachment.hpp"
#include "store/epoch.hpp"
#include "store/peeraddrs.hpp"
#include "store/perch.hpp"

namespace qev::pairhost {

namespace ep = net::endpoint;
namespace wire = net::pairing::wire;

namespace {

std::atomic<int64_t> g_ceremony_limit_ms{static_cast<int64_t>(kCeremonyLimitSecs) * 1000};
std::atomic<int64_t> g_hello_limit_ms{std::chrono::milliseconds(kHelloLimit).count()};

// The connections of each host (keyed by its limiter) that have not sent their Hello yet.
class AwaitingHello {
 public:
  static AwaitingHello& instance() {
    static AwaitingHello table;
    return table;
  }

  // Enters `connection`; closes the longest waiting one of the same host when over the cap.
  uint64_t enter(const void* host, const ep::Connection& connection) {
    std::optional<ep::Connection> evicted;
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++next_id_;
      auto& queue = by_host_[host];
      queue.emplace_back(id, connection);
      if (queue.size() > kMaxAwaitingHello) {
        evicted = std::move(queue.front().second);
        queue.pop_front();
      }
    }
    if (evicted) evicted->close(kBusyCode, kBusyReason);
    return id;
  }

  // False when the entry was evicted meanwhile.
  bool leave(const void* host, uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = by_host_.find(host);
    if (it == by_host_.end()) return false;
    auto& queue = it->second;
    bool found = false;
    for (auto q = queue.begin(); q != queue.end(); ++q) {
      if (q->first == id) {
        queue.erase(q);
        found = true;
        break;
      }
    }
    if (queue.empty()) by_host_.erase(it);
    return found;
  }

 private:
  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::map<const void*, std::deque<std::pair<uint64_t, ep::Connection>>> by_host_;
};

// Leaves the table on every path, the task's abort included.
class AwaitingTicket {
 public:
  AwaitingTicket(const void* host, const ep::Connection& connection)
      : host_(host), id_(AwaitingHello::instance().enter(host, connection)) {}
  ~AwaitingTicket() { (void)leave(); }
  AwaitingTicket(const AwaitingTicket&) = delete;
  AwaitingTicket& operator=(const AwaitingTicket&) = delete;
  // True when this connection was still waiting (not evicted).
  bool leave() {
    if (!host_) return still_;
    still_ = AwaitingHello::instance().leave(host_, id_);
    host_ = nullptr;
    return still_;
  }

 private:
  const void* host_;
  uint64_t id_;
  bool still_ = false;
};

std::optional<json::Value> card_json(const ep::AddressCard& card) {
  if (card.addrs.empty()) return std::nullopt;
  json::Value value = ep::to_json(card);
  // A card that cannot be written (text that is not UTF-8) is no card.
  if (!json::compact(value)) return std::nullopt;
  return value;
}

// The joiner's entry and tombstone in one subnet as they were before it was recorded, so a
// pairing that did not complete takes back only its own change.
struct JoinerUndo {
  std::string subnet;
  std::string joiner_hex;
  std::vector<roster::RosterEntry> entries;
  std::vector<roster::Tombstone> tombstones;

  bool mine(const auto& item) const { return item.subnet == subnet && item.pubkey_hex == joiner_hex; }
  void remember(const roster::RosterStore& roster) {
    entries.clear();
    tombstones.clear();
    for (const auto& e : roster.members) if (mine(e)) entries.push_back(e);
    for (const auto& t : roster.tombstones) if (mine(t)) tombstones.push_back(t);
  }
  void restore(roster::RosterStore& roster) const {
    std::erase_if(roster.members, [&](const auto& e) { return mine(e); });
    std::erase_if(roster.tombstones, [&](const auto& t) { return mine(t); });
    roster.members.insert(roster.members.end(), entries.begin(), entries.end());
    roster.tombstones.insert(roster.tombstones.end(), tombstones.begin(), tombstones.end());
  }
};

}  // namespace

void set_ceremony_limit_for_tests(std::chrono::milliseconds limit) {
  g_ceremony_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

void set_hello_limit_for_tests(std::chrono::milliseconds limit) {
  g_hello_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

uint64_t now_secs() { return net::pairing::ntp::corrected_now(); }

std::optional<json::Value> remote_card(const ep::Connection& connection) {
  return card_json(ep::remote_addr(connection));
}

void seed_peer_addrs(const ep::Connection& connection, std::string_view joiner_hex) {
  auto card = card_json(ep::remote_addr(connection));
  if (!card) return;
  auto recorded = peeraddrs::record(peeraddrs::path(), joiner_hex, std::move(*card));
  if (!recorded) diag::emit("PEER_ADDR_SEED_FAIL:{}: {}", joiner_hex, recorded.error().message());
}

void upsert_self_entries(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_hex) {
  const std::string label = peeraddrs::machine_name().value_or("");
  const std::string machine_id = machineid::machine_id().value_or("");
  const uint64_t lease_epoch = epoch::EpochFile::load().value();
  const std::string last_seen = std::to_string(now_secs());
  for (const auto& record : subnets.subnets) {
    roster.upsert_parts(record.name, own_hex, label, machine_id, std::nullopt, last_seen, lease_epoch);
  }
}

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

// The Hello, or nothing when the connection ends before the joiner opens a stream: such a
// connection attempted no ceremony (the losing attempt of a joiner's staggered dial ends so).
rt::Task<std::optional<wire::Result<wire::Opening>>> hello_if_any(ep::Connection connection) {
  auto bi = co_await connection.accept_bi();
  if (!bi) co_return std::nullopt;
  auto opened = wire::read_hello(std::move(connection), std::move(*bi));
  co_return co_await std::move(opened);
}

rt::Task<void> serve_pairing(ep::Connection connection, identity::PublicKey own_key, PairLimiter limiter) {
  // The Hello first, bounded and without the slot: a connection that does not speak holds
  // nothing that a joiner who speaks needs.
  std::optional<std::optional<wire::Result<wire::Opening>>> waited;
  bool evicted = false;
  {
    AwaitingTicket ticket(limiter.get(), connection);
    const auto hello_limit = std::chrono::milliseconds(g_hello_limit_ms.load(std::memory_order_relaxed));
    auto hello = rt::with_timeout(hello_limit, hello_if_any(connection));
    waited = co_await std::move(hello);
    evicted = !ticket.leave();
  }
  if (!waited || !*waited || evicted) {
    // Late, gone without a word, or closed as the longest waiting at the cap: no line.
    if (!waited) connection.close(kBusyCode, kHelloLateReason);
    co_return;
  }
  std::optional<wire::Result<wire::Opening>>& opened = *waited;
  if (!*opened) {
    diag::emit("PAIRING_ATTEMPT_FAIL: {}", opened->error().message());
  } else {
    // The ceremony clock is read when the Hello arrived: the joiner's step is judged then.
    const uint64_t now = now_secs();
    auto slot = limiter->try_lock();
    if (!slot) {
      connection.close(kBusyCode, kBusyReason);
      co_return;
    }

    subnet::SubnetStore subnets = subnet::SubnetStore::load();
    attachment::AttachmentStore::load().drop_detached(subnets);
    roster::RosterStore roster = roster::RosterStore::load();
    upsert_self_entries(roster, subnets, identity::public_key_hex(own_key));

    // Recorded before Done true is sent (see the header). The change goes into the file as it
    // is now, in one serialised step: another host sharing this data folder may have saved
    // since the load, and a file that cannot be read is not replaced. `undo` is what a Seed
    // that does not go out whole takes back.
    std::optional<JoinerUndo> undo;
    bool save_failed = false;
    wire::Commit commit = [&](const wire::HostOutcome& outcome) {
      seed_peer_addrs(connection, outcome.joiner_hex);
      JoinerUndo taken{outcome.subnet, outcome.joiner_hex, {}, {}};
      auto saved = roster::RosterStore::update([&](roster::RosterStore& fresh) {
        taken.remember(fresh);
        upsert_self_entries(fresh, subnets, identity::public_key_hex(own_key));
        if (outcome.intro) {
          registryhost::record_machine(fresh, outcome.subnet, outcome.joiner_hex, *outcome.intro,
                                       perch::identity_dir() / "registry");
        }
        (void)fresh.clear_tombstone(outcome.subnet, outcome.joiner_hex);
        (void)upsert_joiner_entry(fresh, outcome.subnet, outcome.joiner_hex, outcome.intro, connection);
      });
      if (!saved) {
        diag::emit("PAIRING_ROSTER_SAVE_FAIL: {}", saved.error().message());
        save_failed = true;
        return false;
      }
      undo = std::move(taken);
      return true;
    };

    const auto limit = std::chrono::milliseconds(g_ceremony_limit_ms.load(std::memory_order_relaxed));
    auto ceremony = rt::with_timeout(
        limit, wire::responder_ceremony(std::move(**opened), own_key, subnets, roster, **slot, now, commit));
    auto result = co_await std::move(ceremony);

    const bool paired = result && *result;
    if (!paired && undo) {
      // Saved, but the Seed did not go out whole: the joiner is not in, so neither is its entry.
      auto undone = roster::RosterStore::update([&](roster::RosterStore& fresh) { undo->restore(fresh); });
      if (!undone) diag::emit("PAIRING_ROSTER_SAVE_FAIL: {}", undone.error().message());
    }
    if (!result) {
      diag::emit("PAIRING_TIMEOUT: ceremony exceeded {}s", kCeremonyLimitSecs);
    } else if (!*result && !save_failed) {
      diag::emit("PAIRING_ATTEMPT_FAIL: {}", result->error().message());
    } else if (paired) {
      const wire::HostOutcome& outcome = **result;
      diag::emit("PAIRED: joiner {} recorded in subnet '{}'", outcome.joiner_hex, outcome.subnet);
    }
    slot->release();
  }

  // The joiner gets time to read the last frames before the connection's last handle goes.
  auto closing = rt::with_timeout(std::chrono::duration_cast<rt::Duration>(kClosingWait), connection.closed());
  (void)co_await std::move(closing);
}

}  // namespace qev::pairhost
