#include "net/rt/rt.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>

#include "net/quic/quic.hpp"
#include "proto/identity.hpp"
#include "proto/sync.hpp"
#include "thread_count.hpp"

namespace qev::rt {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Runtime> make(std::size_t n = 2, const char* name = "qev-broker-net") { return *Runtime::create(n, name); }

// Polls until pred holds (bounded, so a broken build fails instead of hanging).
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(Runtime, BlockOnRunsOnTheCallingThread) {
  auto rt = make();
  auto me = std::this_thread::get_id();
  auto ids = rt->block_on([]() -> Task<std::vector<std::thread::id>> {
    std::vector<std::thread::id> v{std::this_thread::get_id()};
    co_await sleep(5ms);
    v.push_back(std::this_thread::get_id());
    Notify n;
    n.notify_one();  // a stored permit: no wait
    co_await n.notified();
    v.push_back(std::this_thread::get_id());
    co_return v;
  }());
  for (auto id : ids) EXPECT_EQ(id, me);
  EXPECT_EQ(rt->block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt->block_on([]() -> Task<void> {
    qev::fatal("broken");
    co_return;
  }()),
               qev::FatalError);
}

// The caller waits while the coroutine runs on a worker; results and exceptions come back,
// and on a worker (where waiting would hold it) it runs in place.
TEST(Runtime, RunOnWorkersWaitsForAWorker) {
  auto rt = make();
  auto worker_name = []() -> Task<std::string> {
    co_await sleep(2ms);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  };
  EXPECT_EQ(rt->run_on_workers(worker_name()), "qev-broker-net");
  EXPECT_THROW(rt->run_on_workers([]() -> Task<void> {
    qev::fatal("broken");
    co_return;
  }()),
               qev::FatalError);
  std::atomic<bool> done{false};
  Runtime* raw = rt.get();
  rt->spawn([](Runtime* raw, std::atomic<bool>* done) -> Task<void> {
    const auto me = std::this_thread::get_id();
    const auto there = raw->run_on_workers([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
    done->store(there == me);
    co_return;
  }(raw, &done));
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(Runtime, WorkersCarryTheirName) {
  auto rt = make(2, "qev-broker-net");
  EXPECT_EQ(rt->worker_count(), 2u);
  auto names = std::make_shared<Mutex<std::vector<std::string>>>();
  for (int i = 0; i < 8; ++i)
    rt->spawn([](std::shared_ptr<Mutex<std::vector<std::string>>> names) -> Task<void> {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      names->lock()->push_back(buf);
      co_return;
    }(names));
  ASSERT_TRUE(eventually([&] { return names->lock()->size() == 8; }));
  for (auto& n : *names->lock()) EXPECT_EQ(n, "qev-broker-net");
}

struct Canary {};

TEST(Runtime, AbortStopsTaskAndReleasesItsFrame) {
  auto rt = make();
  for (int kind = 0; kind < 3; ++kind) {
    auto canary = std::make_shared<Canary>();
    std::weak_ptr<Canary> watch = canary;
    auto after = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto notify = std::make_shared<Notify>();
    auto t = rt->spawn([]([[maybe_unused]] std::shared_ptr<Canary> c, int kind, std::shared_ptr<std::atomic<bool>> after,
                          std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<Notify> n) -> Task<void> {
      started->store(true);
      if (kind == 0) co_await sleep(1h);
      if (kind == 1) co_await n->notified();
      if (kind == 2) (void)co_await with_timeout(1h, n->notified());
      after->store(true);
    }(std::move(canary), kind, after, started, notify));
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    EXPECT_FALSE(t.is_finished());
    t.abort();
    EXPECT_TRUE(eventually([&] { return watch.expired(); })) << "kind " << kind;
    EXPECT_TRUE(eventually([&] { return t.is_finished(); }));
    EXPECT_FALSE(after->load());
  }
}

TEST(Runtime, TimeoutsNotifyAndFatalTasks) {
  auto rt = make();
  auto r = rt->block_on([]() -> Task<std::string> {
    std::string log;
    auto slow = co_await with_timeout(10ms, []() -> Task<int> {
      co_await sleep(1h);
      co_return 1;
    }());
    log += slow ? "value " : "timeout ";
    auto fast = co_await with_timeout(1h, []() -> Task<int> { co_return 7; }());
    log += fast ? std::to_string(*fast) : "timeout";
    // A void task that ends in time is a value too, not a timeout.
    auto done = co_await with_timeout(1h, []() -> Task<void> { co_return; }());
    log += done ? " done" : " timeout";
    auto stuck = co_await with_timeout(10ms, sleep(1h));
    log += stuck ? " done" : " timeout";
    co_return log;
  }());
  EXPECT_EQ(r, "timeout 7 done timeout");

  // A task that beats its deadline resumes its caller in the same turn, not after whatever
  // was queued meanwhile (the timer's cancellation must not cost a trip through the queue).
  auto one = make(1);
  auto order = one->run_on_workers([]() -> Task<std::string> {
    auto log = std::make_shared<std::string>();
    auto ready = std::make_shared<Notify>();
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [ready, log, ex] {
      ready->notify_one();
      asio::post(ex, [log] { *log += "queued "; });
    });
    auto r = co_await with_timeout(1h, ready->notified());
    *log += r ? "resumed " : "timeout ";
    co_await sleep(5ms);
    co_return *log;
  }());
  EXPECT_EQ(order, "resumed queued ");

  // notify_waiters wakes every waiter; a FatalError ends only its own task.
  auto n = std::make_shared<Notify>();
  auto woke = std::make_shared<std::atomic<int>>(0), arrived = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i)
    rt->spawn([](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<int>> a,
                 std::shared_ptr<std::atomic<int>> w) -> Task<void> {
      ++*a;  // parks in this same turn of its worker
      co_await n->notified();
      ++*w;
    }(n, arrived, woke));
  rt->spawn([]() -> Task<void> {
    qev::fatal("a task's invariant broke");
    co_return;
  }());
  // Spawned tasks start when a worker takes them: a waiter that has not parked yet would miss
  // the wake-up, which leaves no permit behind.
  ASSERT_TRUE(eventually([&] { return arrived->load() == 3; }));
  std::this_thread::sleep_for(20ms);
  n->notify_waiters();
  EXPECT_TRUE(eventually([&] { return woke->load() == 3; }));
}

// A handler that blocks the running worker (a slow file write in a hook) holds up the rest
// only until the relief brings in another worker: timers and tasks go on meanwhile. Once the
// blocked worker is free again, the other one hands the runtime back, and work queued after
// that still runs (nobody is left asleep while the reactor waits for a thread).
TEST(Runtime, ABlockedWorkerIsRelievedAndGetsTheRuntimeBack) {
  auto rt = make(2);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto blocked_on = std::make_shared<std::atomic<std::thread::id>>();
  rt->spawn([](std::shared_ptr<std::atomic<bool>> release,
               std::shared_ptr<std::atomic<std::thread::id>> on) -> Task<void> {
    on->store(std::this_thread::get_id());
    while (!release->load()) std::this_thread::sleep_for(1ms);  // blocks its worker on purpose
    co_return;
  }(release, blocked_on));
  ASSERT_TRUE(eventually([&] { return blocked_on->load() != std::thread::id(); }));

  auto ran_on = std::make_shared<std::atomic<std::thread::id>>();
  rt->spawn([](std::shared_ptr<std::atomic<std::thread::id>> on) -> Task<void> {
    co_await sleep(5ms);  // needs the reactor, which the blocked worker cannot run
    on->store(std::this_thread::get_id());
  }(ran_on));
  // Generous: the relief needs a few tenths of a second, a loaded machine longer.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ran_on->load() == std::thread::id() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_NE(ran_on->load(), std::thread::id()) << "nothing ran while a worker was blocked";
  EXPECT_NE(ran_on->load(), blocked_on->load());
  release->store(true);

  // After the hand-back, whichever worker runs it, work still gets done.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 20; ++i) {
    auto r = rt->run_on_workers(with_timeout(20s, []() -> Task<int> {
      co_await sleep(1ms);
      co_return 1;
    }()));
    ASSERT_TRUE(r.has_value()) << "round " << i;
  }
}

TEST(Runtime, TrySlotNeverWaitsAndReleasesAnywhere) {
  auto rt = make();
  TrySlot<int> slot(5);
  auto g = slot.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 5);
  EXPECT_FALSE(slot.try_lock().has_value());
  // The guard moves into a task, is held across a suspension, and is released there.
  auto released = std::make_shared<std::atomic<bool>>(false);
  rt->spawn([](TrySlot<int>::Guard g, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
    co_await sleep(5ms);
    *g = 6;
    g.release();
    done->store(true);
  }(std::move(*g), released));
  ASSERT_TRUE(eventually([&] { return released->load(); }));
  auto again = slot.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 6);
  std::thread([g = std::move(*again)]() mutable { g.release(); }).join();
  EXPECT_FALSE(slot.is_locked());
}

