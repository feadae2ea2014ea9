/*
 * Tests the pairing wire format and the responder ceremony. The first half decodes hand-built
 * frame bodies, with Body writing big-endian integers and u32-length-prefixed fields. It also
 * checks exact encoder layouts, the cutting of an oversized Seed roster to one frame, the error
 * texts, the Cursor and the six-digit ceremony code. The second half runs CeremonyHost's
 * responder_ceremony over loopback QUIC against a Joiner. It checks each frame sent back, the
 * ceremony's result, the Commit callback and the rate-limiter slot left for the subnet.
 */
#include "net/pairing/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/pairing/totp.hpp"

namespace wire = qev::net::pairing::wire;
namespace roster = qev::roster;
using wire::Bytes;

namespace {

// Builds frame bodies field by field.
struct Body {
  Bytes b;
  Body& byte(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Body& u32(uint32_t v) {
    // Writes the most significant byte first, so u32(300) gives 00 00 01 2C.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Body& u64(uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Body& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Body& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // Writes a field as the decoder reads it: a u32 byte count, then the raw bytes.
  Body& field(std::string_view s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
  // These conversions let a Body be passed wherever Bytes or a byte span is taken.
  operator Bytes() const { return b; }
  operator std::span<const uint8_t>() const { return b; }
};

// Reduces a decode result to its error text so the tables can compare outcomes as strings; a
// success becomes a fixed marker.
std::string error_text(const wire::Result<wire::PairMsg>& r) { return r ? "<decoded>" : r.error().message(); }

// A 0xFF byte never occurs in valid UTF-8, so every text field holding this string must be
// refused.
const std::string kBad = "ok\xff";  // not UTF-8

// The Hello layout is tag 1, a subnet field and a u64 TOTP step; any bytes after the step are read
// as the optional intro.
Body hello(std::string_view subnet, uint64_t step) { return Body{}.byte(1).field(subnet).u64(step); }

// A Seed body whose trailer holds one member and one tombstone with the given fields.
Body seed_with(std::string_view pub, std::string_view label, std::string_view mid, std::string_view addr,
               std::string_view last_seen, std::string_view tpub, std::string_view stamp) {
  // The Seed layout is tag 7, 20 seed bytes and a u64 epoch, then a u32 member count. Each member
  // has pubkey, label, machine id, address text and last_seen fields and a u64 lease epoch. A u32
  // tombstone count follows, with pubkey and stamp fields for each tombstone.
  return Body{}
      .byte(7)
      .zeros(20)
      .u64(3)
      .u32(1)
      .field(pub)
      .field(label)
      .field(mid)
      .field(addr)
      .field(last_seen)
      .u64(9)
      .u32(1)
      .field(tpub)
      .field(stamp);
}

TEST(WireDecode, RefusedBodies) {
  struct Case {
    const char* what;
    Bytes body;
    std::string error;
  };
  // Every refusal shares this prefix from PairingError::protocol.
  const std::string P = "pairing wire protocol error: ";
  // The cases follow the decode order. The subnet's UTF-8 check comes before the step is read, and
  // one to three bytes after the step cannot hold an intro length. 65537 is one past the field
  // bound, and a 28-byte Seed is one byte short of tag, seed and epoch. Address text must be
  // exactly one JSON value with no byte-order mark, valid UTF-8 and fewer than 128 levels of
  // nesting.
  std::vector<Case> cases = {
      {"empty body", Body{}, P + "frame truncated"},
      {"tag 8", Body{}.byte(8).u64(0), P + "unknown frame tag 8"},
      {"tag 255", Body{}.byte(255), P + "unknown frame tag 255"},
      {"field length 65537", Body{}.byte(3).u32(65537).zeros(65537), P + "field length out of range"},
      {"field past the end", Body{}.byte(3).u32(10).zeros(9), P + "frame truncated"},
      {"field length cut", Body{}.byte(3).byte(0).byte(0), P + "frame truncated"},
      {"hello +1 byte", hello("home", 5).zeros(1), P + "frame truncated"},
      {"hello +2 bytes", hello("home", 5).zeros(2), P + "frame truncated"},
      {"hello +3 bytes", hello("home", 5).zeros(3), P + "frame truncated"},
      {"hello label only", hello("home", 5).field("lab"), P + "frame truncated"},
      {"hello without step", Body{}.byte(1).field("home").zeros(7), P + "frame truncated"},
      {"hello bad subnet", hello(kBad, 5), P + "subnet name not utf-8"},
      {"hello bad subnet, no step", Body{}.byte(1).field(kBad), P + "subnet name not utf-8"},
      {"hello bad label", hello("home", 5).field(kBad).field("m"), P + "intro label not utf-8"},
      {"hello bad machine id", hello("home", 5).field("l").field(kBad), P + "intro machine id not utf-8"},
      {"hello label 257 bytes", hello("home", 5).field(std::string(257, 'l')).field("m"),
       P + "intro label longer than 256 bytes"},
      {"hello machine id 32,700 bytes", hello("home", 5).field("l").field(std::string(32700, '\x01')),
       P + "intro machine id longer than 256 bytes"},
      {"announce short", Body{}.byte(2).zeros(7), P + "frame truncated"},
      {"spake2 short tag", Body{}.byte(4).field("m").zeros(31), P + "frame truncated"},
      {"confirm short", Body{}.byte(5).zeros(31), P + "frame truncated"},
      {"done empty", Body{}.byte(6), P + "frame truncated"},
      {"abort short", Body{}.byte(0).byte(1).zeros(7), P + "frame truncated"},
      {"seed 28 bytes", Body{}.byte(7).zeros(27), P + "frame truncated"},
      {"seed trailer cut", Body{}.byte(7).zeros(28).byte(0), P + "frame truncated"},
      {"seed no tombstone count", Body{}.byte(7).zeros(28).u32(0), P + "frame truncated"},
      {"seed member missing", Body{}.byte(7).zeros(28).u32(1).u32(0), P + "frame truncated"},
      {"roster pubkey", seed_with(kBad, "l", "m", "", "1", "t", "2"), P + "roster pubkey not utf-8"},
      {"roster label", seed_with("p", kBad, "m", "", "1", "t", "2"), P + "roster label not utf-8"},
      {"roster machine_id", seed_with("p", "l", kBad, "", "1", "t", "2"), P + "roster machine_id not utf-8"},
      {"roster last_seen", seed_with("p", "l", "m", "", kBad, "t", "2"), P + "roster last_seen not utf-8"},
      {"tombstone pubkey", seed_with("p", "l", "m", "", "1", kBad, "2"), P + "tombstone pubkey not utf-8"},
      {"tombstone stamp", seed_with("p", "l", "m", "", "1", "t", kBad), P + "tombstone stamp not utf-8"},
      {"address {", seed_with("p", "l", "m", "{", "1", "t", "2"), P + "roster address not json"},
      {"address trailing", seed_with("p", "l", "m", "{} x", "1", "t", "2"), P + "roster address not json"},
      {"address two values", seed_with("p", "l", "m", "1 2", "1", "t", "2"), P + "roster address not json"},
      {"address BOM", seed_with("p", "l", "m", "\xef\xbb\xbf{}", "1", "t", "2"), P + "roster address not json"},
      {"address bad utf-8", seed_with("p", "l", "m", "\"\xff\"", "1", "t", "2"), P + "roster address not json"},
      {"address too deep", seed_with("p", "l", "m", std::string(128, '[') + std::string(128, ']'), "1", "t", "2"),
       P + "roster address not json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(wire::decode_msg(c.body)), c.error) << c.what;
  }
}

TEST(WireDecode, HelloIntroIsOptional) {
  // Nothing follows the step, so the intro stays absent.
  auto bare = wire::decode_msg(hello("home", 77));
  ASSERT_TRUE(bare);
  ASSERT_TRUE(bare->is<wire::Hello>());
  EXPECT_EQ(bare->get<wire::Hello>()->subnet, "home");
  EXPECT_EQ(bare->get<wire::Hello>()->step, 77u);
  EXPECT_FALSE(bare->get<wire::Hello>()->intro);
  EXPECT_EQ(bare->kind(), "Hello");

  // A complete intro, then bytes that are ignored.
  auto full = wire::decode_msg(hello("h\xc3\xa9", 1).field("laptop").field("mid-1").zeros(5));
  ASSERT_TRUE(full);
  const auto* h = full->get<wire::Hello>();
  ASSERT_TRUE(h && h->intro);
  EXPECT_EQ(h->subnet, "h\xc3\xa9");
  EXPECT_EQ(*h->intro, (wire::Intro{"laptop", "mid-1"}));

  // An empty label and machine id still make a present intro, distinct from no intro.
  auto empty_intro = wire::decode_msg(hello("", 0).field("").field(""));
  ASSERT_TRUE(empty_intro);
  EXPECT_EQ(empty_intro->get<wire::Hello>()->intro, (wire::Intro{"", ""}));

  // Both fields at their bound still decode.
  const wire::Intro widest{std::string(wire::MAX_INTRO_FIELD_LEN, 'l'), std::string(wire::MAX_INTRO_FIELD_LEN, 'm')};
  auto at_bound = wire::decode_msg(hello("home", 1).field(widest.label).field(widest.machine_id));
  ASSERT_TRUE(at_bound);
  EXPECT_EQ(at_bound->get<wire::Hello>()->intro, widest);
}

TEST(WireDecode, FixedKindsIgnoreTrailingBytes) {
  Bytes tag(32, 0xAB);
  std::string tag_s(32, '\xAB');
  for (size_t extra : {0u, 1u, 9u}) {
    SCOPED_TRACE(extra);
    // Each fixed-size kind decodes the same with 0, 1 or 9 zero bytes after it.
    auto a = wire::decode_msg(Body{}.byte(2).u64(42).zeros(extra));
    ASSERT_TRUE(a && a->is<wire::Announce>());
    EXPECT_EQ(a->get<wire::Announce>()->epoch, 42u);

    auto s1 = wire::decode_msg(Body{}.byte(3).field("abc").zeros(extra));
    ASSERT_TRUE(s1 && s1->is<wire::Spake1>());
    EXPECT_EQ(s1->get<wire::Spake1>()->msg, (Bytes{'a', 'b', 'c'}));

    auto s2 = wire::decode_msg(Body{}.byte(4).field("xy").raw(tag_s).zeros(extra));
    ASSERT_TRUE(s2 && s2->is<wire::Spake2>());
    EXPECT_EQ(s2->get<wire::Spake2>()->msg, (Bytes{'x', 'y'}));
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), s2->get<wire::Spake2>()->tag.begin()));

    auto c = wire::decode_msg(Body{}.raw(std::string(1, '\x05')).raw(tag_s).zeros(extra));
    ASSERT_TRUE(c && c->is<wire::Confirm>());
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), c->get<wire::Confirm>()->tag.begin()));

