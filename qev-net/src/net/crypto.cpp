/*
 * Wraps GnuTLS and libsodium for hashing, HMAC, HKDF, randomness, constant-time comparison and
 * big-endian integer packing. Failures that no input should cause end in qev::fatal. Failures that
 * can depend on the key or the output length return an empty optional instead, so the caller
 * decides. HmacSha256 owns one GnuTLS HMAC handle: start creates it, update feeds data, finish
 * reads the digest, and the destructor frees it. A moved-from object holds null and frees nothing.
 */
#include "net/crypto.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <string_view>
#include <utility>

#include "proto/fatal.hpp"

namespace qev::net::crypto {

namespace {
// The size is cast to GnuTLS's unsigned int length type.
gnutls_datum_t datum(std::span<const uint8_t> s) {
  // GnuTLS takes non-const data pointers but does not write through them.
  return gnutls_datum_t{const_cast<unsigned char*>(s.data()), static_cast<unsigned int>(s.size())};
}
}  // namespace

void random_fill(std::span<uint8_t> out) {
  // Any nonzero return from GnuTLS ends the process through qev::fatal.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) != 0) qev::fatal("the system random source works");
}

// Writes the 32-byte digest straight into the returned array.
Digest32 sha256(std::span<const uint8_t> data) {
  Digest32 out{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), out.data()) != 0) {
    fatal("SHA-256 accepts any input");
  }
  return out;
}

// HMAC-SHA-1 gives 20 bytes; a GnuTLS error is fatal here rather than returned.
std::array<uint8_t, 20> hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA1, key.data(), key.size(), data.data(), data.size(), out.data()) != 0) {
    fatal("HMAC accepts any key length");
  }
  return out;
}

std::optional<Digest32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Digest32 out{};
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data.data(), data.size(), out.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

// The handle is wrapped only once init has succeeded, so a refused key leaks nothing.
std::optional<HmacSha256> HmacSha256::start(std::span<const uint8_t> key) {
  gnutls_hmac_hd_t h = nullptr;
  if (gnutls_hmac_init(&h, GNUTLS_MAC_SHA256, key.data(), key.size()) != 0) return std::nullopt;
  return HmacSha256(h);
}

// The source is left null, so its destructor skips the deinit.
HmacSha256::HmacSha256(HmacSha256&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

HmacSha256::~HmacSha256() {
  if (handle_) gnutls_hmac_deinit(static_cast<gnutls_hmac_hd_t>(handle_), nullptr);
}

void HmacSha256::update(std::span<const uint8_t> data) {
  // Empty input is skipped without calling GnuTLS.
  if (data.empty()) return;
  if (gnutls_hmac(static_cast<gnutls_hmac_hd_t>(handle_), data.data(), data.size()) != 0) {
    fatal("HMAC accepts any input");
  }
}

Digest32 HmacSha256::finish() {
  Digest32 out{};
  gnutls_hmac_output(static_cast<gnutls_hmac_hd_t>(handle_), out.data());
  return out;
}

std::optional<std::vector<uint8_t>> hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                                std::span<const uint8_t> info, size_t length) {
  // HKDF-SHA-256 can produce at most 255 blocks of 32 bytes, so the largest valid length is 8160.
  if (length == 0 || length > 255 * 32) return std::nullopt;
  static constexpr std::array<uint8_t, 32> zero_salt{};
  gnutls_datum_t key = datum(ikm);
  gnutls_datum_t salt_d = datum(salt.empty() ? std::span<const uint8_t>(zero_salt) : salt);
  Digest32 prk{};
  // The extracted key is 32 bytes, one SHA-256 output.
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &key, &salt_d, prk.data()) != 0) return std::nullopt;
  gnutls_datum_t prk_d = datum(prk);
  gnutls_datum_t info_d = datum(info);
  std::vector<uint8_t> out(length);
  const int rc = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, out.data(), out.size());
  // The extracted key is wiped before the result of expand is checked, so it is cleared on both
  // paths.
  sodium_memzero(prk.data(), prk.size());
  if (rc != 0) return std::nullopt;
  return out;
}

bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty inputs are equal without calling sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  // Most significant byte first: 0x01020304 appends 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void put_text(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

uint32_t get_u32(std::span<const uint8_t> at) {
  // The caller must supply at least 4 bytes, or at least 8 for get_u64.
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

uint64_t get_u64(std::span<const uint8_t> at) {
  // The first four bytes form the high word.
  return (uint64_t{get_u32(at)} << 32) | get_u32(at.subspan(4));
}

}  // namespace qev::net::crypto
