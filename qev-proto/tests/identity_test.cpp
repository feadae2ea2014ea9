/*
 * Tests identity keys and their encodings. It checks known seed-to-public-key pairs, lowercase hex
 * encoding and fresh random generation. It checks decoding of 32-byte public keys, which refuses a
 * non-point but accepts small-order points. It also checks the error texts and, at compile time,
 * that keys have no default constructor but can be copied.
 */
#include "proto/identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

using namespace qev::identity;

namespace {
// Reads two hex digits at a time with base-16 stoi; an odd trailing digit is ignored.
std::vector<uint8_t> from_hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
Bytes32 b32(const std::string& h) {
  Bytes32 b{};
  auto v = from_hex(h);
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}
}  // namespace

// For each pair, the seed gives the listed public key and secret_bytes hands back the same seed.
// Deriving from the seed a second time gives the same public key again.
TEST(Identity, Rfc8032Vectors) {
  struct Case { const char* secret; const char* pub; };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"},
  };
  for (const auto& c : cases) {
    Bytes32 seed = b32(c.secret);
    IdentityKey k = from_secret_bytes(seed);
    EXPECT_EQ(public_key_hex(public_key(k)), c.pub);
    EXPECT_EQ(secret_bytes(k), seed);
    EXPECT_EQ(public_key_hex(public_key(from_secret_bytes(seed))), c.pub);
  }
}

// Two lowercase digits per byte with leading zeros kept ("00", "01"). Empty input gives an empty
// string. A plain array is accepted as well as a vector.
TEST(Identity, HexEncode) {
  std::vector<uint8_t> seq;
  for (uint8_t i = 0; i < 32; ++i) seq.push_back(i);
  EXPECT_EQ(hex_encode(seq), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(hex_encode({}), "");
  const uint8_t ab[] = {0xAB};
  EXPECT_EQ(hex_encode(ab), "ab");
}

// A public key is 32 bytes, so its hex is 64 lowercase characters. Decoding its bytes() gives back
// a key with the same hex.
TEST(Identity, GenerateGivesFreshKeys) {
  IdentityKey a = generate(), b = generate();
  EXPECT_NE(secret_bytes(a), secret_bytes(b));
  std::string ha = public_key_hex(public_key(a));
  EXPECT_NE(ha, public_key_hex(public_key(b)));
  EXPECT_EQ(ha.size(), 64u);
  EXPECT_EQ(ha.find_first_of("ABCDEF"), std::string::npos);
  auto back = public_key_from_bytes(public_key(a).bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(public_key_hex(*back), ha);
}

// Decoding only checks that the bytes name a curve point, not its order. Printing back gives the
// input unchanged.
TEST(Identity, PublicKeyDecoding) {
  // y = 2 gives x^2 = 3/(4d+1), not a square mod p: no curve point.
  Bytes32 not_point = b32("0200000000000000000000000000000000000000000000000000000000000000");
  auto r = public_key_from_bytes(not_point);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid ed25519 public key");
  // The neutral element and the order-2 point have small order and still decode.
  for (const char* small : {"0100000000000000000000000000000000000000000000000000000000000000",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    auto s = public_key_from_bytes(b32(small));
    ASSERT_TRUE(s) << small;
    EXPECT_EQ(public_key_hex(*s), small);
  }
}

TEST(Identity, ErrorTexts) {
  // The expected length comes first in both the arguments and the message.
  EXPECT_EQ(IdentityError::bad_length(32, 31).message(), "bad length: expected 32 bytes, got 31");
  EXPECT_EQ(IdentityError::invalid_hex().message(), "invalid hex");
}

// A key is only ever generated, derived from a seed or decoded: there is no zero-seed default
// whose public half was never derived from it. Copies stay possible.
static_assert(!std::is_default_constructible_v<IdentityKey>);
static_assert(!std::is_default_constructible_v<PublicKey>);
static_assert(std::is_copy_constructible_v<IdentityKey> && std::is_copy_assignable_v<IdentityKey>);
static_assert(std::is_copy_constructible_v<PublicKey> && std::is_copy_assignable_v<PublicKey>);

// The all-zero seed is still a seed: it goes through the same derivation, and a copy keeps its
// secret bytes.
TEST(Identity, KeysAreOnlyMadeOrDecoded) {
  const Bytes32 zero{};
  IdentityKey derived = from_secret_bytes(zero);
  // The zero seed's true public key, not 32 zero bytes.
  EXPECT_EQ(public_key_hex(public_key(derived)), "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
  IdentityKey copy = derived;
  EXPECT_EQ(secret_bytes(copy), zero);
}
