// Dial latency with seed proof and roster exchange on loopback, one subnet: median and p99
// over 1,000 dials, with empty snapshots and with 2,000 members each way.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "nethost.hpp"

using namespace qev;
using namespace qev::nethost;

namespace {

NetHost start(std::vector<MeshSubnet> subnets) {
  NetHostConfig cfg;
  cfg.relay = net::endpoint::RelayChoice::Disabled();
  cfg.identity = identity::generate();
  cfg.subnets = SubnetsProvider([s = std::move(subnets)] { return s; });
  cfg.bind = net::endpoint::BindMode::LoopbackOnly();
  cfg.local_discovery_off = true;
  auto h = NetHost::start(std::move(cfg));
  if (!h) fatal("net host start: " + h.error().message());
  return std::move(*h);
}

RosterHooks fixed_hooks(size_t members, const std::string& tag, bool cards = false) {
  auto snap = std::make_shared<RosterSnapshot>();
  if (cards) {
    // Loopback address cards, about 245 bytes a member in the snapshot.
    Json card = Json::object();
    card["id"] = std::string(64, 'a');
    card["addrs"] = Json::array({Json{{"Ip", "127.0.0.1:40000"}}, Json{{"Ip", "[::1]:40000"}}});
    for (size_t i = 0; i < members; ++i)
      snap->members.push_back({std::string(64, 'k'), tag, "lbl", "mid", card, "1700000000", i});
  }
  // A member takes at least 32 bytes, so 2,000 of them fit one 64 KiB frame only when their
  // texts are (nearly) empty.
  for (size_t i = 0; i < members && !cards; ++i) snap->members.push_back({"", tag, "", "", std::nullopt, "", i});
  RosterHooks h;
  h.snapshot = [snap](const ProvenSet&, const Json&) { return *snap; };
  h.apply = [](std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>) {};
  h.lookup = [](const std::string&, const std::string&) { return MemberStatus::Unknown; };
  h.adopt_seed = [](const std::string&, std::span<const uint8_t>, uint64_t) { return false; };
  return h;
}

void run(const char* label, size_t members, bool cards = false) {
  const std::vector<MeshSubnet> subs{{"home", Bytes(20, 1), std::nullopt, 1}};
  std::vector<double> us;
  us.reserve(1000);
  // Fresh hosts every 100 dials, so registered connections do not pile up.
  for (int round = 0; round < 10; ++round) {
    NetHost a = start(subs), b = start(subs);
    a.set_roster_hooks(fixed_hooks(members, "h", cards));
    b.set_roster_hooks(fixed_hooks(members, "h", cards));
    auto card = b.endpoint_addr();
    for (int i = 0; i < 100; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = a.dial_member(card);
      auto t1 = std::chrono::steady_clock::now();
      if (!r) fatal("dial: " + r.error().message());
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::sort(us.begin(), us.end());
  std::printf("%-28s dials=%zu median=%.0f us p99=%.0f us\n", label, us.size(), us[us.size() / 2],
              us[us.size() * 99 / 100]);
}

}  // namespace

int main() {
  run("empty snapshots", 0);
  run("2,000 members each way", 2000);
  // Snapshots that fit one frame, so both builds deliver the same.
  run("1,900 members each way", 1900);
  run("200 carded members each way", 200, true);
}