// A ping-pong between a worker task and block_on callers on the test thread: every
// notify_one() must reach the one waiter it is meant for, whether it lands before the waiter
// checks for a permit, while it parks, or after. Each round also wakes a block_on caller from
// a worker, whose private io_context then goes away straight after the wake-up.
TEST(Runtime, NotifyLosesNoWakeUpOverManyRounds) {
  constexpr int kRounds = 100'000;
  auto rt = make(2);
  auto ping = std::make_shared<Notify>(), pong = std::make_shared<Notify>();
  auto served = std::make_shared<std::atomic<int>>(0);
  rt->spawn([](std::shared_ptr<Notify> ping, std::shared_ptr<Notify> pong, std::shared_ptr<std::atomic<int>> served,
               int rounds) -> Task<void> {
    for (int i = 0; i < rounds; ++i) {
      co_await ping->notified();
      served->fetch_add(1);
      pong->notify_one();
    }
  }(ping, pong, served, kRounds));
  int lost_at = -1;
  for (int i = 0; i < kRounds && lost_at < 0; ++i) {
    ping->notify_one();
    // Generous: a lost wake-up never arrives, a slow machine still answers well within this.
    auto op = with_timeout(std::chrono::seconds(20), pong->notified());
    if (!rt->block_on(std::move(op))) lost_at = i;
  }
  EXPECT_EQ(lost_at, -1) << "wake-up lost in round " << lost_at << ", served " << served->load();
}

