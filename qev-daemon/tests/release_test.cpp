/*
 * Checks two release helpers. hex must give lowercase digit pairs, an empty string for no bytes,
 * and the same text as the identity encoder over every byte value from 0 to 255. sha256_hex must
 * match known digests, including the one for empty input.
 */
#include "daemon/machine/release.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "proto/identity.hpp"

TEST(Release, Hex) {
  EXPECT_EQ(qev::release::hex(std::vector<uint8_t>{0x00, 0xAB, 0xFF}), "00abff");
  EXPECT_EQ(qev::release::hex(std::vector<uint8_t>{}), "");
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(qev::release::hex(all), qev::identity::hex_encode(all));
}

TEST(Release, Sha256HexKnownAnswers) {
  // FIPS 180-2 examples.
  EXPECT_EQ(qev::release::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(qev::release::sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
