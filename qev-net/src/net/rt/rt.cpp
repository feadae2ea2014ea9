#include "net/rt/rt.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <shared_mutex>
#include <thread>

#include "proto/diag.hpp"

namespace qev::rt {
namespace detail {

// The workers share one io_context that does not wake a sleeping worker for each handler it
// queues (Asio's concurrency hint of 1; its locking stays on). A datagram, the connection work
// it causes and the coroutine that work wakes then run on one thread, where waking a second
// worker for each step would cost a thread hand-off per packet.
// One worker runs the context all the time; the others stand by outside it, and are started
// only when the relief (below) first needs one. So a post from outside the workers (a caller
// handing in a dial) wakes the running worker, which just handled this runtime's last packets
// on a warm CPU, rather than a worker asleep since its last turn: on a virtual machine, waking
// a thread on a CPU that idled for long costs tens of microseconds, and its caches are cold.
// So that a handler that blocks its worker (a file write, a retry pause) holds up what queued
// behind it for about three kRelief at most, a relief thread looks every kRelief whether the
// workers resumed any coroutine since its last look. If not, it posts a probe; a probe that
// has not run by the next look means the running worker is stuck, and a standby worker joins.
// One joins too when a worker said that more work waits than it takes at once (note_load: a
// full batch of datagrams), so that a loaded runtime gets its other worker. A standby worker
// serves for a kRelief at a time and stands by again once the running worker answered. (Any
// post from outside wakes the running worker, and the kernel may then move it away from the
// threads it trades packets with: so nothing is posted while the workers go on by themselves.
// One worker alone has nobody to relieve it.)
inline constexpr auto kRelief = std::chrono::milliseconds(100);

class Core {
 public:
  Core() : ioc(std::in_place, 1) {}

  std::mutex relief_mu;
  std::condition_variable relief_cv;
  bool relief_stop = false;  // also ends the standby workers' wait
  std::condition_variable standby_cv;
  std::size_t standby_calls = 0;       // standby workers asked to join (under relief_mu)
  std::vector<std::thread> standbys;   // started when first asked for (under relief_mu)
  std::size_t standbys_idle = 0;       // of those, waiting to be asked (under relief_mu)
  std::atomic<uint64_t> probes_run{0};  // the relief's probes that a worker ran
  std::atomic<uint64_t> resumes{0};     // coroutines the workers resumed (see note_progress)
  std::atomic<bool> loaded{false};   // see note_load

  std::optional<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // Held shared by anyone posting into the runtime; exclusively to flip `alive`.
  std::shared_mutex live_mu;
  bool alive = true;

  // Each hook is added once (a new parked slot, task or endpoint), so a list does; the ones
  // gone meanwhile are swept out whenever it has doubled since the last sweep.
  std::mutex hooks_mu;
  std::vector<std::weak_ptr<ShutdownHook>> hooks;
  uint64_t prune_at = 1024;

  void add_hook(const std::shared_ptr<ShutdownHook>& h) {
    std::lock_guard lk(hooks_mu);
    if (hooks.size() >= prune_at) {
      std::erase_if(hooks, [](const auto& w) { return w.expired(); });
      prune_at = std::max<uint64_t>(1024, hooks.size() * 2);
    }
    hooks.push_back(h);
  }

