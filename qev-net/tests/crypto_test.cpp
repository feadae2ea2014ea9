#include "net/crypto.hpp"

#include <dlfcn.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <nettle/curve25519.h>
#include <nettle/eddsa.h>
#include <sodium.h>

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

// The TLS library's Ed25519 and X25519 calls land in our libsodium-backed entry points, and
// those give the bytes nettle's would: RFC 8032 and RFC 7748 answers, refusals intact.
TEST(Crypto, TlsCurveEntryPointsKnownAnswers) {
  // With the TLS library shared, its calls bind to what the process-wide lookup finds: ours.
  // Linked in statically, nothing is looked up, and the linker takes ours (or fails on two).
  const std::pair<const char*, void*> entries[] = {
      {"nettle_ed25519_sha512_verify", reinterpret_cast<void*>(&ed25519_sha512_verify)},
      {"nettle_ed25519_sha512_sign", reinterpret_cast<void*>(&ed25519_sha512_sign)},
      {"nettle_curve25519_mul", reinterpret_cast<void*>(&curve25519_mul)},
      {"nettle_curve25519_mul_g", reinterpret_cast<void*>(&curve25519_mul_g)},
  };
  for (const auto& [name, ours] : entries) {
    if (void* found = dlsym(RTLD_DEFAULT, name)) {
      EXPECT_EQ(found, ours) << name;
    }
  }
  {
    // Either way, the TLS library's verify is ours: nettle takes the neutral point as a key
    // with R neutral and S zero as a signature of anything; libsodium refuses small-order keys.
    std::vector<uint8_t> neutral(32, 0), sig(64, 0);
    neutral[0] = sig[0] = 1;
    gnutls_pubkey_t pk = nullptr;
    ASSERT_EQ(gnutls_pubkey_init(&pk), 0);
    gnutls_datum_t x{neutral.data(), 32}, m{neutral.data(), 32}, s{sig.data(), 64};
    ASSERT_EQ(gnutls_pubkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr), 0);
    EXPECT_EQ(gnutls_pubkey_verify_data2(pk, GNUTLS_SIGN_EDDSA_ED25519, 0, &m, &s), GNUTLS_E_PK_SIG_VERIFY_FAILED);
    gnutls_pubkey_deinit(pk);
  }

  struct Sig {
    std::string seed, pub, msg, sig;
  };
  const Sig sigs[] = {  // RFC 8032 section 7.1, tests 1 and 2
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : sigs) {
    auto seed = unhex(c.seed), pub = unhex(c.pub), msg = unhex(c.msg), want = unhex(c.sig);
    std::vector<uint8_t> sig(64);
    ed25519_sha512_sign(pub.data(), seed.data(), msg.size(), msg.data(), sig.data());
    EXPECT_EQ(hex(sig), c.sig);
    EXPECT_EQ(ed25519_sha512_verify(pub.data(), msg.size(), msg.data(), want.data()), 1);
    auto bad = want;
    bad[7] ^= 0x01;
    EXPECT_EQ(ed25519_sha512_verify(pub.data(), msg.size(), msg.data(), bad.data()), 0);
    auto other = msg;
    other.push_back(0);
    EXPECT_EQ(ed25519_sha512_verify(pub.data(), other.size(), other.data(), want.data()), 0);

    // The same through the TLS library's own signing and verifying.
    gnutls_privkey_t priv = nullptr;
    gnutls_pubkey_t pk = nullptr;
    ASSERT_EQ(gnutls_privkey_init(&priv), 0);
    ASSERT_EQ(gnutls_pubkey_init(&pk), 0);
    gnutls_datum_t x{pub.data(), 32}, k{seed.data(), 32}, m{msg.data(), static_cast<unsigned>(msg.size())};
    ASSERT_EQ(gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), 0);
    ASSERT_EQ(gnutls_pubkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr), 0);
    gnutls_datum_t out{};
    ASSERT_EQ(gnutls_privkey_sign_data2(priv, GNUTLS_SIGN_EDDSA_ED25519, 0, &m, &out), 0);
    EXPECT_EQ(hex(std::span<const uint8_t>(out.data, out.size)), c.sig);
    gnutls_free(out.data);
    gnutls_datum_t good{want.data(), 64}, forged{bad.data(), 64};
    EXPECT_GE(gnutls_pubkey_verify_data2(pk, GNUTLS_SIGN_EDDSA_ED25519, 0, &m, &good), 0);
    EXPECT_EQ(gnutls_pubkey_verify_data2(pk, GNUTLS_SIGN_EDDSA_ED25519, 0, &m, &forged), GNUTLS_E_PK_SIG_VERIFY_FAILED);
    gnutls_pubkey_deinit(pk);
    gnutls_privkey_deinit(priv);
  }

  struct Dh {
    std::string scalar, point, out;
  };
  const Dh dhs[] = {
      // RFC 7748 section 5.2, first vector; section 6.1, Alice's secret with Bob's key.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      // Small-order points give all zeros, as nettle does, for the TLS library to refuse.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", std::string(64, '0'), std::string(64, '0')},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", "01" + std::string(62, '0'),
       std::string(64, '0')},
  };
  for (const auto& c : dhs) {
    auto n = unhex(c.scalar), p = unhex(c.point);
    std::vector<uint8_t> q(32, 0xaa);
    curve25519_mul(q.data(), n.data(), p.data());
    EXPECT_EQ(hex(q), c.out);
  }

  // Public keys: RFC 7748 section 6.1 (Alice, Bob), then scalars the clamping folds or that
  // the fixed-base multiply refuses (zero), against libsodium's ladder, which takes a different
  // road to the same function; random scalars the same way.
  const std::pair<std::string, std::string> pubs[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& [scalar, want] : pubs) {
    auto n = unhex(scalar);
    std::vector<uint8_t> q(32, 0xaa);
    curve25519_mul_g(q.data(), n.data());
    EXPECT_EQ(hex(q), want);
  }
  std::vector<std::vector<uint8_t>> scalars = {std::vector<uint8_t>(32, 0), std::vector<uint8_t>(32, 0xff),
                                               std::vector<uint8_t>(32, 0x07)};
  for (int i = 0; i < 300; ++i) {
    scalars.emplace_back(32);
    randombytes_buf(scalars.back().data(), 32);
  }
  for (const auto& n : scalars) {
    std::vector<uint8_t> q(32, 0xaa), want(32);
    ASSERT_EQ(crypto_scalarmult_curve25519_base(want.data(), n.data()), 0);
    curve25519_mul_g(q.data(), n.data());
    ASSERT_EQ(hex(q), hex(want)) << "scalar " << hex(n);
  }
}
