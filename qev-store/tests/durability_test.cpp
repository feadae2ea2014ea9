// What the store does with files it cannot read, with savers that run at once, and with a
// saver killed in the middle of its work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store/atomic.hpp"
#include "store/attachment.hpp"
#include "store/docfile.hpp"
#include "store/filelock.hpp"
#include "store/peeraddrs.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"
#include "store/testing/files.hpp"
#include "store/text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qev::store_test::slurp;
using qev::store_test::spit;
using qev::store_test::TempDir;
namespace roster = qev::roster;
namespace text = qev::text;

namespace {

// Runs `f` on its own thread and waits a generous bound for it: a call that blocks fails the
// test instead of hanging it (the thread is then left behind).
template <class F>
bool finishes(F f) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([f = std::move(f), done]() mutable {
    f();
    done->set_value();
  }).detach();
  return fut.wait_for(20s) == std::future_status::ready;
}

roster::RosterStore members(int n, const std::string& label = "m") {
  roster::RosterStore s;
  for (int i = 0; i < n; ++i)
    s.upsert_parts("home", "key" + std::to_string(i), label, "mid", std::nullopt, "100", static_cast<uint64_t>(i));
  return s;
}

std::string pretty(const roster::RosterStore& s) { return *qev::json::pretty(s.to_json()); }

// What a path is, without reading through it: a regular file's bytes, a link's target, or
// the kind of thing it is.
std::string fingerprint(const fs::path& p) {
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(p).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "folder";
  return "file: " + slurp(p);
}

// Makes every read of one file name fail with `err` while it lives.
class ReadFault {
 public:
  ReadFault(std::string name, int err) {
    text::testing::set_read_fault([name, err](const fs::path& p) { return p.filename() == name ? err : 0; });
  }
  ~ReadFault() { text::testing::set_read_fault({}); }
};

// Every descriptor of the process taken while it lives (closed again at the end).
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    for (;;) {
      int fd = ::dup(0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~NoDescriptorsLeft() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

// One way to put something unreadable where a store file belongs.
struct Fault {
  const char* what;
  std::function<void(const fs::path&)> make;  // puts it in place
  int injected;                               // errno injected into the read, 0: none
  bool take_all_descriptors;
};

const std::string kFiveMembers = pretty(members(5));

std::vector<Fault> faults() {
  return {
      {"EIO on read", [](const fs::path& p) { spit(p, kFiveMembers); }, EIO, false},
      {"EMFILE on open", [](const fs::path& p) { spit(p, kFiveMembers); }, EMFILE, false},
      {"EACCES on open", [](const fs::path& p) { spit(p, kFiveMembers); }, EACCES, false},
      {"EMFILE, every descriptor taken", [](const fs::path& p) { spit(p, kFiveMembers); }, 0, true},
      {"EIO from the device", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); }, 0, false},
      {"a byte that is not UTF-8",
       [](const fs::path& p) { spit(p, kFiveMembers.substr(0, 40) + "\xff" + kFiveMembers.substr(40)); }, 0, false},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0, false},
      {"a device without end", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 0, false},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, 0, false},
      {"a file above the size cap",
       [](const fs::path& p) {
         spit(p, kFiveMembers);
         fs::resize_file(p, text::kMaxFileBytes + 1);
       },
       0, false},
  };
}

}  // namespace

// Only regular files are read, without blocking and up to the cap; everything else is an
// error, and a lenient load of it reads as empty at once.
TEST(StoreRead, AnythingButASmallRegularFileIsAReadError) {
  for (const Fault& f : faults()) {
    SCOPED_TRACE(f.what);
    TempDir dir;
    fs::path p = dir.path() / "attachment.json";
    f.make(p);
    std::optional<ReadFault> injected;
    if (f.injected != 0) injected.emplace("attachment.json", f.injected);
    qev::docfile::Read found;
    qev::attachment::AttachmentStore loaded;
    loaded.detached.insert("sentinel");
    ASSERT_TRUE(finishes([&] {
      std::optional<NoDescriptorsLeft> none;
      if (f.take_all_descriptors) none.emplace();
      found = qev::docfile::read(p);
      loaded = qev::attachment::AttachmentStore::load_from(p);
    }));
    EXPECT_EQ(found.kind, qev::docfile::Read::Kind::Unreadable);
    EXPECT_FALSE(found.error.message().empty());
    EXPECT_TRUE(loaded.detached.empty());
  }
}

