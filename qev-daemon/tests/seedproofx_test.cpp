/*
 * Exercises the seed-proof exchange at three levels. The first covers the byte layouts of roster
 * snapshots and seed grants, with their decoders' refusals and the cutting of a snapshot to fit a
 * frame. The second covers the pure judging functions, with both sides' proof contexts and proofs
 * built in memory. The third runs whole exchanges between two loopback hosts whose roster hooks
 * record every call. Expected bodies are built by hand from the small helpers below, so those
 * helpers pin the wire layout the encoders must produce. The host tests poll with eventually,
 * because the acceptor can still be working after dial_member returns.
 */
#include "daemon/host/seedproofx.hpp"
#include "daemon/testing/hosts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace qev;
using namespace qev::seedproofx;
using nethost::MeshSubnet;
using nethost::NetHost;
using roster::RosterEntry;
using roster::Tombstone;

namespace {

// Big-endian 32-bit count or length; be32(2) gives the bytes 0, 0, 0, 2.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
// Length-prefixed text field: a 4-byte length and then the raw bytes, so text("lbl") is 7 bytes.
Bytes text(std::string_view s) {
  Bytes out = be32(static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Roster entry with fixed values in every field except the key and the address; lease_epoch is 5.
RosterEntry entry(std::string pk, std::optional<Json> addr) {
  return RosterEntry{std::move(pk), "home", "lbl", "mid", std::move(addr), "1700000000", 5};
}

// One member with a chosen label and address field, no tombstones.
Bytes member_body(const Bytes& label_field, const Bytes& addr_field) {
  // Member count 1, then each field in the order encode_snapshot writes them (LayoutOfOneMember
  // checks this order). The eight zero bytes hold a lease epoch of 0, and the trailing zero count
  // means no tombstones.
  Bytes b = be32(1);
  append(b, text("pk"));
  append(b, text("home"));
  append(b, label_field);
  append(b, text("mid"));
  append(b, addr_field);
  append(b, text("1"));
  append(b, Bytes(8, 0));
  append(b, be32(0));
  return b;
}

}  // namespace

TEST(RosterMessage, EmptyBodiesHaveFixedSizes) {
  // An empty snapshot is just two zero counts (members, tombstones), and an empty grant list is
  // one zero count. Decoding these bytes must give empty containers, not a failure.
  EXPECT_EQ(encode_snapshot({}, {}), Bytes(8, 0));
  EXPECT_EQ(encode_seed_refresh({}), Bytes(4, 0));
  auto snap = decode_snapshot(Bytes(8, 0));
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->members.empty());
  EXPECT_TRUE(snap->tombstones.empty());
  auto grants = decode_seed_refresh(Bytes(4, 0));
  ASSERT_TRUE(grants);
  EXPECT_TRUE(grants->empty());
}

TEST(RosterMessage, RoundTripKeepsEveryField) {
  Json card = Json::object();
  card["id"] = "ab";
  card["addrs"] = Json::array({Json{{"Ip", "127.0.0.1:1"}}});
  std::vector<RosterEntry> members{entry("k1", card), entry("k2", std::nullopt), entry("k3", Json(nullptr))};
  // The largest 64-bit value shows that the lease epoch crosses in full width.
  members[1].lease_epoch = UINT64_MAX;
  std::vector<Tombstone> tombs{{"k9", "work", "1699"}};
  auto snap = decode_snapshot(encode_snapshot(members, tombs));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->members, members);
  EXPECT_EQ(snap->tombstones, tombs);
  // A JSON null address crosses as the text "null" and arrives present.
  ASSERT_TRUE(snap->members[2].address);
  EXPECT_TRUE(snap->members[2].address->is_null());
  // An absent address stays absent, because it is written as an empty text field, unlike JSON
  // null, which is written as the text "null".
  EXPECT_FALSE(snap->members[1].address);
  EXPECT_EQ(snap->members[0].address->dump(), card.dump());
}

TEST(RosterMessage, LayoutOfOneMember) {
  // An absent address is encoded as a zero-length text field, and lease epoch 0 as eight zero
  // bytes.
  Bytes expect = member_body(text("lbl"), text(""));
  RosterEntry e{"pk", "home", "lbl", "mid", std::nullopt, "1", 0};
  EXPECT_EQ(encode_snapshot({e}, {}), expect);
}

