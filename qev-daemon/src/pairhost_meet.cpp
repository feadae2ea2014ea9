/*
 * Keeps the pairing meeting points up. run_meet_advertiser wakes at each 30-second boundary of the
 * ceremony clock and starts one serve task per attached subnet, each with the host's current card.
 * When the next boundary comes it aborts the previous window's tasks, so tasks of two steps
 * overlap. serve_meet binds the point for its subnet and step, logs it with card_debug, and
 * answers probes in a loop, pausing after a serve error. The seams replace the clock, timer and
 * task body.
 */
#include "pairhost_meet.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "diag.hpp"
#include "identity.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/totp.hpp"
#include "pairhost.hpp"
#include "subnet.hpp"
#include "attachment.hpp"

namespace qev::pairhost {

namespace ep = net::endpoint;
namespace meet = net::pairing::meet;
namespace totp = net::pairing::totp;

namespace {

// Pause after a failed serve so an endpoint that keeps failing does not spin the task.
constexpr std::chrono::milliseconds kServeRetryPause{200};

rt::Task<void> runtime_sleep(rt::Duration d) { co_await rt::sleep(d); }

// Takes the task by value so every field lives in the coroutine frame and outlives the spawn call
// that built it.
rt::Task<void> serve_meet_task(MeetTask t) {
  co_await serve_meet(std::move(t.relay), std::move(t.subnet), t.step, std::move(t.card), t.bind,
                      t.local_discovery_off);
}

}  // namespace

MeetSeams product_meet_seams() {
  return MeetSeams{.now_secs = [] { return now_secs(); }, .sleep = runtime_sleep, .serve = serve_meet_task};
}

ep::BindMode meet_bind_mode(ep::BindMode configured) {
  if (configured.kind() == ep::BindMode::Kind::AllInterfaces) return ep::BindMode::Default();
  return configured;
}

// For example, now = 95 gives 30 - 5 = 25, and now = 90 gives a full 30, never 0, so the
// advertiser always sleeps into the next window.
uint64_t meet_wait_secs(uint64_t now) {
  // (step(now) + 1) * 30 - now, without overflowing near the top of the range.
  return totp::STEP_SECONDS - now % totp::STEP_SECONDS;
}

// Both stores are loaded again on every call, so subnets added or detached take effect at the next
// window.
std::vector<std::string> meet_subnet_names() {
  const auto attachments = attachment::AttachmentStore::load();
  const auto subnets = subnet::SubnetStore::load();
  std::vector<std::string> names;
  for (const auto& record : subnets.subnets) {
    if (!attachments.is_detached(record.name)) names.push_back(record.name);
  }
  return names;
}

// For example, one IP address gives "AddressCard { id: <hex>, addrs: {Ip(<addr>)} }"; each address
// is rendered by which of the three variant alternatives it holds.
std::string card_debug(const ep::AddressCard& card) {
  std::string out = "AddressCard { id: " + identity::hex_encode(card.id) + ", addrs: {";
  bool first = true;
  for (const auto& a : card.addrs) {
    out += first ? "" : ", ";
    first = false;
    if (const auto* ip = std::get_if<net::quic::UdpAddr>(&a)) {
      out += "Ip(" + ep::socket_addr_text(*ip) + ")";
    } else if (const auto* relay = std::get_if<ep::RelayUrl>(&a)) {
      out += "Relay(" + relay->url + ")";
    } else {
      const auto& custom = std::get<ep::CustomAddr>(a);
      out += "Custom(" + std::to_string(custom.id) + ", " + identity::hex_encode(custom.data) + ")";
    }
  }
  out += "} }";
  return out;
}

void spawn_meet_advertiser(const rt::Handle& runtime, ep::Endpoint endpoint, ep::RelayChoice relay,
                           bool local_discovery_off, ep::BindMode bind) {
  spawn_meet_advertiser(runtime, std::move(endpoint), std::move(relay), local_discovery_off, bind,
                        product_meet_seams());
}

void spawn_meet_advertiser(const rt::Handle& runtime, ep::Endpoint endpoint, ep::RelayChoice relay,
                           bool local_discovery_off, ep::BindMode bind, MeetSeams seams) {
  // Detached: the host's run-time shutdown is what ends it.
  (void)runtime.spawn(run_meet_advertiser(runtime, std::move(endpoint), std::move(relay), local_discovery_off,
                                          meet_bind_mode(bind), std::move(seams)));
}

rt::Task<void> run_meet_advertiser(rt::Handle runtime, ep::Endpoint endpoint, ep::RelayChoice relay,
                                   bool local_discovery_off, ep::BindMode bind, MeetSeams seams) {
  // Handles of the window before the current one; aborted only after the current window has been
  // served a full wait.
  std::vector<rt::TaskHandle> previous;
  for (;;) {
    const uint64_t step = totp::step(seams.now_secs());
    std::vector<rt::TaskHandle> current;
    for (auto& name : meet_subnet_names()) {
      MeetTask task{.relay = relay,
                    .subnet = std::move(name),
                    .step = step,
                    .card = ep::own_addr(endpoint),
                    .bind = bind,
                    .local_discovery_off = local_discovery_off};
      current.push_back(runtime.spawn(seams.serve(std::move(task))));
    }

    // A second clock reading, so time spent spawning is not added to the wait.
    const uint64_t wait = meet_wait_secs(seams.now_secs());
    co_await seams.sleep(std::chrono::seconds(wait));

    // Step s's points stay up through window s + 1, so joiners a step behind still meet.
    for (const auto& h : previous) h.abort();
    previous = std::move(current);
  }
}

rt::Task<void> serve_meet(ep::RelayChoice relay, std::string subnet, uint64_t step, ep::AddressCard card,
                          ep::BindMode bind, bool local_discovery_off, SleepFn sleep) {
  // A bind failure ends only this task; its subnet gets no point until the next window starts a
  // new one.
  auto bound = co_await meet::bind(subnet, step, std::move(relay), local_discovery_off, bind);
  if (!bound) {
    diag::keyed_tight("PAIR_MEET_BIND_FAIL", subnet + ": " + bound.error().message());
    co_return;
  }
  const ep::Endpoint rendezvous = std::move(*bound);
  diag::keyed_tight("PAIR_MEET_UP", subnet + " step=" + std::to_string(step) + " id=" + ep::id_hex(rendezvous) +
                                         " addr=" + card_debug(ep::own_addr(rendezvous)));
  for (;;) {
    // Each successful answer goes straight to the next probe; the loop never ends on its own, only
    // by abort.
    auto served = co_await meet::serve(rendezvous, card);
    if (served) {
      diag::keyed_tight("PAIR_MEET_ANSWERED", subnet + " step=" + std::to_string(step));
      continue;
    }
    diag::keyed_tight("PAIR_MEET_SERVE_ERR", subnet + ": " + served.error().message());
    co_await sleep(kServeRetryPause);
  }
}

rt::Task<void> serve_meet(ep::RelayChoice relay, std::string subnet, uint64_t step, ep::AddressCard card,
                          ep::BindMode bind, bool local_discovery_off) {
  co_await serve_meet(std::move(relay), std::move(subnet), step, std::move(card), bind, local_discovery_off,
                      runtime_sleep);
}

}  // namespace qev::pairhost