using testsupport::thread_count;

// Out of descriptors at each step of start-up in turn (the reactor's epoll, its eventfd ...):
// create() hands back an error and leaves no worker behind, or it starts a working runtime.
TEST(Runtime, CreateUnderADescriptorLimitFailsCleanly) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor: a limit at it leaves no room at all.
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  // A first runtime makes ThreadSanitizer start its own background thread (count after it)
  // and fills UBSan's type cache (its vptr check needs a descriptor on a cache miss).
  ASSERT_TRUE(Runtime::create(4, "qev-limit").has_value());
  try {
    throw std::system_error(EMFILE, std::system_category(), "warm-up");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EMFILE);
  }
  const std::size_t before = testsupport::settled_thread_count();
  int failures = 0, successes = 0;
  for (int room = 0; room <= 6; ++room) {
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe + room);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto r = Runtime::create(4, "qev-limit");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A joined thread can linger in the process's task list for a moment on a loaded
    // machine: the count is polled, not read once.
    if (!r) {
      ++failures;
      EXPECT_FALSE(r.error().message().empty()) << "room " << room;
      EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << "room " << room << ": " << thread_count();
      continue;
    }
    ++successes;
    EXPECT_EQ((*r)->block_on([]() -> Task<int> {
      co_await sleep(1ms);
      co_return 5;
    }()),
              5);
    r->reset();
    EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << "room " << room << ": " << thread_count();
  }
  EXPECT_GT(failures, 0);
  EXPECT_GT(successes, 0);
}

Task<void> serve_one(std::shared_ptr<Canary>, net::quic::Endpoint b) {
  auto inc = co_await b.accept();
  auto conn = co_await inc->accept()->wait();
  auto bi = co_await conn->accept_bi();
  (void)co_await bi->recv.read_to_end(100);
}

Task<void> dial_one(std::shared_ptr<Canary>, net::quic::Endpoint a, net::quic::UdpAddr to, identity::PublicKey id,
                    std::shared_ptr<std::atomic<bool>> ready) {
  auto op = a.connect(to, id.bytes(), net::quic::Bytes{'t'});
  auto conn = co_await std::move(op);
  auto bi = co_await conn->open_bi();
  (void)co_await bi->send.write_all(net::quic::Bytes(10, 'x'));
  ready->store(true);
  (void)co_await bi->recv.read_chunk(10);
}

// Destroying a runtime ends every task and frees every frame: tasks parked on timers, on
// notifications, on QUIC reads and accepts alike.
TEST(Runtime, DestructionReleasesEverything) {
  std::vector<std::weak_ptr<Canary>> watch;
  {
    auto rt = make();
    auto notify = std::make_shared<Notify>();
    auto spawn_with = [&](auto make_task) {
      auto c = std::make_shared<Canary>();
      watch.push_back(c);
      rt->spawn(make_task(std::move(c)));
    };
    spawn_with([&](std::shared_ptr<Canary> c) { return []([[maybe_unused]] std::shared_ptr<Canary> c) -> Task<void> { co_await sleep(1h); }(c); });
    spawn_with([&](std::shared_ptr<Canary> c) {
      return []([[maybe_unused]] std::shared_ptr<Canary> c, std::shared_ptr<Notify> n) -> Task<void> { co_await n->notified(); }(c, notify);
    });
    using namespace qev::net::quic;
    auto ka = identity::generate(), kb = identity::generate();
    auto bind = [&](const identity::IdentityKey& k) {
      EndpointConfig cfg{k, {Bytes{'t'}}, {UdpAddr(asio::ip::address_v4::loopback(), 0)}, {}, {}};
      return *Endpoint::bind(rt->handle(), cfg);
    };
    auto a = bind(ka), b = bind(kb);
    // b accepts and parks on a stream read; a's task parks on the peer's answer.
    auto c1 = std::make_shared<Canary>();
    watch.push_back(c1);
    rt->spawn(serve_one(std::move(c1), b));
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto c2 = std::make_shared<Canary>();
    watch.push_back(c2);
    rt->spawn(dial_one(std::move(c2), a, b.local_addrs()[0], kb.public_key(), ready));
    ASSERT_TRUE(eventually([&] { return ready->load(); }));
    std::this_thread::sleep_for(20ms);
    // the runtime goes first, the endpoint handles after it
    rt.reset();
    for (size_t i = 0; i < watch.size(); ++i) EXPECT_TRUE(watch[i].expired()) << "task " << i;
  }
}

}  // namespace
}  // namespace qev::rt
