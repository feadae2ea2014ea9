#pragma once
// The async run-time: a thread pool around one asio::io_context, C++20 coroutines
// (asio::awaitable), and the few primitives the network code needs on top of Asio.
//
// g++ 12 caution: co_await a call whose arguments are lambdas with captures (or other
// non-trivial temporaries) can destroy them twice. Make the awaitable first
// (`auto op = f(...); co_await std::move(op);`).
//
// Lifetime rule: destroying a Runtime stops it, joins every worker (no time limit), then
// destroys every coroutine frame still pending on it, so nothing of it runs or leaks after.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/fatal.hpp"
#include "proto/ioerror.hpp"

namespace qev::rt {

using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;
using Duration = std::chrono::steady_clock::duration;

namespace detail {

// Something that holds Asio objects or parked completions and must let go of them when its
// runtime shuts down (after the workers joined, before the io_context is destroyed).
class ShutdownHook {
 public:
  virtual ~ShutdownHook() = default;
  virtual void on_runtime_shutdown() noexcept = 0;
};

class Core;

// The runtime whose worker (or block_on caller) is the current thread, if any.
std::shared_ptr<Core> current_core();
void register_hook(const std::shared_ptr<Core>& core, const std::shared_ptr<ShutdownHook>& hook);
// Runs fn under the runtime's liveness lock; false (fn not run) once the runtime shuts down.
bool with_live_core(const std::shared_ptr<Core>& core, const std::function<void()>& fn);
asio::io_context* core_context(const std::shared_ptr<Core>& core);

void report_task_fatal(const char* what) noexcept;
// Counts a coroutine resumed on a worker: what tells the runtime's relief its workers go on.
void note_progress() noexcept;
// Called on a worker that found more work waiting than it takes at once: the runtime's relief
// then brings in another worker.
void note_load() noexcept;

// One parked completion: exactly one of complete() / cancel / runtime shutdown consumes it.
//
// The hand-off into the waiting coroutine's executor runs under the slot's lock, and the
// posted handler passes through that lock before it resumes anything. So once the coroutine
// runs again, the thread that woke it is out of the executor's post: a block_on caller may
// then destroy its private io_context, and a runtime that ran its shutdown hooks knows no
// waker is still posting into it.
template <class... Args>
class ParkedSlot final : public ShutdownHook, public std::enable_shared_from_this<ParkedSlot<Args...>> {
 public:
  using Fn = std::move_only_function<void(std::shared_ptr<ParkedSlot>, Args...)>;

  // True when this call delivered the values; false when already consumed.
  bool complete(Args... args) { return complete_from(args...); }
  // As complete(), but the values are moved out only when delivered: a caller that gets
  // false still holds them.
  bool complete_from(Args&... args) {
    std::lock_guard lk(m_);
    if (!fn_) return false;
    Fn fn = std::move(*fn_);
    fn_.reset();
    fn(this->shared_from_this(), std::move(args)...);
    return true;
  }
  bool pending() const {
    std::lock_guard lk(m_);
    return fn_.has_value();
  }
  // Waits until a complete() running on another thread has left its post.
  void pass() const { std::lock_guard lk(m_); }
  void on_runtime_shutdown() noexcept override {
    std::unique_lock lk(m_);
    if (!fn_) return;
    Fn dead = std::move(*fn_);
    fn_.reset();
    lk.unlock();
    // `dead` goes out of scope here: the handler, and with it the coroutine frame it owns.
  }
  void set(Fn fn) {
    std::lock_guard lk(m_);
    fn_.emplace(std::move(fn));
  }

