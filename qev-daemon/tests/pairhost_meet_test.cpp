/*
 * Tests for the pairing meet advertiser and its serve loop. The advertiser sleeps to each
 * 30-second boundary. At each boundary it starts one window task per attached subnet and aborts
 * the window from two boundaries back. A serve loop answers joiners' probes and writes tagged
 * lines to stderr. The tests replace the clock, sleep and serve hooks with FakeTime and Ledger, so
 * the test thread moves time forward by opening a gate. StderrTap captures the lines, and QEV_HOME
 * points at a TempHome whose subnet and attachment files the advertiser re-reads.
 */
#include "daemon/pairing/pairhost_meet.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "daemon/host/nethost.hpp"
#include "stderr_tap.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/rendezvous.hpp"
#include "net/testing/loopback.hpp"
#include "proto/identity.hpp"

namespace {

using namespace qev;
namespace ep = qev::net::endpoint;
namespace meet = qev::net::pairing::meet;
namespace rendezvous = qev::net::pairing::rendezvous;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Polls every 5 ms until the predicate holds, giving up after 10 s. The false result lets an
// ASSERT fail instead of hanging the test when an expected task or line never appears.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A fresh data folder in QEV_HOME for one test.
class TempHome {
 public:
  TempHome() {
    // mkdtemp needs the trailing XXXXXX and rewrites it in place, so the template is passed as a
    // writable buffer and its result becomes the folder's path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qev-meet-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir_ / "identity");
    // Keeps any earlier QEV_HOME so the destructor can put it back after the test.
    if (const char* old = std::getenv("QEV_HOME")) saved_ = old;
    ::setenv("QEV_HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    ::setenv("QEV_HOME", saved_.c_str(), 1);  // the program's own temporary home
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Writes to a .tmp name and then renames it over the target. The advertiser re-reads these files
  // while it runs, and the rename means a read sees either the old file or the new one, never a
  // half-written one.
  void write(const std::string& name, const std::string& text) {
    const auto tmp = dir_ / "identity" / (name + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, dir_ / "identity" / name);
  }
  // Builds subnet.json with one entry per name, all sharing the same seed and epoch. Names may
  // repeat, and each repeat stays a separate entry.
  void subnets(const std::vector<std::string>& names) {
    std::string doc = R"({"subnets":[)";
    for (size_t i = 0; i < names.size(); ++i) {
      // A comma goes before every entry except the first; the same pattern builds the detached
      // list below.
      doc += (i ? "," : "");
      doc += R"({"name":")" + names[i] +
             R"(","seed_hex":"00112233445566778899aabbccddeeff00112233","epoch":1,"created":"0"})";
    }
    write("subnet.json", doc + "]}");
  }
  // Writes attachment.json; subnets named here get no window tasks, as the first advertiser test
  // shows for work.
  void detached(const std::vector<std::string>& names) {
    std::string doc = R"({"detached":[)";
    for (size_t i = 0; i < names.size(); ++i) doc += (i ? ",\"" : "\"") + names[i] + "\"";
    write("attachment.json", doc + "]}");
  }

 private:
  std::string saved_;
  std::filesystem::path dir_;
};

using qev::tap::StderrTap;

// The advertiser's clock and timer under the test's control: each sleep is recorded and
// lasts until the test opens the gate; the clock then moves on by the slept time.
struct FakeTime {
  // Seconds on the fake clock; atomic because the runtime reads it through the now_secs hook while
  // the test thread sets it.
  std::atomic<uint64_t> now{0};
  std::mutex m;
  std::vector<rt::Duration> sleeps;
  // Each notify_one lets one parked fake sleep go on. Opened before anyone waits, it lets the next
  // sleep pass at once, which the probe test relies on.
  rt::Notify gate;
  size_t sleep_count() {
    std::lock_guard lk(m);
    return sleeps.size();
  }
};

