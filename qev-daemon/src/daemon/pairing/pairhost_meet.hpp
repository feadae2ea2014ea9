#pragma once
// The rendezvous advertiser: in every 30-second window of the ceremony clock it starts, per
// attached subnet, a task that keeps that window's meeting point up and answers each probe
// with the host's card. A window's tasks are aborted at the end of the following window, so
// the points of two consecutive steps are always up side by side.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "net/rt/rt.hpp"

namespace qev::pairhost {

// What one window's task for one subnet is started with.
struct MeetTask {
  net::endpoint::RelayChoice relay;
  std::string subnet;
  uint64_t step = 0;
  net::endpoint::AddressCard card;  // the host's card when the task was started
  net::endpoint::BindMode bind;
  bool local_discovery_off = false;
};

using SleepFn = std::function<rt::Task<void>(rt::Duration)>;

// The clock, the timer and the per-subnet task, replaceable so tests can drive windows
// without waiting for them. `serve` must put everything its task needs into the task's own
// frame (arguments by value), not into captures.
struct MeetSeams {
  std::function<uint64_t()> now_secs;
  SleepFn sleep;
  std::function<rt::Task<void>(MeetTask)> serve;
  // The subnet list of each window (try_meet_subnet_names in the product).
  std::function<std::expected<std::vector<std::string>, std::string>()> names;
};

// The ceremony clock (pairhost::now_secs), the run-time's timer and serve_meet.
[[nodiscard]] MeetSeams product_meet_seams();

// AllInterfaces (with its port) becomes Default: a fixed port can serve only one endpoint,
// and each window binds several.
[[nodiscard]] net::endpoint::BindMode meet_bind_mode(net::endpoint::BindMode configured);

// Seconds from `now` to the next multiple of 30: 1 to 30.
[[nodiscard]] uint64_t meet_wait_secs(uint64_t now);

// The names of subnet.json in file order, detached ones left out (a name held by several
// records is listed once per record).
[[nodiscard]] std::vector<std::string> meet_subnet_names();
// The same, or why the list could not be read this time (the data folder cannot be found):
// the advertiser writes one PAIR_MEET_LIST_FAIL line and tries again in the next window.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> try_meet_subnet_names();

// Joiners one meeting point answers at the same time, and how many of them one source address
// may hold. A newcomer is always answered: at the cap the source holding the most (the oldest
// answer of all on a tie) has its oldest answer aborted, counted on a paced line.
inline constexpr std::size_t kMaxMeetAnswers = 32;
inline constexpr std::size_t kMeetShare = 8;

// One-line rendering of a card for the PAIR_MEET_UP line.
[[nodiscard]] std::string card_debug(const net::endpoint::AddressCard& card);

// Spawns the advertiser, detached, and returns at once.
void spawn_meet_advertiser(const rt::Handle& runtime, net::endpoint::Endpoint endpoint,
                           net::endpoint::RelayChoice relay, bool local_discovery_off,
                           net::endpoint::BindMode bind);
void spawn_meet_advertiser(const rt::Handle& runtime, net::endpoint::Endpoint endpoint,
                           net::endpoint::RelayChoice relay, bool local_discovery_off,
                           net::endpoint::BindMode bind, MeetSeams seams);

// Never ends by itself; `bind` is already the rendezvous bind mode. When it is ended (aborted,
// or its run-time shut down) the tasks of its last two windows are aborted with it.
[[nodiscard]] rt::Task<void> run_meet_advertiser(rt::Handle runtime, net::endpoint::Endpoint endpoint,
                                                 net::endpoint::RelayChoice relay, bool local_discovery_off,
                                                 net::endpoint::BindMode bind, MeetSeams seams);

// Binds the meeting point of (subnet, step) and answers probes until aborted; ends only on a
// bind failure. Each joiner is answered by its own task (at most kMaxMeetAnswers at once), so
// a joiner that holds its connection never delays the next one; those tasks end with it.
// `sleep` times the pause after the endpoint stopped accepting.
[[nodiscard]] rt::Task<void> serve_meet(net::endpoint::RelayChoice relay, std::string subnet, uint64_t step,
                                        net::endpoint::AddressCard card, net::endpoint::BindMode bind,
                                        bool local_discovery_off, SleepFn sleep);
[[nodiscard]] rt::Task<void> serve_meet(net::endpoint::RelayChoice relay, std::string subnet, uint64_t step,
                                        net::endpoint::AddressCard card, net::endpoint::BindMode bind,
                                        bool local_discovery_off);

}  // namespace qev::pairhost