    auto ab = wire::decode_msg(Body{}.byte(0).byte(200).u64(17).zeros(extra));
    ASSERT_TRUE(ab && ab->is<wire::Abort>());
    EXPECT_EQ(ab->get<wire::Abort>()->reason, 200);
    EXPECT_EQ(ab->get<wire::Abort>()->retry_after_secs, 17u);
  }
  struct DoneCase {
    uint8_t byte;
    bool ok;
  };
  // Done's byte is read as a flag: 0 is false and any nonzero value is true.
  for (auto [byte, ok] : {DoneCase{0, false}, DoneCase{1, true}, DoneCase{2, true}, DoneCase{255, true}}) {
    auto d = wire::decode_msg(Body{}.byte(6).byte(byte).zeros(3));
    ASSERT_TRUE(d && d->is<wire::Done>());
    EXPECT_EQ(d->get<wire::Done>()->ok, ok) << int(byte);
  }
  auto zero_reason = wire::decode_msg(Body{}.byte(0).byte(0).u64(0));
  ASSERT_TRUE(zero_reason);
  EXPECT_EQ(zero_reason->get<wire::Abort>()->reason, 0);
  EXPECT_EQ(zero_reason->kind(), "Abort");

  // A bytes field of exactly 65,536 is accepted (the raw SPAKE2 message is not checked).
  auto big = wire::decode_msg(Body{}.byte(3).u32(65536).zeros(65536));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->get<wire::Spake1>()->msg.size(), 65536u);
}