// Records the requested duration under the lock before parking, so sleep_count rises as soon as
// the advertiser reaches its sleep. The clock moves only after the gate opens.
rt::Task<void> fake_sleep(std::shared_ptr<FakeTime> t, rt::Duration d) {
  {
    std::lock_guard lk(t->m);
    t->sleeps.push_back(d);
  }
  co_await t->gate.notified();
  // The clock advances by whole seconds; the durations here are 25 s and 30 s, so nothing is lost
  // to truncation.
  t->now += static_cast<uint64_t>(std::chrono::duration_cast<seconds>(d).count());
}

// Which window tasks started and which have ended (returned or been aborted).
struct Ledger {
  std::mutex m;
  // Whole MeetTask copies are kept so tests can check each task's card and bind mode as well as
  // its subnet and step.
  std::vector<pairhost::MeetTask> started;
  // A set of (subnet, step) pairs, so tasks sharing a subnet and step are recorded as ended only
  // once.
  std::set<std::pair<std::string, uint64_t>> ended;
  size_t started_count() {
    std::lock_guard lk(m);
    return started.size();
  }
  bool has_started(const std::string& subnet, uint64_t step) {
    std::lock_guard lk(m);
    for (const auto& t : started)
      if (t.subnet == subnet && t.step == step) return true;
    return false;
  }
  bool has_ended(const std::string& subnet, uint64_t step) {
    std::lock_guard lk(m);
    return ended.contains({subnet, step});
  }
};

// Marks its task as ended from its destructor. It lives in the coroutine frame, so the mark is
// made both when the task returns and when it is aborted and its frame destroyed.
struct EndMark {
  std::shared_ptr<Ledger> ledger;
  std::string subnet;
  uint64_t step;
  ~EndMark() {
    std::lock_guard lk(ledger->m);
    ledger->ended.insert({subnet, step});
  }
};

// Runs the real window task (or, without `real`, one that just waits) and records it.
rt::Task<void> tracked(pairhost::MeetTask t, std::shared_ptr<Ledger> ledger, bool real) {
  // Built before the task is listed as started, so any task that was started also gets its end
  // recorded, however it finishes.
  EndMark mark{ledger, t.subnet, t.step};
  {
    std::lock_guard lk(ledger->m);
    ledger->started.push_back(t);
  }
  // Without real the task sleeps for an hour, so in practice it ends only when the advertiser
  // aborts it.
  if (real) {
    co_await pairhost::serve_meet(t.relay, t.subnet, t.step, t.card, t.bind, t.local_discovery_off);
  } else {
    co_await rt::sleep(std::chrono::hours(1));
  }
}

// Swaps the advertiser's clock, sleep and serve hooks for test-controlled ones. The names hook is
// left unset, so these runs take their subnet list from the files in QEV_HOME.
pairhost::MeetSeams test_seams(std::shared_ptr<FakeTime> time, std::shared_ptr<Ledger> ledger, bool real) {
  return pairhost::MeetSeams{
      .now_secs = [time] { return time->now.load(); },
      .sleep = [time](rt::Duration d) { return fake_sleep(time, d); },
      .serve = [ledger, real](pairhost::MeetTask t) { return tracked(std::move(t), ledger, real); },
  };
}

// Derives the expected rendezvous identifier from the subnet and step through the same secret, key
// and public-key chain a joiner uses to build its card.
std::string rendezvous_id(const std::string& subnet, uint64_t step) {
  return identity::public_key_hex(meet::rendezvous_key(rendezvous::secret(subnet, step)).public_key());
}

class MeetAdvertiser : public ::testing::Test {
 protected:
  // A two-thread runtime. host_ is the advertiser's host endpoint, and its own address is the card
  // every window task carries.
  void SetUp() override {
    auto r = rt::Runtime::create(2, "meet-test");
    ASSERT_TRUE(r.has_value());
    runtime_ = *r;
    host_ = bind_plain();
  }
  // The runtime is released here, before the fixture's endpoint and TempHome members are
  // destroyed.
  void TearDown() override { runtime_.reset(); }

  ep::Endpoint bind_plain() { return qev::testsupport::bind_loopback(*runtime_); }

  // Spawns the advertiser with the relay disabled, the given bind mode, and the fake hooks.
  void start(std::shared_ptr<FakeTime> time, std::shared_ptr<Ledger> ledger, bool real,
             ep::BindMode bind = ep::BindMode::LoopbackOnly()) {
    pairhost::spawn_meet_advertiser(runtime_->handle(), host_, ep::RelayChoice::Disabled(), true, bind,
                                    test_seams(std::move(time), std::move(ledger), real));
  }