TEST(StoreRead, ErrorsSayWhat) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(text::read_file(dir.path() / "fifo").error().message(), "not a regular file");
  spit(dir.path() / "big", "");
  fs::resize_file(dir.path() / "big", text::kMaxFileBytes + 1);
  EXPECT_EQ(text::read_file(dir.path() / "big").error().message(), "file larger than 16777216 bytes");
  spit(dir.path() / "cap", "");
  fs::resize_file(dir.path() / "cap", text::kMaxFileBytes);
  EXPECT_EQ(text::read_file(dir.path() / "cap")->size(), text::kMaxFileBytes);
  EXPECT_EQ(qev::docfile::read(dir.path() / "missing").kind, qev::docfile::Read::Kind::Missing);
}

// A load-modify-save never writes over a file it could not read: the update fails with the
// read's error and the file stays exactly as it was, for the roster and the peer addresses.
TEST(StoreUpdate, NeverSavesOverWhatItCouldNotRead) {
  for (const Fault& f : faults()) {
    for (const char* name : {"roster.json", "peer-addrs.json"}) {
      SCOPED_TRACE(std::string(f.what) + ", " + name);
      TempDir dir;
      fs::path p = dir.path() / name;
      f.make(p);
      const std::string before = fingerprint(p);
      std::optional<ReadFault> injected;
      if (f.injected != 0) injected.emplace(name, f.injected);
      std::string error;
      ASSERT_TRUE(finishes([&] {
        std::optional<NoDescriptorsLeft> none;
        if (f.take_all_descriptors) none.emplace();
        if (std::string(name) == "roster.json") {
          auto r = roster::RosterStore::update_at(p, [](roster::RosterStore& s) {
            s.upsert_parts("home", "self", "me", "mid", std::nullopt, "1", 0);
          });
          if (!r) error = r.error().message();
        } else {
          auto r = qev::peeraddrs::record(p, "self", qev::json::Value::object());
          if (!r) error = r.error().message();
        }
      }));
      EXPECT_FALSE(error.empty());
      if (f.injected != 0) {
        EXPECT_NE(error.find("(os error " + std::to_string(f.injected) + ")"), std::string::npos) << error;
      }
      EXPECT_EQ(fingerprint(p), before);
      injected.reset();
      // The file and its lock file, nothing else.
      for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_TRUE(e.path().filename() == name || e.path().filename() == std::string(name) + ".lock") << e.path();
    }
  }
}

// A file that reads but does not parse is copied aside, with a line, before it is replaced.
TEST(StoreUpdate, UnparsedFileIsKeptAsideBeforeItIsReplaced) {
  struct Case {
    const char* what;
    const char* name;
    std::string content;
  };
  const std::string roster53 = pretty(members(53));
  const Case cases[] = {
      {"truncated roster", "roster.json", roster53.substr(0, roster53.size() / 2)},
      {"roster with a refused member", "roster.json", R"({"members":[{"pubkey_hex":"a"}]})"},
      {"peer addresses not JSON", "peer-addrs.json", "{\"addrs\": {\"k\": "},
      {"peer addresses with addrs twice", "peer-addrs.json", R"({"addrs":{},"addrs":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path p = dir.path() / c.name;
    auto change = [&](const std::string& key) {
      if (std::string(c.name) == "roster.json") {
        return roster::RosterStore::update_at(p, [&](roster::RosterStore& s) {
                 s.upsert_parts("home", key, "me", "mid", std::nullopt, "1", 0);
               }).has_value();
      }
      return qev::peeraddrs::record(p, key, qev::json::Value::object()).has_value();
    };
    spit(p, c.content);
    testing::internal::CaptureStderr();
    const bool ok = change("self");
    const std::string lines = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path() != p && e.path() != qev::filelock::lock_path(p)) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    const std::string prefix = std::string(c.name) + ".unparsed-";
    EXPECT_EQ(aside[0].filename().string().rfind(prefix, 0), 0u) << aside[0];
    EXPECT_EQ(slurp(aside[0]), c.content);
    EXPECT_EQ(lines, "STORE_FILE_SET_ASIDE: " + p.string() + " does not parse; kept as " + aside[0].string() +
                         " before it is replaced\n");
    // The new document holds the change alone.
    if (std::string(c.name) == "roster.json") {
      auto now = roster::RosterStore::load_from(p);
      ASSERT_EQ(now.members.size(), 1u);
      EXPECT_EQ(now.members[0].pubkey_hex, "self");
    } else {
      EXPECT_EQ(qev::peeraddrs::PeerAddrStore::load_from(p).addrs.size(), 1u);
    }

    // A second unparsed file in the same second gets a name of its own; the same text again
    // is kept already and not copied twice.
    const std::string other = c.content + " ";
    for (const std::string& again : {other, c.content, other}) {
      spit(p, again);
      testing::internal::CaptureStderr();
      EXPECT_TRUE(change("other"));
      (void)testing::internal::GetCapturedStderr();
    }
    int kept = 0, kept_other = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path() == p) continue;
      kept += slurp(e.path()) == c.content;
      kept_other += slurp(e.path()) == other;
    }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(kept_other, 1);
  }
}