TEST(WireDecode, SeedRosterTrailer) {
  // Exactly tag, seed and epoch with no trailer decode as an empty roster, while a partial trailer
  // is refused as truncated.
  auto bare = wire::decode_msg(Body{}.byte(7).raw("0123456789abcdefghij").u64(5));
  ASSERT_TRUE(bare && bare->is<wire::SeedMsg>());
  const auto* s = bare->get<wire::SeedMsg>();
  EXPECT_EQ(std::string(s->seed.begin(), s->seed.end()), "0123456789abcdefghij");
  EXPECT_EQ(s->epoch, 5u);
  EXPECT_TRUE(s->roster.members.empty());
  EXPECT_TRUE(s->roster.tombstones.empty());
  EXPECT_EQ(bare->kind(), "Seed");

  struct AddrCase {
    std::string text;
    std::optional<qev::json::Value> want;
  };
  // Empty address text means no address; other text must parse, with surrounding whitespace
  // allowed, and any JSON value is kept, even null or a number.
  std::vector<AddrCase> cases = {
      {"", std::nullopt},
      {"null", qev::json::Value(nullptr)},
      {" \n{\"id\":\"ab\",\"addrs\":[{\"Ip\":\"127.0.0.1:5\"}]}\t ",
       qev::json::Value::parse(R"({"id":"ab","addrs":[{"Ip":"127.0.0.1:5"}]})")},
      {"7", qev::json::Value(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = wire::decode_msg(seed_with("pk", "lab", "mid", c.text, "100", "tpk", "200"));
    ASSERT_TRUE(m) << m.error().message();
    const auto& r = m->get<wire::SeedMsg>()->roster;
    ASSERT_EQ(r.members.size(), 1u);
    ASSERT_EQ(r.tombstones.size(), 1u);
    const auto& e = r.members[0];
    EXPECT_EQ(e.pubkey_hex, "pk");
    // Seed entries carry no subnet, so it decodes empty.
    EXPECT_EQ(e.subnet, "");
    EXPECT_EQ(e.label, "lab");
    EXPECT_EQ(e.machine_id, "mid");
    EXPECT_EQ(e.last_seen, "100");
    EXPECT_EQ(e.lease_epoch, 9u);
    EXPECT_EQ(e.address.has_value(), c.want.has_value());
    if (c.want && e.address) {
      EXPECT_EQ(*e.address, *c.want);
    }
    EXPECT_EQ(r.tombstones[0].pubkey_hex, "tpk");
    EXPECT_EQ(r.tombstones[0].subnet, "");
    EXPECT_EQ(r.tombstones[0].stamp, "200");
  }
  // 127 levels of nesting are still an address.
  auto deep = wire::decode_msg(seed_with("p", "l", "m", std::string(127, '[') + std::string(127, ']'), "1", "t", "2"));
  EXPECT_TRUE(deep) << deep.error().message();
}

TEST(WireEncode, ExactLayouts) {
  // Announce is tag 2 and the epoch big-endian; Done is tag 6 and one byte, with nothing after it.
  EXPECT_EQ(wire::encode_announce(0x0102030405060708), (Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(wire::encode_done(true), (Bytes{6, 1}));
  EXPECT_EQ(wire::encode_done(false), (Bytes{6, 0}));
  // Abort is tag 0, a reason byte (2 for RateLimited) and u64 seconds: 300 = 0x012C gives the last
  // two bytes 1, 44.
  EXPECT_EQ(wire::encode_abort(wire::AbortReason::RateLimited, 300), (Bytes{0, 2, 0, 0, 0, 0, 0, 0, 1, 44}));
  wire::Tag tag{};
  tag.fill(9);
  // Spake2 is tag 4, the message as a length-prefixed field, then the 32 tag bytes with no prefix.
  Bytes s2 = wire::encode_spake2(Bytes{0x42, 7}, tag);
  Bytes want{4, 0, 0, 0, 2, 0x42, 7};
  want.insert(want.end(), 32, 9);
  EXPECT_EQ(s2, want);

  wire::Seed seed{};
  seed.fill(0xEE);
  Bytes empty = wire::encode_seed(seed, 12, {}, {});
  // 1 tag + 20 seed + 8 epoch + 4 member count + 4 tombstone count = 37; the last 8 bytes are the
  // two zero counts.
  ASSERT_EQ(empty.size(), 37u);
  Bytes tail(empty.end() - 8, empty.end());
  EXPECT_EQ(tail, Bytes(8, 0));
}

TEST(WireEncode, SeedRoundTripsWithoutSubnets) {
  std::vector<roster::RosterEntry> members(2);
  members[0].pubkey_hex = "aa";
  members[0].subnet = "home";
  members[0].label = "desk";
  members[0].machine_id = "m0";
  members[0].address = qev::json::Value::parse(R"({"id":"aa","addrs":[{"Ip":"[::1]:9"}]})");
  members[0].last_seen = "1700000000";
  members[0].lease_epoch = 4;
  members[1].pubkey_hex = "bb";
  members[1].subnet = "home";
  members[1].address = qev::json::Value("\xff");  // cannot be written: sent as no address
  std::vector<roster::Tombstone> tombs(1);
  tombs[0].pubkey_hex = "cc";
  tombs[0].subnet = "home";
  tombs[0].stamp = "5";
  wire::Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);

  Bytes body = wire::encode_seed(seed, 99, members, tombs);
  auto m = wire::decode_msg(body);
  ASSERT_TRUE(m) << m.error().message();
  const auto* s = m->get<wire::SeedMsg>();
  EXPECT_EQ(s->seed, seed);
  EXPECT_EQ(s->epoch, 99u);
  ASSERT_EQ(s->roster.members.size(), 2u);
  // Only the subnet is lost on the wire; every other field of a writable entry comes back equal.
  auto first = members[0];
  first.subnet.clear();
  EXPECT_EQ(s->roster.members[0], first);
  EXPECT_FALSE(s->roster.members[1].address);
  EXPECT_EQ(s->roster.members[1].pubkey_hex, "bb");
  ASSERT_EQ(s->roster.tombstones.size(), 1u);
  EXPECT_EQ(s->roster.tombstones[0].pubkey_hex, "cc");
  EXPECT_EQ(s->roster.tombstones[0].subnet, "");
  EXPECT_EQ(s->roster.tombstones[0].stamp, "5");
}

// A roster too large for one Seed frame is cut by one rule: the host's own entry first, then a
// prefix of the other members, then a prefix of the tombstones, each as long as it fits.
TEST(WireEncode, SeedCutToFitOneFrame) {
  const wire::Seed seed{};
  const std::string own = std::string(64, 'f');
  // Sizes each entry like a real one: a 64-character key, a label, a machine id and, with card, a
  // two-address JSON card.
  auto member = [](std::string key, bool card) {
    roster::RosterEntry e;
    e.pubkey_hex = key;
    e.label = "machine " + key.substr(0, 6);
    e.machine_id = "mid-" + key.substr(0, 8);
    if (card) {
      e.address = qev::json::Value::parse(R"({"id":")" + key + R"(","addrs":[{"Ip":"192.168.100.200:54321"},)"
                                          R"({"Ip":"[fd00:1234:5678::9abc]:54321"}]})");
    }
    e.last_seen = "1700000000";
    e.lease_epoch = 3;
    return e;
  };
  // Left-pads the index with 'a' to 64 characters, so key_of(7) ends in 7 and never equals own,
  // which is 64 'f's.
  auto key_of = [](size_t i) {
    std::string k = std::to_string(i);
    return std::string(64 - k.size(), 'a') + k;
  };
  struct Case {
    const char* what;
    size_t members;        // besides the host's own entry
    size_t tombstones;
    int own_at;            // index of the host's own entry among the members; -1: none
    bool cut;
  };
  const std::vector<Case> cases = {
      {"a roster that fits goes unchanged", 3, 2, 1, false},
      {"400 members with cards, own entry last", 400, 10, 400, true},
      {"400 members with cards, own entry first", 400, 0, 0, true},
      {"900 tombstones", 2, 900, 2, true},
      {"no own entry", 400, 5, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<roster::RosterEntry> members;
    for (size_t i = 0; i < c.members; ++i) {
      // own_at == i puts the own entry before member i; own_at == members appends it after all of
      // them.
      if (c.own_at == static_cast<int>(i)) members.push_back(member(own, false));
      members.push_back(member(key_of(i), true));
    }
    if (c.own_at == static_cast<int>(c.members)) members.push_back(member(own, false));
    std::vector<roster::Tombstone> tombstones;
    for (size_t i = 0; i < c.tombstones; ++i) tombstones.push_back(roster::Tombstone{key_of(i), "", "1699999999"});

    // The uncut encoding shows whether a cut was needed at all.
    const Bytes full = wire::encode_seed(seed, 9, members, tombstones);
    const wire::SeedBody fitted = wire::fit_seed(seed, 9, members, tombstones, own);
    ASSERT_LE(fitted.body.size(), wire::MAX_FRAME_LEN);
    EXPECT_EQ(full.size() > wire::MAX_FRAME_LEN, c.cut);
    if (!c.cut) {
      EXPECT_EQ(fitted.body, full);  // byte for byte
      continue;
    }
    auto decoded = wire::decode_msg(fitted.body);
    ASSERT_TRUE(decoded) << decoded.error().message();
    const auto& sent = decoded->get<wire::SeedMsg>()->roster;
    ASSERT_EQ(sent.members.size(), fitted.members_sent);
    ASSERT_EQ(sent.tombstones.size(), fitted.tombstones_sent);
    // The host's own entry, wherever it stood, then the others as a prefix in roster order.
    std::vector<std::string> expected;
    size_t others = 0;
    // Counts the non-own entries that were actually sent.
    for (const auto& m : sent.members) others += m.pubkey_hex != own;
    size_t taken = 0;
    // Walks the roster in order, keeping the own entry where it stands and only the first `others`
    // other members, so the sent list must be exactly that subsequence.
    for (const auto& m : members) {
      if (m.pubkey_hex == own) {
        if (c.own_at >= 0) expected.push_back(own);
      } else if (taken < others) {
        expected.push_back(m.pubkey_hex);
        ++taken;
      }
    }
    std::vector<std::string> got;
    for (const auto& m : sent.members) got.push_back(m.pubkey_hex);
    EXPECT_EQ(got, expected);
    for (size_t i = 0; i < sent.tombstones.size(); ++i) EXPECT_EQ(sent.tombstones[i].pubkey_hex, key_of(i));
    // Nothing more would have fitted: the next member or tombstone passes the limit.
    const size_t room = wire::MAX_FRAME_LEN - fitted.body.size();
    if (fitted.tombstones_sent < tombstones.size()) {
      EXPECT_LT(room, 4u + 64 + 4 + 10);
    }
  }

  // The limit itself: a Seed of exactly 65,536 bytes goes as it is; one byte more is cut.
  const Bytes base = wire::encode_seed(seed, 9, std::vector<roster::RosterEntry>{member(own, false)}, {});
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    auto big = member(own, false);
    big.label += std::string(wire::MAX_FRAME_LEN - base.size() + extra, 'x');
    const std::vector<roster::RosterEntry> one{big};
    const wire::SeedBody fitted = wire::fit_seed(seed, 9, one, {}, own);
    EXPECT_EQ(fitted.members_sent, extra == 0 ? 1u : 0u);
    // When the lone own entry does not fit it is dropped too, leaving the 37-byte empty Seed.
    EXPECT_EQ(fitted.body.size(), extra == 0 ? wire::MAX_FRAME_LEN : 37u);
  }
}

TEST(WireErrors, DisplayTexts) {
  using E = wire::PairingError;
  using qev::net::pairing::ratelimit::RateLimitError;
  using qev::net::pairing::spake::SpakeError;
  EXPECT_EQ(E::io("read len: x").message(), "pairing wire io: read len: x");
  EXPECT_EQ(E::protocol("frame truncated").message(), "pairing wire protocol error: frame truncated");
  EXPECT_EQ(E::refused(RateLimitError::already_active()).message(),
            "pairing refused: a pairing ceremony is already active for this subnet");
  EXPECT_EQ(E::refused(RateLimitError::rate_limited(5)).message(),
            "pairing refused: pairing rate-limited \xe2\x80\x94 retry in 5s");
  EXPECT_EQ(E::step_window().message(), "pairing rejected: TOTP step outside the \xc2\xb1" "1 window");
  EXPECT_EQ(E::unknown_subnet("home").message(), "pairing rejected: unknown subnet home");
  EXPECT_EQ(E::spake(SpakeError::confirm_failed()).message(), "key confirmation failed \xe2\x80\x94 pairing aborted");
  EXPECT_EQ(E::spake(SpakeError::handshake("bad side")).message(), "SPAKE2 handshake failed: bad side");

  auto confirm = wire::decode_msg(Body{}.byte(5).zeros(32));
  ASSERT_TRUE(confirm);
  // unexpected() names the kind that was wanted and the kind() of the message received.
  EXPECT_EQ(wire::unexpected("Hello", std::move(*confirm)).message(),
            "pairing wire protocol error: expected Hello, got Confirm");
}

TEST(WireCursor, TakeAndRemaining) {
  Bytes b{1, 2, 3};
  wire::Cursor c(b);
  EXPECT_EQ(c.remaining(), 3u);
  EXPECT_FALSE(c.take(4));
  EXPECT_EQ(c.position(), 0u);  // a failed take does not move
  // A take larger than any buffer is refused rather than wrapping the position.
  EXPECT_FALSE(c.take(SIZE_MAX));
  ASSERT_TRUE(c.take(2));
  EXPECT_EQ(c.remaining(), 1u);
  EXPECT_EQ(*c.read_byte(), 3);
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_EQ(c.read_byte().error().message(), "pairing wire protocol error: frame truncated");
  // Zero bytes can always be taken, even at the end.
  EXPECT_TRUE(c.take(0));
}

TEST(WireCode, SixDigitsWithLeadingZeros) {
  wire::Seed seed{};
  const std::string secret = "12345678901234567890";  // the RFC 4226 test secret
  std::copy(secret.begin(), secret.end(), seed.begin());
  // RFC 4226 HOTP values for this secret.
  EXPECT_EQ(wire::ceremony_code(seed, 0), "755224");
  EXPECT_EQ(wire::ceremony_code(seed, 9), "520489");
  int padded = 0;
  // Scans up to 200 steps and stops after three codes below 100000, each of which must print with
  // a leading zero; at least one must turn up.
  for (uint64_t step = 0; step < 200 && padded < 3; ++step) {
    uint32_t code = qev::net::pairing::totp::code(seed, step, 6);
    std::string text = wire::ceremony_code(seed, step);
    ASSERT_EQ(text.size(), 6u);
    EXPECT_EQ(std::stoul(text), code);
    if (code < 100000) {
      EXPECT_EQ(text[0], '0');
      ++padded;
    }
  }
  EXPECT_GT(padded, 0);
}

}  // namespace

// ---- frames and the responder ceremony over loopback QUIC ----

#include <atomic>
#include <future>

#include "net/testing/pair_joiner.hpp"

namespace {

namespace ep = qev::net::endpoint;
namespace rt = qev::rt;
namespace identity = qev::identity;
namespace subnet = qev::subnet;
namespace ratelimit = qev::net::pairing::ratelimit;
using qev::pairtest::Joiner;
using namespace std::chrono_literals;

constexpr uint64_t kNow = 1'700'000'010;  // step 56666666
// The host is given kNow, so joiners sending kStep - 1, kStep or kStep + 1 are inside the window.
const uint64_t kStep = kNow / 30;
const std::string kSeedHex = "3132333435363738393031323334353637383930";

// Dereferences without a check, so only valid hex may be passed.
wire::Seed seed_of(std::string_view hex) { return *subnet::decode_seed_hex(hex); }

// The host side: one endpoint; each serve() runs one ceremony with the members below.
class CeremonyHost {
 public:
  // Binds one loopback endpoint, with relays off, that accepts both the net and the pair ALPN; a
  // bind failure throws and ends the test.
  CeremonyHost() : rt_(qev::pairtest::make_runtime("qev-test-host")), key_(identity::generate()) {
    ep::EndpointOptions o{key_, ep::RelayChoice::Disabled(), true,
                          {ep::alpn_bytes(ep::ALPN_NET), ep::alpn_bytes(ep::ALPN_PAIR)}, ep::BindMode::LoopbackOnly()};
    auto bound = rt_->block_on(ep::bind(std::move(o)));
    if (!bound) throw std::runtime_error(bound.error().message());
    endpoint_ = *bound;
    // "home" holds a valid hex seed at epoch 7; the seed of "broken" is not hex, for the
    // malformed-seed cases.
    subnets.subnets.push_back(subnet::SubnetRecord{"home", kSeedHex, 7, {}, {}, "0", false});
    subnets.subnets.push_back(subnet::SubnetRecord{"broken", "not-hex", 3, {}, {}, "0", false});
    // The roster spans two subnets, so a home Seed must carry only aa and cc as members and dd as
    // tombstone; bb and ee belong to work.
    roster.upsert_parts("home", "aa", "desk", "m1", std::nullopt, "10", 2);
    roster.upsert_parts("work", "bb", "lap", "m2", std::nullopt, "11", 0);
    roster.upsert_parts("home", "cc", "", "", qev::json::Value::parse(R"({"id":"cc","addrs":[]})"), "12", 0);
    roster.tombstone("home", "dd", "13");
    roster.tombstone("work", "ee", "14");
  }
  // Releases the connections first, then the endpoint, then the runtime.
  ~CeremonyHost() {
    kept_.clear();
    endpoint_.reset();
    rt_.reset();
  }

  identity::PublicKey public_key() const { return identity::public_key(key_); }
  ep::AddressCard card() const { return ep::own_addr(*endpoint_); }

  // Accepts the next connection and runs the ceremony on it; the connection is kept open.
  // With `commit`, the ceremony is entered with the Hello read first (as the pairing host does).
  std::future<wire::Result<wire::HostOutcome>> serve(uint64_t now = kNow, wire::Commit commit = {}) {
    // The promise sits in a shared_ptr held by the coroutine frame, so it outlives serve() while
    // the caller waits on the future.
    auto done = std::make_shared<std::promise<wire::Result<wire::HostOutcome>>>();
    auto fut = done->get_future();
    // The coroutine lambda captures nothing and takes its state as parameters. Parameters are
    // copied into the coroutine frame, while captures would die with the temporary lambda after
    // the first suspension.
    rt_->spawn([](CeremonyHost* self, uint64_t now, wire::Commit commit,
                  std::shared_ptr<std::promise<wire::Result<wire::HostOutcome>>> done) -> rt::Task<void> {
      auto incoming = co_await ep::accept(*self->endpoint_);
      if (!incoming) co_return;
      auto connecting = incoming->accept();
      if (!connecting) co_return;
      auto conn = co_await connecting->wait();
      if (!conn) co_return;
      // Keeping the connection open lets the joiner read every frame up to the end of the stream
      // after the ceremony returns.
      self->kept_.push_back(*conn);
      if (!commit) {
        auto op = wire::responder_ceremony(*conn, self->public_key(), self->subnets, self->roster, self->limiter, now);
        done->set_value(co_await std::move(op));
        co_return;
      }
      // On the commit path the Hello is read first and its opened state handed to the ceremony; a
      // failed Hello read becomes the result.
      auto opened = co_await wire::await_hello(*conn);
      if (!opened) {
        done->set_value(std::unexpected(opened.error()));
        co_return;
      }
      auto op = wire::responder_ceremony(std::move(*opened), self->public_key(), self->subnets, self->roster,
                                         self->limiter, now, commit);
      done->set_value(co_await std::move(op));
    }(this, now, std::move(commit), done));
    return fut;
  }

  // These are public so tests can prefill or replace them between serve() calls; the ceremony
  // reaches them through self.
  subnet::SubnetStore subnets;
  roster::RosterStore roster;
  ratelimit::RateLimiter limiter;

 private:
  std::shared_ptr<rt::Runtime> rt_;
  identity::IdentityKey key_;
  std::optional<ep::Endpoint> endpoint_;
  std::vector<ep::Connection> kept_;
};

std::string result_text(std::future<wire::Result<wire::HostOutcome>>& f) {
  // The ten-second bound turns a ceremony that never ends into a marker text instead of a hung
  // test.
  if (f.wait_for(10s) != std::future_status::ready) return "<ceremony still running>";
  auto r = f.get();
  return r ? "ok" : r.error().message();
}

// Summarises a received frame for comparison: the decode error, the kind name or, for an Abort,
// its reason and retry seconds.
std::string abort_of(const wire::Result<wire::PairMsg>& m) {
  if (!m) return "error: " + m.error().message();
  const auto* a = m->get<wire::Abort>();
  if (!a) return std::string(m->kind());
  return "Abort " + std::to_string(a->reason) + " retry " + std::to_string(a->retry_after_secs);
}

TEST(WireCeremony, SuccessHandsOverSeedAndSubnetRoster) {
  CeremonyHost host;
  // Joiners one step behind, on time and one step ahead all pair; only the on-time one sends an
  // intro, so the outcome sees both an intro and none.
  for (int64_t delta : {-1, 0, 1}) {
    SCOPED_TRACE(delta);
    Joiner joiner;
    auto outcome = host.serve();
    ASSERT_TRUE(joiner.connect(host.card()));
    std::optional<wire::Intro> intro;
    if (delta == 0) intro = wire::Intro{"laptop", "mid-42"};
    auto x = joiner.pair("home", kStep + delta, seed_of(kSeedHex), host.public_key(), intro);
    ASSERT_TRUE(x.announce) << x.announce.error().message();
    EXPECT_EQ(x.announce->get<wire::Announce>()->epoch, 7u);
    ASSERT_TRUE(x.spake2 && x.spake2->is<wire::Spake2>());
    ASSERT_TRUE(x.done && x.done->is<wire::Done>());
    EXPECT_TRUE(x.done->get<wire::Done>()->ok);
    ASSERT_TRUE(x.seed && x.seed->is<wire::SeedMsg>()) << abort_of(x.seed);
    const auto& s = *x.seed->get<wire::SeedMsg>();
    EXPECT_EQ(s.seed, seed_of(kSeedHex));
    EXPECT_EQ(s.epoch, 7u);
    // Only home entries come across, and with their subnet blanked; bb and the ee tombstone belong
    // to work.
    ASSERT_EQ(s.roster.members.size(), 2u);
    EXPECT_EQ(s.roster.members[0].pubkey_hex, "aa");
    EXPECT_EQ(s.roster.members[0].subnet, "");
    EXPECT_EQ(s.roster.members[0].lease_epoch, 2u);
    EXPECT_EQ(s.roster.members[1].pubkey_hex, "cc");
    ASSERT_TRUE(s.roster.members[1].address);
    EXPECT_EQ((*s.roster.members[1].address)["id"], "cc");
    ASSERT_EQ(s.roster.tombstones.size(), 1u);
    EXPECT_EQ(s.roster.tombstones[0].pubkey_hex, "dd");
    // The Seed is the last frame, so the stream ends after it.
    EXPECT_TRUE(joiner.at_end());

    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto r = outcome.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->joiner_hex, joiner.hex());
    EXPECT_EQ(r->subnet, "home");
    EXPECT_EQ(r->intro, intro);
    const auto* slot = host.limiter.slot("home");
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, ratelimit::RateSlot{});  // success clears the slot
  }
}

// A joiner whose intro would bloat the roster file is refused at its Hello; an honest joiner
// with an intro at the bound pairs right after it.
TEST(WireCeremony, OversizedIntroIsRefusedAndHonestJoinerStillPairs) {
  CeremonyHost host;
  {
    Joiner hostile;
    auto outcome = host.serve();
    ASSERT_TRUE(hostile.connect(host.card()));
    // A 32700-byte label, far past the 256-byte bound.
    ASSERT_TRUE(hostile.send(qev::pairtest::hello_body("home", kStep, wire::Intro{std::string(32700, '\x01'), "m"})));
    EXPECT_EQ(result_text(outcome), "pairing wire protocol error: intro label longer than 256 bytes");
  }
  // Same host, new connection: the refused Hello leaves nothing that blocks the next ceremony.
  Joiner joiner;
  auto outcome = host.serve();
  ASSERT_TRUE(joiner.connect(host.card()));
  const wire::Intro widest{std::string(wire::MAX_INTRO_FIELD_LEN, 'l'), std::string(wire::MAX_INTRO_FIELD_LEN, 'm')};
  auto x = joiner.pair("home", kStep, seed_of(kSeedHex), host.public_key(), widest);
  ASSERT_TRUE(x.done && x.done->is<wire::Done>());
  EXPECT_TRUE(x.done->get<wire::Done>()->ok);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto r = outcome.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->intro, widest);
}