  // Opens the gate once and waits for the advertiser to reach its next sleep.
  void pass_boundary(FakeTime& time) {
    // Counts sleeps before opening the gate and returns only when one more sleep has started. The
    // advertiser has then finished that boundary's starts and aborts and parked again. The tasks
    // it spawned may still be running, so callers check them with eventually.
    const size_t before = time.sleep_count();
    time.gate.notify_one();
    ASSERT_TRUE(eventually([&] { return time.sleep_count() == before + 1; }));
  }

  TempHome home_;
  std::shared_ptr<rt::Runtime> runtime_;
  ep::Endpoint host_;
};

// The wait is 30 - now % 30, so a time already on a boundary waits a full 30 s rather than 0. For
// example, 30·56666666+5 gives 5 past the boundary and a wait of 25.
TEST(MeetTiming, WaitReachesTheNextMultipleOfThirty) {
  struct Case {
    uint64_t now, wait;
  };
  const Case cases[] = {{0, 30}, {5, 25}, {29, 1}, {30, 30}, {30 * 56666666ULL + 5, 25},
                        {UINT64_MAX, 30 - UINT64_MAX % 30}};
  for (const auto& c : cases) EXPECT_EQ(pairhost::meet_wait_secs(c.now), c.wait) << c.now;
}

TEST(MeetTiming, AllInterfacesBecomesDefault) {
  // AllInterfaces becomes Default whatever its port, including 0; the other modes pass through
  // unchanged.
  EXPECT_EQ(pairhost::meet_bind_mode(ep::BindMode::AllInterfaces(4242)), ep::BindMode::Default());
  EXPECT_EQ(pairhost::meet_bind_mode(ep::BindMode::AllInterfaces(0)), ep::BindMode::Default());
  EXPECT_EQ(pairhost::meet_bind_mode(ep::BindMode::LoopbackOnly()), ep::BindMode::LoopbackOnly());
  EXPECT_EQ(pairhost::meet_bind_mode(ep::BindMode::Default()), ep::BindMode::Default());
}

