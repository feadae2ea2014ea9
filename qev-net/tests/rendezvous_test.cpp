/*
 * Checks the pairing rendezvous derivation: a subnet name and a step give a secret, and the secret
 * gives a key pair whose hex public key is the meeting identity. The tests pin the exact bytes
 * that are hashed and compare results with fixed answers. They also show that changing the step or
 * any byte of the name changes the result.
 */
#include "net/pairing/rendezvous.hpp"

#include <gtest/gtest.h>

#include "net/pairing/meet.hpp"
#include "net/testing/hex.hpp"
#include "proto/identity.hpp"

namespace {

using namespace qev::net::pairing;
using qev::testhex::hex;

// Runs the full chain: secret, then meet::rendezvous_key, then the hex of its public key. Both the
// fixed-answer test and the separation test compare identities through this helper.
std::string id_of(std::string_view subnet, uint64_t step) {
  return qev::identity::public_key_hex(meet::rendezvous_key(rendezvous::secret(subnet, step)).public_key());
}

TEST(Rendezvous, HashedInputForHomeIsLabelLengthNameStep) {
  const auto in = rendezvous::secret_input("home", 0x0102030405060708ULL);
  // The 46 bytes are a 30-byte label, a 4-byte name length, the 4 name bytes and an 8-byte step.
  ASSERT_EQ(in.size(), 30u + 4 + 4 + 8);
  EXPECT_EQ(std::string(in.begin(), in.begin() + 30), "qev-core/pairing/rendezvous/v1");
  // Length and step are big-endian, so step 0x0102030405060708 appears byte for byte in that order
  // after the name.
  EXPECT_EQ(hex(std::vector<uint8_t>(in.begin() + 30, in.end())), "00000004" "686f6d65" "0102030405060708");
}

// Computed independently (SHA-256 and Ed25519 of another implementation).
TEST(Rendezvous, KnownAnswers) {
  struct Case {
    const char* subnet;
    uint64_t step;
    const char* secret;
    const char* id;
  };
  const Case cases[] = {
      {"home", 0, "34b9296b708e00c539af4bbb92bb1a43bf5220c2df2bdd9e59670fecb3719782",
       "423c3563f42cd6c47ea3cb1f282cdf09399fd48f2c3544c45472a84ee0fb9442"},
      {"home", 56666666, "ce91af6454fa6a62bd1f96a9d1441d66b9ea39e4a7687ff6ad17e25a3a9d82ce",
       "d0d61c40e1f8d51d6d672f28eeee682363c56e000811f0cfb2d2b41d5585c584"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subnet) + " " + std::to_string(c.step));
    EXPECT_EQ(hex(rendezvous::secret(c.subnet, c.step)), c.secret);
    EXPECT_EQ(id_of(c.subnet, c.step), c.id);
  }
  EXPECT_EQ(hex(rendezvous::secret("work", 56666666)), "ebc4c162fadf5b416121d7143aef291126f2d38a49c0249a3a3bf5949ac44e7a");
}

TEST(Rendezvous, DeterministicAndSeparatedByStepAndName) {
  const uint64_t step = 56666666;
  EXPECT_EQ(rendezvous::secret("home", step), rendezvous::secret("home", step));
  EXPECT_EQ(id_of("home", step), id_of("home", step));

  const std::string base = id_of("home", step);
  EXPECT_NE(id_of("home", step + 1), base);
  EXPECT_NE(id_of("work", step), base);
  // Case and trailing spaces are not normalised, so each spelling is a separate rendezvous.
  EXPECT_NE(id_of("Home", step), base);   // names are exact bytes
  EXPECT_NE(id_of("home ", step), base);
  // The empty name is accepted and still yields a different identity per step.
  EXPECT_NE(id_of("", step), id_of("", step + 1));
}

}  // namespace