// A record that changes nothing neither sets aside nor writes.
TEST(StoreUpdate, MissingFileStartsEmptyAndUnchangedRecordWritesNothing) {
  TempDir dir;
  fs::path p = dir.path() / "sub" / "peer-addrs.json";
  ASSERT_TRUE(qev::peeraddrs::record(p, "k", qev::json::Value(1)));
  const std::string first = slurp(p);
  const auto mtime = fs::last_write_time(p);
  ASSERT_TRUE(qev::peeraddrs::record(p, "k", qev::json::Value(1)));
  EXPECT_EQ(slurp(p), first);
  EXPECT_EQ(fs::last_write_time(p), mtime);
}

// Two savers at once, each adding its own members in separate load-modify-saves, while a
// reader loops: the reader sees only whole documents and no member is lost.
TEST(StoreUpdate, ConcurrentUpdatesNeitherTearNorLose) {
  TempDir dir;
  const fs::path p = dir.path() / "identity" / "roster.json";
  constexpr int kEach = 150;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0}, failed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto found = qev::docfile::read(p);
      if (found.kind == qev::docfile::Read::Kind::Missing) continue;
      ++reads;
      if (found.kind != qev::docfile::Read::Kind::Text || !roster::RosterStore::from_json_text(found.text)) ++torn;
    }
  });
  auto saver = [&](std::string who) {
    for (int i = 0; i < kEach; ++i) {
      auto r = roster::RosterStore::update_at(p, [&](roster::RosterStore& s) {
        s.upsert_parts("home", who + std::to_string(i), who, "mid", std::nullopt, "1", 0);
      });
      if (!r) ++failed;
    }
  };
  // Two spellings of one path share one lock.
  std::thread a(saver, "a"), b([&] {
    std::string alt = (dir.path() / "identity" / ".." / "identity" / "roster.json").string();
    for (int i = 0; i < kEach; ++i) {
      auto r = roster::RosterStore::update_at(alt, [&](roster::RosterStore& s) {
        s.upsert_parts("home", "b" + std::to_string(i), "b", "mid", std::nullopt, "1", 0);
      });
      if (!r) ++failed;
    }
  });
  a.join();
  b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load();
  auto final = roster::RosterStore::load_from(p);
  EXPECT_EQ(final.members.size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(final.get("home", "a" + std::to_string(i))) << i;
    EXPECT_TRUE(final.get("home", "b" + std::to_string(i))) << i;
  }
  // Every temporary went away with its replacement.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"roster.json", "roster.json.lock"}));
}

// Plain replacements of one target from two threads: every read is one of the two documents.
TEST(StoreAtomic, ConcurrentReplacementsOfOneTargetNeverTear) {
  TempDir dir;
  const fs::path p = dir.path() / "roster.json";
  const std::string one = pretty(members(3, "one")), two = pretty(members(40, "two"));
  ASSERT_TRUE(qev::atomic::write(p, one));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, failed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto t = text::read_file(p);
      if (!t || (*t != one && *t != two)) ++bad;
    }
  });
  auto writer = [&](const std::string& doc) {
    for (int i = 0; i < 300; ++i)
      if (!qev::atomic::write(p, doc)) ++failed;
  };
  std::thread a(writer, one), b(writer, two);
  a.join();
  b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// A saver killed at any point leaves the old or the new document, whole.
TEST(StoreAtomic, KilledSaverLeavesOldOrNewOnly) {
  TempDir dir;
  const fs::path p = dir.path() / "roster.json";
  // Document i: a roster of i % 37 + 1 members labelled with i, so a whole document names
  // the content it must have.
  auto doc = [](int i) { return pretty(members(i % 37 + 1, std::to_string(i))); };
  ASSERT_TRUE(qev::atomic::write(p, doc(0)));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 1;; ++i)
        if (!qev::atomic::write(p, doc(i))) ::_exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + round * 3 % 17));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;
    auto found = roster::RosterStore::from_json_text(slurp(p));
    ASSERT_TRUE(found) << slurp(p);
    ASSERT_FALSE(found->members.empty());
    EXPECT_EQ(slurp(p), doc(std::stoi(found->members[0].label)));
  }
}