TEST_F(MeetAdvertiser, WindowsStartAttachedSubnetsAndAbortTheWindowBeforeLast) {
  home_.subnets({"home", "work"});
  // work is detached from the start, so only home should get windows; the last check confirms no
  // UP line names work.
  home_.detached({"work"});
  StderrTap tap;
  auto time = std::make_shared<FakeTime>();
  // Starting at 30k+5 puts the first window at step k and leaves 25 s to the next boundary.
  const uint64_t k = 56666666;
  time->now = 30 * k + 5;
  auto ledger = std::make_shared<Ledger>();
  start(time, ledger, /*real=*/true);

  // First window: one task, for home, up under that step's identifier; 25 s to the boundary.
  ASSERT_TRUE(eventually([&] { return time->sleep_count() == 1; }));
  {
    std::lock_guard lk(time->m);
    EXPECT_EQ(time->sleeps[0], seconds(25));
  }
  ASSERT_TRUE(eventually([&] { return tap.lines("PAIR_MEET_UP").size() == 1; }));
  const std::string up = tap.lines("PAIR_MEET_UP")[0];
  // The UP line carries the subnet, the step, the rendezvous identifier for that step and the
  // point's address.
  EXPECT_TRUE(up.starts_with("PAIR_MEET_UP:home step=" + std::to_string(k) + " id=" + rendezvous_id("home", k) +
                             " addr="))
      << up;
  EXPECT_NE(up.find("Ip(127.0.0.1:"), std::string::npos) << up;
  ASSERT_EQ(ledger->started_count(), 1u);
  {
    std::lock_guard lk(ledger->m);
    EXPECT_EQ(ledger->started[0].subnet, "home");
    // The task's card is the host's own address, not the rendezvous point's.
    EXPECT_EQ(ledger->started[0].card, ep::own_addr(host_));
    EXPECT_EQ(ledger->started[0].bind, ep::BindMode::LoopbackOnly());
  }

  // First boundary: window k + 1 starts beside window k; nothing is aborted.
  pass_boundary(*time);
  ASSERT_TRUE(eventually([&] { return ledger->has_started("home", k + 1); }));
  ASSERT_TRUE(eventually([&] { return tap.lines("PAIR_MEET_UP").size() == 2; }));
  {
    std::lock_guard lk(time->m);
    // After the first boundary the clock stands exactly on 30(k+1), so the next wait is a full 30
    // s.
    EXPECT_EQ(time->sleeps[1], seconds(30));
  }
  // After one boundary, windows k and k+1 both run; abort only reaches a window two boundaries
  // back.
  EXPECT_FALSE(ledger->has_ended("home", k));

  // Second boundary: window k goes, k + 1 stays, k + 2 starts.
  pass_boundary(*time);
  ASSERT_TRUE(eventually([&] { return ledger->has_ended("home", k); }));
  ASSERT_TRUE(eventually([&] { return ledger->has_started("home", k + 2); }));
  EXPECT_FALSE(ledger->has_ended("home", k + 1));
  // Three windows started so far, k through k+2, with at most two of them running at once.
  EXPECT_EQ(ledger->started_count(), 3u);

  // Detaching home stops new tasks from the next boundary on; the running ones end in turn.
  home_.detached({"work", "home"});
  pass_boundary(*time);
  // At this boundary home starts nothing new, and k+1 is aborted as the window two back; the next
  // boundary takes k+2.
  ASSERT_TRUE(eventually([&] { return ledger->has_ended("home", k + 1); }));
  pass_boundary(*time);
  ASSERT_TRUE(eventually([&] { return ledger->has_ended("home", k + 2); }));
  EXPECT_EQ(ledger->started_count(), 3u);
  EXPECT_TRUE(tap.lines("PAIR_MEET_BIND_FAIL").empty());
  for (const auto& line : tap.lines("PAIR_MEET_UP")) EXPECT_EQ(line.find("work"), std::string::npos) << line;
}

// No subnet.json is written, yet the empty tap shows that this case logs nothing at all, not even
// a list failure.
TEST_F(MeetAdvertiser, NoSubnetsMeansNoTasksAndNoLines) {
  StderrTap tap;
  auto time = std::make_shared<FakeTime>();
  time->now = 30 * 1000 + 5;
  auto ledger = std::make_shared<Ledger>();
  start(time, ledger, /*real=*/true);
  ASSERT_TRUE(eventually([&] { return time->sleep_count() == 1; }));
  pass_boundary(*time);
  pass_boundary(*time);
  {
    std::lock_guard lk(time->m);
    // Three sleeps: the first, up to the boundary, and one after each of the two boundaries.
    EXPECT_EQ(time->sleeps, (std::vector<rt::Duration>{seconds(25), seconds(30), seconds(30)}));
  }
  EXPECT_EQ(ledger->started_count(), 0u);
  EXPECT_EQ(tap.text(), "");
}

TEST_F(MeetAdvertiser, AllInterfacesHostBindsRendezvousWithDefault) {
  // A repeated name gets its own task each time; the clock starts at 0, so every task is for step
  // 0.
  home_.subnets({"home", "home", "lab"});
  auto time = std::make_shared<FakeTime>();
  auto ledger = std::make_shared<Ledger>();
  start(time, ledger, /*real=*/false, ep::BindMode::AllInterfaces(4242));
  // All three tasks start before the first sleep is released; the gate is never opened in this
  // test.
  ASSERT_TRUE(eventually([&] { return ledger->started_count() == 3; }));
  std::lock_guard lk(ledger->m);
  std::vector<std::string> names;
  for (const auto& t : ledger->started) {
    names.push_back(t.subnet);
    EXPECT_EQ(t.bind, ep::BindMode::Default());
    EXPECT_EQ(t.step, 0u);
  }
  std::sort(names.begin(), names.end());  // tasks record themselves in whatever order they run
  EXPECT_EQ(names, (std::vector<std::string>{"home", "home", "lab"}));
}

