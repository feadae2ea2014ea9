// Dial latency with seed proof and roster exchange on loopback, one subnet: median and p99
// over 1,000 dials, with empty snapshots and with the largest roster one frame carries each
// way (every received roster must reach `apply` whole, or the run fails); also the CPU both
// hosts spend per dial.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "bench/process_cpu.hpp"
#include "daemon/host/nethost.hpp"
#include "daemon/host/seedproofx.hpp"

using namespace qev;
using namespace qev::nethost;

namespace {

NetHost start(std::vector<MeshSubnet> subnets) {
  NetHostConfig cfg{net::endpoint::RelayChoice::Disabled(), identity::generate()};
  cfg.subnets = SubnetsProvider([s = std::move(subnets)] { return s; });
  cfg.bind = net::endpoint::BindMode::LoopbackOnly();
  cfg.local_discovery_off = true;
  auto h = NetHost::start(std::move(cfg));
  if (!h) fatal("net host start: " + h.error().message());
  return std::move(*h);
}

// Members of the subnet both hosts prove (a host keeps no entry of a subnet not proven on the
// connection), each with its own key.
RosterSnapshot roster_of(size_t members, const std::string& subnet) {
  RosterSnapshot snap;
  for (size_t i = 0; i < members; ++i) {
    char key[65];
    std::snprintf(key, sizeof key, "%064zx", i + 1);
    snap.members.push_back({key, subnet, "", "", std::nullopt, "", i});
  }
  return snap;
}

// The most members of roster_of() whose encoded snapshot still fits one frame.
size_t largest_roster(const std::string& subnet) {
  auto fits = [&](size_t n) {
    auto s = roster_of(n, subnet);
    return seedproofx::encode_snapshot(s.members, s.tombstones).size() <= seedproofx::MAX_FRAME;
  };
  size_t lo = 0, hi = 1;
  while (fits(hi)) lo = hi, hi *= 2;
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  return lo;
}

// Rosters `apply` received, and how many of them lacked members.
struct Applied {
  std::atomic<size_t> whole{0}, short_{0};
};

RosterHooks fixed_hooks(size_t members, const std::string& subnet, std::shared_ptr<Applied> seen) {
  auto snap = std::make_shared<RosterSnapshot>(roster_of(members, subnet));
  RosterHooks h;
  h.snapshot = [snap](const ProvenSet&, const Json&) { return *snap; };
  h.apply = [members, seen](std::vector<roster::RosterEntry> got, std::vector<roster::Tombstone>) {
    ++(got.size() == members ? seen->whole : seen->short_);
  };
  h.lookup = [](const std::string&, const std::string&) { return MemberStatus::Unknown; };
  h.adopt_seed = [](const std::string&, std::span<const uint8_t>, uint64_t) { return false; };
  return h;
}

void run(const char* label, size_t members) {
  const std::vector<MeshSubnet> subs{{"home", Bytes(20, 1), std::nullopt, 1}};
  std::vector<double> us;
  us.reserve(1000);
  double cpu = 0;  // both hosts' work during the dials, host start and stop left out
  // Fresh hosts every 100 dials, so registered connections do not pile up.
  for (int round = 0; round < 10; ++round) {
    NetHost a = start(subs), b = start(subs);
    auto seen_a = std::make_shared<Applied>(), seen_b = std::make_shared<Applied>();
    a.set_roster_hooks(fixed_hooks(members, "home", seen_a));
    b.set_roster_hooks(fixed_hooks(members, "home", seen_b));
    auto card = b.endpoint_addr();
    const double c0 = bench::cpu_us();
    for (int i = 0; i < 100; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = a.dial_member(card);
      auto t1 = std::chrono::steady_clock::now();
      if (!r) fatal("dial: " + r.error().message());
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    cpu += bench::cpu_us() - c0;
    // Both sides applied the other's roster once per dial, every member in it.
    if (seen_a->whole != 100 || seen_b->whole != 100 || seen_a->short_ || seen_b->short_)
      fatal("roster not applied whole: dialer " + std::to_string(seen_a->whole.load()) + " whole, " +
            std::to_string(seen_a->short_.load()) + " short; acceptor " + std::to_string(seen_b->whole.load()) +
            " whole, " + std::to_string(seen_b->short_.load()) + " short, of 100 dials");
  }
  std::sort(us.begin(), us.end());
  std::printf("%-28s dials=%zu median=%.0f us p99=%.0f us cpu/dial=%.0f us\n", label, us.size(), us[us.size() / 2],
              us[us.size() * 99 / 100], cpu / static_cast<double>(us.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("malloc from %s\n", bench::allocator().c_str());
  run("empty snapshots", 0);
  if (argc > 1 && std::string_view(argv[1]) == "empty") return 0;  // e.g. for profiling
  const size_t most = largest_roster("home");
  const std::string label = std::to_string(most) + " members each way";
  run(label.c_str(), most);
}
