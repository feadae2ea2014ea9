#include "daemon/pairing/pairhost.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "daemon/host/nethost.hpp"
#include "daemon/machine/machineid.hpp"
#include "daemon/testing/pairing.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/totp.hpp"
#include "net/testing/pair_joiner.hpp"
#include "proto/diag.hpp"
#include "store/peeraddrs.hpp"
#include "store/roster.hpp"

namespace fs = std::filesystem;
namespace ep = qev::net::endpoint;
namespace wire = qev::net::pairing::wire;
namespace ntp = qev::net::pairing::ntp;
using qev::pairtest::Joiner;
using namespace std::chrono_literals;

namespace {

const std::string kHomeSeed = "3132333435363738393031323334353637383930";
const std::string kWorkSeed = "0102030405060708090a0b0c0d0e0f1011121314";

wire::Seed seed_of(std::string_view hex) { return *qev::subnet::decode_seed_hex(hex); }

using qev::pairing_test::read;
using qev::pairing_test::StderrTap;
using qev::pairing_test::write;

// A data folder with three subnets ("work" detached, "broken" with a bad seed), an epoch file,
// a roster and a registry file naming an old key of the joiner's machine.
class PairHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qev-pairhost-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    if (const char* old = std::getenv("QEV_HOME")) saved_home_ = old;
    ::setenv("QEV_HOME", home_.c_str(), 1);
    ::setenv("QEV_NTP_SERVER", "off", 1);
    ::setenv("COMPUTERNAME", " host-box ", 1);
    ntp::testing::reset_cache();
    id_ = home_ / "identity";
    write(id_ / "subnet.json", R"({"subnets":[)"
                               R"({"name":"home","seed_hex":")" + kHomeSeed + R"(","epoch":7,"created":"0"},)"
                               R"({"name":"work","seed_hex":")" + kWorkSeed + R"(","epoch":3,"created":"0"},)"
                               R"({"name":"broken","seed_hex":"zz","epoch":1,"created":"0"}]})");
    write(id_ / "attachment.json", R"({"detached":["work"]})");
    write(id_ / "epoch", " 5\n");
    qev::roster::RosterStore roster;
    roster.upsert_parts("home", "c0ffee", "old-box", "m-c", std::nullopt, "100", 3);
    roster.upsert_parts("work", "beef", "w", "m-w", std::nullopt, "101", 0);
    roster.tombstone("home", "dead", "99");
    roster.tombstone("home", joiner_.hex(), "98");  // cleared by a successful pairing
    ASSERT_TRUE(roster.save());
    roster_before_ = read(id_ / "roster.json");
    write(id_ / "registry" / "home.json",
          R"({"by_id":{"n":[{"node":"0123456789old","status":"Active","epoch":1,"node_label":"laptop","machine_id":"mid-laptop-1"}]},"node_labels":{}})");
    registry_before_ = read(id_ / "registry" / "home.json");
  }

  void TearDown() override {
    qev::pairhost::set_ceremony_limit_for_tests(60s);
    qev::pairhost::set_hello_limit_for_tests(qev::pairhost::kHelloLimit);
    ntp::testing::set_system_clock({});
    fs::remove_all(home_);
    ::setenv("QEV_HOME", saved_home_.c_str(), 1);  // the program's own temporary home
    ::unsetenv("QEV_NTP_SERVER");
    ::unsetenv("COMPUTERNAME");
  }

  static qev::nethost::NetHost start_host(const qev::identity::IdentityKey& key) {
    qev::nethost::NetHostConfig config{ep::RelayChoice::Disabled(), key, std::nullopt, ep::BindMode::LoopbackOnly(),
                                       true};
    auto host = qev::nethost::NetHost::start(std::move(config));
    if (!host) throw std::runtime_error(host.error().message());
    return std::move(*host);
  }

  static uint64_t step_now() { return qev::net::pairing::totp::step(ntp::local_now()); }

  // Connects `j` and sends its Hello for "home": once announced, its ceremony holds the slot.
  static Joiner::Exchange announced(Joiner& j, const qev::nethost::NetHost& host, uint64_t step,
                                    std::optional<wire::Intro> intro = std::nullopt) {
    Joiner::Exchange x;
    if (j.connect(host.endpoint_addr()) && j.send(qev::pairtest::hello_body("home", step, std::move(intro)))) {
      x.announce = j.recv();
    }
    return x;
  }

  // Nothing of a failed pairing reaches the data folder.
  void expect_nothing_saved() {
    EXPECT_EQ(read(id_ / "roster.json"), roster_before_);
    EXPECT_FALSE(fs::exists(id_ / "peer-addrs.json"));
    EXPECT_EQ(read(id_ / "registry" / "home.json"), registry_before_);
  }

  fs::path home_;
  std::string saved_home_;
  fs::path id_;
  std::string roster_before_;
  std::string registry_before_;
  Joiner joiner_;
};

std::string abort_of(const wire::Result<wire::PairMsg>& m) {
  if (!m) return "error: " + m.error().message();
  const auto* a = m->get<wire::Abort>();
  if (!a) return std::string(m->kind());
  return "Abort " + std::to_string(a->reason) + " retry " + std::to_string(a->retry_after_secs);
}