// The serve loop itself, dialled by a joiner that learns the point's card from the UP line.
TEST_F(MeetAdvertiser, EachAnsweredProbeIsOneLineAndFailuresDoNotPause) {
  StderrTap tap;
  const uint64_t step = 77;
  auto pauses = std::make_shared<FakeTime>();
  // The gate is opened in advance, so a pause, if one came, would not hang the test.
  pauses->gate.notify_one();  // let the one expected pause pass at once
  runtime_->spawn(pairhost::serve_meet(ep::RelayChoice::Disabled(), "home", step, ep::own_addr(host_),
                                       ep::BindMode::LoopbackOnly(), true,
                                       [pauses](rt::Duration d) { return fake_sleep(pauses, d); }));
  ASSERT_TRUE(eventually([&] { return tap.lines("PAIR_MEET_UP").size() == 1; }));
  std::smatch m;
  const std::string up = tap.lines("PAIR_MEET_UP")[0];
  // The point's port is read from the loopback address in the UP line.
  ASSERT_TRUE(std::regex_search(up, m, std::regex(R"(Ip\(127\.0\.0\.1:(\d+)\))"))) << up;
  ep::AddressCard card;
  const auto key = meet::rendezvous_key(rendezvous::secret("home", step));
  // The card's identity is the rendezvous public key, so the joiner connects to the rendezvous
  // point rather than the host.
  card.id = key.public_key().bytes();
  card.add(net::quic::UdpAddr(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(m[1]))));

  const ep::Endpoint joiner = bind_plain();
  // Sends n bytes, finishes the stream and reads up to 64 KiB of answer. It counts as answered
  // when the reply is longer than 4 bytes.
  auto probe = [&](size_t n) {
    return runtime_->block_on([](ep::Endpoint joiner, ep::AddressCard card, size_t n) -> rt::Task<bool> {
      auto conn = co_await ep::connect(joiner, card, ep::alpn_bytes(ep::ALPN_PAIR_MEET));
      if (!conn) co_return false;
      auto s = co_await conn->open_bi();
      if (!s) co_return false;
      const std::vector<uint8_t> bytes(n, 1);
      auto w = co_await s->send.write_all(bytes);
      if (!w) co_return false;
      auto f = co_await s->send.finish();
      if (!f) co_return false;
      auto answer = co_await s->recv.read_to_end(1 << 16);
      conn->close(0, "done");
      co_return answer.has_value() && answer->size() > 4;
    }(joiner, card, n));
  };

  // An empty probe is still answered, and logs exactly one line with subnet and step.
  EXPECT_TRUE(probe(0));
  ASSERT_TRUE(eventually([&] { return tap.lines("PAIR_MEET_ANSWERED").size() == 1; }));
  EXPECT_EQ(tap.lines("PAIR_MEET_ANSWERED")[0], "PAIR_MEET_ANSWERED:home step=77");

  // One byte over kMaxProbe is rejected while reading the probe; exactly kMaxProbe is answered
  // below, so the limit is inclusive.
  EXPECT_FALSE(probe(meet::kMaxProbe + 1));
  ASSERT_TRUE(eventually([&] { return tap.lines("PAIR_MEET_SERVE_ERR").size() == 1; }));
  EXPECT_TRUE(tap.lines("PAIR_MEET_SERVE_ERR")[0].starts_with(
      "PAIR_MEET_SERVE_ERR:home: rendezvous meet protocol error: read probe: "))
      << tap.lines("PAIR_MEET_SERVE_ERR")[0];

  EXPECT_TRUE(probe(meet::kMaxProbe));
  ASSERT_TRUE(eventually([&] { return tap.lines("PAIR_MEET_ANSWERED").size() == 2; }));
  // One joiner's failed answer is its own: the point does not pause for the next joiner.
  EXPECT_EQ(pauses->sleep_count(), 0u);
  EXPECT_EQ(tap.lines("PAIR_MEET_SERVE_ERR").size(), 1u);
}

