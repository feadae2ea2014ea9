#include "daemon/pairing/pairhost.hpp"

#include <algorithm>
#include <atomic>

#include "daemon/machine/machineid.hpp"
#include "daemon/pairing/registryhost.hpp"
#include "net/pairing/ntp.hpp"
#include "proto/diag.hpp"
#include "store/attachment.hpp"
#include "store/docfile.hpp"
#include "store/epoch.hpp"
#include "store/peeraddrs.hpp"
#include "store/perch.hpp"

namespace qev::pairhost {

namespace ep = net::endpoint;
namespace wire = net::pairing::wire;

namespace {

std::atomic<int64_t> g_ceremony_limit_ms{static_cast<int64_t>(kCeremonyLimitSecs) * 1000};
std::atomic<int64_t> g_hello_limit_ms{std::chrono::milliseconds(kHelloLimit).count()};

// What one host's pairings share: the connections waiting for their Hello, those in their
// closing wait, and the pace of the lines a joiner can cause.
struct HostTables {
  HeldTable<ep::Connection> awaiting{kMaxAwaitingHello, kAwaitingShare};
  HeldTable<ep::Connection> closing{kMaxClosingWaits, kClosingShare};
  LinePacer fail_lines;
  LinePacer awaiting_drops;
  LinePacer closing_drops;
};

// The tables of the host that owns `limiter` (one limiter per host, for the host's lifetime).
std::shared_ptr<HostTables> tables_of(const PairLimiter& limiter) {
  struct Known {
    std::weak_ptr<void> owner;
    std::shared_ptr<HostTables> tables;
  };
  static std::mutex mu;
  static std::map<const void*, Known> all;
  std::lock_guard lock(mu);
  std::erase_if(all, [](const auto& kv) { return kv.second.owner.expired(); });
  Known& known = all[limiter.get()];
  if (!known.tables) known = Known{limiter, std::make_shared<HostTables>()};
  return known.tables;
}

// One connection's place in a table, left on every path (the task's abort included). A
// connection dropped at the cap is closed with "pairing busy".
class HeldConnection {
 public:
  HeldConnection(HeldTable<ep::Connection>& table, LinePacer& pacer, std::string_view what,
                 const ep::Connection& connection)
      : table_(table) {
    auto entered = table.enter(identity::hex_encode(connection.remote_id()), connection);
    id_ = entered.id;
    for (const auto& evicted : entered.evicted) evicted.close(kBusyCode, kBusyReason);
    if (auto dropped = table.report(pacer)) {
      diag::emit("PAIRING_DROPPED: {} connections {} closed at a full table", *dropped, what);
    }
  }
  ~HeldConnection() { (void)leave(); }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  // True when this connection was still held (not dropped).
  bool leave() {
    if (!left_) {
      left_ = true;
      still_ = table_.leave(id_);
    }
    return still_;
  }

 private:
  HeldTable<ep::Connection>& table_;
  uint64_t id_ = 0;
  bool left_ = false;
  bool still_ = false;
};

void attempt_failed(HostTables& tables, const std::string& why) {
  auto held_back = tables.fail_lines.allow();
  if (!held_back) return;
  if (*held_back > 0) diag::emit("PAIRING_ATTEMPT_FAIL: {} more failed attempts not shown", *held_back);
  diag::emit("PAIRING_ATTEMPT_FAIL: {}", why);
}

std::optional<json::Value> card_json(const ep::AddressCard& card) {
  if (card.addrs.empty()) return std::nullopt;
  json::Value value = ep::to_json(card);
  // A card that cannot be written (text that is not UTF-8) is no card.
  if (!json::compact(value)) return std::nullopt;
  return value;
}

roster::RosterEntry joiner_entry(std::string_view subnet, std::string_view joiner_hex,
                                 const std::optional<wire::Intro>& intro, std::optional<json::Value> card) {
  roster::RosterEntry entry;
  entry.pubkey_hex = std::string(joiner_hex);
  entry.subnet = std::string(subnet);
  entry.label = intro ? intro->label : std::string();
  entry.machine_id = intro ? intro->machine_id : std::string();
  entry.address = std::move(card);
  entry.last_seen = std::to_string(now_secs());
  entry.lease_epoch = 0;
  return entry;
}

void record_card(std::string_view joiner_hex, json::Value card) {
  auto recorded = peeraddrs::record(peeraddrs::path(), joiner_hex, std::move(card));
  if (!recorded) diag::emit("PEER_ADDR_SEED_FAIL:{}: {}", joiner_hex, recorded.error().message());
}

// Everything a finished pairing writes, worked out before Done true.
struct Record {
  wire::HostOutcome outcome;
  std::optional<json::Value> card;  // for peer-addrs.json; none when it is not written
  roster::RosterEntry joiner;
};

// Writes the record into each file as the file is then (another host may have saved since).
void write_record(const Record& record, const std::vector<roster::RosterEntry>& self) {
  const wire::HostOutcome& outcome = record.outcome;
  if (record.card) record_card(outcome.joiner_hex, *record.card);
  auto saved = roster::RosterStore::update([&](roster::RosterStore& fresh) {
    upsert_entries(fresh, self);
    if (outcome.intro) {
      registryhost::record_machine(fresh, outcome.subnet, outcome.joiner_hex, *outcome.intro,
                                   perch::identity_dir() / "registry");
    }
    (void)fresh.clear_tombstone(outcome.subnet, outcome.joiner_hex);
    (void)fresh.upsert(record.joiner);
  });
  if (!saved) {
    diag::emit("PAIRING_ROSTER_SAVE_FAIL: {}", saved.error().message());
    return;
  }
  diag::emit("PAIRED: joiner {} recorded in subnet '{}'", outcome.joiner_hex, outcome.subnet);
}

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
  if (card) record_card(joiner_hex, std::move(*card));
}

std::optional<uint64_t> LinePacer::allow() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (last_) {
    const double earned = std::chrono::duration<double>(now - *last_) / kLinePace;
    tokens_ = std::min<double>(kLineBurst, tokens_ + earned);
  }
  last_ = now;
  if (tokens_ < 1) {
    ++held_;
    return std::nullopt;
  }
  tokens_ -= 1;
  return std::exchange(held_, 0);
}