TEST_F(PairHostTest, SuccessfulPairingRecordsTheJoiner) {
  auto key = qev::identity::generate();
  auto host = start_host(key);
  const std::string host_hex = qev::identity::public_key_hex(qev::identity::public_key(key));
  StderrTap tap;
  ASSERT_TRUE(joiner_.connect(host.endpoint_addr()));
  const wire::Intro intro{"laptop", "mid-laptop-1"};
  auto x = joiner_.pair("home", step_now(), seed_of(kHomeSeed), qev::identity::public_key(key), intro);
  ASSERT_TRUE(x.announce && x.announce->is<wire::Announce>()) << abort_of(x.announce);
  EXPECT_EQ(x.announce->get<wire::Announce>()->epoch, 7u);
  ASSERT_TRUE(x.spake2 && x.spake2->is<wire::Spake2>());
  ASSERT_TRUE(x.done && x.done->get<wire::Done>() && x.done->get<wire::Done>()->ok);
  ASSERT_TRUE(x.seed && x.seed->is<wire::SeedMsg>()) << abort_of(x.seed);
  const auto& seed = *x.seed->get<wire::SeedMsg>();
  EXPECT_EQ(seed.seed, seed_of(kHomeSeed));
  EXPECT_EQ(seed.epoch, 7u);
  // Exactly "home": the stored member and the host's own entry, and the stored tombstones.
  ASSERT_EQ(seed.roster.members.size(), 2u);
  EXPECT_EQ(seed.roster.members[0].pubkey_hex, "c0ffee");
  EXPECT_EQ(seed.roster.members[1].pubkey_hex, host_hex);
  EXPECT_EQ(seed.roster.members[1].label, "host-box");
  EXPECT_EQ(seed.roster.members[1].lease_epoch, 5u);
  ASSERT_EQ(seed.roster.tombstones.size(), 2u);
  EXPECT_EQ(seed.roster.tombstones[0].pubkey_hex, "dead");
  EXPECT_EQ(seed.roster.tombstones[1].pubkey_hex, joiner_.hex());

  const std::string paired = "PAIRED: joiner " + joiner_.hex() + " recorded in subnet 'home'\n";
  std::string lines = tap.wait_for(paired);
  EXPECT_NE(lines.find(paired), std::string::npos) << lines;
  EXPECT_NE(lines.find("MACHINE_REKEYED:home machine 'laptop' (id mid-lapt\u2026): last seen as 01234567\u2026"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("PAIRING_ATTEMPT_FAIL"), std::string::npos) << lines;

  auto roster = qev::roster::RosterStore::load_from(id_ / "roster.json");
  const std::string mid = qev::machineid::machine_id().value_or("");
  for (const char* subnet : {"home", "broken"}) {
    const auto* self = roster.get(subnet, host_hex);
    ASSERT_TRUE(self) << subnet;
    EXPECT_EQ(self->label, "host-box");
    EXPECT_EQ(self->machine_id, mid);
    EXPECT_EQ(self->lease_epoch, 5u);
    EXPECT_FALSE(self->address);
  }
  EXPECT_FALSE(roster.get("work", host_hex));  // detached
  const auto* joined = roster.get("home", joiner_.hex());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->label, "laptop");
  EXPECT_EQ(joined->machine_id, "mid-laptop-1");
  EXPECT_EQ(joined->lease_epoch, 0u);
  ASSERT_TRUE(joined->address);
  EXPECT_EQ((*joined->address)["id"], joiner_.hex());
  EXPECT_FALSE((*joined->address)["addrs"].empty());
  EXPECT_TRUE(roster.is_live("home", joiner_.hex()));  // its old tombstone is gone
  EXPECT_TRUE(roster.is_tombstoned("home", "0123456789old"));
  EXPECT_TRUE(roster.is_tombstoned("home", "dead"));
  ASSERT_TRUE(roster.get("work", "beef"));

  auto peers = qev::peeraddrs::PeerAddrStore::load_from(id_ / "peer-addrs.json");
  ASSERT_EQ(peers.addrs.size(), 1u);
  EXPECT_EQ(peers.addrs.begin()->first, joiner_.hex());
  EXPECT_TRUE(qev::json::equal(peers.addrs.begin()->second, *joined->address));
  EXPECT_EQ(read(id_ / "registry" / "home.json"), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

TEST_F(PairHostTest, RefusalsSaveNothing) {
  struct Case {
    const char* what;
    std::function<void(Joiner&)> act;
    std::string reply;  // the joiner's first frame ("-": none)
    std::string line;   // the diagnostic line
    bool limiter_failure;
  };
  const std::string F = "PAIRING_ATTEMPT_FAIL: ";
  const std::string P = F + "pairing wire protocol error: ";
  auto hello = [](std::string subnet, int64_t delta) {
    return [=](Joiner& j) { j.send(qev::pairtest::hello_body(subnet, step_now() + delta)); };
  };
  auto after_announce = [](qev::pairtest::Bytes body) {
    return [=](Joiner& j) {
      j.send(qev::pairtest::hello_body("home", step_now()));
      auto a = j.recv();
      EXPECT_TRUE(a && a->is<wire::Announce>());
      j.send(body);
    };
  };
  std::vector<Case> cases = {
      {"unknown subnet", hello("nope", 0), "Abort 4 retry 0", F + "pairing rejected: unknown subnet nope", false},
      {"detached subnet", hello("work", 0), "Abort 4 retry 0", F + "pairing rejected: unknown subnet work", false},
      {"step outside the window", hello("home", -2), "Abort 3 retry 0",
       F + "pairing rejected: TOTP step outside the \u00b11 window", true},
      {"malformed seed", hello("broken", 0), "Abort 5 retry 0", P + "stored seed is malformed", true},
      {"malformed seed outside the window", hello("broken", -2), "Abort 3 retry 0",
       F + "pairing rejected: TOTP step outside the \u00b11 window", true},
      {"bad SPAKE2 message", after_announce(qev::pairtest::spake1_body(qev::pairtest::Bytes(34, 0x41))),
       "Abort 5 retry 0", F + "SPAKE2 handshake failed: invalid length", true},
      {"abort in place of Spake1", after_announce(wire::encode_abort(wire::AbortReason::Failed, 0)), "-",
       F + "key confirmation failed \u2014 pairing aborted", true},
      {"first message not Hello", [](Joiner& j) { j.send(wire::encode_done(true)); }, "-",
       P + "expected Hello, got Done", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto key = qev::identity::generate();
    auto host = start_host(key);
    Joiner joiner;
    StderrTap tap;
    const uint64_t before = ntp::local_now();
    ASSERT_TRUE(joiner.connect(host.endpoint_addr()));
    c.act(joiner);
    if (c.reply == "-") {
      EXPECT_FALSE(joiner.recv(200ms));
    } else {
      EXPECT_EQ(abort_of(joiner.recv()), c.reply);
    }
    std::string lines = tap.wait_for(c.line);
    EXPECT_EQ(lines, c.line + "\n");
    joiner.close();

    // The limiter's view, through a second joiner for the same subnet on the same host.
    std::string subnet = std::string(c.what).find("malformed") != std::string::npos ? "broken" : "home";
    Joiner next;
    ASSERT_TRUE(next.connect(host.endpoint_addr()));
    next.send(qev::pairtest::hello_body(subnet, step_now()));
    auto reply = next.recv();
    if (!c.limiter_failure) {
      EXPECT_EQ(abort_of(reply), "Announce");
    } else if (ntp::local_now() == before) {
      // Still the failure's second: barred for the 1 s of one failure.
      EXPECT_EQ(abort_of(reply), "Abort 2 retry 1");
      EXPECT_EQ(tap.wait_for("rate-limited"),
                c.line + "\n" + F + "pairing refused: pairing rate-limited \u2014 retry in 1s\n");
    }
    next.close();
    expect_nothing_saved();
  }
}

TEST_F(PairHostTest, WrongConfirmationSavesNothing) {
  auto key = qev::identity::generate();
  auto host = start_host(key);
  StderrTap tap;
  ASSERT_TRUE(joiner_.connect(host.endpoint_addr()));
  auto x = joiner_.pair("home", step_now(), seed_of(kHomeSeed), qev::identity::public_key(key), std::nullopt, true);
  ASSERT_TRUE(x.done && x.done->is<wire::Done>());
  EXPECT_FALSE(x.done->get<wire::Done>()->ok);
  EXPECT_TRUE(joiner_.at_end());
  const std::string line = "PAIRING_ATTEMPT_FAIL: key confirmation failed \u2014 pairing aborted\n";
  EXPECT_EQ(tap.wait_for(line), line);
  expect_nothing_saved();
}

TEST_F(PairHostTest, OneCeremonyAtATime) {
  auto key = qev::identity::generate();
  auto host = start_host(key);
  StderrTap tap;
  // The first joiner holds the slot once its ceremony has started.
  const uint64_t step = step_now();
  Joiner::Exchange first_half = announced(joiner_, host, step);
  ASSERT_TRUE(first_half.announce && first_half.announce->is<wire::Announce>());

  // The slot is asked for once a Hello is in: the second joiner speaks, then it is refused.
  Joiner second;
  if (second.connect(host.endpoint_addr())) (void)second.send(qev::pairtest::hello_body("home", step));
  if (!second.connect_error().empty()) {
    // The host's close can overtake the end of the handshake; connect then reports it.
    EXPECT_NE(second.connect_error().find("pairing busy"), std::string::npos) << second.connect_error();
    EXPECT_NE(second.connect_error().find("code 1"), std::string::npos) << second.connect_error();
  } else {
    auto closed = second.wait_closed(second.connection());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, qev::net::quic::CloseInfo::Kind::PeerApplication);
    EXPECT_EQ(closed->code, 1u);
    EXPECT_EQ(std::string(closed->reason.begin(), closed->reason.end()), "pairing busy");
  }

  // The first one finishes; while its connection stays open (the closing wait) a third is served.
  auto x = joiner_.finish_pair(std::move(first_half), "home", step, seed_of(kHomeSeed), qev::identity::public_key(key));
  ASSERT_TRUE(x.seed && x.seed->is<wire::SeedMsg>()) << abort_of(x.seed);
  tap.wait_for("PAIRED: joiner " + joiner_.hex());
  Joiner& first = joiner_;

  Joiner third;
  ASSERT_TRUE(third.connect(host.endpoint_addr()));
  ASSERT_TRUE(third.send(qev::pairtest::hello_body("home", step_now())));
  EXPECT_EQ(abort_of(third.recv()), "Announce");
  EXPECT_FALSE(first.wait_closed(first.connection(), 50ms));  // still in its closing wait
  EXPECT_EQ(tap.text().find("pairing busy"), std::string::npos);
}

TEST_F(PairHostTest, CeremonyBoundedInTime) {
  qev::pairhost::set_ceremony_limit_for_tests(1s);  // the Announce goes out well before
  auto key = qev::identity::generate();
  auto host = start_host(key);
  StderrTap tap;
  // Announced, then silent: the ceremony is dropped at its bound.
  ASSERT_TRUE(joiner_.connect(host.endpoint_addr()));
  ASSERT_TRUE(joiner_.send(qev::pairtest::hello_body("home", step_now())));
  auto announce = joiner_.recv();
  ASSERT_TRUE(announce && announce->is<wire::Announce>());
  const std::string line = "PAIRING_TIMEOUT: ceremony exceeded 60s\n";
  EXPECT_EQ(tap.wait_for(line), line);
  EXPECT_FALSE(joiner_.recv(200ms));  // nothing more is sent
  expect_nothing_saved();

  // The slot is free again, but the dropped ceremony told the limiter nothing: "home" still
  // counts as active (for up to 60 s) while other subnets are served.
  Joiner again;
  ASSERT_TRUE(again.connect(host.endpoint_addr()));
  ASSERT_TRUE(again.send(qev::pairtest::hello_body("home", step_now())));
  EXPECT_EQ(abort_of(again.recv()), "Abort 1 retry 0");
  EXPECT_EQ(tap.wait_for("already active"),
            line + "PAIRING_ATTEMPT_FAIL: pairing refused: a pairing ceremony is already active for this subnet\n");
  Joiner other;
  ASSERT_TRUE(other.connect(host.endpoint_addr()));
  ASSERT_TRUE(other.send(qev::pairtest::hello_body("broken", step_now())));
  EXPECT_EQ(abort_of(other.recv()), "Abort 5 retry 0");
  expect_nothing_saved();
}

}  // namespace

namespace {

TEST_F(PairHostTest, FailureBarsTheSubnet) {
  // A failure bars "home" for 1 s; a second joiner within the same second is refused with the
  // remaining seconds. Tried again on a fresh host when the clock's second turned meanwhile.
  bool checked = false;
  for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
    auto key = qev::identity::generate();
    auto host = start_host(key);
    StderrTap tap;
    const uint64_t before = ntp::local_now();
    Joiner first;
    ASSERT_TRUE(first.connect(host.endpoint_addr()));
    first.send(qev::pairtest::hello_body("home", step_now() + 5));
    EXPECT_EQ(abort_of(first.recv()), "Abort 3 retry 0");
    Joiner second;
    ASSERT_TRUE(second.connect(host.endpoint_addr()));
    second.send(qev::pairtest::hello_body("home", step_now()));
    auto reply = second.recv();
    if (ntp::local_now() != before) continue;
    // The first ceremony ends a few steps after its Abort went out; a joiner that came in
    // before that finds the host busy and tries again.
    if (abort_of(reply).find("pairing busy") != std::string::npos ||
        second.connect_error().find("pairing busy") != std::string::npos)
      continue;
    checked = true;
    EXPECT_EQ(abort_of(reply), "Abort 2 retry 1");
    EXPECT_TRUE(second.at_end());
    EXPECT_EQ(tap.wait_for("rate-limited"),
              "PAIRING_ATTEMPT_FAIL: pairing rejected: TOTP step outside the \u00b11 window\n"
              "PAIRING_ATTEMPT_FAIL: pairing refused: pairing rate-limited \u2014 retry in 1s\n");
  }
  EXPECT_TRUE(checked);
  expect_nothing_saved();
}

TEST_F(PairHostTest, AbortInPlaceOfConfirm) {
  auto key = qev::identity::generate();
  auto host = start_host(key);
  StderrTap tap;
  ASSERT_TRUE(joiner_.connect(host.endpoint_addr()));
  const uint64_t step = step_now();
  joiner_.send(qev::pairtest::hello_body("home", step));
  auto announce = joiner_.recv();
  ASSERT_TRUE(announce && announce->is<wire::Announce>());
  qev::net::pairing::transcript::TranscriptContext ctx{"home", 7, step, joiner_.public_key(),
                                                       qev::identity::public_key(key)};
  qev::testsupport::SpakeInitiator a(ctx, wire::ceremony_code(seed_of(kHomeSeed), step));
  joiner_.send(qev::pairtest::spake1_body(a.message()));
  auto s2 = joiner_.recv();
  ASSERT_TRUE(s2 && s2->is<wire::Spake2>());
  joiner_.send(wire::encode_abort(wire::AbortReason::Failed, 0));
  const std::string line = "PAIRING_ATTEMPT_FAIL: key confirmation failed \u2014 pairing aborted\n";
  EXPECT_EQ(tap.wait_for(line), line);
  EXPECT_FALSE(joiner_.recv(200ms));
  expect_nothing_saved();
}

TEST_F(PairHostTest, FailedSavesAreReported) {
  // Non-empty folders where the roster and the peer-address file belong: neither can be replaced.
  fs::remove(id_ / "roster.json");
  write(id_ / "roster.json" / "keep", "x");
  write(id_ / "peer-addrs.json" / "keep", "x");
  auto key = qev::identity::generate();
  auto host = start_host(key);
  StderrTap tap;
  // The host and the joiner agree: the save failed before Done, so the joiner is told no.
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    Joiner joiner;
    ASSERT_TRUE(joiner.connect(host.endpoint_addr()));
    auto x = joiner.pair("home", step_now(), seed_of(kHomeSeed), qev::identity::public_key(key));
    // Not barred: the joiners proved the code, it is the host that could not record them.
    ASSERT_TRUE(x.announce && x.announce->is<wire::Announce>()) << abort_of(x.announce);
    ASSERT_TRUE(x.done && x.done->is<wire::Done>()) << abort_of(x.done);
    EXPECT_FALSE(x.done->get<wire::Done>()->ok);
    EXPECT_FALSE(x.seed);
    EXPECT_TRUE(joiner.at_end());
    std::string lines = tap.wait_for("PEER_ADDR_SEED_FAIL:" + joiner.hex());
    EXPECT_NE(lines.find("PEER_ADDR_SEED_FAIL:" + joiner.hex() + ": "), std::string::npos) << lines;
    size_t save_fails = 0;
    for (size_t at = lines.find("PAIRING_ROSTER_SAVE_FAIL: roster store io: "); at != std::string::npos;
         at = lines.find("PAIRING_ROSTER_SAVE_FAIL: roster store io: ", at + 1)) {
      ++save_fails;
    }
    EXPECT_EQ(save_fails, static_cast<size_t>(attempt + 1)) << lines;
    EXPECT_EQ(lines.find("PAIRED"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("PAIRING_ATTEMPT_FAIL: pairing wire io: joiner not recorded"), std::string::npos) << lines;
    EXPECT_TRUE(fs::is_directory(id_ / "roster.json"));
  }
}

}  // namespace