TEST(RosterMessage, RefusedBodies) {
  // Starts from a body that decodes; every case below breaks it in exactly one way.
  const Bytes good = member_body(text("lbl"), text("{\"id\":1}"));
  ASSERT_TRUE(decode_snapshot(good));

  struct Case {
    const char* what;
    Bytes body;
  };
  Bytes over = good;
  over.push_back(0);
  Bytes short_count = good;
  // Byte 3 is the low byte of the big-endian member count.
  short_count[3] = 2;  // announces two members, one follows
  // A 2-byte label field whose bytes are not valid UTF-8.
  Bytes bad_label = be32(2);
  bad_label.push_back(0xc3);
  bad_label.push_back(0x28);
  std::vector<Case> cases{
      {"one byte over", over},
      {"count larger than entries", short_count},
      {"label not UTF-8", member_body(bad_label, text(""))},
      {"address not JSON", member_body(text("lbl"), text("not json"))},
      {"address two values", member_body(text("lbl"), text("1 2"))},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"empty", {}},
      {"count only", Bytes(3, 0)},
  };
  // Every case must decode to an empty optional; the streamed name says which one was accepted.
  for (const auto& c : cases) EXPECT_FALSE(decode_snapshot(c.body)) << c.what;
}

// Cutting to a frame: a body that fits is left as it is; otherwise tombstones go first, then
// members in order, each one that no longer fits skipped.
TEST(RosterMessage, FittingToAFrame) {
  std::vector<RosterEntry> members{entry("k1", Json::object()), entry("k2", std::nullopt), entry("k3", std::nullopt)};
  std::vector<Tombstone> tombs{{"t1", "home", "1"}, {"t2", "home", "2"}};
  const Bytes whole = encode_snapshot(members, tombs);
  // With the default limit and a small body, the fitted body is byte-for-byte the full encoding.
  EXPECT_EQ(encode_snapshot_fitting(members, tombs).body, whole);
  // Inflating k2's label makes it the only member too big for the limits below, so those rows test
  // skipping rather than stopping.
  members[1].label.assign(200, 'x');
  // Both sizes leave out the 8 bytes of the two counts. k1, measured here, carries "{}" as its
  // address, so k3, with an empty address, is 2 bytes smaller. With max = 8 + 2*tomb + small, both
  // tombstones and k1 fit and k3 does not. One more small lets k3 in after k2 is skipped.
  const size_t small = encode_snapshot({members[0]}, {}).size() - 8;
  const size_t tomb = encode_snapshot({}, {tombs[0]}).size() - 8;
  struct Row {
    size_t max;
    size_t members_sent, tombs_sent;
  };
  const Row rows[] = {
      {8, 0, 0},
      {8 + tomb, 0, 1},
      {8 + 2 * tomb, 0, 2},
      {8 + 2 * tomb + small, 1, 2},
      {8 + 2 * tomb + 2 * small, 2, 2},  // k2 (200-byte label) skipped, k3 still taken
  };
  for (const auto& r : rows) {
    auto f = encode_snapshot_fitting(members, tombs, r.max);
    // However tight the limit, the body never exceeds it and still decodes as a valid snapshot.
    EXPECT_LE(f.body.size(), r.max);
    EXPECT_EQ(f.members_sent, r.members_sent) << r.max;
    EXPECT_EQ(f.tombstones_sent, r.tombs_sent) << r.max;
    auto back = decode_snapshot(f.body);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->members.size(), r.members_sent);
    if (r.members_sent == 2) {
      EXPECT_EQ(back->members[1].pubkey_hex, "k3");
    }
  }
}

TEST(SeedGrantMessage, RoundTripAndRefusals) {
  // Covers an empty seed and the largest epoch, so neither a zero length nor 64-bit overflow is
  // lost.
  std::vector<SeedGrant> grants{{"home", Bytes(20, 7), 2}, {"work", {}, UINT64_MAX}};
  Bytes body = encode_seed_refresh(grants);
  auto back = decode_seed_refresh(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, grants);
  Bytes over = body;
  over.push_back(1);
  EXPECT_FALSE(decode_seed_refresh(over));
  EXPECT_FALSE(decode_seed_refresh(Bytes(body.begin(), body.end() - 1)));
  // One grant whose name is the single byte 0xff, which is not valid UTF-8, followed by an empty
  // seed and an 8-byte epoch. Only the name makes it invalid.
  Bytes bad = be32(1);
  append(bad, Bytes{0, 0, 0, 1, 0xff});
  append(bad, be32(0));
  append(bad, Bytes(8, 0));
  EXPECT_FALSE(decode_seed_refresh(bad));
}

TEST(SeedGrantMessage, GrantsCarryCurrentSeedOfStaleSubnets) {
  std::vector<MeshSubnet> own{{"home", Bytes(20, 2), std::make_pair(Bytes(20, 1), 1), 2}};
  auto idx = index_subnets(own);
  // Names not held locally, such as "nope", give no grant. A held name's grant carries the current
  // seed and epoch (2), not the previous pair.
  auto g = grants_for({"home", "nope"}, idx);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], (SeedGrant{"home", Bytes(20, 2), 2}));
}

