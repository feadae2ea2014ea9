/*
 * Tests the mesh seed proof in three parts. First, a mesh key is derived by HKDF-SHA256 from a
 * shared seed and bound to a subnet and an epoch. Second, each side computes an HMAC-SHA256 tag
 * with that key over a context of subnet, epoch, both public keys and both nonces, with its role
 * name mixed in. Third, a binary codec handles four message kinds. sample_context builds one fixed
 * context whose key comes from mesh_key itself. The codec tests pin exact sizes and bytes,
 * round-trip every kind and list malformed bodies that decode_msg must refuse.
 */
#include "net/mesh/seedproof.hpp"

#include <gtest/gtest.h>

#include "net/crypto.hpp"
#include "net/testing/hex.hpp"

using namespace qev::net::mesh::seedproof;
using qev::testhex::bytes;
using qev::testhex::hex;
using qev::testhex::unhex;

namespace {

// Returns a 32-byte array with every byte set to b; it fills nonces, secret bytes and message
// payloads.
std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}

ProofContext sample_context() {
  // Keys come from fixed secret bytes, so every run builds the same context; the dialer uses
  // secret 1 and the acceptor secret 2.
  ProofContext c{"home", 7, qev::identity::from_secret_bytes(filled(1)).public_key(),
                 qev::identity::from_secret_bytes(filled(2)).public_key()};
  // The two nonces differ, so swapping them in the later test really changes the MAC input.
  c.dialer_nonce = filled(3);
  c.acceptor_nonce = filled(4);
  // The key is derived for the context's own subnet and epoch, as a peer holding the seed would
  // derive it.
  c.mesh_key = mesh_key(bytes("0123456789abcdefghij"), c.subnet, c.epoch);
  return c;
}

}  // namespace

TEST(SeedProofKey, InfoStringAndDerivation) {
  const auto info = mesh_key_info("home", 1);
  EXPECT_EQ(hex(info), hex(bytes("qev-core/mesh/mk/v1")) + "00000004" + hex(bytes("home")) + "0000000000000001");
  // The 19-byte label, the 4-byte length, the 4 name bytes and the 8-byte epoch make 35 bytes.
  EXPECT_EQ(info.size(), 4u + 31u);

  const auto seed = bytes("0123456789abcdefghij");
  const MeshKey k = mesh_key(seed, "home", 1);
  // The derivation is plain HKDF with an empty salt and the info above, producing 32 bytes.
  auto expected = qev::net::crypto::hkdf_sha256(seed, {}, info, 32);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(hex(k), hex(*expected));

  EXPECT_EQ(k, mesh_key(seed, "home", 1));
  // A single changed character in the seed or the name, or a different epoch, yields a different
  // key.
  EXPECT_NE(k, mesh_key(bytes("0123456789abcdefghiJ"), "home", 1));
  EXPECT_NE(k, mesh_key(seed, "homf", 1));
  EXPECT_NE(k, mesh_key(seed, "home", 2));
  // Any seed length is accepted, the empty one too.
  EXPECT_NE(mesh_key({}, "home", 1), k);
}

TEST(SeedProofTag, RoleEpochAndLengthAreBound) {
  EXPECT_EQ(role_name(MeshRole::Dialer), "dialer");
  EXPECT_EQ(role_name(MeshRole::Acceptor), "acceptor");

  const ProofContext c = sample_context();
  const Tag d = proof_tag(c, c.mesh_key, MeshRole::Dialer);
  const Tag a = proof_tag(c, c.mesh_key, MeshRole::Acceptor);
  // The role name is part of the MAC input, so one side's tag cannot be reflected back as the
  // other's.
  EXPECT_NE(d, a);
  EXPECT_TRUE(verify_tag(c, c.mesh_key, MeshRole::Dialer, d));
  EXPECT_TRUE(verify_tag(c, c.mesh_key, MeshRole::Acceptor, a));
  EXPECT_FALSE(verify_tag(c, c.mesh_key, MeshRole::Acceptor, d));
  EXPECT_FALSE(verify_tag(c, c.mesh_key, MeshRole::Dialer, a));

  ProofContext other_epoch = c;
  other_epoch.epoch = 8;
  EXPECT_FALSE(verify_tag(other_epoch, c.mesh_key, MeshRole::Dialer, d));
  ProofContext swapped = c;
  std::swap(swapped.dialer_nonce, swapped.acceptor_nonce);
  // Nonces are bound by position, not as a set, so swapping dialer and acceptor nonces breaks the
  // tag.
  EXPECT_FALSE(verify_tag(swapped, c.mesh_key, MeshRole::Dialer, d));
  const MeshKey wrong_key = mesh_key(bytes("other seed"), c.subnet, c.epoch);
  EXPECT_FALSE(verify_tag(c, wrong_key, MeshRole::Dialer, d));

  std::vector<uint8_t> shorter(d.begin(), d.end() - 1);
  std::vector<uint8_t> longer(d.begin(), d.end());
  longer.push_back(0);
  // Truncated or extended tags are refused rather than compared on their common bytes.
  EXPECT_FALSE(verify_tag(c, c.mesh_key, MeshRole::Dialer, shorter));
  EXPECT_FALSE(verify_tag(c, c.mesh_key, MeshRole::Dialer, longer));
}