std::vector<roster::RosterEntry> self_entries(const subnet::SubnetStore& subnets, std::string_view own_hex) {
  const std::string label = peeraddrs::machine_name().value_or("");
  const std::string machine_id = machineid::machine_id().value_or("");
  const uint64_t lease_epoch = epoch::EpochFile::load().value();
  const std::string last_seen = std::to_string(now_secs());
  std::vector<roster::RosterEntry> out;
  for (const auto& record : subnets.subnets) {
    out.push_back(roster::RosterEntry{std::string(own_hex), record.name, label, machine_id, std::nullopt, last_seen,
                                      lease_epoch});
  }
  return out;
}

void upsert_entries(roster::RosterStore& roster, const std::vector<roster::RosterEntry>& entries) {
  for (const auto& e : entries) {
    roster.upsert_parts(e.subnet, e.pubkey_hex, e.label, e.machine_id, e.address, e.last_seen, e.lease_epoch);
  }
}

void upsert_self_entries(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_hex) {
  upsert_entries(roster, self_entries(subnets, own_hex));
}

roster::UpsertOutcome upsert_joiner_entry(roster::RosterStore& roster, std::string_view subnet,
                                          std::string_view joiner_hex, const std::optional<wire::Intro>& intro,
                                          const ep::Connection& connection) {
  return roster.upsert(joiner_entry(subnet, joiner_hex, intro, remote_card(connection)));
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
  const std::shared_ptr<HostTables> tables = tables_of(limiter);
  // The Hello first, bounded and without the slot: a connection that does not speak holds
  // nothing that a joiner who speaks needs.
  std::optional<std::optional<wire::Result<wire::Opening>>> waited;
  bool evicted = false;
  {
    HeldConnection held(tables->awaiting, tables->awaiting_drops, "waiting for their Hello", connection);
    const auto hello_limit = std::chrono::milliseconds(g_hello_limit_ms.load(std::memory_order_relaxed));
    auto hello = rt::with_timeout(hello_limit, hello_if_any(connection));
    waited = co_await std::move(hello);
    evicted = !held.leave();
  }
  if (!waited || !*waited || evicted) {
    // Late, gone without a word, or closed as the longest waiting at the cap: no line.
    if (!waited) connection.close(kBusyCode, kHelloLateReason);
    co_return;
  }
  std::optional<wire::Result<wire::Opening>>& opened = *waited;
  if (!*opened) {
    attempt_failed(*tables, opened->error().message());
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
    // Taken once: the Seed carries these entries and the save writes them as they are.
    const std::vector<roster::RosterEntry> self = self_entries(subnets, identity::public_key_hex(own_key));
    upsert_entries(roster, self);

    // Before Done true: the record is worked out and the files it goes into are checked; nothing
    // is written until the Seed went out whole (see the header).
    std::optional<Record> record;
    bool save_failed = false;
    wire::Commit commit = [&](const wire::HostOutcome& outcome) {
      auto card = remote_card(connection);
      const docfile::Read roster_file = docfile::read(perch::roster_path());
      if (roster_file.kind == docfile::Read::Kind::Unreadable) {
        diag::emit("PAIRING_ROSTER_SAVE_FAIL: {}", roster::RosterError{roster_file.error.message()}.message());
        save_failed = true;
      }
      if (card) {
        const docfile::Read peers_file = docfile::read(peeraddrs::path());
        if (peers_file.kind == docfile::Read::Kind::Unreadable) {
          diag::emit("PEER_ADDR_SEED_FAIL:{}: {}", outcome.joiner_hex, peers_file.error.message());
          card.reset();  // the pairing goes on without it
        }
      }
      if (save_failed) return false;
      record = Record{outcome, card, joiner_entry(outcome.subnet, outcome.joiner_hex, outcome.intro, card)};
      return true;
    };

    const auto limit = std::chrono::milliseconds(g_ceremony_limit_ms.load(std::memory_order_relaxed));
    auto ceremony = rt::with_timeout(
        limit, wire::responder_ceremony(std::move(**opened), own_key, subnets, roster, **slot, now, commit));
    auto result = co_await std::move(ceremony);

    if (!result) {
      diag::emit("PAIRING_TIMEOUT: ceremony exceeded {}s", kCeremonyLimitSecs);
    } else if (!*result) {
      if (!save_failed) attempt_failed(*tables, result->error().message());
    } else if (record) {
      write_record(*record, self);
    }
    slot->release();
  }

  // The joiner gets time to read the last frames before the connection's last handle goes.
  HeldConnection held(tables->closing, tables->closing_drops, "in their closing wait", connection);
  auto closing = rt::with_timeout(std::chrono::duration_cast<rt::Duration>(kClosingWait), connection.closed());
  (void)co_await std::move(closing);
}

}  // namespace qev::pairhost