// A joiner that holds its connection never delays the next joiner's answer.
TEST_F(MeetAdvertiser, HeldConnectionDoesNotDelayTheNextJoiner) {
  struct Case {
    const char* what;
    bool finish_probe;  // the holder gets its answer first, or never finishes its probe
    size_t holders;     // connections the holder keeps (from one address)
  };
  for (const Case& c : {Case{"keeps the connection open after its answer", true, 1},
                        Case{"sends 10 probe bytes and never finishes", false, 1},
                        // More than the table holds: the holder's oldest give way to the joiner.
                        Case{"fills the answer table and never finishes", false, pairhost::kMaxMeetAnswers + 8}}) {
    SCOPED_TRACE(c.what);
    StderrTap tap;
    // Gives each case its own step, and so its own rendezvous identity; the third case's step
    // grows with its holder count.
    const uint64_t step = c.finish_probe ? 78 : 79 + c.holders;
    auto task = runtime_->spawn(pairhost::serve_meet(ep::RelayChoice::Disabled(), "home", step, ep::own_addr(host_),
                                                     ep::BindMode::LoopbackOnly(), true));
    ASSERT_TRUE(eventually([&] { return tap.lines("PAIR_MEET_UP").size() == 1; }));
    std::smatch m;
    const std::string up = tap.lines("PAIR_MEET_UP")[0];
    ASSERT_TRUE(std::regex_search(up, m, std::regex(R"(Ip\(127\.0\.0\.1:(\d+)\))"))) << up;
    ep::AddressCard card;
    card.id = meet::rendezvous_key(rendezvous::secret("home", step)).public_key().bytes();
    card.add(net::quic::UdpAddr(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(m[1]))));

    // The holder keeps its connection (keep-alives and all) for the rest of the case.
    const ep::Endpoint holder_ep = bind_plain();
    // Holds every connection and its stream until the end of the case, so none of them closes
    // early.
    std::vector<std::pair<ep::Connection, ep::BiStream>> holding;
    for (size_t i = 0; i < c.holders; ++i) {
    // Every holder connection is made from the same endpoint, and so from one source address.
    auto held = runtime_->block_on([](ep::Endpoint joiner, ep::AddressCard card,
                                      bool finish) -> rt::Task<std::optional<std::pair<ep::Connection, ep::BiStream>>> {
      auto conn = co_await ep::connect(joiner, card, ep::alpn_bytes(ep::ALPN_PAIR_MEET));
      if (!conn) co_return std::nullopt;
      auto s = co_await conn->open_bi();
      if (!s) co_return std::nullopt;
      const std::vector<uint8_t> bytes(10, 1);
      auto w = co_await s->send.write_all(bytes);
      if (!w) co_return std::nullopt;
      if (finish) {
        auto f = co_await s->send.finish();
        if (!f) co_return std::nullopt;
        auto answer = co_await s->recv.read_to_end(1 << 16);
        if (!answer) co_return std::nullopt;
      }
      co_return std::pair(*conn, *s);  // the stream too: dropping it would end it
    }(holder_ep, card, c.finish_probe));
    ASSERT_TRUE(held);
    holding.push_back(*held);
    }

    // The next joiner: probe, finish, answer, within a generous bound.
    const ep::Endpoint next_ep = bind_plain();
    // The 20-second timeout makes a stalled answer fail the check instead of hanging; value_or
    // turns a timeout into false.
    const bool answered = runtime_->block_on([](ep::Endpoint joiner, ep::AddressCard card) -> rt::Task<bool> {
      auto op = rt::with_timeout(seconds(20), [](ep::Endpoint joiner, ep::AddressCard card) -> rt::Task<bool> {
        auto conn = co_await ep::connect(joiner, card, ep::alpn_bytes(ep::ALPN_PAIR_MEET));
        if (!conn) co_return false;
        auto s = co_await conn->open_bi();
        if (!s) co_return false;
        auto f = co_await s->send.finish();
        if (!f) co_return false;
        auto answer = co_await s->recv.read_to_end(1 << 16);
        conn->close(0, "done");
        co_return answer.has_value() && answer->size() > 4;
      }(joiner, card));
      auto r = co_await std::move(op);
      co_return r.value_or(false);
    }(next_ep, card));
    EXPECT_TRUE(answered);
    ASSERT_TRUE(eventually([&] { return !tap.lines("PAIR_MEET_ANSWERED").empty(); }));
    // The PAIR_MEET_DROPPED check applies only when the holders outnumber kMeetShare.
    if (c.holders > pairhost::kMeetShare) {
      // The holder's oldest answers were aborted, their connections released, and counted.
      auto gone = runtime_->block_on([](ep::Connection conn) -> rt::Task<bool> {
        // Waits up to 20 s for the oldest held connection to close; a value means the close came
        // within that time.
        auto op = rt::with_timeout(seconds(20), conn.closed());
        co_return (co_await std::move(op)).has_value();
      }(holding.front().first));
      EXPECT_TRUE(gone);
      ASSERT_TRUE(eventually([&] { return !tap.lines("PAIR_MEET_DROPPED").empty(); }));
      EXPECT_TRUE(tap.lines("PAIR_MEET_DROPPED")[0].starts_with("PAIR_MEET_DROPPED:home: "))
          << tap.lines("PAIR_MEET_DROPPED")[0];
    }
    // Stops this case's serve loop before the next case spawns its own.
    task.abort();
  }
}

