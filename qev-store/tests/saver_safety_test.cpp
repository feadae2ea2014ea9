// What a saver may never do, whatever the folder holds and whoever saves beside it: publish a
// file the reader refuses, write through a link, widen modes, report a made change as failed,
// lose another process's update, or leave behind what piles up or blocks the next saver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/atomic.hpp"
#include "store/docfile.hpp"
#include "store/filelock.hpp"
#include "store/peeraddrs.hpp"
#include "store/roster.hpp"
#include "store/testing/files.hpp"
#include "store/text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qev::store_test::mode_of;
using qev::store_test::names_in;
using qev::store_test::slurp;
using qev::store_test::spit;
using qev::store_test::TempDir;
namespace roster = qev::roster;
namespace peeraddrs = qev::peeraddrs;
namespace filelock = qev::filelock;
using roster::RosterStore;

namespace {

auto add_member(const std::string& key, const std::string& label = "l", const std::string& mid = "m") {
  return [=](RosterStore& s) { s.upsert_parts("home", key, label, mid, std::nullopt, "1", 0); };
}

bool add(const fs::path& p, const std::string& key) { return RosterStore::update_at(p, add_member(key)).has_value(); }

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Waits for a forked child and gives its exit code (-1 when it did not exit by itself).
int exit_code(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// A roster near the reader's limit, then a joiner with the largest intro a Hello could once
// carry (written as \u0001, six bytes a character): the change is refused, the file unchanged.
TEST(SaverSafety, ChangeTheReaderWouldRefuseIsNotSaved) {
  TempDir dir;
  const fs::path p = dir.path() / "roster.json";
  const std::string filler(196200, 'x');
  RosterStore big;
  for (int i = 0; i < 42; ++i) big.upsert_parts("home", "k" + std::to_string(i), filler, filler, std::nullopt, "1", 0);
  const std::string before = *qev::json::pretty(big.to_json());
  ASSERT_LE(before.size(), qev::text::kMaxFileBytes);
  spit(p, before);

  const std::string wide(32700, '\x01');
  auto grown = RosterStore::update_at(p, add_member("k42", wide, wide));
  ASSERT_FALSE(grown);
  EXPECT_NE(grown.error().message().find("more than the 16777216 a store file may hold; nothing was saved"),
            std::string::npos)
      << grown.error().message();
  EXPECT_EQ(slurp(p), before);
  EXPECT_EQ(RosterStore::load_from(p).members.size(), 42u);

  // Peer addresses likewise; an honest record beside it still goes through.
  const fs::path addrs = dir.path() / "peer-addrs.json";
  ASSERT_TRUE(peeraddrs::record(addrs, "small", qev::json::Value("card")));
  const std::string addrs_before = slurp(addrs);
  EXPECT_FALSE(peeraddrs::record(addrs, "huge", qev::json::Value(std::string(qev::text::kMaxFileBytes, 'x'))));
  EXPECT_EQ(slurp(addrs), addrs_before);
  EXPECT_TRUE(peeraddrs::record(addrs, "next", qev::json::Value("card")));
  EXPECT_EQ(peeraddrs::PeerAddrStore::load_from(addrs).addrs.size(), 2u);
}

// Refused by the reader for another reason than size: 128 levels of nesting once the card
// (126 of them) sits inside the roster. Neither an update nor a plain save writes it.
TEST(SaverSafety, ChangeThatWouldNotReadBackIsNotSaved) {
  TempDir dir;
  const fs::path p = dir.path() / "roster.json";
  ASSERT_TRUE(add(p, "a"));
  const std::string before = slurp(p);
  qev::json::Value deep = qev::json::Value::array();
  for (int i = 0; i < 125; ++i) {
    qev::json::Value outer = qev::json::Value::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  auto change = [&](RosterStore& s) { s.upsert_parts("home", "deep", "l", "m", deep, "1", 0); };
  auto nested = RosterStore::update_at(p, change);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message().find("would not read back"), std::string::npos) << nested.error().message();
  RosterStore loaded = RosterStore::load_from(p);
  change(loaded);
  EXPECT_FALSE(loaded.save_to(p));
  EXPECT_EQ(slurp(p), before);
  // 127 levels in all (document, members, entry and 124 of the card) read back, so they are saved.
  deep = qev::json::Value(deep[0][0]);
  ASSERT_TRUE(RosterStore::update_at(p, change));
  EXPECT_TRUE(RosterStore::load_from(p).get("home", "deep"));
}

// A link planted at any name a saver writes is never written through: the outside files keep
// their bytes. At a temporary or lock name the link itself is replaced; at the document's own
// name the update is refused (it cannot be read as the store's file) and the link stays.
TEST(SaverSafety, PlantedLinksAreNeverFollowed) {
  struct Case {
    const char* planted;
    bool update_succeeds;
  };
  const Case cases[] = {
      {"roster.json.tmp", true},       {"roster.json.lock", true},       {"roster.json", false},
      {"peer-addrs.json.tmp", true},   {"peer-addrs.json.lock", true},   {"peer-addrs.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    TempDir dir, outside;
    const fs::path victim = outside.path() / "victim";
    spit(victim, "precious");
    fs::create_symlink(victim, dir.path() / c.planted);
    const bool ok = add(dir.path() / "roster.json", "a") &&
                    peeraddrs::record(dir.path() / "peer-addrs.json", "a", qev::json::Value(1)).has_value();
    EXPECT_EQ(ok, c.update_succeeds);
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"victim"});
    EXPECT_EQ(fs::is_symlink(dir.path() / c.planted), !c.update_succeeds);
  }
  // A plain replacement (as of machine-id) replaces a link at the target, never its target.
  TempDir dir, outside;
  spit(outside.path() / "victim", "precious");
  fs::create_symlink(outside.path() / "victim", dir.path() / "machine-id");
  ASSERT_TRUE(qev::atomic::write(dir.path() / "machine-id", std::string_view("id")));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "machine-id"));
  EXPECT_EQ(slurp(dir.path() / "machine-id"), "id");
  EXPECT_EQ(slurp(outside.path() / "victim"), "precious");
}

