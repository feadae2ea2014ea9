#pragma once
// Ed25519 identities and their 64-character lowercase hex form.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qev::identity {

using Bytes32 = std::array<uint8_t, 32>;

class IdentityError {
 public:
  enum class Kind { InvalidHex, BadLength, InvalidPublicKey };
  static IdentityError invalid_hex() { return IdentityError(Kind::InvalidHex, 0, 0); }
  static IdentityError bad_length(size_t expected, size_t got) { return IdentityError(Kind::BadLength, expected, got); }
  static IdentityError invalid_public_key() { return IdentityError(Kind::InvalidPublicKey, 0, 0); }
  Kind kind() const { return kind_; }
  size_t expected() const { return expected_; }
  size_t got() const { return got_; }
  std::string message() const;
  bool operator==(const IdentityError&) const = default;

 private:
  IdentityError(Kind k, size_t e, size_t g) : kind_(k), expected_(e), got_(g) {}
  Kind kind_;
  size_t expected_;
  size_t got_;
};

// The 32-byte compressed encoding, exactly as made or received.
class IdentityKey;
IdentityKey from_secret_bytes(std::span<const uint8_t, 32> seed);

// Only made by from_secret_bytes (derived) or public_key_from_bytes (decoded): there is no
// default value, so no key exists that was never made.
class PublicKey {
 public:
  const Bytes32& bytes() const { return bytes_; }
  bool operator==(const PublicKey&) const = default;

 private:
  PublicKey() = default;
  friend class IdentityKey;
  friend IdentityKey from_secret_bytes(std::span<const uint8_t, 32>);
  friend std::expected<PublicKey, IdentityError> public_key_from_bytes(std::span<const uint8_t, 32>);
  Bytes32 bytes_{};
};

// Seed plus the public key derived from it. The seed leaves only through secret_bytes().
// Only made by generate() or from_secret_bytes(): no default value, no seed without its key.
class IdentityKey {
 public:
  const PublicKey& public_key() const { return pub_; }

 private:
  IdentityKey() = default;
  friend IdentityKey from_secret_bytes(std::span<const uint8_t, 32>);
  friend Bytes32 secret_bytes(const IdentityKey&);
  friend PublicKey public_key(const IdentityKey&);
  Bytes32 seed_{};
  PublicKey pub_;
};

[[nodiscard]] IdentityKey generate();
[[nodiscard]] IdentityKey from_secret_bytes(std::span<const uint8_t, 32> seed);
[[nodiscard]] Bytes32 secret_bytes(const IdentityKey& key);
[[nodiscard]] PublicKey public_key(const IdentityKey& key);
// Succeeds exactly when the bytes decompress to a curve point (no subgroup test).
[[nodiscard]] std::expected<PublicKey, IdentityError> public_key_from_bytes(std::span<const uint8_t, 32> bytes);
[[nodiscard]] std::string public_key_hex(const PublicKey& key);
[[nodiscard]] std::string hex_encode(std::span<const uint8_t> bytes);

}  // namespace qev::identity