 private:
  mutable std::mutex m_;
  std::optional<Fn> fn_;
};

}  // namespace detail

// A one-shot resumption of a parked coroutine; copyable, callable from any thread.
// The coroutine resumes on its own executor.
template <class... Args>
class Waker {
 public:
  Waker() = default;
  bool wake(Args... args) const { return slot_ && slot_->complete(std::move(args)...); }
  // Takes the values only when it delivers them; on false they stay with the caller.
  bool wake_from(Args&... args) const { return slot_ && slot_->complete_from(args...); }
  bool pending() const { return slot_ && slot_->pending(); }
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  template <class... A, class Init, class Cancel>
  friend Task<std::tuple<A...>> park(Init init, Cancel on_cancel);
  explicit Waker(std::shared_ptr<detail::ParkedSlot<Args...>> s) : slot_(std::move(s)) {}
  std::shared_ptr<detail::ParkedSlot<Args...>> slot_;
};

// Suspends the calling coroutine; `init(Waker<A...>)` stores the waker wherever the wake-up
// will come from. On cancellation (TaskHandle::abort, with_timeout) `on_cancel(waker)` runs on
// the coroutine's executor; it must wake the waker (typically with an "aborted" value).
template <class... A, class Init, class Cancel>
Task<std::tuple<A...>> park(Init init, Cancel on_cancel) {
  auto initiation = [&init, &on_cancel](auto handler) mutable {
    using H = decltype(handler);
    auto ex = asio::get_associated_executor(handler);
    auto slot = std::make_shared<detail::ParkedSlot<A...>>();
    auto cslot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(ex);
    slot->set([h = std::make_unique<H>(std::move(handler)), work = std::move(work),
               ex](std::shared_ptr<detail::ParkedSlot<A...>> self, A... args) mutable {
      // A continuation: woken from a worker of the same runtime, the coroutine resumes on
      // that thread once the waking handler returns, without waking another thread.
      asio::defer(ex, [h = std::move(h), w = std::move(work), self = std::move(self),
                      vals = std::make_tuple(std::move(args)...)]() mutable {
        self->pass();
        self.reset();
        detail::note_progress();
        auto cs = asio::get_associated_cancellation_slot(*h);
        if (cs.is_connected()) cs.clear();
        std::apply([&](auto&&... v) { std::move (*h)(std::move(v)...); }, std::move(vals));
      });
    });
    if (auto core = detail::current_core()) detail::register_hook(core, slot);
    Waker<A...> waker(slot);
    if (cslot.is_connected()) {
      cslot.assign([waker, on_cancel](asio::cancellation_type) mutable { on_cancel(waker); });
    }
    init(waker);
  };
  if constexpr (sizeof...(A) == 0) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation,
                                                                          asio::use_awaitable);
    co_return std::tuple<>{};
  } else if constexpr (sizeof...(A) == 1) {
    auto v = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(A...)>(
        initiation, asio::use_awaitable);
    co_return std::tuple<A...>(std::move(v));
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(A...)>(
        initiation, asio::use_awaitable);
  }
}

// A spawned task; abort() cancels it at its next suspension point and releases its frame.
// Dropping the handle does not abort (tasks are detached).
class TaskHandle {
 public:
  struct State;
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void abort() const;
  bool is_finished() const;

 private:
  std::shared_ptr<State> state_;
};

class Runtime;
class Handle;
namespace detail {
std::shared_ptr<Core> handle_core(const Handle& h);
}

// A copyable, non-owning reference to a runtime: spawning through it after the runtime is
// gone does nothing (the task is dropped) and returns an already finished handle.
class Handle {
 public:
  Handle() = default;
  TaskHandle spawn(Task<void> task) const;
  bool alive() const;
  // The runtime's io_context executor; only valid while alive().
  Executor executor() const;
  // The runtime running the current thread (a worker, or a block_on caller).
  static std::optional<Handle> current();

 private:
  friend class Runtime;
  friend std::shared_ptr<detail::Core> detail::handle_core(const Handle& h);
  explicit Handle(std::weak_ptr<detail::Core> c) : core_(std::move(c)) {}
  std::weak_ptr<detail::Core> core_;
};

class Runtime {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<Runtime>, IoError> create(
      std::size_t workers, std::string thread_name) noexcept;
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  Handle handle() const;
  TaskHandle spawn(Task<void> task) const { return handle().spawn(std::move(task)); }
  std::size_t worker_count() const { return workers_; }

  // Runs the coroutine on the calling thread (private io_context) until it ends and
  // returns its result; exceptions (a FatalError too) are rethrown to the caller.
  // The runtime counts as "current" on this thread meanwhile, so I/O set up inside
  // lives on the runtime while the coroutine itself resumes here.
  template <class T>
  T block_on(Task<T> task);

  // As block_on, but the coroutine runs on the runtime's workers while the caller waits, so
  // each step resumes beside the I/O it waited on instead of being handed back to this
  // thread. On one of this runtime's workers it is block_on (waiting there holds a worker).
  template <class T>
  T run_on_workers(Task<T> task);

 private:
  Runtime() = default;
  std::shared_ptr<detail::Core> core_;
  std::size_t workers_ = 0;
  std::thread worker_;  // the running worker; standby workers live in the core
  std::thread relief_;

 public:
  // Sets the thread's current runtime for a scope (block_on uses it).
  class Scope {
   public:
    explicit Scope(const Runtime& rt);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<detail::Core> prev_;
  };
};

template <class T>
T Runtime::block_on(Task<T> task) {
  asio::io_context ctx(1);
  Scope scope(*this);
  std::exception_ptr err;
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    ctx.run();
    if (err) std::rethrow_exception(err);
    if (!done) qev::fatal("block_on: coroutine ended without completing");
  } else {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      err = e;
      if (!e) out.emplace(std::move(v));
    });
    ctx.run();
    if (err) std::rethrow_exception(err);
    if (!out) qev::fatal("block_on: coroutine ended without completing");
    return std::move(*out);
  }
}