// Every frame an honest joiner receives, byte for byte.
TEST(WireCeremony, HonestJoinerSeesTheSameBytes) {
  CeremonyHost host;
  for (bool with_commit : {false, true}) {
    SCOPED_TRACE(with_commit ? "Hello read first, with a commit" : "whole ceremony");
    // A fresh limiter for each pass, so both passes start from the same state.
    host.limiter = ratelimit::RateLimiter{};
    Joiner joiner;
    // The commit always records, so the commit path must yield the same four frames as the plain
    // one.
    auto outcome = host.serve(kNow, with_commit ? wire::Commit([](const wire::HostOutcome&) { return true; })
                                                : wire::Commit{});
    ASSERT_TRUE(joiner.connect(host.card()));
    auto x = joiner.pair("home", kStep, seed_of(kSeedHex), host.public_key());
    ASSERT_TRUE(x.seed && x.seed->is<wire::SeedMsg>()) << abort_of(x.seed);
    ASSERT_EQ(result_text(outcome), "ok");
    const auto& got = joiner.received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], Bytes(Body{}.byte(2).u64(7)));
    // Spake2: the host's 33-byte SPAKE2 message (random) and its 32-byte tag.
    ASSERT_EQ(got[1].size(), 1u + 4 + 33 + 32);
    // Only the tag and the length are fixed; the message and tag bytes change from run to run.
    EXPECT_EQ(Bytes(got[1].begin(), got[1].begin() + 5), Bytes(Body{}.byte(4).u32(33)));
    EXPECT_EQ(got[2], Bytes(Body{}.byte(6).byte(1)));
    const auto seed = seed_of(kSeedHex);
    // aa has no address, so its address field is empty; cc's address goes as JSON text, and
    // members keep their upsert order.
    const Bytes expected_seed = Body{}
                                    .byte(7)
                                    .raw(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()))
                                    .u64(7)
                                    .u32(2)
                                    .field("aa").field("desk").field("m1").field("").field("10").u64(2)
                                    .field("cc").field("").field("").field(R"({"id":"cc","addrs":[]})").field("12").u64(0)
                                    .u32(1)
                                    .field("dd").field("13");
    EXPECT_EQ(got[3], expected_seed);
  }
}