namespace {

// Text a joiner chooses (a subnet name, a close reason) reaches the log as one escaped line.
TEST_F(PairHostTest, HostileTextIsOneEscapedLine) {
  const std::string forged = "x\nPAIRED: joiner " + std::string(64, 'f') + " recorded in subnet 'home'";
  const std::string shown = "x\\nPAIRED: joiner " + std::string(64, 'f') + " recorded in subnet 'home'";
  struct Case {
    const char* what;
    std::function<void(Joiner&)> act;
    std::string starts;    // the line's start
    std::string contains;  // what it shows of the joiner's text
    bool cut;
  };
  const std::vector<Case> cases = {
      {"line feed in a Hello subnet name",
       [&](Joiner& j) { j.send(qev::pairtest::hello_body(forged, step_now())); },
       "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet ", shown, false},
      {"line feed in a close reason",
       [&](Joiner& j) {
         j.send(qev::pairtest::hello_body("home", step_now()));
         auto a = j.recv();
         EXPECT_TRUE(a && a->is<wire::Announce>());
         j.close_with(7, forged);
       },
       "PAIRING_ATTEMPT_FAIL: pairing wire io: ", shown, false},
      {"a 64 KiB subnet name of line feeds",
       [&](Joiner& j) { j.send(qev::pairtest::hello_body(std::string(65536 - 13, '\n'), step_now())); },
       "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet \\n\\n", "\u2026", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto key = qev::identity::generate();
    auto host = start_host(key);
    Joiner joiner;
    StderrTap tap;
    ASSERT_TRUE(joiner.connect(host.endpoint_addr()));
    c.act(joiner);
    const std::string lines = tap.wait_for("PAIRING_ATTEMPT_FAIL");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_TRUE(lines.starts_with(c.starts)) << lines;
    EXPECT_NE(lines.find(c.contains), std::string::npos) << lines;
    EXPECT_EQ(lines.find("\nPAIRED"), std::string::npos) << lines;
    if (c.cut) {
      EXPECT_LE(lines.size(), c.starts.size() + qev::diag::kMaxValueBytes + 8);
    }
    joiner.close();
    expect_nothing_saved();
  }
}

// A roster too large for one Seed frame does not make pairing impossible: the Seed is cut to
// fit (with a line), the joiner can read it, and only then is it PAIRED.
TEST_F(PairHostTest, LargeRosterIsCutToFitOneSeed) {
  auto roster = qev::roster::RosterStore::load_from(id_ / "roster.json");
  for (int i = 0; i < 400; ++i) {
    const std::string k = std::to_string(1000 + i);
    const std::string key = std::string(64 - k.size(), 'e') + k;
    roster.upsert_parts("home", key, "machine " + k, "mid-" + k,
                        qev::json::Value::parse(R"({"id":")" + key + R"(","addrs":[{"Ip":"192.168.100.200:54321"},)"
                                                R"({"Ip":"[fd00:1234:5678::9abc]:54321"}]})"),
                        "1700000000", 1);
  }
  ASSERT_TRUE(roster.save());
  auto key = qev::identity::generate();
  auto host = start_host(key);
  const std::string host_hex = qev::identity::public_key_hex(qev::identity::public_key(key));
  StderrTap tap;
  ASSERT_TRUE(joiner_.connect(host.endpoint_addr()));
  auto x = joiner_.pair("home", step_now(), seed_of(kHomeSeed), qev::identity::public_key(key));
  ASSERT_TRUE(x.done && x.done->is<wire::Done>()) << abort_of(x.done);
  EXPECT_TRUE(x.done->get<wire::Done>()->ok);
  ASSERT_TRUE(x.seed && x.seed->is<wire::SeedMsg>()) << abort_of(x.seed);
  ASSERT_LE(joiner_.received().back().size(), wire::MAX_FRAME_LEN);
  const auto& sent = x.seed->get<wire::SeedMsg>()->roster;
  bool has_host = false;
  for (const auto& m : sent.members) has_host |= m.pubkey_hex == host_hex;
  EXPECT_TRUE(has_host);
  EXPECT_LT(sent.members.size(), 402u);
  const std::string paired = "PAIRED: joiner " + joiner_.hex() + " recorded in subnet 'home'\n";
  const std::string lines = tap.wait_for(paired);
  EXPECT_NE(lines.find("PAIRING_SEED_CUT: subnet 'home': sent " + std::to_string(sent.members.size()) +
                       " of 402 members and " + std::to_string(sent.tombstones.size()) + " of 2 tombstones"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(paired), std::string::npos) << lines;
  EXPECT_TRUE(qev::roster::RosterStore::load_from(id_ / "roster.json").get("home", joiner_.hex()));
}

// A connection that does not send its Hello holds no slot: a joiner that speaks is served
// meanwhile, and the silent one is closed at its bound (the one waiting longest at the cap).
TEST_F(PairHostTest, SilentJoinersDoNotHoldTheSlot) {
  struct Case {
    const char* what;
    size_t silent;                 // connections that never send a Hello
    qev::pairtest::Bytes partial;  // what each of them sends
    std::chrono::milliseconds hello_limit;
    std::string reason;            // how the first of them is closed
    std::string dropped;           // the line that counts it ("" for none)
  };
  const std::vector<Case> cases = {
      {"nothing sent", 1, {}, 2s, "pairing hello timeout", ""},
      {"half a length", 1, {0, 0}, 2s, "pairing hello timeout", ""},
      {"a length and part of the body", 1, {0, 0, 0, 20, 1, 0}, 2s, "pairing hello timeout", ""},
      // A bound long enough that the cap, not the clock, closes the first one.
      {"more than the cap", qev::pairhost::kMaxAwaitingHello + 1, {}, 60s, "pairing busy",
       // one for the last silent one, one for the genuine joiner: each newcomer is let in
       "PAIRING_DROPPED: 1 connections waiting for their Hello closed at a full table\n"
       "PAIRING_DROPPED: 1 connections waiting for their Hello closed at a full table\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qev::pairhost::set_hello_limit_for_tests(c.hello_limit);
    auto key = qev::identity::generate();
    auto host = start_host(key);
    StderrTap tap;
    std::vector<std::unique_ptr<Joiner>> silent;
    for (size_t i = 0; i < c.silent; ++i) {
      silent.push_back(std::make_unique<Joiner>());
      ASSERT_TRUE(silent.back()->connect(host.endpoint_addr()));
      if (!c.partial.empty()) silent.back()->send_raw(c.partial);
    }
    Joiner genuine;
    ASSERT_TRUE(genuine.connect(host.endpoint_addr()));
    auto x = genuine.pair("home", step_now(), seed_of(kHomeSeed), qev::identity::public_key(key));
    ASSERT_TRUE(x.seed && x.seed->is<wire::SeedMsg>()) << abort_of(x.announce) << " / " << abort_of(x.seed);
    tap.wait_for("PAIRED: joiner " + genuine.hex());

    auto closed = silent.front()->wait_closed(silent.front()->connection(), 20s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, qev::net::quic::CloseInfo::Kind::PeerApplication);
    EXPECT_EQ(closed->code, 1u);
    EXPECT_EQ(std::string(closed->reason.begin(), closed->reason.end()), c.reason);
    // Silent connections leave no line and never reach the limiter.
    EXPECT_EQ(tap.text(), c.dropped + "PAIRED: joiner " + genuine.hex() + " recorded in subnet 'home'\n");
    genuine.close();
  }
}

// A connection that ends before opening a stream attempted no ceremony (the losing attempt of
// a staggered dial ends so): no line, and the next joiner is served.
TEST_F(PairHostTest, ConnectionGoneWithoutAStreamLeavesNoLine) {
  auto key = qev::identity::generate();
  auto host = start_host(key);
  StderrTap tap;
  for (int i = 0; i < 3; ++i) {
    Joiner gone;
    ASSERT_TRUE(gone.connect(host.endpoint_addr()));
    gone.close();
  }
  Joiner genuine;
  ASSERT_TRUE(genuine.connect(host.endpoint_addr()));
  auto x = genuine.pair("home", step_now(), seed_of(kHomeSeed), qev::identity::public_key(key));
  ASSERT_TRUE(x.seed && x.seed->is<wire::SeedMsg>()) << abort_of(x.announce) << " / " << abort_of(x.seed);
  tap.wait_for("PAIRED: joiner " + genuine.hex());
  EXPECT_EQ(tap.text(), "PAIRED: joiner " + genuine.hex() + " recorded in subnet 'home'\n");
  genuine.close();
}

// The joiner's step is judged against the ceremony clock when its Hello arrives, not when it
// connected: a Hello 32 s after the connection, with the step of that moment, is served.
TEST_F(PairHostTest, StepIsJudgedWhenTheHelloArrives) {
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  // 29 s into a step: 32 s later is two steps on, outside the window of the connection's step.
  clock->store(static_cast<int64_t>(ntp::local_now() / 30 * 30 + 29));
  ntp::testing::set_system_clock(
      [clock] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load())); });
  auto key = qev::identity::generate();
  auto host = start_host(key);
  StderrTap tap;
  ASSERT_TRUE(joiner_.connect(host.endpoint_addr()));
  std::this_thread::sleep_for(200ms);  // the host has the connection
  clock->fetch_add(32);
  auto x = joiner_.pair("home", step_now(), seed_of(kHomeSeed), qev::identity::public_key(key));
  ASSERT_TRUE(x.announce && x.announce->is<wire::Announce>()) << abort_of(x.announce);
  ASSERT_TRUE(x.seed && x.seed->is<wire::SeedMsg>()) << abort_of(x.seed);
  const std::string paired = "PAIRED: joiner " + joiner_.hex() + " recorded in subnet 'home'\n";
  EXPECT_EQ(tap.wait_for(paired), paired);

  // The idle start cost the subnet nothing: the next joiner, with the step of that moment, is
  // announced at once (no bar from the limiter).
  Joiner next;
  ASSERT_TRUE(next.connect(host.endpoint_addr()));
  ASSERT_TRUE(next.send(qev::pairtest::hello_body("home", step_now())));
  EXPECT_EQ(abort_of(next.recv()), "Announce");
}

// A joiner that stops reading right after its Confirm cannot receive its Seed. Whatever the
// host manages to send, host and joiner agree: PAIRED and the joiner in roster.json only when
// the Seed went out whole; otherwise the saved entry is taken back.
TEST_F(PairHostTest, SeedThatDoesNotGoOutTakesTheRecordBack) {
  auto key = qev::identity::generate();
  auto host = start_host(key);
  StderrTap tap;
  joiner_.stop_after_confirm(true);
  ASSERT_TRUE(joiner_.connect(host.endpoint_addr()));
  (void)joiner_.pair("home", step_now(), seed_of(kHomeSeed), qev::identity::public_key(key));
  const std::string lines = tap.wait_for("PAIR");
  auto roster = qev::roster::RosterStore::load_from(id_ / "roster.json");
  if (lines.find("PAIRED: joiner " + joiner_.hex()) != std::string::npos) {
    EXPECT_TRUE(roster.get("home", joiner_.hex())) << lines;
  } else {
    EXPECT_EQ(lines.rfind("PAIRING_ATTEMPT_FAIL: pairing wire io: write ", 0), 0u) << lines;
    EXPECT_FALSE(roster.get("home", joiner_.hex())) << lines;
    EXPECT_TRUE(roster.is_tombstoned("home", joiner_.hex()));  // its old tombstone is back
  }
}


// Every file of the data folder, byte for byte.
std::map<fs::path, std::string> folder_of(const fs::path& root) {
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root)] = read(e.path());
  }
  return out;
}

