/*
 * Turns byte spans and text into lowercase hex, and hashes them with SHA-256 before hex-encoding
 * the 32-byte digest.
 */
#include "daemon/machine/release.hpp"

#include "net/crypto.hpp"

namespace qev::release {

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first: byte 0x3a gives '3' then 'a'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) { return hex(net::crypto::sha256(bytes)); }

std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace qev::release