// Done true only for a joiner the host recorded, and only with a Seed the joiner can read.
TEST(WireCeremony, CommitComesBeforeDone) {
  struct Case {
    const char* what;
    size_t extra_members;  // members with cards added to "home"
    bool commit_ok;
    bool corrupt_confirm;
    std::string done;        // "true", "false" or "-" (none)
    bool seed;               // a Seed follows
    size_t commits;          // how often the host's commit ran
    std::string error;       // the ceremony's result
  };
  const std::vector<Case> cases = {
      {"recorded", 0, true, false, "true", true, 1, "ok"},
      {"not recorded", 0, false, false, "false", false, 1, "pairing wire io: joiner not recorded"},
      {"wrong confirmation: nothing to record", 0, true, true, "false", false, 0,
       "key confirmation failed \u2014 pairing aborted"},
      {"400 members with cards: cut to fit, recorded", 400, true, false, "true", true, 1, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CeremonyHost host;
    for (size_t i = 0; i < c.extra_members; ++i) {
      // 60 'e's and a four-digit number give distinct 64-character keys unlike the fixture's.
      const std::string key = std::string(60, 'e') + std::to_string(1000 + i);
      host.roster.upsert_parts("home", key, "machine " + std::to_string(i), "mid-" + std::to_string(i),
                               qev::json::Value::parse(R"({"id":")" + key +
                                                       R"(","addrs":[{"Ip":"192.168.100.200:54321"},)"
                                                       R"({"Ip":"[fd00:1234:5678::9abc]:54321"}]})"),
                               "1700000000", 1);
    }
    // Guards the table: the extra members must push the full home Seed over one frame, and without
    // them it must fit.
    ASSERT_EQ(wire::encode_seed(seed_of(kSeedHex), 7, host.roster.for_subnet("home").members,
                                host.roster.for_subnet("home").tombstones)
                      .size() > wire::MAX_FRAME_LEN,
              c.extra_members > 0);
    // An atomic in a shared_ptr, so the callback can count inside the ceremony and the test can
    // read the count afterwards.
    auto commits = std::make_shared<std::atomic<size_t>>(0);
    Joiner joiner;
    auto outcome = host.serve(kNow, [&, commits](const wire::HostOutcome& o) {
      EXPECT_EQ(o.joiner_hex, joiner.hex());
      EXPECT_EQ(o.subnet, "home");
      ++*commits;
      // The return value decides whether Done carries true and a Seed follows.
      return c.commit_ok;
    });
    ASSERT_TRUE(joiner.connect(host.card()));
    auto x = joiner.pair("home", kStep, seed_of(kSeedHex), host.public_key(), std::nullopt, c.corrupt_confirm);
    ASSERT_TRUE(x.done && x.done->is<wire::Done>()) << abort_of(x.done);
    EXPECT_EQ(x.done->get<wire::Done>()->ok ? "true" : "false", c.done);
    EXPECT_EQ(x.seed && x.seed->is<wire::SeedMsg>(), c.seed) << abort_of(x.seed);
    // With no Seed, the stream ends right after Done.
    if (!c.seed) {
      EXPECT_TRUE(joiner.at_end());
    }
    EXPECT_EQ(result_text(outcome), c.error);
    EXPECT_EQ(commits->load(), c.commits);
    // Only a wrong code bars the subnet; a host that could not record the joiner does not.
    const auto* slot = host.limiter.slot("home");
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->failures, c.corrupt_confirm ? 1u : 0u);
    // In every case no ceremony is left active.
    EXPECT_FALSE(slot->active_since);
    if (c.seed && c.extra_members > 0) {
      const auto& sent = x.seed->get<wire::SeedMsg>()->roster;
      EXPECT_LT(sent.members.size(), 2 + c.extra_members);
      // The cut Seed still holds over 100 members and keeps the roster's first member first.
      EXPECT_GT(sent.members.size(), 100u);
      EXPECT_EQ(sent.members[0].pubkey_hex, "aa");  // roster order kept
    }
  }
}

