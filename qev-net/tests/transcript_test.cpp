/*
 * Pins the pairing transcript byte layouts: password() is the code text's bytes, identity() joins
 * a domain label, the role name and length-prefixed context fields, and confirm_tag() is an
 * HMAC-SHA256 over a label, the role, both SPAKE2 messages and the context. The inputs are rebuilt
 * here by hand, then each bound value is changed to see both role tags and verify_confirm_tag()
 * react.
 */
#include "net/pairing/transcript.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "net/testing/hex.hpp"
#include "net/testing/loopback.hpp"

using namespace qev::net::pairing::transcript;
using qev::testhex::bytes;
using qev::testhex::hex;

namespace {
using qev::testsupport::key_of;

// The context has subnet "home", epoch 3, step 58000000 and two distinct keys.
TranscriptContext sample() { return TranscriptContext{"home", 3, 58000000, key_of(1), key_of(2)}; }

std::vector<uint8_t> msg(uint8_t side, uint8_t fill) {
  // The first byte is the side marker and the remaining 32 bytes hold the fill value.
  std::vector<uint8_t> m(33, fill);
  m[0] = side;
  return m;
}
}  // namespace

TEST(Transcript, PasswordIsTheCodeText) {
  EXPECT_EQ(password("004217"), bytes("004217"));
  EXPECT_EQ(password("004217").size(), 6u);
}

TEST(Transcript, IdentityLayout) {
  const auto ctx = sample();
  const auto a = identity(ctx, Role::Initiator);
  const auto b = identity(ctx, Role::Responder);
  ASSERT_EQ(a.size(), 139u);
  ASSERT_EQ(b.size(), 139u);
  // Each field is a 4-byte big-endian length and its bytes; u64 values take 8 bytes, so step
  // 58000000 appears as 0000000003750280 and each 32-byte key has length 00000020.
  const std::string want = hex(bytes("qev-core/pairing/id/v1")) + "00000009" + hex(bytes("initiator")) + "00000004" +
                           hex(bytes("home")) + "00000008" + "0000000000000003" + "00000008" + "0000000003750280" +
                           "00000020" + hex(ctx.initiator_key.bytes()) + "00000020" + hex(ctx.responder_key.bytes());
  EXPECT_EQ(hex(a), want);
  // The 22 label bytes and a 4-byte length come first, and "initiator" and "responder" are both 9
  // letters, so only bytes 26 to 34 may differ.
  for (size_t i = 0; i < a.size(); ++i) {
    if (i < 26 || i >= 35) {
      EXPECT_EQ(a[i], b[i]) << i;
    }
  }
  EXPECT_NE(a, b);
  // An empty subnet still writes its 4-byte zero length: 139 - 4 = 135 bytes.
  EXPECT_EQ(identity(TranscriptContext{"", 0, 0, key_of(1), key_of(2)}, Role::Responder).size(), 135u);
}

TEST(Transcript, ConfirmTagMatchesHandBuiltInput) {
  const auto ctx = sample();
  const auto ma = msg(0x41, 7), mb = msg(0x42, 8);
  // Here the role name follows the label directly, with no length prefix, unlike in identity().
  std::vector<uint8_t> input = bytes("qev-core/pairing/confirm/v1responder");
  put_lp(input, ma);
  put_lp(input, mb);
  put_lp(input, bytes("home"));
  qev::net::crypto::put_u64(input, 3);
  qev::net::crypto::put_u64(input, 58000000);
  qev::net::crypto::put_bytes(input, ctx.initiator_key.bytes());
  qev::net::crypto::put_bytes(input, ctx.responder_key.bytes());
  // 27 label bytes + 9 role + 37 for each length-prefixed message + 8 for the subnet + two u64s +
  // 64 key bytes = 198, so the keys are appended without lengths.
  EXPECT_EQ(input.size(), 194u + 4u);
  const std::vector<uint8_t> key(32, 0x5a);
  auto want = qev::net::crypto::hmac_sha256(key, input);
  EXPECT_EQ(hex(confirm_tag(ctx, key, Role::Responder, ma, mb)), hex(*want));
}

TEST(Transcript, EveryBoundValueChangesBothTags) {
  const auto ctx = sample();
  const auto ma = msg(0x41, 7), mb = msg(0x42, 8);
  const std::vector<uint8_t> key(32, 0x5a);
  const auto base_i = confirm_tag(ctx, key, Role::Initiator, ma, mb);
  const auto base_r = confirm_tag(ctx, key, Role::Responder, ma, mb);
  EXPECT_NE(base_i, base_r);

  struct Change {
    const char* what;
    std::function<void(TranscriptContext&, std::vector<uint8_t>&, std::vector<uint8_t>&, std::vector<uint8_t>&)> apply;
  };
  const Change changes[] = {
      {"subnet", [](auto& c, auto&, auto&, auto&) { c.subnet = "work"; }},
      {"epoch", [](auto& c, auto&, auto&, auto&) { c.epoch += 1; }},
      {"step", [](auto& c, auto&, auto&, auto&) { c.step += 1; }},
      {"initiator key", [](auto& c, auto&, auto&, auto&) { c.initiator_key = key_of(9); }},
      {"responder key", [](auto& c, auto&, auto&, auto&) { c.responder_key = key_of(9); }},
      {"msg_a", [](auto&, auto& a, auto&, auto&) { a[5] ^= 1; }},
      {"msg_b", [](auto&, auto&, auto& b, auto&) { b[5] ^= 1; }},
      {"key", [](auto&, auto&, auto&, auto& k) { k[0] ^= 1; }},
  };
  for (const auto& ch : changes) {
    auto c = ctx;
    auto a = ma, b = mb;
    auto k = key;
    ch.apply(c, a, b, k);
    EXPECT_NE(confirm_tag(c, k, Role::Initiator, a, b), base_i) << ch.what;
    EXPECT_NE(confirm_tag(c, k, Role::Responder, a, b), base_r) << ch.what;
    // A tag made over the original values must be refused once any bound value changes.
    EXPECT_FALSE(verify_confirm_tag(c, k, Role::Initiator, a, b, base_i)) << ch.what;
  }
  EXPECT_TRUE(verify_confirm_tag(ctx, key, Role::Initiator, ma, mb, base_i));
  EXPECT_FALSE(verify_confirm_tag(ctx, key, Role::Initiator, ma, mb, base_r));
  // A cut or lengthened tag is refused, so the check covers the length as well as the content.
  EXPECT_FALSE(verify_confirm_tag(ctx, key, Role::Initiator, ma, mb, std::span(base_i).first(31)));
  std::vector<uint8_t> longer(base_i.begin(), base_i.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_confirm_tag(ctx, key, Role::Initiator, ma, mb, longer));
}