TEST(SeedProofTag, MatchesHandBuiltHmacInput) {
  const ProofContext c = sample_context();
  // The role name follows the label directly, with no length or separator. Then come the subnet,
  // epoch 7, dialer key, acceptor key, dialer nonce and acceptor nonce, in that order.
  std::vector<uint8_t> input = bytes("qev-core/mesh/seedproof/v1acceptor");
  qev::net::crypto::put_u32(input, 4);
  qev::net::crypto::put_text(input, "home");
  qev::net::crypto::put_u64(input, 7);
  qev::net::crypto::put_bytes(input, c.dialer_key.bytes());
  qev::net::crypto::put_bytes(input, c.acceptor_key.bytes());
  qev::net::crypto::put_bytes(input, c.dialer_nonce);
  qev::net::crypto::put_bytes(input, c.acceptor_nonce);
  auto mac = qev::net::crypto::hmac_sha256(c.mesh_key, input);
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(hex(proof_tag(c, c.mesh_key, MeshRole::Acceptor)), hex(*mac));
}

TEST(SeedProofCodec, LayoutsAndRoundTrips) {
  const std::vector<SeedProofMsg> msgs = {
      {SeedProofMsg::Value0{filled(0xaa)}},
      {SeedProofMsg::Value1{filled(0xbb)}},
      {SeedProofMsg::Hello{filled(9), {}}},
      {SeedProofMsg::Hello{filled(9), {"home", "", "home", "wörk"}}},
      {SeedProofMsg::Proofs{}},
      {SeedProofMsg::Proofs{{{1, filled(5)}}}},
      {SeedProofMsg::Proofs{{{0xffffffffffffffffull, filled(5)}, {2, filled(6)}}}},
  };
  // Every size is the tag byte plus a body. A value body is 32 bytes. A hello body is a 32-byte
  // nonce and a 4-byte count, then a 4-byte length and the bytes for each name ("wörk" is 5 bytes
  // in UTF-8). A proofs body is a 4-byte count, then 40 bytes per entry: an 8-byte number and 32
  // bytes.
  const size_t sizes[] = {33, 33, 37, 37 + 4 * 4 + 4 + 0 + 4 + 5, 5, 45, 85};
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto enc = encode_msg(msgs[i]);
    EXPECT_EQ(enc.size(), sizes[i]) << i;
    // The tag byte is the variant's index, from 0 for Value0 to 3 for Proofs.
    EXPECT_EQ(enc[0], msgs[i].msg.index());
    auto dec = decode_msg(enc);
    ASSERT_TRUE(dec.has_value()) << i;
    // Duplicate and empty names survive the round trip in their original order.
    EXPECT_EQ(*dec, msgs[i]) << i;
    // One extra byte after any well-formed message fails.
    auto extra = enc;
    extra.push_back(0);
    EXPECT_FALSE(decode_msg(extra).has_value()) << i;
  }
  EXPECT_EQ(hex(encode_msg({SeedProofMsg::Hello{filled(0), {"ab"}}})),
            "02" + hex(filled(0)) + "00000001" + "00000002" + "6162");
  EXPECT_EQ(hex(encode_msg({SeedProofMsg::Proofs{{{0x0102, filled(0x11)}}}})),
            "0300000001" "0000000000000102" + hex(filled(0x11)));
}

TEST(SeedProofCodec, RefusesMalformedBodies) {
  const std::string nonce = hex(filled(0));
  const std::string entry = "0000000000000001" + hex(filled(7));
  struct Case {
    const char* what;
    std::string body_hex;
  };
  // Bodies are hex, starting with the tag byte. 000f4240 announces 1,000,000 names with nothing
  // behind them, the cut entry keeps 39 of its 40 bytes, and "value of 31 bytes" drops the first
  // byte of the payload.
  const Case cases[] = {
      {"empty body", ""},
      {"unknown tag", "04"},
      {"tag 255", "ff" + nonce},
      {"value of 31 bytes", "00" + hex(filled(1)).substr(2)},
      {"value of 33 bytes", "01" + hex(filled(1)) + "01"},
      {"hello of one byte", "02"},
      {"hello shorter than 36 after the tag", "02" + nonce + "000000"},
      {"hello count 1,000,000 with a short body", "02" + nonce + "000f4240"},
      {"hello name length past the end", "02" + nonce + "00000001" + "00000005" + "61626364"},
      {"hello name length cut short", "02" + nonce + "00000001" + "0000"},
      {"hello name not UTF-8", "02" + nonce + "00000001" + "00000002" + "c328"},
      {"hello name a lone continuation byte", "02" + nonce + "00000001" + "00000001" + "80"},
      {"hello name an overlong form", "02" + nonce + "00000001" + "00000002" + "c0af"},
      {"hello name a surrogate", "02" + nonce + "00000001" + "00000003" + "eda080"},
      {"hello trailing byte", "02" + nonce + "00000000" + "00"},
      {"proofs shorter than 4", "03000000"},
      {"proofs announcing 3 with 120 bytes", "0300000003" + entry + entry + entry},
      {"proofs count past u32 sign", "03ffffffff"},
      {"proofs entry cut short", "0300000001" + entry.substr(0, 78)},
      {"proofs trailing byte", "0300000001" + entry + "00"},
  };
  for (const auto& c : cases) {
    // Only refusal is checked here, not which error decode_msg reports.
    EXPECT_FALSE(decode_msg(unhex(c.body_hex)).has_value()) << c.what;
  }
}

TEST(SeedProofCodec, AcceptsValidUtf8Names) {
  // The list covers the empty name and one name for each UTF-8 encoded length from 1 to 4 bytes.
  // The last is U+10FFFF, the highest code point.
  for (const char* name : {"", "home", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    SeedProofMsg m{SeedProofMsg::Hello{filled(1), {name}}};
    auto d = decode_msg(encode_msg(m));
    ASSERT_TRUE(d.has_value()) << name;
    EXPECT_EQ(*d, m);
  }
  EXPECT_FALSE(valid_utf8(unhex("f4908080")));  // past U+10FFFF
  EXPECT_FALSE(valid_utf8(unhex("e282")));      // cut short
}