TEST(Exchange, VerdictTable) {
  using S = MemberStatus;
  using V = ProofVerdict;
  struct Row {
    S status;
    bool cur, prev;
    V want;
  };
  // cur means a proof matched the current seed, prev means one matched the previous seed.
  // Tombstoned always rejects, and matching nothing always rejects. A current match proves for any
  // other status. A previous-only match gives Stale for Member and NoHooks but Rejected for
  // Unknown.
  const Row rows[] = {
      {S::Member, true, false, V::Proven},      {S::Member, true, true, V::Proven},
      {S::Member, false, true, V::Stale},       {S::Member, false, false, V::Rejected},
      {S::NoHooks, true, false, V::Proven},     {S::NoHooks, false, true, V::Stale},
      {S::NoHooks, false, false, V::Rejected},  {S::Tombstoned, true, true, V::Rejected},
      {S::Tombstoned, true, false, V::Rejected}, {S::Unknown, true, false, V::Proven},
      {S::Unknown, false, true, V::Rejected},   {S::Unknown, false, false, V::Rejected},
  };
  for (const auto& r : rows)
    EXPECT_EQ(verdict(r.cur, r.prev, r.status), r.want) << int(r.status) << r.cur << r.prev;
}

TEST(Exchange, CommonNamesSortedByBytesWithoutRepeats) {
  std::vector<MeshSubnet> own{{"a", {}, {}, 1}, {"b", {}, {}, 1}, {"B", {}, {}, 1}};
  auto idx = index_subnets(own);
  // Result is the intersection with the local index, sorted by byte value with duplicates dropped.
  // "B" (0x42) sorts before "a" (0x61), and "zz" is unknown locally.
  EXPECT_EQ(common_names({"b", "a", "b"}, idx), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(common_names({"a", "B", "zz"}, idx), (std::vector<std::string>{"B", "a"}));
  EXPECT_TRUE(common_names({}, idx).empty());
}

TEST(Exchange, IndexKeepsLaterDuplicate) {
  std::vector<MeshSubnet> own{{"a", Bytes{1}, {}, 1}, {"a", Bytes{2}, {}, 7}};
  auto idx = index_subnets(own);
  // Indexing the same name twice keeps the entry listed last, here the one with epoch 7.
  EXPECT_EQ(idx.at("a")->epoch, 7u);
}

TEST(Exchange, OutcomeOfJudgements) {
  // A judgement with nothing proven or stale is a failure (empty optional).
  EXPECT_FALSE(outcome({}));
  ProofJudgement stale_only;
  stale_only.stale = {"home"};
  // Stale names alone still count as success, with an empty proven set.
  auto o = outcome(stale_only);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->empty());
}

// Both sides' contexts and judgements without a network: rotation, epochs, roles.
TEST(Exchange, JudgingAcrossSeedsAndEpochs) {
  // d and a are the dialer's and acceptor's keys, and dn and an their nonces. Both sides derive
  // contexts from these same four values, so only the subnet seeds and epochs differ between the
  // sides.
  const auto d = identity::public_key(identity::generate());
  const auto a = identity::public_key(identity::generate());
  const auto dn = fresh_nonce(), an = fresh_nonce();
  auto keys_of = [&](const std::vector<MeshSubnet>& subs) {
    auto idx = index_subnets(subs);
    auto k = proof_contexts({"home"}, idx, d, a, dn, an);
    EXPECT_TRUE(k);
    return *k;
  };
  const std::vector<MeshSubnet> s1{{"home", Bytes(20, 1), std::nullopt, 1}};
  const std::vector<MeshSubnet> rotated{{"home", Bytes(20, 2), std::make_pair(Bytes(20, 1), 1), 2}};
  const std::vector<MeshSubnet> s1_epoch2{{"home", Bytes(20, 1), std::nullopt, 2}};
  const std::optional<RosterHooks> none;

  {  // same seed: proven both ways
    auto kd = keys_of(s1), ka = keys_of(s1);
    // The role argument is the role the peer's tags must have been made under, "x" is the peer key
    // given to lookup, and none means no roster hooks.
    auto jd = judge_proofs(kd, {own_proofs(ka[0], MeshRole::Acceptor)}, MeshRole::Acceptor, "x", none);
    auto ja = judge_proofs(ka, {own_proofs(kd[0], MeshRole::Dialer)}, MeshRole::Dialer, "x", none);
    EXPECT_EQ(jd.proven, ProvenSet{"home"});
    EXPECT_EQ(ja.proven, ProvenSet{"home"});
  }
  {  // rotation: the rotated side sees stale, the other proven
    auto kx = keys_of(rotated), ky = keys_of(s1);
    // kx holds seed 2 with seed 1 as previous, and ky holds only seed 1. ky's single proof matches
    // only kx's previous seed, so kx sees stale. kx sends one proof per seed, and the
    // previous-seed proof matches ky's current seed, so ky sees proven.
    auto jx = judge_proofs(kx, {own_proofs(ky[0], MeshRole::Acceptor)}, MeshRole::Acceptor, "x", none);
    auto jy = judge_proofs(ky, {own_proofs(kx[0], MeshRole::Dialer)}, MeshRole::Dialer, "x", none);
    EXPECT_TRUE(jx.proven.empty());
    EXPECT_EQ(jx.stale, std::vector<std::string>{"home"});
    EXPECT_EQ(jy.proven, ProvenSet{"home"});
    EXPECT_EQ(own_proofs(kx[0], MeshRole::Dialer).size(), 2u);
  }
  {  // same seed under another epoch number: nothing matches
    auto kd = keys_of(s1), ka = keys_of(s1_epoch2);
    // The epoch enters the context, so the same seed under epochs 1 and 2 matches nothing.
    auto jd = judge_proofs(kd, {own_proofs(ka[0], MeshRole::Acceptor)}, MeshRole::Acceptor, "x", none);
    EXPECT_FALSE(outcome(jd));
  }
  {  // tags made with the wrong role's name, and an empty entry list
    auto kd = keys_of(s1), ka = keys_of(s1);
    auto wrong = judge_proofs(kd, {own_proofs(ka[0], MeshRole::Dialer)}, MeshRole::Acceptor, "x", none);
    EXPECT_FALSE(outcome(wrong));
    // One entry for the subnet, holding no proofs.
    auto empty = judge_proofs(kd, {{}}, MeshRole::Acceptor, "x", none);
    EXPECT_FALSE(outcome(empty));
  }
  {  // lookup is asked once per subnet, and tombstoned rejects a valid proof
    int calls = 0;
    RosterHooks h;
    // Lookup receives the subnet name and the peer string passed to judge_proofs, and its
    // Tombstoned answer overrides a proof that would otherwise be proven.
    h.lookup = [&](const std::string& subnet, const std::string& peer) {
      ++calls;
      EXPECT_EQ(subnet, "home");
      EXPECT_EQ(peer, "peerhex");
      return MemberStatus::Tombstoned;
    };
    auto kd = keys_of(s1), ka = keys_of(s1);
    auto j = judge_proofs(kd, {own_proofs(ka[0], MeshRole::Acceptor)}, MeshRole::Acceptor, "peerhex", h);
    EXPECT_FALSE(outcome(j));
    EXPECT_EQ(calls, 1);
  }
}

