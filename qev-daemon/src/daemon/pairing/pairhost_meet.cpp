/*
 * Advertises the host at a rendezvous point for each attached subnet, one point per TOTP step.
 * run_meet_advertiser reads the clock and the subnet names through MeetSeams, spawns one serve
 * task per name, sleeps to the next step boundary, then aborts the tasks spawned the step before,
 * so each point lives through its own window and the next. serve_meet binds the point and answers
 * each joiner in its own task, tracked in a HeldTable keyed by the joiner's source address. When
 * serve_meet's frame goes, every answer still running is aborted.
 */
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

// Pause after next_joiner fails, so a lasting error is retried, and its unpaced line written,
// about five times a second instead of in a tight loop.
constexpr std::chrono::milliseconds kServeRetryPause{200};

rt::Task<void> runtime_sleep(rt::Duration d) { co_await rt::sleep(d); }

rt::Task<void> serve_meet_task(MeetTask t) {
  co_await serve_meet(std::move(t.relay), std::move(t.subnet), t.step, std::move(t.card), t.bind,
                      t.local_discovery_off);
}

}  // namespace

// The product's seams: the corrected clock of now_secs, the run-time sleep, serve_meet with its
// real sleep, and the subnet list that reports a failure instead of throwing.
MeetSeams product_meet_seams() {
  return MeetSeams{.now_secs = [] { return now_secs(); },
                   .sleep = runtime_sleep,
                   .serve = serve_meet_task,
                   .names = try_meet_subnet_names};
}

// An all-interfaces bind is narrowed to the default mode for rendezvous points; any other
// configured mode is kept as given.
ep::BindMode meet_bind_mode(ep::BindMode configured) {
  if (configured.kind() == ep::BindMode::Kind::AllInterfaces) return ep::BindMode::Default();
  return configured;
}

// With a 30-second step, now = 95 gives 30 - 5 = 25, waking at 120, the start of the next step; at
// an exact boundary such as 90 it gives a full 30, never 0.
uint64_t meet_wait_secs(uint64_t now) {
  // (step(now) + 1) * 30 - now, without overflowing near the top of the range.
  return totp::STEP_SECONDS - now % totp::STEP_SECONDS;
}

// Names of the subnets the attachment store does not mark detached, in the subnet store's order;
// both stores are loaded on each call.
std::vector<std::string> meet_subnet_names() {
  const auto attachments = attachment::AttachmentStore::load();
  const auto subnets = subnet::SubnetStore::load();
  std::vector<std::string> names;
  for (const auto& record : subnets.subnets) {
    if (!attachments.is_detached(record.name)) names.push_back(record.name);
  }
  return names;
}

// Any std::exception becomes the error text, so the advertiser writes a line for this step and
// tries again at the next.
std::expected<std::vector<std::string>, std::string> try_meet_subnet_names() {
  try {
    return meet_subnet_names();
  } catch (const std::exception& e) {
    // No data folder (its location cannot be worked out) ends this window's list, not the
    // advertiser.
    return std::unexpected(std::string(e.what()));
  }
}

// Renders a card for the PAIR_MEET_UP line: the hex id, then each address tagged Ip, Relay or
// Custom (id and hex data), separated by commas.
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

// The bind mode is narrowed through meet_bind_mode once, here, and passed on unchanged to every
// point.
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
  // Ties each step's tasks to the advertiser's coroutine frame, so they end with it.
  ~AbortOnExit() { abort_all(); }
  std::vector<rt::TaskHandle>& handles() { return handles_; }
  // Clears after aborting, so each handle is aborted once and the emptied vector can be swapped in
  // as the next pass's list.
  void abort_all() {
    for (const auto& h : handles_) h.abort();
    handles_.clear();
  }

 private:
  std::vector<rt::TaskHandle> handles_;
};

// One answer's task, abortable from the table whether or not its handle is known yet.
class AnswerSlot {
 public:
  // Covers the race where the table aborts the slot before spawn has returned: a handle that
  // arrives after abort is aborted at once.
  void set(rt::TaskHandle handle) {
    std::lock_guard lock(m_);
    if (aborted_) handle.abort();
    handle_ = std::move(handle);
  }
  // Marking aborted_ first makes a handle set later abort too.
  void abort() {
    std::lock_guard lock(m_);
    aborted_ = true;
    if (handle_) handle_->abort();
  }

 private:
  std::mutex m_;
  bool aborted_ = false;
  std::optional<rt::TaskHandle> handle_;
};

