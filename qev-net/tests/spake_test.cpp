/*
 * Tests the responder side of a SPAKE2 pairing over Ed25519 against a separate test initiator. The
 * initiator sends a 33-byte message: a side byte, then a point. spake::respond checks that
 * message, draws fresh randomness and returns its reply, its own confirmation tag and a pending
 * state with both messages and the derived key. spake::verify_confirm then checks the initiator's
 * tag against that pending state and yields the agreed key and the initiator's public key. The
 * tests cover the fixed blinding points, the password scalar, agreement, role binding, mismatched
 * inputs and refused messages.
 */
#include "net/pairing/spake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "net/testing/hex.hpp"
#include "net/testing/loopback.hpp"
#include "net/testing/spake_initiator.hpp"

using namespace qev::net::pairing;
using qev::testsupport::SpakeInitiator;
using qev::testhex::hex;

namespace {
using qev::testsupport::key_of;

// Builds a shared context with subnet "home", step 58000000, initiator key key_of(1) and
// key_of(2). Both sides start from equal contexts unless a case changes one.
transcript::TranscriptContext sample() { return {"home", 4, 58000000, key_of(1), key_of(2)}; }
}  // namespace

TEST(Spake, BlindingElementsArePrimeOrderPoints) {
  EXPECT_EQ(hex(spake::M), "15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
  EXPECT_EQ(hex(spake::N), "f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
  // libsodium accepts only canonical points that lie on the curve, are not of small order and are
  // in the prime-order subgroup.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake::M.data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake::N.data()), 1);
}

TEST(Spake, PasswordScalarIsTheBigEndianReduction) {
  // The empty password is included; the library and the test initiator must produce the same
  // scalar byte for byte.
  for (const char* pw : {"000000", "123456", "999999", ""}) {
    const auto p = transcript::password(pw);
    EXPECT_EQ(hex(spake::password_scalar(p)), hex(SpakeInitiator::password_scalar(p))) << pw;
  }
  EXPECT_NE(spake::password_scalar(transcript::password("123456")), spake::password_scalar(transcript::password("123457")));
}

TEST(Spake, EndToEndBothSidesAgree) {
  SpakeInitiator joiner(sample(), "042137");
  auto r = spake::respond(sample(), "042137", joiner.message());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // 0x42 is the responder's side byte; the initiator's is 0x41, as the malformed cases build it.
  EXPECT_EQ(r->msg[0], 0x42);
  EXPECT_EQ(r->msg, r->pending.msg_b);
  EXPECT_EQ(hex(r->pending.msg_a), hex(joiner.message()));

  auto joiner_key = joiner.finish(r->msg);
  ASSERT_TRUE(joiner_key.has_value()) << joiner_key.error();
  EXPECT_EQ(hex(*joiner_key), hex(r->pending.key));
  // The joiner accepts the host's tag as the host's.
  EXPECT_TRUE(transcript::verify_confirm_tag(joiner.context(), *joiner_key, transcript::Role::Responder, joiner.message(),
                                             r->msg, r->tag));

  // The joiner's tag completes the exchange; the result carries the agreed key and the initiator's
  // public key taken from the context.
  auto done = spake::verify_confirm(r->pending, joiner.confirm_tag(*joiner_key, r->msg));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(hex(done->key), hex(*joiner_key));
  EXPECT_EQ(done->initiator_key, key_of(1));

  // The host's own tag, replayed as the joiner's, is refused.
  auto replay = spake::verify_confirm(r->pending, r->tag);
  // Confirmation tags are bound to role, so the responder's own tag cannot stand in for the
  // initiator's.
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error(), spake::SpakeError::confirm_failed());
}

TEST(Spake, MismatchedInputsFailConfirmation) {
  struct Case {
    const char* what;
    transcript::TranscriptContext joiner_ctx;
    const char* joiner_code;
  };
  auto other_step = sample();
  other_step.step += 1;
  auto other_key = sample();
  other_key.initiator_key = key_of(7);
  // In each case respond and finish both succeed and only the keys differ, so a wrong code, step
  // or key shows up only at confirmation.
  const Case cases[] = {
      {"wrong code", sample(), "042138"},
      {"other step", other_step, "042137"},
      {"other initiator key", other_key, "042137"},
  };
  for (const auto& c : cases) {
    SpakeInitiator joiner(c.joiner_ctx, c.joiner_code);
    auto r = spake::respond(sample(), "042137", joiner.message());
    ASSERT_TRUE(r.has_value()) << c.what;
    auto k = joiner.finish(r->msg);
    ASSERT_TRUE(k.has_value()) << c.what;
    EXPECT_NE(hex(*k), hex(r->pending.key)) << c.what;
    auto v = spake::verify_confirm(std::move(r->pending), joiner.confirm_tag(*k, r->msg));
    ASSERT_FALSE(v.has_value()) << c.what;
    EXPECT_EQ(v.error().kind(), spake::SpakeError::Kind::ConfirmFailed) << c.what;
    // Every mismatch gives the same message, which does not tell the caller which input differed.
    EXPECT_EQ(v.error().message(), "key confirmation failed \xE2\x80\x94 pairing aborted");
  }
}

TEST(Spake, MalformedInitiatorMessagesAreRefused) {
  const auto good = SpakeInitiator(sample(), "042137").message();
  std::vector<uint8_t> short_msg(good.begin(), good.end() - 1);
  std::vector<uint8_t> long_msg(good.begin(), good.end());
  long_msg.push_back(0);
  std::vector<uint8_t> side_b(good.begin(), good.end());
  // The length is correct but the side byte belongs to the responder, which gives "bad side".
  side_b[0] = 0x42;
  // y = 2 has no x on the curve.
  std::vector<uint8_t> off_curve(33, 0);
  off_curve[0] = 0x41;
  off_curve[1] = 2;
  // The neutral element: of small order.
  std::vector<uint8_t> small_order(33, 0);
  small_order[0] = 0x41;
  small_order[1] = 1;
  // A prime-order point plus a point of order 2 lies outside the subgroup.
  std::array<uint8_t, 32> order2{};
  order2.fill(0xff);
  order2[0] = 0xec;
  order2[31] = 0x7f;
  std::array<uint8_t, 32> mixed{};
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), good.data() + 1, order2.data()), 0);
  std::vector<uint8_t> torsion(good.begin(), good.end());
  std::copy(mixed.begin(), mixed.end(), torsion.begin() + 1);
  // x = 0: the blinded element is w·M itself, leaving the neutral element to multiply.
  const auto zero_x = SpakeInitiator(sample(), "042137", SpakeInitiator::Bytes32{}).message();

  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    const char* refusal;
  };
  // Length is checked before the side byte, so {0x42} reports an invalid length rather than a bad
  // side.
  const Case cases[] = {
      {"32 bytes", short_msg, "invalid length"},
      {"34 bytes", long_msg, "invalid length"},
      {"empty", {}, "invalid length"},
      {"side byte of B", side_b, "bad side"},
      {"wrong side and length", {0x42}, "invalid length"},
      {"not on the curve", off_curve, "corrupt message"},
      {"small order", small_order, "corrupt message"},
      {"outside the subgroup", torsion, "corrupt message"},
      {"x of zero", {zero_x.begin(), zero_x.end()}, "corrupt message"},
  };
  for (const auto& c : cases) {
    auto r = spake::respond(sample(), "042137", c.msg);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), spake::SpakeError::handshake(c.refusal)) << c.what;
    // Each refusal message is the fixed prefix followed by the case's reason.
    EXPECT_EQ(r.error().message(), std::string("SPAKE2 handshake failed: ") + c.refusal) << c.what;
  }
}

TEST(Spake, EachRespondDrawsFreshRandomness) {
  SpakeInitiator joiner(sample(), "042137");
  auto a = spake::respond(sample(), "042137", joiner.message());
  auto b = spake::respond(sample(), "042137", joiner.message());
  ASSERT_TRUE(a && b);
  // The responder's randomness differs per call, so reply, key and tag all differ. Yet the same
  // joiner can still finish against each reply.
  EXPECT_NE(a->msg, b->msg);
  EXPECT_NE(a->pending.key, b->pending.key);
  EXPECT_NE(a->tag, b->tag);
  // Both are still valid exchanges with the same joiner.
  EXPECT_EQ(hex(*joiner.finish(a->msg)), hex(a->pending.key));
  EXPECT_EQ(hex(*joiner.finish(b->msg)), hex(b->pending.key));
}
