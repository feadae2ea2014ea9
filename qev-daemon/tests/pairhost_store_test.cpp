// The pairing host against a data folder whose files cannot be read, do not parse, or are
// shared with a second host of the same process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "daemon/host/nethost.hpp"
#include "daemon/pairing/pairhost.hpp"
#include "daemon/testing/pairing.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/totp.hpp"
#include "net/testing/pair_joiner.hpp"
#include "store/docfile.hpp"
#include "store/peeraddrs.hpp"
#include "store/roster.hpp"
#include "store/text.hpp"

namespace fs = std::filesystem;
namespace ep = qev::net::endpoint;
namespace wire = qev::net::pairing::wire;
namespace ntp = qev::net::pairing::ntp;
using qev::pairtest::Joiner;
using namespace std::chrono_literals;

namespace {

const std::string kHomeSeed = "3132333435363738393031323334353637383930";

using qev::pairing_test::read;
using qev::pairing_test::StderrTap;
using qev::pairing_test::write;

// A data folder with the subnet "home", a roster of five members and five peer addresses.
class PairHostStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qev-pairstore-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    if (const char* old = std::getenv("QEV_HOME")) saved_home_ = old;
    ::setenv("QEV_HOME", home_.c_str(), 1);
    ::setenv("QEV_NTP_SERVER", "off", 1);
    ntp::testing::reset_cache();
    id_ = home_ / "identity";
    write(id_ / "subnet.json", R"({"subnets":[{"name":"home","seed_hex":")" + kHomeSeed +
                                   R"(","epoch":7,"created":"0"}]})");
    qev::roster::RosterStore roster;
    qev::peeraddrs::PeerAddrStore peers;
    for (int i = 0; i < 5; ++i) {
      roster.upsert_parts("home", "member" + std::to_string(i), "box", "mid", std::nullopt, "100", 1);
      peers.upsert("member" + std::to_string(i), qev::json::Value(i));
    }
    ASSERT_TRUE(roster.save_to(id_ / "roster.json"));
    ASSERT_TRUE(peers.save_to(id_ / "peer-addrs.json"));
  }

  void TearDown() override {
    qev::text::testing::set_read_fault({});
    fs::remove_all(home_);
    ::setenv("QEV_HOME", saved_home_.c_str(), 1);
    ::unsetenv("QEV_NTP_SERVER");
  }

  static qev::nethost::NetHost start_host(const qev::identity::IdentityKey& key) {
    qev::nethost::NetHostConfig config{ep::RelayChoice::Disabled(), key, std::nullopt, ep::BindMode::LoopbackOnly(),
                                       true};
    auto host = qev::nethost::NetHost::start(std::move(config));
    if (!host) throw std::runtime_error(host.error().message());
    return std::move(*host);
  }

  static wire::Seed seed() { return *qev::subnet::decode_seed_hex(kHomeSeed); }
  static uint64_t step_now() { return qev::net::pairing::totp::step(ntp::local_now()); }

  // One whole pairing of a fresh joiner: its hex, or what went wrong. A host still busy with
  // the previous joiner (its save may wait for the other host's) closes with "pairing busy"
  // before any ceremony starts; that is tried again, 100 times at most.
  // With a tap, the joiner stays connected until the host has recorded it (the host reads the
  // joiner's address from the live connection).
  static std::string pair_one(const qev::nethost::NetHost& host, const qev::identity::IdentityKey& key,
                              const StderrTap* tap = nullptr) {
    std::string why;
    for (int attempt = 0; attempt < 100; ++attempt) {
      Joiner joiner;
      if (!joiner.connect(host.endpoint_addr())) {
        why = "connect: " + joiner.connect_error();
        std::this_thread::sleep_for(20ms);
        continue;
      }
      auto x = joiner.pair("home", step_now(), seed(), qev::identity::public_key(key));
      if (x.seed && x.seed->is<wire::SeedMsg>()) {
        if (tap) (void)tap->wait_for("PAIRED: joiner " + joiner.hex());
        return joiner.hex();
      }
      const bool busy = !x.announce && (x.announce.error().message() == "pairing wire io: not run" ||
                                        x.announce.error().message().find("pairing busy") != std::string::npos);
      if (!busy) {
        auto what = [](const auto& m) -> std::string {
          if (!m) return "error " + m.error().message();
          if (const auto* a = m->template get<wire::Abort>()) return "Abort " + std::to_string(a->reason);
          return std::string(m->kind());
        };
        return "ceremony failed: announce " + what(x.announce) + ", spake2 " + what(x.spake2) + ", done " +
               what(x.done) + ", seed " + what(x.seed);
      }
      why = "busy";
      std::this_thread::sleep_for(20ms);
    }
    return why;
  }

  fs::path home_;
  std::string saved_home_;
  fs::path id_;
};