template <class T>
T Runtime::run_on_workers(Task<T> task) {
  if (detail::current_core() == core_) return block_on(std::move(task));
  // The promise lives in the completion handler: a runtime that shuts down before the
  // coroutine ends destroys it, and the wait below ends with an exception.
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  bool spawned = detail::with_live_core(core_, [&] {
    auto strand = asio::make_strand(detail::core_context(core_)->get_executor());
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(strand, std::move(task), [done](std::exception_ptr e) {
        if (e) done->set_exception(e);
        else done->set_value();
      });
    } else {
      asio::co_spawn(strand, std::move(task), [done](std::exception_ptr e, T v) {
        if (e) done->set_exception(e);
        else done->set_value(std::move(v));
      });
    }
  });
  (void)spawned;  // not spawned: the promise goes with `done`, and get() throws
  done.reset();   // from here only the handler holds it
  return result.get();
}

// Waits for the duration on the current coroutine's executor.
Task<void> sleep(Duration d);

// The awaitable's result (std::monostate for void), or nothing when the time ran out first
// (the awaitable is then cancelled at its suspension point and its state released).
template <class T>
using Timed = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

namespace detail {

// A wait on `timer` that, when cancelled, completes at once on the canceller's thread: a
// timer's own wait completes its cancellation through the scheduler's queue, so a task that
// beat its deadline would resume only after whatever was queued meanwhile (a flush, the next
// datagrams). The timer's wait still runs out on its own and then does nothing.
// It completes without an error either way: an error would be thrown in the losing arm of
// every timed wait whose task won, which is the common case.
template <class Token>
auto async_deadline(asio::steady_timer& timer, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&timer](auto handler) {
        using H = decltype(handler);
        struct State {
          explicit State(H h) : handler(std::move(h)) {}
          std::atomic<bool> done{false};
          std::optional<H> handler;
        };
        auto st = std::make_shared<State>(std::move(handler));
        // Only the side that flips `done` takes the handler.
        auto complete = [](State& s) {
          H h = std::move(*s.handler);
          s.handler.reset();
          auto ex = asio::get_associated_executor(h);
          asio::dispatch(ex, [h = std::move(h)]() mutable { std::move(h)(); });
        };
        auto slot = asio::get_associated_cancellation_slot(*st->handler);
        if (slot.is_connected()) {
          // Weak: the handler owns the slot, and the pending wait owns the state.
          slot.assign([w = std::weak_ptr<State>(st), &timer, complete](asio::cancellation_type) {
            auto s = w.lock();
            if (!s || s->done.exchange(true)) return;
            timer.cancel();
            complete(*s);
          });
        }
        timer.async_wait([st, complete](std::error_code) {
          if (!st->done.exchange(true)) complete(*st);
        });
      },
      token);
}

}  // namespace detail

template <class T>
Task<Timed<T>> with_timeout(Duration d, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(task) || detail::async_deadline(timer, asio::use_awaitable));
  if (r.index() == 0) {
    if constexpr (std::is_void_v<T>) co_return Timed<T>(std::in_place);
    else co_return Timed<T>(std::move(std::get<0>(r)));
  }
  // The deadline ends without an error even when it is cancelled, so a cancellation of this
  // whole wait (not of the deadline by the task's win) is told by the cancellation state.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

// A wake-up notification (like tokio's Notify): notify_one() stores one permit when nobody
// waits; notify_waiters() wakes every current waiter. Thread-safe.
class Notify {
 public:
  Notify();
  void notify_one();
  void notify_waiters();
  Task<void> notified();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// A try-only asynchronous slot around a value: try_lock() never waits; the guard may be held
// across suspension points, moved between tasks and released from any thread.
template <class T = std::monostate>
class TrySlot {
  struct State {
    template <class... A>
    explicit State(A&&... a) : value(std::forward<A>(a)...) {}
    std::atomic<bool> busy{false};
    T value;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (st_) st_->busy.store(false, std::memory_order_release);
      st_.reset();
    }
    bool holds() const { return st_ != nullptr; }
    T& operator*() const { return st_->value; }
    T* operator->() const { return &st_->value; }

   private:
    friend class TrySlot;
    explicit Guard(std::shared_ptr<State> s) : st_(std::move(s)) {}
    std::shared_ptr<State> st_;
  };

  template <class... A>
  explicit TrySlot(A&&... a) : st_(std::make_shared<State>(std::forward<A>(a)...)) {}
  std::optional<Guard> try_lock() const {
    bool expected = false;
    if (!st_->busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
    return Guard(st_);
  }
  bool is_locked() const { return st_->busy.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qev::rt