TEST(WireCeremony, RefusalsAndFailures) {
  using Limiter = ratelimit::RateLimiter;
  struct Case {
    const char* what;
    std::function<void(Limiter&)> prepare;
    std::function<void(Joiner&, const CeremonyHost&)> act;  // the joiner's side
    std::string first_reply;                                  // the host's first frame ("-": none)
    std::string error;                                        // the ceremony's error display
    std::optional<ratelimit::RateSlot> slot;                  // "home" afterwards (none: no slot)
    bool finished;                                            // the host finished its send half
  };
  const std::string P = "pairing wire protocol error: ";
  // The slot after one counted failure, with no ceremony active.
  const ratelimit::RateSlot one_failure{std::nullopt, kNow + 1, 1};
  // Builds the joiner actions for the table: send only a Hello, or send a Hello, take the
  // Announce, then send the given frame.
  auto hello = [](std::string_view subnet, uint64_t step) {
    return [=](Joiner& j, const CeremonyHost&) { j.send(qev::pairtest::hello_body(subnet, step)); };
  };
  auto after_announce = [](qev::pairtest::Bytes body) {
    return [=](Joiner& j, const CeremonyHost&) {
      j.send(qev::pairtest::hello_body("home", kStep));
      auto a = j.recv();
      EXPECT_TRUE(a && a->is<wire::Announce>());
      j.send(body);
    };
  };
  // Abort reasons here are 4 for an unknown subnet, 1 for already active, 2 for rate-limited, 3
  // for a step outside the window, and 5 for a failed seed or SPAKE2 step. A frame the host cannot
  // place gets no reply.
  std::vector<Case> cases = {
      {"unknown subnet", {}, hello("nope", kStep), "Abort 4 retry 0", "pairing rejected: unknown subnet nope",
       std::nullopt, true},
      {"already active", [](Limiter& l) { (void)l.try_begin("home", kNow - 5); }, hello("home", kStep),
       "Abort 1 retry 0", "pairing refused: a pairing ceremony is already active for this subnet",
       ratelimit::RateSlot{kNow - 5, 0, 0}, true},
      {"rate-limited",
       [](Limiter& l) {
         (void)l.try_begin("home", kNow - 1);
         l.failure("home", kNow - 1);
         (void)l.try_begin("home", kNow - 1);
         l.failure("home", kNow - 1);
       },
       hello("home", kStep), "Abort 2 retry 1", "pairing refused: pairing rate-limited \u2014 retry in 1s",
       ratelimit::RateSlot{std::nullopt, kNow + 1, 2}, true},
      {"step +2", {}, hello("home", kStep + 2), "Abort 3 retry 0",
       "pairing rejected: TOTP step outside the \u00b11 window", one_failure, true},
      {"step -2", {}, hello("home", kStep - 2), "Abort 3 retry 0",
       "pairing rejected: TOTP step outside the \u00b11 window", one_failure, true},
      {"malformed seed", {}, hello("broken", kStep), "Abort 5 retry 0", P + "stored seed is malformed",
       std::nullopt, true},
      {"malformed seed outside the window", {}, hello("broken", kStep + 2), "Abort 3 retry 0",
       "pairing rejected: TOTP step outside the \u00b11 window", std::nullopt, true},
      {"spake1 of 32 bytes", {}, after_announce(qev::pairtest::spake1_body(qev::pairtest::Bytes(32, 0x41))),
       "Abort 5 retry 0", "SPAKE2 handshake failed: invalid length", one_failure, true},
      {"spake1 from side B", {}, after_announce(qev::pairtest::spake1_body(qev::pairtest::Bytes(33, 0x42))),
       "Abort 5 retry 0", "SPAKE2 handshake failed: bad side", one_failure, true},
      {"abort in place of spake1", {}, after_announce(wire::encode_abort(wire::AbortReason::Busy, 0)), "-",
       "key confirmation failed \u2014 pairing aborted", one_failure, false},
      {"confirm in place of spake1", {}, after_announce(qev::pairtest::confirm_body(qev::pairtest::Bytes(32, 1))), "-",
       P + "expected Spake1, got Confirm", one_failure, false},
      {"first message not hello", {},
       [](Joiner& j, const CeremonyHost&) { j.send(qev::pairtest::confirm_body(qev::pairtest::Bytes(32, 1))); }, "-",
       P + "expected Hello, got Confirm", std::nullopt, false},
      {"undecodable first frame", {}, [](Joiner& j, const CeremonyHost&) { j.send(qev::pairtest::Bytes{9}); }, "-",
       P + "unknown frame tag 9", std::nullopt, false},
  };
  CeremonyHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh limiter, then applies its own preparation.
    host.limiter = Limiter{};
    if (c.prepare) c.prepare(host.limiter);
    Joiner joiner;
    auto outcome = host.serve();
    ASSERT_TRUE(joiner.connect(host.card()));
    c.act(joiner, host);
    EXPECT_EQ(result_text(outcome), c.error);
    if (c.first_reply == "-") {
      // Waiting 200 ms shows that the host sent nothing.
      auto none = joiner.recv(200ms);
      EXPECT_FALSE(none) << none->kind();
    } else {
      auto reply = joiner.recv();
      EXPECT_EQ(abort_of(reply), c.first_reply);
      if (reply && reply->is<wire::Abort>()) {
        const auto* a = reply->get<wire::Abort>();
        // The Abort must be exactly tag 0, the reason byte and the u64 retry seconds.
        EXPECT_EQ(joiner.received().back(), Bytes(Body{}.byte(0).byte(a->reason).u64(a->retry_after_secs)));
      }
      EXPECT_TRUE(joiner.at_end());
    }
    const auto* slot = host.limiter.slot("home");
    EXPECT_EQ(slot != nullptr, c.slot.has_value());
    if (slot && c.slot) {
      EXPECT_EQ(*slot, *c.slot);
    }
    // The malformed-seed cases charge their failure to broken.
    if (std::string_view(c.what).starts_with("malformed seed")) {
      const auto* broken = host.limiter.slot("broken");
      ASSERT_TRUE(broken);
      EXPECT_EQ(*broken, one_failure);
    }
    (void)c.finished;
  }
}