  // After the workers joined: let every hook drop what it holds, until none is left.
  void run_hooks() {
    for (int round = 0; round < 64; ++round) {
      std::vector<std::shared_ptr<ShutdownHook>> live;
      {
        std::lock_guard lk(hooks_mu);
        for (auto& w : hooks)
          if (auto s = w.lock()) live.push_back(std::move(s));
        hooks.clear();
      }
      if (live.empty()) return;
      for (auto& h : live) h->on_runtime_shutdown();
      live.clear();  // may destroy frames, which may register more hooks
    }
  }
};

namespace {
thread_local std::shared_ptr<Core> t_current;
thread_local Core* t_worker = nullptr;  // the runtime whose worker this thread is
}

// A worker thread of `core`: named, marked as the runtime's own, running `body`.
template <class F>
std::thread start_worker(std::shared_ptr<Core> core, std::string name, F body) {
  return std::thread([core = std::move(core), name = std::move(name), body = std::move(body)]() mutable {
    pthread_setname_np(pthread_self(), name.c_str());
    t_current = core;
    t_worker = core.get();
    body(*core);
    t_current.reset();
  });
}

// Runs `body` again after a handler threw outside any task wrapper: the worker stays.
template <class F>
void serve(Core& core, F body) {
  for (;;) {
    try {
      body();
      return;
    } catch (const std::exception& e) {
      report_task_fatal(e.what());
    }
    if (core.ioc->stopped()) return;
  }
}

// Posts from outside the context and waits up to half a kRelief for a worker to run it: then
// the running worker is free again, and awake (while a standby worker held the reactor it may
// have slept in the context, and only a post from outside wakes it).
bool handed_back(Core& core) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  asio::post(*core.ioc, [ran] { ran->store(true, std::memory_order_relaxed); });
  const auto until = std::chrono::steady_clock::now() + kRelief / 2;
  while (!ran->load(std::memory_order_relaxed) && !core.ioc->stopped()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A standby worker: joins the context when the relief asks, serves for a kRelief (less when it
// found nothing to run for half of one) as often as the relief asks again, and then stands by
// once the running worker took the context back.
void stand_by(Core& core) {
  for (;;) {
    {
      std::unique_lock lk(core.relief_mu);
      ++core.standbys_idle;
      core.standby_cv.wait(lk, [&] { return core.relief_stop || core.standby_calls > 0; });
      --core.standbys_idle;
      if (core.relief_stop) return;
      --core.standby_calls;
    }
    for (;;) {
      // A kRelief at a time: while it is in the context, posts from outside wake it rather than
      // the running worker, so it leaves even when they keep coming, unless the relief asked
      // for it again meanwhile (the runtime is still loaded or stuck).
      const auto end = std::chrono::steady_clock::now() + kRelief;
      serve(core, [&] {
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
          const std::chrono::steady_clock::duration idle = kRelief / 2;
          if (core.ioc->run_one_for(std::min(idle, end - now)) == 0) break;
        }
      });
      if (core.ioc->stopped()) return;
      {
        std::lock_guard lk(core.relief_mu);
        if (core.standby_calls > 0) {
          --core.standby_calls;
          continue;
        }
      }
      if (handed_back(core)) break;
    }
  }
}

// Asks a standby worker to join (under relief_mu), and starts one when none waits to be
// asked: a runtime that never needs relief never has the thread. One that cannot start now is
// asked for again at the relief's next call.
void call_standby(const std::shared_ptr<Core>& core, const std::string& name, std::size_t most) {
  if (core->standby_calls < most) ++core->standby_calls;
  if (core->standbys_idle == 0 && core->standbys.size() < most) {
    try {
      core->standbys.push_back(start_worker(core, name, [](Core& c) { stand_by(c); }));
    } catch (const std::exception&) {
      // no thread (or no room for it) now: the next call tries again
    }
  }
  core->standby_cv.notify_one();
}

void note_progress() noexcept {
  if (t_worker) t_worker->resumes.fetch_add(1, std::memory_order_relaxed);
}

void note_load() noexcept {
  if (t_worker && !t_worker->loaded.load(std::memory_order_relaxed))
    t_worker->loaded.store(true, std::memory_order_relaxed);
}

std::shared_ptr<Core> current_core() { return t_current; }

void register_hook(const std::shared_ptr<Core>& core, const std::shared_ptr<ShutdownHook>& hook) {
  if (core) core->add_hook(hook);
}

bool with_live_core(const std::shared_ptr<Core>& core, const std::function<void()>& fn) {
  if (!core) return false;
  std::shared_lock lk(core->live_mu);
  if (!core->alive) return false;
  fn();
  return true;
}

asio::io_context* core_context(const std::shared_ptr<Core>& core) {
  return core && core->ioc ? &*core->ioc : nullptr;
}

std::shared_ptr<Core> handle_core(const Handle& h) { return h.core_.lock(); }

void report_task_fatal(const char* what) noexcept {
  try {
    diag::line(std::string("fatal error in task: ") + what);
  } catch (...) {
  }
}

}  // namespace detail

// --- tasks -------------------------------------------------------------------------------

struct TaskHandle::State final : detail::ShutdownHook {
  std::weak_ptr<detail::Core> core;
  std::mutex mu;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};