// A machine the registry lists under an old key comes back with a new key and the right code,
// and is gone before Done can reach it. The pairing did not finish: every file of the data
// folder is as it was, also when another host of the folder pairs someone meanwhile.
TEST_F(PairHostTest, UnfinishedPairingLeavesTheFolderAsItWas) {
  write(id_ / "peer-addrs.json", "{\n  \"addrs\": {}\n}");
  for (const bool other_host_saves : {false, true}) {
    SCOPED_TRACE(other_host_saves ? "another host saves meanwhile" : "alone");
    auto key = qev::identity::generate();
    auto host = start_host(key);
    StderrTap tap;
    Joiner rekeyed;
    rekeyed.stop_before_confirm(true);
    const uint64_t step = step_now();
    const wire::Intro intro{"laptop", "mid-laptop-1"};  // the registry's old key 0123456789old
    Joiner::Exchange x = announced(rekeyed, host, step, intro);
    ASSERT_TRUE(x.announce && x.announce->is<wire::Announce>()) << abort_of(x.announce);

    std::optional<qev::nethost::NetHost> other;
    Joiner honest;
    if (other_host_saves) {
      auto other_key = qev::identity::generate();
      other.emplace(start_host(other_key));
      ASSERT_TRUE(honest.connect(other->endpoint_addr()));
      auto y = honest.pair("home", step_now(), seed_of(kHomeSeed), qev::identity::public_key(other_key));
      ASSERT_TRUE(y.seed && y.seed->is<wire::SeedMsg>()) << abort_of(y.seed);
      tap.wait_for("PAIRED: joiner " + honest.hex());
    }
    const auto before = folder_of(home_);

    (void)rekeyed.finish_pair(std::move(x), "home", step, seed_of(kHomeSeed), qev::identity::public_key(key));
    std::this_thread::sleep_for(20ms);
    rekeyed.close();
    const std::string lines = tap.wait_for("PAIRING_ATTEMPT_FAIL");
    EXPECT_NE(lines.find("PAIRING_ATTEMPT_FAIL: pairing wire io: write "), std::string::npos) << lines;
    EXPECT_EQ(lines.find("MACHINE_REKEYED"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("PAIRED: joiner " + rekeyed.hex()), std::string::npos) << lines;
    EXPECT_EQ(folder_of(home_), before);
    if (other_host_saves) {
      EXPECT_TRUE(qev::roster::RosterStore::load_from(id_ / "roster.json").get("home", honest.hex()));
    } else {
      EXPECT_EQ(read(id_ / "roster.json"), roster_before_);
      EXPECT_EQ(read(id_ / "registry" / "home.json"), registry_before_);
    }
  }
}

// The own entries saved after a pairing are the ones the Seed carried, not stamped again at
// the save: the ceremony clock moves on between the Hello and the save.
TEST_F(PairHostTest, SavedOwnEntryIsTheOneSent) {
  auto clock = std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(ntp::local_now() / 30 * 30 + 1));
  ntp::testing::set_system_clock(
      [clock] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load())); });
  auto key = qev::identity::generate();
  const std::string host_hex = qev::identity::public_key_hex(qev::identity::public_key(key));
  auto host = start_host(key);
  StderrTap tap;
  const uint64_t step = step_now();
  Joiner::Exchange x = announced(joiner_, host, step);
  ASSERT_TRUE(x.announce && x.announce->is<wire::Announce>()) << abort_of(x.announce);
  clock->fetch_add(7);  // the host loaded and stamped its entries before its Announce
  x = joiner_.finish_pair(std::move(x), "home", step, seed_of(kHomeSeed), qev::identity::public_key(key));
  ASSERT_TRUE(x.seed && x.seed->is<wire::SeedMsg>()) << abort_of(x.seed);
  tap.wait_for("PAIRED: joiner " + joiner_.hex());

  const qev::roster::RosterEntry* sent = nullptr;
  for (const auto& m : x.seed->get<wire::SeedMsg>()->roster.members) {
    if (m.pubkey_hex == host_hex) sent = &m;
  }
  ASSERT_TRUE(sent);
  auto roster = qev::roster::RosterStore::load_from(id_ / "roster.json");
  for (const char* subnet : {"home", "broken"}) {
    SCOPED_TRACE(subnet);
    const auto* saved = roster.get(subnet, host_hex);
    ASSERT_TRUE(saved);
    qev::roster::RosterEntry expected = *sent;
    expected.subnet = subnet;
    EXPECT_EQ(*saved, expected);
  }
  EXPECT_EQ(roster.get("home", joiner_.hex())->last_seen, std::to_string(clock->load()));  // the joiner's is fresh
}

