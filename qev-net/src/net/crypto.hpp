#pragma once
// Thin wrappers over GnuTLS hashing and libsodium comparison, shared by the mesh and pairing
// modules so each primitive is called in one place.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qev::net::crypto {

using Digest32 = std::array<uint8_t, 32>;

[[nodiscard]] Digest32 sha256(std::span<const uint8_t> data);
[[nodiscard]] std::array<uint8_t, 20> hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Empty optional when GnuTLS refuses the key; callers decide whether that is fatal.
[[nodiscard]] std::optional<Digest32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Incremental HMAC-SHA-256 for inputs fed piece by piece.
class HmacSha256 {
 public:
  // Empty optional when GnuTLS refuses the key.
  [[nodiscard]] static std::optional<HmacSha256> start(std::span<const uint8_t> key);
  HmacSha256(HmacSha256&& o) noexcept;
  HmacSha256& operator=(HmacSha256&&) = delete;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  ~HmacSha256();
  void update(std::span<const uint8_t> data);
  [[nodiscard]] Digest32 finish();

 private:
  explicit HmacSha256(void* handle) : handle_(handle) {}
  void* handle_;
};

// RFC 5869 with SHA-256. An empty salt means the default of 32 zero bytes. Empty optional when
// the output length is not one HKDF-SHA-256 can give (0 or over 255 x 32).
[[nodiscard]] std::optional<std::vector<uint8_t>> hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                                              std::span<const uint8_t> info, size_t length);
// Fills `out` from the system's random source (GnuTLS's); a failing source is fatal.
void random_fill(std::span<uint8_t> out);
// Constant time over the common length; unequal lengths compare unequal without a look.
[[nodiscard]] bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Big-endian appends used to build hashed inputs and wire bodies.
void put_u32(std::vector<uint8_t>& out, uint32_t v);
void put_u64(std::vector<uint8_t>& out, uint64_t v);
void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
void put_text(std::vector<uint8_t>& out, std::string_view text);
[[nodiscard]] uint32_t get_u32(std::span<const uint8_t> at);
[[nodiscard]] uint64_t get_u64(std::span<const uint8_t> at);

}  // namespace qev::net::crypto