  void on_runtime_shutdown() noexcept override {
    std::lock_guard lk(mu);
    strand.reset();
    finished.store(true);
  }
};

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load()) return;
  auto core = state_->core.lock();
  detail::with_live_core(core, [&] {
    std::lock_guard lk(state_->mu);
    if (!state_->strand || state_->finished.load()) return;
    asio::post(*state_->strand, [st = state_] {
      if (!st->finished.load()) st->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

bool TaskHandle::is_finished() const { return !state_ || state_->finished.load(); }

namespace {

Task<void> task_wrapper(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const qev::FatalError& e) {
    detail::report_task_fatal(e.what());
  } catch (const std::system_error&) {
    // Cancellation (abort) and other Asio errors end the task quietly.
  } catch (const asio::multiple_exceptions&) {
    // Both arms of a cancelled `||` ended with their cancellation.
  } catch (const std::exception& e) {
    detail::report_task_fatal(e.what());
  } catch (...) {
    detail::report_task_fatal("unknown exception");
  }
}

}  // namespace

TaskHandle Handle::spawn(Task<void> task) const {
  auto core = core_.lock();
  auto st = std::make_shared<TaskHandle::State>();
  st->core = core;
  bool spawned = detail::with_live_core(core, [&] {
    auto strand = asio::make_strand(core->ioc->get_executor());
    {
      std::lock_guard lk(st->mu);
      st->strand.emplace(strand);
    }
    core->add_hook(st);
    asio::co_spawn(strand, task_wrapper(std::move(task)),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {
                     st->finished.store(true);
                     std::lock_guard lk(st->mu);
                     st->strand.reset();
                   }));
  });
  if (!spawned) st->finished.store(true);
  return TaskHandle(std::move(st));
}

bool Handle::alive() const {
  auto core = core_.lock();
  if (!core) return false;
  std::shared_lock lk(core->live_mu);
  return core->alive;
}

Executor Handle::executor() const {
  auto core = core_.lock();
  if (!core || !core->ioc) qev::fatal("runtime handle used after its runtime was destroyed");
  return core->ioc->get_executor();
}

std::optional<Handle> Handle::current() {
  if (!detail::t_current) return std::nullopt;
  return Handle(detail::t_current);
}

// --- runtime -----------------------------------------------------------------------------

std::expected<std::shared_ptr<Runtime>, IoError> Runtime::create(std::size_t workers, std::string thread_name) noexcept {
  if (workers == 0) workers = 1;
  std::shared_ptr<Runtime> rt;
  // Every failure becomes an IoError; `rt` going out of scope joins whatever workers started.
  try {
    rt.reset(new Runtime());
    rt->core_ = std::make_shared<detail::Core>();
    // Asio opens the reactor's descriptors (epoll, eventfd) on first use; open them here,
    // where running out of descriptors is still an error and not a task dying later.
    { asio::steady_timer probe(*rt->core_->ioc); }
    rt->core_->work.emplace(rt->core_->ioc->get_executor());
    std::string name = thread_name.substr(0, 15);  // the kernel's limit
    rt->workers_ = workers;
    rt->worker_ = detail::start_worker(rt->core_, name, [](detail::Core& c) {
      detail::serve(c, [&] { c.ioc->run(); });
    });
    if (workers > 1) rt->relief_ = std::thread([core = rt->core_, name, standbys = workers - 1] {
      pthread_setname_np(pthread_self(), name.c_str());
      std::unique_lock lk(core->relief_mu);
      uint64_t seen = core->resumes.load(std::memory_order_relaxed);
      uint64_t probes_posted = 0;
      while (!core->relief_cv.wait_for(lk, detail::kRelief, [&] { return core->relief_stop; })) {
        const uint64_t before = std::exchange(seen, core->resumes.load(std::memory_order_relaxed));
        const bool loaded = core->loaded.exchange(false, std::memory_order_relaxed);
        const bool stuck = core->probes_run.load(std::memory_order_relaxed) != probes_posted;
        if (loaded || stuck) detail::call_standby(core, name, standbys);
        if (stuck || seen != before) continue;  // a probe is still queued, or the workers go on
        ++probes_posted;
        lk.unlock();
        const bool posted = detail::with_live_core(core, [&] {
          asio::post(*core->ioc, [c = core.get()] { c->probes_run.fetch_add(1, std::memory_order_relaxed); });
        });
        lk.lock();
        if (!posted) --probes_posted;
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value(), "start runtime"));
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::from_errno(ENOMEM, "start runtime"));
  } catch (...) {
    return std::unexpected(IoError::from_errno(EIO, "start runtime"));
  }
  return rt;
}

Runtime::~Runtime() {
  if (!core_) return;
  {
    std::lock_guard lk(core_->relief_mu);
    core_->relief_stop = true;
  }
  core_->relief_cv.notify_all();
  core_->standby_cv.notify_all();
  if (relief_.joinable()) relief_.join();
  {
    std::unique_lock lk(core_->live_mu);
    core_->alive = false;
  }
  core_->work.reset();
  core_->ioc->stop();
  if (worker_.joinable()) worker_.join();
  std::vector<std::thread> standbys;
  {
    std::lock_guard lk(core_->relief_mu);
    standbys.swap(core_->standbys);
  }
  for (auto& t : standbys) t.join();
  // Pending frames may own handles whose destructors look for a current runtime.
  auto prev = std::exchange(detail::t_current, nullptr);
  core_->run_hooks();
  core_->ioc.reset();  // destroys every queued handler and pending operation (and their frames)
  core_->run_hooks();
  detail::t_current = std::move(prev);
}

Executor Runtime::executor() const { return core_->ioc->get_executor(); }

Handle Runtime::handle() const { return Handle(core_); }

Runtime::Scope::Scope(const Runtime& rt) : prev_(std::exchange(detail::t_current, rt.core_)) {}
Runtime::Scope::~Scope() { detail::t_current = std::move(prev_); }

// --- primitives --------------------------------------------------------------------------

Task<void> sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Notify::State {
  std::mutex mu;
  bool permit = false;
  uint64_t next_id = 0;
  std::deque<std::pair<uint64_t, Waker<bool>>> waiters;
};

Notify::Notify() : st_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::unique_lock lk(st_->mu);
  while (!st_->waiters.empty()) {
    auto w = std::move(st_->waiters.front().second);
    st_->waiters.pop_front();
    lk.unlock();
    if (w.wake(true)) return;
    lk.lock();
  }
  st_->permit = true;
}

void Notify::notify_waiters() {
  std::unique_lock lk(st_->mu);
  auto ws = std::move(st_->waiters);
  st_->waiters.clear();
  lk.unlock();
  for (auto& [_, w] : ws) w.wake(true);
}

Task<void> Notify::notified() {
  auto st = st_;
  {
    std::lock_guard lk(st->mu);
    if (st->permit) {
      st->permit = false;
      co_return;
    }
  }
  uint64_t my_id = 0;
  auto op = park<bool>(
      [&](Waker<bool> w) {
        // A notify_one() since the check above left a permit and saw no waiter: take it
        // here, under the same lock that queues waiters, or that wake-up is lost.
        {
          std::lock_guard lk(st->mu);
          if (!st->permit) {
            my_id = st->next_id++;
            st->waiters.emplace_back(my_id, std::move(w));
            return;
          }
          st->permit = false;
        }
        w.wake(true);
      },
      [](Waker<bool> w) { w.wake(false); });
  auto [ok] = co_await std::move(op);
  if (!ok) {
    {
      std::lock_guard lk(st->mu);
      std::erase_if(st->waiters, [&](auto& p) { return p.first == my_id; });
    }
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace qev::rt