// A roster or peer-address file that cannot be read when the joiner is recorded is reported
// and kept byte for byte, and host and joiner agree on the outcome. A roster that cannot be
// read tells the joiner no, and then nothing is written; without the peer-address file the
// pairing goes on.
TEST_F(PairHostStoreTest, UnreadableFileIsReportedAndKept) {
  struct Case {
    const char* what;
    const char* file;
    int err;
    std::string line;  // the report, up to the joiner's hex where it has one
  };
  const Case cases[] = {
      {"roster EIO", "roster.json", EIO, "PAIRING_ROSTER_SAVE_FAIL: roster store io: Input/output error (os error 5)"},
      {"roster EMFILE", "roster.json", EMFILE,
       "PAIRING_ROSTER_SAVE_FAIL: roster store io: Too many open files (os error 24)"},
      {"roster EACCES", "roster.json", EACCES,
       "PAIRING_ROSTER_SAVE_FAIL: roster store io: Permission denied (os error 13)"},
      {"peer addresses EIO", "peer-addrs.json", EIO, "PEER_ADDR_SEED_FAIL:"},
      {"peer addresses EMFILE", "peer-addrs.json", EMFILE, "PEER_ADDR_SEED_FAIL:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string roster_before = read(id_ / "roster.json");
    const std::string peers_before = read(id_ / "peer-addrs.json");
    const std::string faulty = c.file;
    qev::text::testing::set_read_fault([&](const fs::path& p) { return p.filename() == faulty ? c.err : 0; });
    auto key = qev::identity::generate();
    auto host = start_host(key);
    StderrTap tap;
    Joiner joiner;
    ASSERT_TRUE(joiner.connect(host.endpoint_addr()));
    auto x = joiner.pair("home", step_now(), seed(), qev::identity::public_key(key));
    if (faulty == "roster.json") {
      // The joiner is recorded before Done: a save that cannot happen tells the joiner no.
      ASSERT_TRUE(x.done && x.done->is<wire::Done>());
      EXPECT_FALSE(x.done->get<wire::Done>()->ok);
      EXPECT_FALSE(x.seed && x.seed->is<wire::SeedMsg>());
    } else {
      ASSERT_TRUE(x.seed && x.seed->is<wire::SeedMsg>());
    }
    const std::string done = faulty == "roster.json" ? "PAIRING_ROSTER_SAVE_FAIL" : "PAIRED";
    std::string lines = tap.wait_for(done);
    qev::text::testing::set_read_fault({});
    if (faulty == "roster.json") {
      EXPECT_NE(lines.find(c.line + "\n"), std::string::npos) << lines;
      EXPECT_EQ(lines.find("PAIRED"), std::string::npos) << lines;
      EXPECT_EQ(read(id_ / "roster.json"), roster_before);
      EXPECT_EQ(read(id_ / "peer-addrs.json"), peers_before);  // a pairing told no writes nothing
    } else {
      const std::string expected =
          c.line + joiner.hex() + ": " + (c.err == EIO ? "Input/output error (os error 5)" : "Too many open files (os error 24)");
      EXPECT_NE(lines.find(expected + "\n"), std::string::npos) << lines;
      EXPECT_EQ(read(id_ / "peer-addrs.json"), peers_before);
      EXPECT_TRUE(qev::roster::RosterStore::load_from(id_ / "roster.json").get("home", joiner.hex()));
    }
    // Put the files back for the next case.
    write(id_ / "roster.json", roster_before);
    write(id_ / "peer-addrs.json", peers_before);
  }
}

// A truncated roster is kept aside, with its line, before the pairing's save replaces it.
TEST_F(PairHostStoreTest, TruncatedRosterIsKeptAsideBeforeItIsReplaced) {
  const std::string whole = read(id_ / "roster.json");
  const std::string truncated = whole.substr(0, whole.size() / 2);
  write(id_ / "roster.json", truncated);
  auto key = qev::identity::generate();
  auto host = start_host(key);
  StderrTap tap;
  const std::string joiner = pair_one(host, key, &tap);
  ASSERT_EQ(joiner.size(), 64u) << joiner;
  std::string lines = tap.wait_for("PAIRED");
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(id_))
    if (e.path().filename().string().rfind("roster.json.unparsed-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0]), truncated);
  const std::string line = "STORE_FILE_SET_ASIDE: " + (id_ / "roster.json").string() + " does not parse; kept as " +
                           aside[0].string() + " before it is replaced\n";
  const size_t set_aside_at = lines.find(line);
  ASSERT_NE(set_aside_at, std::string::npos) << lines;
  EXPECT_LT(set_aside_at, lines.find("PAIRED")) << lines;
  auto roster = qev::roster::RosterStore::load_from(id_ / "roster.json");
  EXPECT_TRUE(roster.get("home", joiner));
  EXPECT_TRUE(roster.get("home", qev::identity::public_key_hex(qev::identity::public_key(key))));
}

// Two hosts of one process pairing joiners at once into one data folder: a reader in a loop
// sees only whole documents, and every joiner ends up in the roster and the address book.
TEST_F(PairHostStoreTest, TwoHostsPairingAtOnceLoseNoJoiner) {
  constexpr int kEach = 12;
  auto key_a = qev::identity::generate(), key_b = qev::identity::generate();
  auto host_a = start_host(key_a);
  auto host_b = start_host(key_b);
  StderrTap tap;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      for (const char* name : {"roster.json", "peer-addrs.json"}) {
        auto found = qev::docfile::read(id_ / name);
        ++reads;
        bool whole = found.kind == qev::docfile::Read::Kind::Text &&
                     (std::string(name) == "roster.json"
                          ? qev::roster::RosterStore::from_json_text(found.text).has_value()
                          : qev::peeraddrs::PeerAddrStore::from_json_text(found.text).has_value());
        if (!whole) ++torn;
      }
    }
  });
  std::vector<std::string> joined_a, joined_b;
  auto run = [&](const qev::nethost::NetHost& host, const qev::identity::IdentityKey& key,
                 std::vector<std::string>& joined) {
    for (int i = 0; i < kEach; ++i) joined.push_back(pair_one(host, key, &tap));
  };
  std::thread a([&] { run(host_a, key_a, joined_a); });
  std::thread b([&] { run(host_b, key_b, joined_b); });
  a.join();
  b.join();
  std::string lines = tap.wait_for("PAIRED: joiner", 2 * kEach);
  stop = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0) << "of " << reads.load();
  auto roster = qev::roster::RosterStore::load_from(id_ / "roster.json");
  auto peers = qev::peeraddrs::PeerAddrStore::load_from(id_ / "peer-addrs.json");
  for (const auto* joined : {&joined_a, &joined_b}) {
    for (const std::string& hex : *joined) {
      ASSERT_EQ(hex.size(), 64u) << hex << "\n" << lines;
      EXPECT_TRUE(roster.get("home", hex)) << hex;
      EXPECT_TRUE(peers.addrs.contains(hex)) << hex;
    }
  }
  EXPECT_EQ(roster.members.size(), 5u + 2 + 2 * kEach);  // five stored, both hosts, every joiner
  EXPECT_EQ(lines.find("FAIL"), std::string::npos) << lines;
}

}  // namespace