// A joiner's close reason reaches the error line as one escaped line.
TEST_F(MeetAdvertiser, CloseReasonIsOneEscapedLine) {
  StderrTap tap;
  const uint64_t step = 80;
  auto task = runtime_->spawn(pairhost::serve_meet(ep::RelayChoice::Disabled(), "home", step, ep::own_addr(host_),
                                                   ep::BindMode::LoopbackOnly(), true));
  ASSERT_TRUE(eventually([&] { return tap.lines("PAIR_MEET_UP").size() == 1; }));
  std::smatch m;
  const std::string up = tap.lines("PAIR_MEET_UP")[0];
  ASSERT_TRUE(std::regex_search(up, m, std::regex(R"(Ip\(127\.0\.0\.1:(\d+)\))"))) << up;
  ep::AddressCard card;
  card.id = meet::rendezvous_key(rendezvous::secret("home", step)).public_key().bytes();
  card.add(net::quic::UdpAddr(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(m[1]))));
  const ep::Endpoint joiner = bind_plain();
  runtime_->block_on([](ep::Endpoint joiner, ep::AddressCard card) -> rt::Task<void> {
    auto conn = co_await ep::connect(joiner, card, ep::alpn_bytes(ep::ALPN_PAIR_MEET));
    if (!conn) co_return;
    auto s = co_await conn->open_bi();
    if (!s) co_return;
    const std::vector<uint8_t> bytes(10, 1);
    (void)co_await s->send.write_all(bytes);
    // The pause before closing gives the host time to accept the stream and start reading the
    // probe.
    co_await rt::sleep(milliseconds(100));
    // The close reason holds a newline followed by a forged ANSWERED line. The checks below expect
    // it escaped as \n inside the error line, with no ANSWERED line produced.
    conn->close(7, "bye\nPAIR_MEET_ANSWERED:home step=80");
  }(joiner, card));
  ASSERT_TRUE(eventually([&] { return tap.lines("PAIR_MEET_SERVE_ERR").size() == 1; }));
  const std::string line = tap.lines("PAIR_MEET_SERVE_ERR")[0];
  // On a slow machine the close may come before the host took the stream.
  const std::string err = "PAIR_MEET_SERVE_ERR:home: rendezvous meet protocol error: ";
  EXPECT_TRUE(line.starts_with(err + "read probe: ") || line.starts_with(err + "accept_bi: ")) << line;
  EXPECT_NE(line.find("bye\\nPAIR_MEET_ANSWERED:home step=80"), std::string::npos) << line;
  EXPECT_TRUE(tap.lines("PAIR_MEET_ANSWERED").empty());
  task.abort();
}

