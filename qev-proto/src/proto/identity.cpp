/*
 * Creates and checks Ed25519 identities through libsodium, calling ensure_sodium before any
 * libsodium use. generate draws a random seed for from_secret_bytes, which keeps the seed and
 * derives the public key. public_key_from_bytes accepts received bytes only after a curve check,
 * and hex_encode gives the lowercase text form.
 */
#include "proto/identity.hpp"

#include <sodium.h>

#include "proto/fatal.hpp"

namespace qev::identity {

namespace {
void ensure_sodium() {
  // Initialised once, on first call; if that failed, every later call throws too.
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("libsodium could not be initialised");
}
}  // namespace

std::string IdentityError::message() const {
  switch (kind_) {
    case Kind::InvalidHex:
      return "invalid hex";
    case Kind::BadLength:
      // bad_length(32, 31) reads "bad length: expected 32 bytes, got 31".
      return "bad length: expected " + std::to_string(expected_) + " bytes, got " + std::to_string(got_);
    case Kind::InvalidPublicKey:
      return "invalid ed25519 public key";
  }
  // Reached only for a Kind value outside the enumerators.
  return {};
}

IdentityKey generate() {
  ensure_sodium();
  Bytes32 seed;
  randombytes_buf(seed.data(), seed.size());
  IdentityKey key = from_secret_bytes(seed);
  // The seed now lives in key; the local buffer is wiped.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

IdentityKey from_secret_bytes(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  IdentityKey key;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  // Only the public half is kept: the expanded secret key is wiped, since it can be derived again
  // from the seed.
  crypto_sign_seed_keypair(key.pub_.bytes_.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());
  return key;
}

Bytes32 secret_bytes(const IdentityKey& key) { return key.seed_; }

PublicKey public_key(const IdentityKey& key) { return key.pub_; }

std::expected<PublicKey, IdentityError> public_key_from_bytes(std::span<const uint8_t, 32> bytes) {
  ensure_sodium();
  // Point addition decodes both operands and checks only that they lie on the curve, which
  // is exactly the acceptance rule wanted here (small-order points included).
  std::array<uint8_t, 32> sum;
  if (crypto_core_ed25519_add(sum.data(), bytes.data(), bytes.data()) != 0) {
    return std::unexpected(IdentityError::invalid_public_key());
  }
  PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

std::string public_key_hex(const PublicKey& key) { return hex_encode(key.bytes()); }

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace qev::identity
