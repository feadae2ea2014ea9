#pragma once
// The pairing host: serves "qev-core/pair/0" connections one at a time per host, runs the
// responder ceremony against the identity folder's subnets and roster, and records a joiner
// after a successful one. (The rendezvous advertiser lives in this module as well.)
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// Connections still waiting for their Hello, per host, and how many of them one joiner key
// may hold. At the cap the joiner holding the most gives way (the longest waiting of all on a
// tie), closed with code 1 and "pairing busy": a joiner that speaks at once is never the one.
inline constexpr size_t kMaxAwaitingHello = 32;
inline constexpr size_t kAwaitingShare = 8;
// Connections in their closing wait after a pairing, per host, and per joiner key; at the cap
// the same rule closes one (code 1, "pairing busy") so a new pairing always gets its wait.
inline constexpr size_t kMaxClosingWaits = 32;
inline constexpr size_t kClosingShare = 4;

// Lines a peer can cause at will (failed attempts, dropped connections, failed rendezvous
// answers) are paced: a burst of kLineBurst, then one per kLinePace; the lines held back are
// counted and the count is written just before the next line that goes out.
inline constexpr std::chrono::milliseconds kLinePace{200};
inline constexpr uint32_t kLineBurst = 4;

class LinePacer {
 public:
  // None: hold this line back. Otherwise the number of lines held back since the last one.
  std::optional<uint64_t> allow();

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  double tokens_ = kLineBurst;
  uint64_t held_ = 0;
};

// What a peer can make a host hold (connections waiting for a Hello or in their closing wait,
// rendezvous answers), under a count cap. The newcomer is always entered: an owner (a joiner
// key, or a source address before the handshake) over its share gives way first, its oldest
// entry; at the cap the owner holding the most gives way, and on a tie the oldest entry of
// all. What was dropped is counted; the caller writes the count on a paced line.
template <class Item>
class HeldTable {
 public:
  HeldTable(size_t cap, size_t share) : cap_(cap), share_(share) {}

  struct Entered {
    uint64_t id = 0;
    std::vector<Item> evicted;  // to be closed by the caller, outside the table's lock
  };
  Entered enter(std::string owner, Item item) {
    std::lock_guard lock(mu_);
    Entered out{++next_id_, {}};
    size_t& mine = counts_[owner];
    if (share_ > 0 && mine >= share_) evict_oldest_of(owner, out.evicted);
    if (entries_.size() >= cap_) evict_one(out.evicted);
    entries_.push_back(Entry{out.id, owner, std::move(item)});
    ++counts_[owner];
    dropped_ += out.evicted.size();
    return out;
  }
  // False when the entry had been dropped meanwhile.
  bool leave(uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id != id) continue;
      forget(it->owner);
      entries_.erase(it);
      return true;
    }
    return false;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  // Empties the table, giving every item.
  std::vector<Item> take_all() {
    std::lock_guard lock(mu_);
    std::vector<Item> out;
    for (auto& e : entries_) out.push_back(std::move(e.item));
    entries_.clear();
    counts_.clear();
    return out;
  }
  // The drops not reported yet, when a line may be written now (the count is then reset).
  std::optional<uint64_t> report(LinePacer& pacer) {
    std::lock_guard lock(mu_);
    if (dropped_ == 0 || !pacer.allow()) return std::nullopt;
    return std::exchange(dropped_, 0);
  }

 private:
  struct Entry {
    uint64_t id;
    std::string owner;
    Item item;
  };
  void forget(const std::string& owner) {
    auto c = counts_.find(owner);
    if (c != counts_.end() && --c->second == 0) counts_.erase(c);
  }
  void take(typename std::deque<Entry>::iterator it, std::vector<Item>& out) {
    out.push_back(std::move(it->item));
    forget(it->owner);
    entries_.erase(it);
  }
  void evict_oldest_of(const std::string& owner, std::vector<Item>& out) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->owner == owner) return take(it, out);
    }
  }
  void evict_one(std::vector<Item>& out) {
    if (entries_.empty()) return;
    const std::string* most = nullptr;
    size_t held = 1;
    for (const auto& [owner, n] : counts_) {
      if (n > held) {
        held = n;
        most = &owner;
      }
    }
    if (!most) return take(entries_.begin(), out);
    const std::string owner = *most;
    evict_oldest_of(owner, out);
  }

  const size_t cap_;
  const size_t share_;
  std::mutex mu_;
  uint64_t next_id_ = 0;
  uint64_t dropped_ = 0;
  std::deque<Entry> entries_;
  std::map<std::string, size_t> counts_;
};

// Serves one pairing connection to its end, closing wait included. Never fails outward:
// every outcome is one diagnostic line.
//
// Order of recording and sending: every change a pairing makes to the data folder is worked
// out in memory first, and nothing is written before Done true and the Seed went out whole, so
// a pairing that does not finish leaves every file as it was. Once the joiner's confirmation
// matched, the files the record needs are checked: a roster file that cannot be read answers
// Done false (the joiner is not told it is in when the host plainly cannot record it); a
// peer-address file that cannot be read is reported and the pairing goes on without it. After
// the Seed, the joiner's card, the registry update and the roster (with the own entries exactly
// as they were sent) are written, each into its file as it is then.
rt::Task<void> serve_pairing(net::endpoint::Connection connection, identity::PublicKey own_key, PairLimiter limiter);

// The host's own entry in every subnet of `subnets` (label, machine id, epoch file, now).
[[nodiscard]] std::vector<roster::RosterEntry> self_entries(const subnet::SubnetStore& subnets,
                                                            std::string_view own_hex);
// Puts `entries` in place of the roster's entries with their keys (or appends them).
void upsert_entries(roster::RosterStore& roster, const std::vector<roster::RosterEntry>& entries);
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