TEST(WireCeremony, LateAbortAndWrongConfirmation) {
  CeremonyHost host;
  const ratelimit::RateSlot one_failure{std::nullopt, kNow + 1, 1};
  {
    SCOPED_TRACE("wrong confirmation");
    Joiner joiner;
    auto outcome = host.serve();
    ASSERT_TRUE(joiner.connect(host.card()));
    // This joiner knows the right code but sends a corrupted confirmation tag.
    auto x = joiner.pair("home", kStep, seed_of(kSeedHex), host.public_key(), std::nullopt, /*corrupt_confirm=*/true);
    ASSERT_TRUE(x.done && x.done->is<wire::Done>()) << abort_of(x.done);
    EXPECT_FALSE(x.done->get<wire::Done>()->ok);
    EXPECT_TRUE(joiner.at_end());  // no Seed after Done false
    EXPECT_EQ(result_text(outcome), "key confirmation failed \u2014 pairing aborted");
    EXPECT_EQ(*host.limiter.slot("home"), one_failure);
  }
  for (bool wrong_code : {false, true}) {
    SCOPED_TRACE(wrong_code ? "wrong code" : "abort in place of confirm");
    host.limiter = ratelimit::RateLimiter{};
    Joiner joiner;
    auto outcome = host.serve();
    ASSERT_TRUE(joiner.connect(host.card()));
    joiner.send(qev::pairtest::hello_body("home", kStep));
    ASSERT_TRUE(joiner.recv());
    // The context matches the host's: subnet home, its epoch 7, the current step, the joiner as
    // initiator and the host as responder.
    qev::net::pairing::transcript::TranscriptContext ctx{"home", 7, kStep, joiner.public_key(), host.public_key()};
    qev::testsupport::SpakeInitiator a(ctx, wrong_code ? "000000" : wire::ceremony_code(seed_of(kSeedHex), kStep));
    joiner.send(qev::pairtest::spake1_body(a.message()));
    auto s2 = joiner.recv();
    ASSERT_TRUE(s2 && s2->is<wire::Spake2>());
    if (wrong_code) {
      // A joiner with another code gets another key: its tag cannot match.
      auto key = a.finish(s2->get<wire::Spake2>()->msg);
      ASSERT_TRUE(key);
      joiner.send(qev::pairtest::confirm_body(a.confirm_tag(*key, s2->get<wire::Spake2>()->msg)));
      auto done = joiner.recv();
      ASSERT_TRUE(done && done->is<wire::Done>());
      EXPECT_FALSE(done->get<wire::Done>()->ok);
    } else {
      joiner.send(wire::encode_abort(wire::AbortReason::Failed, 0));
      // After an Abort in place of Confirm the host sends nothing more.
      EXPECT_FALSE(joiner.recv(200ms));
    }
    EXPECT_EQ(result_text(outcome), "key confirmation failed \u2014 pairing aborted");
    EXPECT_EQ(*host.limiter.slot("home"), one_failure);
  }
}