TEST(Exchange, ContextsNeedEveryName) {
  std::vector<MeshSubnet> own{{"a", Bytes(20, 1), {}, 1}};
  auto idx = index_subnets(own);
  const auto k = identity::public_key(identity::generate());
  // Any asked name missing from the index fails the whole call, while an empty name list succeeds
  // even with empty nonces.
  EXPECT_FALSE(proof_contexts({"a", "b"}, idx, k, k, {}, {}));
  EXPECT_TRUE(proof_contexts({}, idx, k, k, {}, {}));
}

// ---- the exchange between two hosts on loopback -------------------------------------------


namespace {

struct Side {
  std::optional<std::vector<MeshSubnet>> subnets;  // none: no provider
  std::optional<MemberStatus> hooks;                // none: no hooks; else lookup's answer
};

struct HostCase {
  const char* name;
  Side dialer, acceptor;
  std::optional<ProvenSet> dialer_proven;    // none: the dial fails
  std::optional<ProvenSet> acceptor_proven;  // none: the acceptor registers nothing
  std::string dial_error = "seed-proof failed: peer is not a subnet member";
  bool dialer_either = false;  // the acceptor drops the connection meanwhile: either outcome
};

// Same text as the HostCase default, used where a case must also set dialer_either.
const std::string kNotMemberText = "seed-proof failed: peer is not a subnet member";

MeshSubnet sub(std::string n, uint8_t seed, uint64_t epoch) { return testhosts::subnet(std::move(n), seed, epoch); }

}  // namespace

