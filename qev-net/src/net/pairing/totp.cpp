/*
 * Maps Unix seconds to 30-second steps and derives one-time codes. A code is the HMAC-SHA1 of the
 * seed over the step as an 8-byte counter, dynamically truncated to 31 bits and then reduced
 * modulo 10^digits. For example, step(59) is 1 and step(60) is 2.
 */
#include "net/pairing/totp.hpp"

#include <vector>

#include "net/crypto.hpp"
#include "proto/fatal.hpp"

namespace qev::net::pairing::totp {

uint64_t step(uint64_t unix_seconds) { return unix_seconds / STEP_SECONDS; }

// within_window(5, 6) is true and within_window(5, 7) is false. Subtracting the smaller from the
// larger avoids unsigned wrap.
bool within_window(uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) <= 1; }

uint32_t code(std::span<const uint8_t, TOTP_SEED_LEN> seed, uint64_t step, uint32_t digits) {
  // 10^10 no longer fits 32 bits; no caller asks for more than 9 digits.
  if (digits > 9) fatal("TOTP codes have at most 9 digits");
  std::vector<uint8_t> counter;
  counter.reserve(8);
  crypto::put_u64(counter, step);
  const auto mac = crypto::hmac_sha1(seed, counter);
  // The low nibble of the last byte gives an offset from 0 to 15, so the 4-byte read ends by byte
  // 18 of the 20-byte MAC.
  const size_t offset = mac[19] & 0x0F;
  // The top bit is cleared, leaving a value below 2^31.
  const uint32_t value = crypto::get_u32(std::span(mac).subspan(offset, 4)) & 0x7FFFFFFFu;
  uint32_t modulus = 1;
  // Six digits give a modulus of 1000000. Zero digits give 1, so the code is always 0.
  for (uint32_t i = 0; i < digits; ++i) modulus *= 10;
  return value % modulus;
}

}  // namespace qev::net::pairing::totp