// A frame the reader would refuse is not written at all, not even its length.
TEST(WireFrames, WriterRefusesWhatTheReaderWould) {
  CeremonyHost host;
  Joiner joiner;
  auto outcome = host.serve();
  ASSERT_TRUE(joiner.connect(host.card()));
  // A body over the limit and an empty body both fail at the sender.
  EXPECT_FALSE(joiner.send(Bytes(wire::MAX_FRAME_LEN + 1, 1)));
  EXPECT_FALSE(joiner.send(Bytes{}));
  // The stream is untouched: the host reads the Hello that follows as the first frame.
  ASSERT_TRUE(joiner.send(qev::pairtest::hello_body("home", kStep)));
  EXPECT_EQ(abort_of(joiner.recv()), "Announce");
  // Closing ends the ceremony, so the future is ready rather than left waiting.
  joiner.close();
  EXPECT_NE(result_text(outcome), "<ceremony still running>");
}

TEST(WireFrames, LengthIsCheckedBeforeTheBody) {
  CeremonyHost host;
  struct Case {
    uint32_t length;
    std::string error;
  };
  // A 65,536-byte Hello is read whole (and answered as an unknown subnet).
  const std::string big_subnet(65536 - 1 - 4 - 8, 'x');
  for (const auto& c : {Case{0, "pairing wire protocol error: frame length 0 out of range"},
                        Case{65537, "pairing wire protocol error: frame length 65537 out of range"},
                        Case{65536, "pairing rejected: unknown subnet " + big_subnet}}) {
    SCOPED_TRACE(c.length);
    Joiner joiner;
    auto outcome = host.serve();
    ASSERT_TRUE(joiner.connect(host.card()));
    if (c.length == 65536) {
      auto body = qev::pairtest::hello_body(big_subnet, kStep);
      ASSERT_EQ(body.size(), 65536u);
      joiner.send(body);
      EXPECT_EQ(abort_of(joiner.recv()), "Abort 4 retry 0");
    } else {
      // Only the 4-byte big-endian length is sent, with no body, so the host must refuse from the
      // length alone.
      qev::pairtest::Bytes raw{static_cast<uint8_t>(c.length >> 24), static_cast<uint8_t>(c.length >> 16),
                               static_cast<uint8_t>(c.length >> 8), static_cast<uint8_t>(c.length)};
      joiner.send_raw(raw);
    }
    EXPECT_EQ(result_text(outcome), c.error);
  }
  {
    SCOPED_TRACE("stream ends inside the length");
    Joiner joiner;
    auto outcome = host.serve();
    ASSERT_TRUE(joiner.connect(host.card()));
    // Two of the four length bytes are sent, then the send side finishes, so reading the length
    // fails with an io error.
    joiner.send_raw({0, 0});
    joiner.finish();
    EXPECT_TRUE(result_text(outcome).starts_with("pairing wire io: read len: ")) << result_text(outcome);
  }
}

}  // namespace