// Folders the store makes are 0700 and its files 0600 whatever the umask; a file the user
// narrowed stays narrow, a wider one becomes 0600; a copy set aside is no wider than its source.
TEST(SaverSafety, ModesDoNotFollowTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    ScopedUmask scoped(mask);
    TempDir dir;
    const fs::path home = dir.path() / "qev-core";
    const fs::path p = home / "identity" / "roster.json";
    ASSERT_TRUE(add(p, "a"));
    ASSERT_TRUE(peeraddrs::record(home / "identity" / "peer-addrs.json", "a", qev::json::Value(1)));
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(mode_of(home / "identity"), 0700u);
    ASSERT_TRUE(qev::atomic::write(home / "identity" / "machine-id", std::string_view("id")));
    for (const char* f : {"roster.json", "roster.json.lock", "peer-addrs.json", "peer-addrs.json.lock", "machine-id"})
      EXPECT_EQ(mode_of(home / "identity" / f), 0600u) << f;

    struct Narrowed {
      mode_t set, after;
    };
    for (const Narrowed n : {Narrowed{0400, 0400}, Narrowed{0600, 0600}, Narrowed{0640, 0600}, Narrowed{0666, 0600}}) {
      SCOPED_TRACE(n.set);
      ASSERT_EQ(::chmod(p.c_str(), n.set), 0);
      ASSERT_TRUE(add(p, "b" + std::to_string(n.set)));
      EXPECT_EQ(mode_of(p), n.after);
      // A file that does not parse: its copy is no wider than it was, the new file as above.
      spit(p, "{not json");
      ASSERT_EQ(::chmod(p.c_str(), n.set), 0);
      testing::internal::CaptureStderr();
      ASSERT_TRUE(add(p, "c"));
      (void)testing::internal::GetCapturedStderr();
      EXPECT_EQ(mode_of(p), n.after);
      for (const auto& e : fs::directory_iterator(p.parent_path())) {
        if (!e.path().filename().string().starts_with("roster.json.unparsed-")) continue;
        EXPECT_EQ(mode_of(e.path()), n.set & 0600) << e.path();
        fs::remove(e.path());
      }
    }
    // A folder that existed keeps its mode.
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    ASSERT_TRUE(add(shared / "roster.json", "a"));
    EXPECT_EQ(mode_of(shared), 0755u);
  }
}