// What one meeting point shares between its answers: the answers running (one source address
// holds at most kMeetShare of them; at the cap the source holding the most gives way, its
// oldest answer aborted), and the pace of its lines (joiners that fail on purpose must not
// flood the log).
struct MeetPoint {
  // Entries are shared AnswerSlots so that an evicted answer can be aborted by the caller, outside
  // the table's lock.
  HeldTable<std::shared_ptr<AnswerSlot>> answers{kMaxMeetAnswers, kMeetShare};
  LinePacer error_lines;
  LinePacer drop_lines;
};

// One joiner's answer and its line.
rt::Task<void> answer_one(ep::Incoming incoming, ep::AddressCard card, std::string subnet, uint64_t step,
                          std::shared_ptr<MeetPoint> point, uint64_t id) {
  // Removes this answer's entry however the task ends, finished or aborted; a false result,
  // meaning it was already evicted, is ignored.
  struct Leave {
    std::shared_ptr<MeetPoint> point;
    uint64_t id;
    ~Leave() { (void)point->answers.leave(id); }
  } leave{point, id};
  auto answered = co_await meet::answer(std::move(incoming), std::move(card));
  if (answered) {
    diag::emit("PAIR_MEET_ANSWERED:{} step={}", subnet, step);
  } else if (auto held_back = point->error_lines.allow()) {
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
    // The step is taken once per pass, before the names are read, so every point of one pass
    // serves the same step.
    const uint64_t step = totp::step(seams.now_secs());
    // Seams may leave names unset; the product list is used then.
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
        // Each task gets the endpoint's own card as it is at this pass.
        current.handles().push_back(runtime.spawn(seams.serve(std::move(task))));
      }
    }

    // The clock is read again after spawning, so time spent listing names and spawning shortens
    // the wait instead of pushing the next pass past the boundary.
    const uint64_t wait = meet_wait_secs(seams.now_secs());
    co_await seams.sleep(std::chrono::seconds(wait));

    // Step s's points stay up through window s + 1, so joiners a step behind still meet.
    previous.abort_all();
    // After the swap, previous holds this step's tasks, aborted at the end of the next window, and
    // current holds the emptied vector.
    std::swap(previous.handles(), current.handles());
  }
}

rt::Task<void> serve_meet(ep::RelayChoice relay, std::string subnet, uint64_t step, ep::AddressCard card,
                          ep::BindMode bind, bool local_discovery_off, SleepFn sleep) {
  // A bind failure is one line and ends this point for its step; the next pass binds again.
  auto bound = co_await meet::bind(subnet, step, std::move(relay), local_discovery_off, bind);
  if (!bound) {
    diag::emit("PAIR_MEET_BIND_FAIL:{}: {}", subnet, bound.error().message());
    co_return;
  }
  const ep::Endpoint rendezvous = std::move(*bound);
  diag::emit("PAIR_MEET_UP:{} step={} id={} addr={}", subnet, step, ep::id_hex(rendezvous),
             card_debug(ep::own_addr(rendezvous)));
  // Taken once; when no current run time exists each joiner is refused instead of answered.
  auto runtime = rt::Handle::current();
  // Its answers are aborted with it, however it ends.
  auto point = std::make_shared<MeetPoint>();
  struct AbortAnswers {
    std::shared_ptr<MeetPoint> point;
    ~AbortAnswers() {
      for (const auto& slot : point->answers.take_all()) slot->abort();
    }
  } abort_answers{point};
  for (;;) {
    auto next = co_await meet::next_joiner(rendezvous);
    if (!next) {
      diag::emit("PAIR_MEET_SERVE_ERR:{}: {}", subnet, next.error().message());
      // Uses the injected sleep, so the pause can be replaced through the seam.
      co_await sleep(kServeRetryPause);
      continue;
    }
    if (!runtime) {
      next->refuse();
      continue;
    }
    auto slot = std::make_shared<AnswerSlot>();
    // The newcomer is always entered; a source over its share, or a full table, gives up an older
    // answer, aborted just below.
    auto entered = point->answers.enter(next->remote_address().address().to_string(), slot);
    for (const auto& dropped : entered.evicted) dropped->abort();
    if (auto dropped = point->answers.report(point->drop_lines)) {
      diag::emit("PAIR_MEET_DROPPED:{}: {} answers aborted at a full table", subnet, *dropped);
    }
    // The id from enter lets answer_one leave its own entry; set also covers an abort that came
    // before the handle existed.
    slot->set(runtime->spawn(answer_one(std::move(*next), card, subnet, step, point, entered.id)));
  }
}

// The product overload, pausing on the run time.
rt::Task<void> serve_meet(ep::RelayChoice relay, std::string subnet, uint64_t step, ep::AddressCard card,
                          ep::BindMode bind, bool local_discovery_off) {
  co_await serve_meet(std::move(relay), std::move(subnet), step, std::move(card), bind, local_discovery_off,
                      runtime_sleep);
}

}  // namespace qev::pairhost