TEST(ExchangeOverHosts, Table) {
  using S = MemberStatus;
  // Each case starts fresh identities and hosts. The dialer a and the acceptor b each get roster
  // hooks only when their Side names a lookup answer.
  const std::vector<MeshSubnet> home{sub("home", 1, 1)};
  const ProvenSet p_home{"home"};
  MeshSubnet rotated = sub("home", 2, 2);
  rotated.previous = std::make_pair(Bytes(20, 1), 1);

  // For the expectations, {} is an empty optional (the dial fails, or the acceptor registers
  // nothing), while ProvenSet{} expects success with an empty proven set, as when only stale
  // subnets or none were judged.
  const std::vector<HostCase> cases{
      {"same seed both ways", {home, S::Unknown}, {home, S::Unknown}, p_home, p_home},
      {"same seed, members", {home, S::Member}, {home, S::Member}, p_home, p_home},
      {"no common subnet", {std::vector{sub("work", 2, 1)}, S::Unknown}, {home, S::Unknown}, {}, {}},
      {"empty subnet list", {std::vector<MeshSubnet>{}, S::Unknown}, {home, S::Unknown}, {}, {}},
      {"names b, a, b",
       {std::vector{sub("b", 3, 1), sub("a", 4, 1), sub("b", 3, 1)}, S::Unknown},
       {std::vector{sub("a", 4, 1), sub("b", 3, 1)}, S::Unknown},
       ProvenSet{"a", "b"},
       ProvenSet{"a", "b"}},
      {"B before a",
       {std::vector{sub("a", 4, 1), sub("B", 5, 1)}, S::Unknown},
       {std::vector{sub("B", 5, 1), sub("a", 4, 1)}, S::Unknown},
       ProvenSet{"B", "a"},
       ProvenSet{"B", "a"}},
      {"rotation: dialer rotated", {std::vector{rotated}, S::Member}, {home, S::Member}, ProvenSet{}, p_home},
      {"rotation: acceptor rotated", {home, S::Member}, {std::vector{rotated}, S::Member}, p_home, ProvenSet{}},
      {"same seed, other epoch", {std::vector{sub("home", 1, 2)}, S::Unknown}, {home, S::Unknown}, {}, {}},
      {"dialer's lookup tombstoned", {home, S::Tombstoned}, {home, S::Unknown}, {}, p_home},
      {"acceptor's lookup tombstoned", {home, S::Unknown}, {home, S::Tombstoned}, p_home, {}, kNotMemberText, true},
      {"unknown peer, previous seed only", {std::vector{rotated}, S::Unknown}, {home, S::Unknown}, {}, p_home},
      {"no hooks", {home, {}}, {home, {}}, p_home, p_home},
      {"no hooks, rotated", {std::vector{rotated}, {}}, {home, {}}, ProvenSet{}, p_home},
      {"hooks on the dialer only", {home, S::Unknown}, {home, {}}, p_home, p_home},
      {"hooks on the acceptor only", {home, {}}, {home, S::Unknown}, p_home, p_home},
      {"no provider on the dialer", {{}, S::Unknown}, {home, S::Unknown}, ProvenSet{}, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ida = identity::generate(), idb = identity::generate();
    auto ra = std::make_shared<testhosts::Recorder>(), rb = std::make_shared<testhosts::Recorder>();
    // The recorder's answer is what its lookup hook returns.
    if (c.dialer.hooks) ra->answer = *c.dialer.hooks;
    if (c.acceptor.hooks) rb->answer = *c.acceptor.hooks;
    NetHost a = testhosts::start(ida, c.dialer.subnets);
    NetHost b = testhosts::start(idb, c.acceptor.subnets);
    if (c.dialer.hooks) a.set_roster_hooks(testhosts::hooks_for(ra));
    if (c.acceptor.hooks) b.set_roster_hooks(testhosts::hooks_for(rb));

    auto r = a.dial_member(b.endpoint_addr());
    // When the acceptor may drop the connection mid-exchange, a failed dial is accepted as long as
    // it carries the expected message; a successful dial falls through to the checks below.
    if (c.dialer_either && !r) {
      EXPECT_EQ(r.error().message(), c.dial_error);
    } else if (c.dialer_proven) {
      ASSERT_TRUE(r) << r.error().message();
      // The first connection on a fresh host gets id 1.
      EXPECT_EQ(r->conn_id, 1u);
      EXPECT_EQ(r->remote_id_hex, identity::public_key_hex(identity::public_key(idb)));
      // When the acceptor dropped its side the entry may already be gone again; the set
      // then shows in what the snapshot hook was given.
      auto proven = testhosts::proven_of_first(a);
      // Falls back to the first proven set the dialer's snapshot hook was given.
      if (!proven && !ra->snapshot_proven.lock()->empty()) proven = ra->snapshot_proven.lock()->at(0);
      // Compared only when a set was found, or when the acceptor never registers and so cannot
      // have dropped the entry.
      if (proven || !c.acceptor_proven) {
        EXPECT_EQ(proven.value_or(*c.dialer_proven), c.dialer_proven);
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.dial_error);
      // A failed proof is reported as an ordinary error and leaves no connection on the dialer.
      EXPECT_TRUE(r.error().is_other());
      EXPECT_EQ(testhosts::conn_count(a), 0u);
    }
    // Registration shows as the "connected" event; the entry itself may already be gone
    // again when the dialer dropped the connection after rejecting.
    auto registered = [&] { return !b.shared()->presence.lock()->events.empty(); };
    if (c.acceptor_proven) {
      ASSERT_TRUE(testhosts::eventually(registered));
      if (auto p = testhosts::proven_of_first(b)) {
        EXPECT_EQ(p, c.acceptor_proven);
      }
      // When both sides proved, the dialer keeps the connection, so the acceptor's entry must
      // still be there.
      if (c.dialer_proven) {
        EXPECT_TRUE(testhosts::proven_of_first(b));
      }
    } else {
      // Absence can't be polled for, so the test waits a fixed 50 ms before checking that no event
      // arrived.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(registered());
    }
    // Hooks run only after something ended proven or stale on that side.
    auto log_a = ra->call_log();
    // With no hooks or no subnet provider, no hook may be called at all.
    if (!c.dialer.hooks || !c.dialer.subnets) {
      EXPECT_TRUE(log_a.empty());
    }
    // A failed dial must never reach the snapshot hook.
    if (!c.dialer_proven) {
      EXPECT_EQ(std::count(log_a.begin(), log_a.end(), "snapshot"), 0);
    }
  }
}

TEST(ExchangeOverHosts, RosterAndSeedGrantsReachTheHooks) {
  const auto ida = identity::generate(), idb = identity::generate();
  auto ra = std::make_shared<testhosts::Recorder>(), rb = std::make_shared<testhosts::Recorder>();
  // Both lookups answer Member. a is rotated (seed 2 at epoch 2, with seed 1 at epoch 1 as
  // previous) and b holds seed 1, so only b can learn a's new seed.
  ra->answer = rb->answer = MemberStatus::Member;
  ra->to_send.members.push_back({"aa", "home", "x", "y", std::nullopt, "1", 3});
  rb->to_send.tombstones.push_back({"bb", "elsewhere", "9"});
  MeshSubnet rotated = sub("home", 2, 2);
  rotated.previous = std::make_pair(Bytes(20, 1), 1);
  NetHost a = testhosts::start(ida, std::vector{rotated});
  NetHost b = testhosts::start(idb, std::vector{sub("home", 1, 1)});
  a.set_roster_hooks(testhosts::hooks_for(ra));
  b.set_roster_hooks(testhosts::hooks_for(rb));
  auto r = a.dial_member(b.endpoint_addr());
  ASSERT_TRUE(r) << r.error().message();
  // Waits for b to register, so that b's hooks have all run before the logs are read.
  ASSERT_TRUE(testhosts::eventually([&] { return testhosts::conn_count(b) == 1; }));

  // a sees b only as stale and so never adopts anything. b proves a, applies a's snapshot, hands
  // its own snapshot, and then adopts a's grant.
  EXPECT_EQ(ra->call_log(), (std::vector<std::string>{"lookup", "snapshot", "apply"}));
  EXPECT_EQ(rb->call_log(), (std::vector<std::string>{"lookup", "apply", "snapshot", "adopt"}));
  // A saw B stale (empty proven set); B proved A's second entry.
  EXPECT_EQ(ra->snapshot_proven.lock()->at(0), ProvenSet{});
  EXPECT_EQ(rb->snapshot_proven.lock()->at(0), ProvenSet{"home"});
  EXPECT_EQ(rb->applied.lock()->at(0).members, ra->to_send.members);
  // A proved nothing with B (B's proof matched only A's previous seed), so nothing B sends
  // may touch A's roster: the tombstone is dropped before apply.
  EXPECT_TRUE(ra->applied.lock()->at(0).tombstones.empty());
  auto adopted = *rb->adopted.lock();
  ASSERT_EQ(adopted.size(), 1u);
  // The adopted grant is a's current seed and epoch, not the previous pair.
  EXPECT_EQ(adopted[0], std::make_tuple(std::string("home"), Bytes(20, 2), uint64_t{2}));
  EXPECT_TRUE(ra->adopted.lock()->empty());
}

TEST(ExchangeOverHosts, EmptySnapshotsStillCallApply) {
  auto ra = std::make_shared<testhosts::Recorder>(), rb = std::make_shared<testhosts::Recorder>();
  NetHost a = testhosts::start(identity::generate(), std::vector{sub("home", 1, 1)});
  NetHost b = testhosts::start(identity::generate(), std::vector{sub("home", 1, 1)});
  a.set_roster_hooks(testhosts::hooks_for(ra));
  b.set_roster_hooks(testhosts::hooks_for(rb));
  ASSERT_TRUE(a.dial_member(b.endpoint_addr()));
  ASSERT_TRUE(testhosts::eventually([&] { return testhosts::conn_count(b) == 1; }));
  // Apply runs once per side even though neither hook had anything to send. With equal seeds
  // nothing is stale, so there is nothing to adopt.
  ASSERT_EQ(ra->applied.lock()->size(), 1u);
  ASSERT_EQ(rb->applied.lock()->size(), 1u);
  EXPECT_TRUE(ra->applied.lock()->at(0).members.empty());
  EXPECT_TRUE(ra->adopted.lock()->empty());
}

// A snapshot over the frame limit leaves cut to fit (tombstones first, then members in order,
// each one that no longer fits skipped), with one line; the grant frame behind it is read
// where it starts, so the rotated side's grant still arrives.
TEST(ExchangeOverHosts, OversizedSnapshotsArriveCutAndAligned) {
  Json loopback_card = Json::object();
  // A long id and two addresses make every carded member large, so 300 of them exceed one frame.
  loopback_card["id"] = std::string(64, 'a');
  loopback_card["addrs"] = Json::array({Json{{"Ip", "127.0.0.1:40000"}}, Json{{"Ip", "[::1]:40000"}}});
  auto member = [&](int i, std::string label, bool card) {
    // Keys are 60 'k' characters followed by a four-digit number, so every key is distinct. Only
    // members built with card set carry the loopback card.
    return RosterEntry{std::string(60, 'k') + std::to_string(1000 + i), "home", std::move(label), "machine-id-0123456789",
                       card ? std::optional<Json>(loopback_card) : std::nullopt, "1700000000", 3};
  };
  struct Case {
    const char* name;
    std::vector<RosterEntry> members;
    std::vector<Tombstone> tombstones;
  };
  std::vector<Case> cases;
  {
    Case c{"300 members with loopback cards, tombstones", {}, {}};
    for (int i = 0; i < 300; ++i) c.members.push_back(member(i, "host-" + std::to_string(i), true));
    for (int i = 0; i < 3; ++i) c.tombstones.push_back({std::string(64, 't') , "home", std::to_string(1700000000 + i)});
    cases.push_back(std::move(c));
  }
  {
    Case c{"one member with a 65 KB label", {member(0, "a", true), member(1, std::string(65'000, 'L'), false),
                                             member(2, "c", true)}, {}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"2,100 small members", {}, {}};
    for (int i = 0; i < 2100; ++i) c.members.push_back({"k" + std::to_string(i), "home", "", "", std::nullopt, "", 0});
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must really exceed the frame limit, or it would not test cutting.
    ASSERT_GT(encode_snapshot(c.members, c.tombstones).size(), MAX_FRAME);
    auto ra = std::make_shared<testhosts::Recorder>(), rb = std::make_shared<testhosts::Recorder>();
    ra->answer = rb->answer = MemberStatus::Member;
    ra->to_send.members = c.members;
    ra->to_send.tombstones = c.tombstones;
    // a is rotated, so a's grant frame follows the oversized snapshot on the same stream. b
    // adopting it shows that the reader found the grant frame's start after the cut snapshot.
    MeshSubnet rotated = sub("home", 2, 2);
    rotated.previous = std::make_pair(Bytes(20, 1), 1);
    NetHost a = testhosts::start(identity::generate(), std::vector{rotated});
    NetHost b = testhosts::start(identity::generate(), std::vector{sub("home", 1, 1)});
    a.set_roster_hooks(testhosts::hooks_for(ra));
    b.set_roster_hooks(testhosts::hooks_for(rb));
    // Captures stderr to check the single cut notice.
    testing::internal::CaptureStderr();
    auto r = a.dial_member(b.endpoint_addr());
    // Adoption is the last step on b, so it signals that the whole exchange has finished there.
    ASSERT_TRUE(testhosts::eventually([&] { return rb->adopted.lock()->size() == 1; }));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();

    // Recomputes the cut locally with the default limit, to know how many members should arrive.
    const FittedSnapshot fit = encode_snapshot_fitting(c.members, c.tombstones);
    EXPECT_LE(fit.body.size(), MAX_FRAME);
    ASSERT_EQ(rb->applied.lock()->size(), 1u);
    const RosterSnapshot got = rb->applied.lock()->at(0);
    EXPECT_EQ(got.tombstones, c.tombstones);  // removals survive the cut
    EXPECT_EQ(got.members.size(), fit.members_sent);
    EXPECT_LT(got.members.size(), c.members.size());
    // What arrived is the hook's list in its order with entries left out, never reordered.
    size_t at = 0;
    // Each received member must be found at or after the match for the previous one, which proves
    // order is kept. The distinct keys rule out matching the same entry twice.
    for (const auto& m : got.members) {
      while (at < c.members.size() && !(c.members[at] == m)) ++at;
      ASSERT_LT(at, c.members.size());
    }
    // The notice counts sent members against the hook's total, and sent tombstones against the
    // total, which are equal here because tombstones are never dropped.
    EXPECT_NE(err.find("mesh: snapshot cut to fit one frame: sent " + std::to_string(fit.members_sent) + " of " +
                       std::to_string(c.members.size()) + " members and " + std::to_string(c.tombstones.size()) +
                       " of " + std::to_string(c.tombstones.size()) + " tombstones\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(rb->adopted.lock()->at(0), std::make_tuple(std::string("home"), Bytes(20, 2), uint64_t{2}));
  }
  // The 65 KB label is the one left out; its neighbours arrive.
  auto fit = encode_snapshot_fitting(cases[1].members, {});
  EXPECT_EQ(fit.members_sent, 2u);
}

TEST(ExchangeOverHosts, AcceptorWithoutProviderLeavesTheDialerToTimeOut) {
  NetHost a = testhosts::start(identity::generate(), std::vector{sub("home", 1, 1)});
  // b has no subnet provider, so a's proof stream is never answered, and a gives up at its
  // operation bound.
  NetHost b = testhosts::start(identity::generate(), std::nullopt);
  // Long enough for the proof stream to go out first on a loaded machine.
  a.set_op_bound(std::chrono::milliseconds(2'000));
  auto r = a.dial_member(b.endpoint_addr());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "broker QUIC op exceeded the 2s bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary per-peer error");
  EXPECT_EQ(testhosts::conn_count(a), 0u);
  // The acceptor registered at once and took the proof stream as an ordinary stream. The
  // dialer has given up by now, so its connection may already be gone again on B: what
  // persists is B's "connected" event and the stream number it used.
  ASSERT_TRUE(testhosts::eventually([&] {
    auto p = b.shared()->presence.lock();
    return !p->events.empty() && p->events.front().kind == "connected";
  }));
  ASSERT_TRUE(testhosts::eventually([&] { return b.shared()->next_stream_id.load() == 2; }));
}

// Frames as they arrive on a real stream: several in one write, one split over two writes, one
// of the largest size; then the end. After a refused length nothing more is handed out, though
// well-formed frames follow it.
TEST(FrameReader, TakesFramesHoweverTheyArrive) {
  namespace ep = net::endpoint;
  // Uses its own runtime and bare endpoints, not hosts, to feed the reader arbitrary byte splits.
  auto made = rt::Runtime::create(2, "qev-test");
  ASSERT_TRUE(made);
  auto& runtime = *made;
  auto bind = [&] {
    // Loopback-only endpoints with the relay disabled, speaking the net ALPN.
    ep::EndpointOptions o{identity::generate(), ep::RelayChoice::Disabled(), true, {ep::alpn_bytes(ep::ALPN_NET)},
                          ep::BindMode::LoopbackOnly()};
    auto e = runtime->block_on(ep::bind(std::move(o)));
    if (!e) ADD_FAILURE() << e.error().message();
    return std::move(*e);
  };
  ep::Endpoint a = bind(), b = bind();
  // Prefixes the body with its 4-byte big-endian length.
  auto frame = [](const Bytes& body) {
    Bytes f = be32(static_cast<uint32_t>(body.size()));
    append(f, body);
    return f;
  };
  // big is exactly MAX_FRAME bytes, the largest frame that must be accepted. split is cut first
  // inside its length prefix, after 2 bytes, and then inside its body.
  const Bytes f1(3, 1), f2(1, 2), f3(700, 3), split(5000, 4), big(MAX_FRAME, 5);
  // Reads the frames that `writes` carry, in turn, until the reader gives nothing.
  auto run = [&](std::vector<Bytes> writes) {
    // The coroutine is capture-free and takes the endpoints and writes as parameters, because
    // coroutine parameters are copied into its frame, while captures would refer to a lambda
    // object that dies before the task runs.
    return runtime->block_on([](ep::Endpoint a, ep::Endpoint b, std::vector<Bytes> writes) -> rt::Task<std::vector<Bytes>> {
      std::vector<Bytes> got;
      auto out = co_await ep::connect_net(a, ep::own_addr(b));
      auto inc = co_await ep::accept(b);
      // Any setup failure returns the frames gathered so far (none), so the EXPECT below fails
      // rather than the test hanging.
      if (!out || !inc) co_return got;
      auto connecting = inc->accept();
      if (!connecting) co_return got;
      auto in = co_await connecting->wait();
      auto bi = co_await out->open_bi();
      if (!in || !bi) co_return got;
      for (auto& w : writes) {
        if (!co_await bi->send.write_all(std::move(w))) co_return got;
        co_await rt::sleep(std::chrono::milliseconds(5));  // so the pieces arrive apart
      }
      (void)co_await bi->send.finish();
      // The peer's stream is accepted only after all writes and finish, so the reader sees every
      // write and then the end of the stream.
      auto peer = co_await in->accept_bi();
      if (!peer) co_return got;
      FrameReader reader(std::move(peer->recv));
      while (auto f = co_await reader.next()) got.push_back(std::move(*f));
      co_return got;
    }(a, b, std::move(writes)));
  };
  Bytes together = frame(f1);
  append(together, frame(f2));
  append(together, frame(f3));
  const Bytes s = frame(split);
  EXPECT_EQ(run({together, Bytes(s.begin(), s.begin() + 2), Bytes(s.begin() + 2, s.begin() + 3000),
                 Bytes(s.begin() + 3000, s.end()), frame(big)}),
            (std::vector<Bytes>{f1, f2, f3, split, big}));
  Bytes refused = frame(f1);
  // A length one over MAX_FRAME is refused, so f2 behind it is never handed out, though it is well
  // formed.
  append(refused, be32(MAX_FRAME + 1));
  append(refused, frame(f2));
  EXPECT_EQ(run({refused}), std::vector<Bytes>{f1});
  Bytes cut = frame(f1);
  // Announces 10 bytes, but only 4 follow before the stream ends, so only f1 is read.
  append(cut, be32(10));
  append(cut, Bytes(4, 6));
  EXPECT_EQ(run({cut}), std::vector<Bytes>{f1});
}