// Once the rename is done the change is made: a folder that cannot be flushed afterwards is a
// diagnostic line, and the update succeeds.
TEST(SaverSafety, FailedFolderFlushAfterTheRenameIsSuccess) {
  TempDir dir;
  const fs::path p = dir.path() / "roster.json";
  qev::atomic::testing::set_folder_flush_fault([](const fs::path&) { return EACCES; });
  testing::internal::CaptureStderr();
  auto r = RosterStore::update_at(p, add_member("a"));
  const std::string lines = testing::internal::GetCapturedStderr();
  qev::atomic::testing::set_folder_flush_fault({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(RosterStore::load_from(p).get("home", "a"));
  EXPECT_EQ(lines, "STORE_FOLDER_FLUSH_FAILED: " + p.string() + " was replaced, but its folder could not be flushed: open " +
                       dir.path().string() + ": Permission denied (os error 13)\n");
}

// Two processes recording 100 joiners each into one data folder lose none.
TEST(SaverSafety, TwoProcessesLoseNoUpdate) {
  TempDir dir;
  const fs::path identity = dir.path() / "identity";
  const fs::path roster_file = identity / "roster.json";
  const fs::path addrs_file = identity / "peer-addrs.json";
  constexpr int kEach = 100;
  std::vector<pid_t> children;
  for (const char* who : {"a", "b"}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string key = who + std::to_string(i);
        if (!add(roster_file, key)) ++failed;
        if (!peeraddrs::record(addrs_file, key, qev::json::Value(i))) ++failed;
      }
      ::_exit(failed > 100 ? 100 : failed);
    }
    children.push_back(child);
  }
  for (pid_t child : children) EXPECT_EQ(exit_code(child), 0);
  const RosterStore final = RosterStore::load_from(roster_file);
  const auto addrs = peeraddrs::PeerAddrStore::load_from(addrs_file).addrs;
  EXPECT_EQ(final.members.size(), 2u * kEach);
  EXPECT_EQ(addrs.size(), 2u * kEach);
  for (const char* who : {"a", "b"})
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(final.get("home", who + std::to_string(i))) << who << i;
      EXPECT_TRUE(addrs.contains(who + std::to_string(i))) << who << i;
    }
  EXPECT_EQ(names_in(identity), (std::vector<std::string>{"peer-addrs.json", "peer-addrs.json.lock", "roster.json",
                                                          "roster.json.lock"}));
}

// A caller may hold a document's lock across its own read-change-write and still use the
// store's updates inside; meanwhile readers go on, and other writers wait a bounded time and
// then give up with an error that names the lock.
TEST(SaverSafety, HeldLockNestsForItsHolderAndBoundsEveryoneElse) {
  TempDir dir;
  const fs::path p = dir.path() / "roster.json";
  ASSERT_TRUE(add(p, "before"));
  const std::string lock_text = "another saver holds " + filelock::lock_path(p).string() + "; gave up after 100 ms";
  // The other process starts before the lock is taken, so it holds nothing of this one's.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    // Reading never waits; writing waits its bound and fails.
    const bool read = RosterStore::load_from(p).get("home", "inside") != nullptr;
    auto t = filelock::DocumentLock::acquire(p, 100ms);
    const bool refused = !t && t.error().kind == std::errc::timed_out && t.error().message() == lock_text;
    ::_exit(read && refused ? 0 : 1);
  }
  {
    auto held = filelock::DocumentLock::acquire(p);
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_TRUE(add(p, "inside"));  // nested: no wait
    std::string other_thread;
    std::thread([&] {
      auto t = filelock::DocumentLock::acquire(p, 100ms);
      other_thread = t ? "acquired" : t.error().message();
    }).join();
    EXPECT_EQ(other_thread, lock_text);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    EXPECT_EQ(exit_code(child), 0);
  }
  ::close(go[0]);
  ::close(go[1]);
  bool saved = false;
  std::thread([&] { saved = add(p, "after"); }).join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(RosterStore::load_from(p).members.size(), 3u);
}

// A saver killed while holding the lock and with its temporary half-written stops no later
// saver, and repeated failures leave nothing that grows: one temporary name, one lock file,
// one copy of a given unparsed text.
TEST(SaverSafety, LeftoversStayBoundedAndBlockNobody) {
  TempDir dir;
  const fs::path p = dir.path() / "roster.json";
  ASSERT_TRUE(add(p, "a"));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = filelock::DocumentLock::acquire(p);
    spit(dir.path() / "roster.json.tmp", "half a docu");
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  EXPECT_EQ(exit_code(child), -1);
  ASSERT_TRUE(add(p, "b"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"roster.json", "roster.json.lock"}));

  // Every update below fails after the unparsed file is set aside: something the store did not
  // make sits at the temporary's name.
  spit(p, "{not json");
  fs::create_directory(dir.path() / "roster.json.tmp");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(add(p, "c" + std::to_string(i)));
  fs::remove(dir.path() / "roster.json.tmp");
  EXPECT_TRUE(add(p, "d"));
  (void)testing::internal::GetCapturedStderr();
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names[2].starts_with("roster.json.unparsed-")) << names[2];
  EXPECT_EQ(slurp(dir.path() / names[2]), "{not json");
  EXPECT_TRUE(RosterStore::load_from(p).get("home", "d"));
}