// A peer that knows no subnet sends Hellos for an unknown 1,000-byte name, one connection
// each: the failure lines are paced and every failure is counted; an honest joiner is served
// meanwhile.
TEST_F(PairHostTest, FailedAttemptLinesArePaced) {
  constexpr int kHellos = 200;
  auto key = qev::identity::generate();
  auto host = start_host(key);
  StderrTap tap;
  const std::string name(1000, 'n');
  const auto started = std::chrono::steady_clock::now();
  std::atomic<uint64_t> refused{0};  // Hellos answered as an unknown subnet (not "pairing busy")
  std::thread flood([&] {
    Joiner peer;  // one machine, a connection per Hello
    for (int i = 0; i < kHellos; ++i) {
      if (!peer.connect(host.endpoint_addr())) continue;
      (void)peer.send(qev::pairtest::hello_body(name, step_now()));
      if (abort_of(peer.recv()) == "Abort 4 retry 0") ++refused;
      peer.close();
    }
  });
  bool paired = false;
  for (int attempt = 0; attempt < 100 && !paired; ++attempt) {
    Joiner honest;
    if (!honest.connect(host.endpoint_addr())) continue;
    auto x = honest.pair("home", step_now(), seed_of(kHomeSeed), qev::identity::public_key(key));
    paired = x.seed && x.seed->is<wire::SeedMsg>();
    if (paired) tap.wait_for("PAIRED: joiner " + honest.hex());
  }
  flood.join();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(paired);
  EXPECT_GT(refused.load(), static_cast<uint64_t>(kHellos) / 2);

  // One more failure after a pause carries the count of those held back.
  std::this_thread::sleep_for(2 * qev::pairhost::kLinePace);
  Joiner last;
  ASSERT_TRUE(last.connect(host.endpoint_addr()));
  ASSERT_TRUE(last.send(qev::pairtest::hello_body(name, step_now())));
  (void)last.recv();
  const std::string unknown = "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet ";
  std::vector<std::string> fails;
  uint64_t counted = 0;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 400; ++i) {
      fails = tap.lines("PAIRING_ATTEMPT_FAIL");
      counted = 0;
      for (const auto& l : fails) {
        if (l.rfind(unknown, 0) == 0) ++counted;
        if (l.ends_with(" more failed attempts not shown")) counted += std::stoull(l.substr(22));
      }
      if (counted == refused.load() + 1) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }()) << fails.size() << " lines counting " << counted << " of " << refused.load() + 1;
  // A burst, then two lines (the count and the failure) per pace at most.
  const auto paces = static_cast<size_t>(elapsed / qev::pairhost::kLinePace) + 4;
  EXPECT_LE(fails.size(), qev::pairhost::kLineBurst + 2 * paces);
  EXPECT_LT(fails.size(), static_cast<size_t>(refused.load()) / 2);
}

