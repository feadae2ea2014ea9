#include "net/rt/rt.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <shared_mutex>
#include <unordered_map>

#include "proto/diag.hpp"

namespace qev::rt {
namespace detail {

// The workers share one io_context that does not wake a sleeping worker for each handler it
// queues (Asio's concurrency hint of 1; its locking stays on). A datagram, the connection work
// it causes and the coroutine that work wakes then run on one thread, where waking a second
// worker for each step would cost a thread hand-off per packet. Under load every awake worker
// takes from the shared queue. So that a handler that blocks its worker (a file write, a retry
// pause) holds up what queued behind it for two kRelief at most, a relief thread looks every
// kRelief whether the workers resumed any coroutine since its last look, and if not, posts a
// no-op: a post from outside the workers wakes a sleeping one. It posts too when a worker
// said that more work waits than it takes at once (note_load: a full batch of datagrams), so
// that a loaded runtime gets its other worker. (Posting whatever the workers do would move a
// busy chain of work to the other worker each time, which shows in the latency of what runs
// then. One worker alone has nobody to relieve it.)
inline constexpr auto kRelief = std::chrono::milliseconds(100);

class Core {
 public:
  Core() : ioc(std::in_place, 1) {}

  std::mutex relief_mu;
  std::condition_variable relief_cv;
  bool relief_stop = false;
  std::atomic<uint64_t> resumes{0};  // coroutines the workers resumed (see note_progress)
  std::atomic<bool> loaded{false};   // see note_load

  std::optional<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // Held shared by anyone posting into the runtime; exclusively to flip `alive`.
  std::shared_mutex live_mu;
  bool alive = true;

  std::mutex hooks_mu;
  std::unordered_map<ShutdownHook*, std::weak_ptr<ShutdownHook>> hooks;
  uint64_t prune_at = 1024;

  void add_hook(const std::shared_ptr<ShutdownHook>& h) {
    std::lock_guard lk(hooks_mu);
    if (hooks.size() >= prune_at) {
      std::erase_if(hooks, [](auto& kv) { return kv.second.expired(); });
      prune_at = std::max<uint64_t>(1024, hooks.size() * 2);
    }
    hooks[h.get()] = h;
  }

  // After the workers joined: let every hook drop what it holds, until none is left.
  void run_hooks() {
    for (int round = 0; round < 64; ++round) {
      std::vector<std::shared_ptr<ShutdownHook>> live;
      {
        std::lock_guard lk(hooks_mu);
        for (auto& [_, w] : hooks)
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
    rt->threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      rt->threads_.emplace_back([core = rt->core_, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        detail::t_current = core;
        detail::t_worker = core.get();
        for (;;) {
          try {
            core->ioc->run();
            break;
          } catch (const std::exception& e) {
            // A handler threw outside any task wrapper; keep the worker alive.
            detail::report_task_fatal(e.what());
          }
        }
        detail::t_current.reset();
      });
    }
    if (workers > 1) rt->relief_ = std::thread([core = rt->core_, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      std::unique_lock lk(core->relief_mu);
      uint64_t seen = core->resumes.load(std::memory_order_relaxed);
      while (!core->relief_cv.wait_for(lk, detail::kRelief, [&] { return core->relief_stop; })) {
        const uint64_t before = std::exchange(seen, core->resumes.load(std::memory_order_relaxed));
        const bool loaded = core->loaded.exchange(false, std::memory_order_relaxed);
        if (seen != before && !loaded) continue;  // the workers go on by themselves
        lk.unlock();
        detail::with_live_core(core, [&] { asio::post(*core->ioc, [] {}); });
        lk.lock();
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
  if (relief_.joinable()) {
    {
      std::lock_guard lk(core_->relief_mu);
      core_->relief_stop = true;
    }
    core_->relief_cv.notify_all();
    relief_.join();
  }
  {
    std::unique_lock lk(core_->live_mu);
    core_->alive = false;
  }
  core_->work.reset();
  core_->ioc->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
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