namespace {

// Sets or unsets one environment variable for a scope.
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// On a Linux shell with only HOME set, a host serves pairings from $HOME/.local/share/qev-core
// and prints no fatal line.
TEST_F(PairHostStoreTest, OnlyHomeSetUsesTheLinuxDataFolder) {
  const fs::path user_home = home_ / "user";
  const fs::path data = user_home / ".local" / "share" / "qev-core" / "identity";
  write(data / "subnet.json", read(id_ / "subnet.json"));
  ScopedVar qev_home("QEV_HOME", nullptr), local("LOCALAPPDATA", nullptr), profile("USERPROFILE", nullptr),
      xdg("XDG_DATA_HOME", nullptr), home("HOME", user_home.c_str());
  auto key = qev::identity::generate();
  auto host = start_host(key);
  StderrTap tap;
  const std::string joiner = pair_one(host, key, &tap);
  ASSERT_EQ(joiner.size(), 64u) << joiner;
  std::string lines = tap.wait_for("PAIRED");
  EXPECT_EQ(lines.find("fatal"), std::string::npos) << lines;
  EXPECT_TRUE(qev::roster::RosterStore::load_from(data / "roster.json").get("home", joiner)) << lines;
  EXPECT_TRUE(qev::peeraddrs::PeerAddrStore::load_from(data / "peer-addrs.json").addrs.contains(joiner));
}

}  // namespace