// A window whose subnet list cannot be read costs that window only.
TEST_F(MeetAdvertiser, UnreadableSubnetListCostsOneWindow) {
  StderrTap tap;
  auto time = std::make_shared<FakeTime>();
  const uint64_t k = 1000;
  // Starting exactly on 30k makes the first wait a full 30 s, with the first window at step k.
  time->now = 30 * k;
  auto ledger = std::make_shared<Ledger>();
  auto windows = std::make_shared<std::atomic<int>>(0);
  auto seams = test_seams(time, ledger, /*real=*/false);
  seams.names = [windows]() -> std::expected<std::vector<std::string>, std::string> {
    // fetch_add returns the previous count, so only the second call, for window k+1, fails. The
    // error text holds a newline and a forged UP line.
    if (windows->fetch_add(1) == 1) return std::unexpected(std::string("no data folder\nPAIR_MEET_UP:forged"));
    return std::vector<std::string>{"home"};
  };
  pairhost::spawn_meet_advertiser(runtime_->handle(), host_, ep::RelayChoice::Disabled(), true,
                                  ep::BindMode::LoopbackOnly(), std::move(seams));
  ASSERT_TRUE(eventually([&] { return time->sleep_count() == 1; }));
  pass_boundary(*time);
  pass_boundary(*time);
  // The third call succeeds again, so window k+2 starts after the failed one.
  ASSERT_TRUE(eventually([&] { return ledger->has_started("home", k + 2); }));
  EXPECT_TRUE(ledger->has_started("home", k));
  EXPECT_FALSE(ledger->has_started("home", k + 1));
  EXPECT_EQ(tap.lines("PAIR_MEET_LIST_FAIL"),
            (std::vector<std::string>{"PAIR_MEET_LIST_FAIL: subnet list not read for step " + std::to_string(k + 1) +
                                      ": no data folder\\nPAIR_MEET_UP:forged"}));
  // The error is escaped into the LIST_FAIL line, and with real false no task writes an UP line,
  // so the forged text never appears as a line of its own.
  EXPECT_TRUE(tap.lines("PAIR_MEET_UP").empty());
}

// An advertiser that ends (aborted here, as at the run-time's shutdown) takes the tasks of its
// last two windows with it.
TEST_F(MeetAdvertiser, EndingAdvertiserAbortsItsTasks) {
  auto time = std::make_shared<FakeTime>();
  const uint64_t k = 2000;
  time->now = 30 * k;
  home_.subnets({"home"});
  auto ledger = std::make_shared<Ledger>();
  // Spawning run_meet_advertiser directly returns a handle the test can abort.
  auto advertiser = runtime_->spawn(pairhost::run_meet_advertiser(runtime_->handle(), host_, ep::RelayChoice::Disabled(),
                                                                  true, ep::BindMode::LoopbackOnly(),
                                                                  test_seams(time, ledger, /*real=*/false)));
  ASSERT_TRUE(eventually([&] { return time->sleep_count() == 1; }));
  pass_boundary(*time);
  ASSERT_TRUE(eventually([&] { return ledger->has_started("home", k + 1); }));
  EXPECT_FALSE(ledger->has_ended("home", k));
  advertiser.abort();
  // Aborting the advertiser ends both of its running windows, which their EndMarks record.
  EXPECT_TRUE(eventually([&] { return ledger->has_ended("home", k) && ledger->has_ended("home", k + 1); }));
}

// Every started host advertises: its rendezvous point for home is up under the host's card.
TEST(MeetHost, StartedHostRunsTheAdvertiser) {
  TempHome home;
  home.subnets({"home"});
  StderrTap tap;
  // Started with no explicit subnets, the host reads home from QEV_HOME's subnet.json and spawns
  // the advertiser itself.
  auto host = nethost::NetHost::start(nethost::NetHostConfig{.relay = ep::RelayChoice::Disabled(),
                                                             .identity = identity::generate(),
                                                             .subnets = std::nullopt,
                                                             .bind = ep::BindMode::LoopbackOnly(),
                                                             .local_discovery_off = true});
  ASSERT_TRUE(host.has_value()) << host.error().message();
  ASSERT_TRUE(eventually([&] { return !tap.lines("PAIR_MEET_UP").empty(); }));
  const std::string up = tap.lines("PAIR_MEET_UP")[0];
  EXPECT_TRUE(up.starts_with("PAIR_MEET_UP:home step=")) << up;
  EXPECT_NE(up.find("Ip(127.0.0.1:"), std::string::npos) << up;
  EXPECT_EQ(up.find("Ip(0.0.0.0"), std::string::npos) << up;
}

}  // namespace
