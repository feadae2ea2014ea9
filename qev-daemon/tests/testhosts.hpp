/*
 * Starts loopback-only net hosts with the relay and local discovery turned off, and builds roster
 * hooks that log every call into a shared Recorder so a test can read back what each side saw. The
 * hooks return the values preset in the Recorder, so a test controls them. The test then polls
 * host state with eventually, conn_count and proven_of_first until the expected connections
 * appear.
 */
#pragma once
// Hosts on loopback for the daemon's unit tests, with hooks that record their calls.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nethost.hpp"

namespace testhosts {

using namespace qev;
using namespace qev::nethost;

inline NetHost start(const identity::IdentityKey& id, std::optional<std::vector<MeshSubnet>> subnets) {
  NetHostConfig cfg{net::endpoint::RelayChoice::Disabled(), id};
  // Without subnets the config keeps its own default provider. With them, the lambda captures its
  // own copy of the list, so every call returns the same list.
  if (subnets) cfg.subnets = SubnetsProvider([list = *subnets] { return list; });
  cfg.bind = net::endpoint::BindMode::LoopbackOnly();
  cfg.local_discovery_off = true;
  auto h = NetHost::start(std::move(cfg));
  // A start error is passed to fatal together with its message.
  if (!h) fatal("net host start: " + h.error().message());
  return std::move(*h);
}

inline MeshSubnet subnet(std::string name, uint8_t seed, uint64_t epoch) {
  // The seed is 20 bytes, all equal to `seed`, so two subnets built with the same seed byte share
  // a seed.
  return MeshSubnet{std::move(name), Bytes(20, seed), std::nullopt, epoch};
}

// What one side's hooks saw.
struct Recorder {
  // lookup returns this for every subnet and peer it is asked about.
  MemberStatus answer = MemberStatus::Unknown;
  // snapshot returns this no matter which proven set it is given.
  RosterSnapshot to_send;
  Mutex<std::vector<std::string>> calls;  // "snapshot", "apply", "lookup", "adopt"
  Mutex<std::vector<RosterSnapshot>> applied;
  Mutex<std::vector<std::tuple<std::string, Bytes, uint64_t>>> adopted;
  Mutex<std::vector<ProvenSet>> snapshot_proven;

  // Copies the log while holding the lock, so the caller can inspect the copy while hooks keep
  // appending.
  std::vector<std::string> call_log() { return *calls.lock(); }
};

// Each hook holds its own shared_ptr, so the recorder lives as long as any hook does.
inline RosterHooks hooks_for(std::shared_ptr<Recorder> r) {
  RosterHooks h;
  h.snapshot = [r](const ProvenSet& proven, const Json&) {
    r->calls.lock()->push_back("snapshot");
    r->snapshot_proven.lock()->push_back(proven);
    return r->to_send;
  };
  h.apply = [r](std::vector<roster::RosterEntry> m, std::vector<roster::Tombstone> t) {
    r->calls.lock()->push_back("apply");
    r->applied.lock()->push_back(RosterSnapshot{std::move(m), std::move(t)});
  };
  h.lookup = [r](const std::string&, const std::string&) {
    r->calls.lock()->push_back("lookup");
    return r->answer;
  };
  h.adopt_seed = [r](const std::string& s, std::span<const uint8_t> seed, uint64_t e) {
    r->calls.lock()->push_back("adopt");
    r->adopted.lock()->emplace_back(s, Bytes(seed.begin(), seed.end()), e);
    // The seed is recorded first and then always declined.
    return false;
  };
  return h;
}

// Polls every 2 ms until the probe holds or the limit passes. The final probe after the deadline
// still counts a condition that became true during the last sleep.
inline bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return probe();
}

inline size_t conn_count(const NetHost& h) { return h.shared()->conns.lock()->size(); }

inline std::optional<ProvenSet> proven_of_first(const NetHost& h) {
  auto c = h.shared()->conns.lock();
  if (c->empty()) return std::nullopt;
  // This is the entry the map's own ordering places first.
  return c->begin()->second.proven;
}

}  // namespace testhosts