// Connections that stay after their pairing are held for their closing wait under a cap: one
// peer that keeps many of them (under one key, or under many) makes its oldest give way, and
// an honest joiner's pairing and its wait go through.
TEST_F(PairHostTest, ClosingWaitsAreCapped) {
  struct Case {
    const char* what;
    size_t keys;
    size_t per_key;
  };
  for (const Case& c : {Case{"one key", 1, qev::pairhost::kClosingShare + 2},
                        Case{"many keys", qev::pairhost::kMaxClosingWaits + 2, 1}}) {
    SCOPED_TRACE(c.what);
    auto key = qev::identity::generate();
    auto host = start_host(key);
    StderrTap tap;
    std::vector<std::unique_ptr<Joiner>> peers;
    std::vector<ep::Connection> kept;
    for (size_t k = 0; k < c.keys; ++k) {
      peers.push_back(std::make_unique<Joiner>());
      for (size_t i = 0; i < c.per_key; ++i) {
        ASSERT_TRUE(peers.back()->connect(host.endpoint_addr()));
        ASSERT_TRUE(peers.back()->send(qev::pairtest::hello_body("nope", step_now())));
        ASSERT_EQ(abort_of(peers.back()->recv()), "Abort 4 retry 0");
        kept.push_back(peers.back()->connection());  // stays open: the host holds it
      }
    }
    Joiner honest;
    ASSERT_TRUE(honest.connect(host.endpoint_addr()));
    auto x = honest.pair("home", step_now(), seed_of(kHomeSeed), qev::identity::public_key(key));
    ASSERT_TRUE(x.seed && x.seed->is<wire::SeedMsg>()) << abort_of(x.seed);
    tap.wait_for("PAIRED: joiner " + honest.hex());

    auto closed = peers.front()->wait_closed(kept.front(), 20s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1u);
    EXPECT_EQ(std::string(closed->reason.begin(), closed->reason.end()), "pairing busy");
    EXPECT_NE(tap.wait_for("PAIRING_DROPPED").find("PAIRING_DROPPED: "), std::string::npos);
    EXPECT_FALSE(honest.wait_closed(honest.connection(), 50ms));  // still in its closing wait
  }
}

}  // namespace
