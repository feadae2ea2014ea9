#include "daemon/pairing/pairhost_meet.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "daemon/pairing/pairhost.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/totp.hpp"
#include "proto/diag.hpp"
#include "proto/identity.hpp"
#include "store/attachment.hpp"
#include "store/subnet.hpp"

namespace qev::pairhost {

namespace ep = net::endpoint;
namespace meet = net::pairing::meet;
namespace totp = net::pairing::totp;

namespace {

constexpr std::chrono::milliseconds kServeRetryPause{200};

rt::Task<void> runtime_sleep(rt::Duration d) { co_await rt::sleep(d); }

rt::Task<void> serve_meet_task(MeetTask t) {
  co_await serve_meet(std::move(t.relay), std::move(t.subnet), t.step, std::move(t.card), t.bind,
                      t.local_discovery_off);
}

}  // namespace

MeetSeams product_meet_seams() {
  return MeetSeams{.now_secs = [] { return now_secs(); },
                   .sleep = runtime_sleep,
                   .serve = serve_meet_task,
                   .names = try_meet_subnet_names};
}

ep::BindMode meet_bind_mode(ep::BindMode configured) {
  if (configured.kind() == ep::BindMode::Kind::AllInterfaces) return ep::BindMode::Default();
  return configured;
}

uint64_t meet_wait_secs(uint64_t now) {
  // (step(now) + 1) * 30 - now, without overflowing near the top of the range.
  return totp::STEP_SECONDS - now % totp::STEP_SECONDS;
}

std::vector<std::string> meet_subnet_names() {
  const auto attachments = attachment::AttachmentStore::load();
  const auto subnets = subnet::SubnetStore::load();
  std::vector<std::string> names;
  for (const auto& record : subnets.subnets) {
    if (!attachments.is_detached(record.name)) names.push_back(record.name);
  }
  return names;
}

std::expected<std::vector<std::string>, std::string> try_meet_subnet_names() {
  try {
    return meet_subnet_names();
  } catch (const std::exception& e) {
    // No data folder (its location cannot be worked out) ends this window's list, not the
    // advertiser.
    return std::unexpected(std::string(e.what()));
  }
}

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

namespace {

// Task handles aborted when their owner's frame goes, however it goes (end, abort, shutdown).
class AbortOnExit {
 public:
  AbortOnExit() = default;
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() { abort_all(); }
  std::vector<rt::TaskHandle>& handles() { return handles_; }
  void abort_all() {
    for (const auto& h : handles_) h.abort();
    handles_.clear();
  }
  // Forgets the handles of tasks that ended by themselves.
  void prune() { std::erase_if(handles_, [](const rt::TaskHandle& h) { return h.is_finished(); }); }

 private:
  std::vector<rt::TaskHandle> handles_;
};

// What one meeting point shares between its answers: how many run, and the pace of its error
// lines (joiners that fail on purpose must not flood the log: at most one line per 200 ms, the
// rest counted and reported with the next one).
struct MeetPoint {
  std::atomic<size_t> live{0};
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> last_error_line;
  uint64_t unreported = 0;

  // Whether an error line may be written now, and how many were held back before it.
  std::optional<uint64_t> error_line_allowed() {
    std::lock_guard lock(m);
    const auto now = std::chrono::steady_clock::now();
    if (last_error_line && now - *last_error_line < kServeRetryPause) {
      ++unreported;
      return std::nullopt;
    }
    last_error_line = now;
    return std::exchange(unreported, 0);
  }
};

// One joiner's answer and its line.
rt::Task<void> answer_one(ep::Incoming incoming, ep::AddressCard card, std::string subnet, uint64_t step,
                          std::shared_ptr<MeetPoint> point) {
  struct Count {
    std::shared_ptr<MeetPoint> point;
    ~Count() { point->live.fetch_sub(1); }
  } count{point};
  auto answered = co_await meet::answer(std::move(incoming), std::move(card));
  if (answered) {
    diag::emit("PAIR_MEET_ANSWERED:{} step={}", subnet, step);
  } else if (auto held_back = point->error_line_allowed()) {
    if (*held_back > 0) diag::emit("PAIR_MEET_SERVE_ERR:{}: {} more failed answers not shown", subnet, *held_back);
    diag::emit("PAIR_MEET_SERVE_ERR:{}: {}", subnet, answered.error().message());
  }
}

}  // namespace

rt::Task<void> run_meet_advertiser(rt::Handle runtime, ep::Endpoint endpoint, ep::RelayChoice relay,
                                   bool local_discovery_off, ep::BindMode bind, MeetSeams seams) {
  AbortOnExit previous;
  AbortOnExit current;
  for (;;) {
    const uint64_t step = totp::step(seams.now_secs());
    auto names = seams.names ? seams.names() : try_meet_subnet_names();
    if (!names) {
      diag::emit("PAIR_MEET_LIST_FAIL: subnet list not read for step {}: {}", step, names.error());
    } else {
      for (auto& name : *names) {
        MeetTask task{.relay = relay,
                      .subnet = std::move(name),
                      .step = step,
                      .card = ep::own_addr(endpoint),
                      .bind = bind,
                      .local_discovery_off = local_discovery_off};
        current.handles().push_back(runtime.spawn(seams.serve(std::move(task))));
      }
    }

    const uint64_t wait = meet_wait_secs(seams.now_secs());
    co_await seams.sleep(std::chrono::seconds(wait));

    // Step s's points stay up through window s + 1, so joiners a step behind still meet.
    previous.abort_all();
    std::swap(previous.handles(), current.handles());
  }
}

rt::Task<void> serve_meet(ep::RelayChoice relay, std::string subnet, uint64_t step, ep::AddressCard card,
                          ep::BindMode bind, bool local_discovery_off, SleepFn sleep) {
  auto bound = co_await meet::bind(subnet, step, std::move(relay), local_discovery_off, bind);
  if (!bound) {
    diag::emit("PAIR_MEET_BIND_FAIL:{}: {}", subnet, bound.error().message());
    co_return;
  }
  const ep::Endpoint rendezvous = std::move(*bound);
  diag::emit("PAIR_MEET_UP:{} step={} id={} addr={}", subnet, step, ep::id_hex(rendezvous),
             card_debug(ep::own_addr(rendezvous)));
  auto runtime = rt::Handle::current();
  auto point = std::make_shared<MeetPoint>();
  AbortOnExit answers;
  for (;;) {
    auto next = co_await meet::next_joiner(rendezvous);
    if (!next) {
      diag::emit("PAIR_MEET_SERVE_ERR:{}: {}", subnet, next.error().message());
      co_await sleep(kServeRetryPause);
      continue;
    }
    answers.prune();
    if (!runtime || point->live.load() >= kMaxMeetAnswers) {
      next->refuse();
      continue;
    }
    point->live.fetch_add(1);
    answers.handles().push_back(runtime->spawn(answer_one(std::move(*next), card, subnet, step, point)));
  }
}

rt::Task<void> serve_meet(ep::RelayChoice relay, std::string subnet, uint64_t step, ep::AddressCard card,
                          ep::BindMode bind, bool local_discovery_off) {
  co_await serve_meet(std::move(relay), std::move(subnet), step, std::move(card), bind, local_discovery_off,
                      runtime_sleep);
}

}  // namespace qev::pairhost
