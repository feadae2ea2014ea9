#include "net/crypto.hpp"

#include <gtest/gtest.h>

#include "net/testing/hex.hpp"

using namespace qev::net::crypto;
using qev::testhex::hex;
using qev::testhex::unhex;

TEST(Crypto, HkdfSha256Rfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info;
    size_t len;
    std::string okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Test case 3: no salt and no info, the form the mesh key uses.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = hkdf_sha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), c.len);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(hex(*okm), c.okm);
  }
  EXPECT_FALSE(hkdf_sha256(unhex("00"), {}, {}, 0).has_value());
  EXPECT_FALSE(hkdf_sha256(unhex("00"), {}, {}, 255 * 32 + 1).has_value());
  EXPECT_TRUE(hkdf_sha256(unhex("00"), {}, {}, 255 * 32).has_value());
}

TEST(Crypto, HashAndMacKnownAnswers) {
  EXPECT_EQ(hex(sha256(qev::testhex::bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  auto mac = hmac_sha256(qev::testhex::bytes("Jefe"), qev::testhex::bytes("what do ya want for nothing?"));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(hex(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 2202 test case 2.
  EXPECT_EQ(hex(hmac_sha1(qev::testhex::bytes("Jefe"), qev::testhex::bytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ct_equal(unhex("0102"), unhex("0102")));
  EXPECT_FALSE(ct_equal(unhex("0102"), unhex("0103")));
  EXPECT_FALSE(ct_equal(unhex("0102"), unhex("010203")));
  EXPECT_TRUE(ct_equal({}, {}));
}

TEST(Crypto, BigEndianHelpers) {
  std::vector<uint8_t> out;
  put_u32(out, 0x01020304);
  put_u64(out, 0x0506070809101112ull);
  EXPECT_EQ(hex(out), "010203040506070809101112");
  EXPECT_EQ(get_u32(out), 0x01020304u);
  EXPECT_EQ(get_u64(std::span(out).subspan(4)), 0x0506070809101112ull);
}
