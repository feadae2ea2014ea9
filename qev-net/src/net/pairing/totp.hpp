#pragma once
// Time steps and one-time codes of the pairing ceremony (HOTP with the step as counter).
#include <cstdint>
#include <span>

namespace qev::net::pairing::totp {

inline constexpr uint64_t STEP_SECONDS = 30;
inline constexpr size_t TOTP_SEED_LEN = 20;

[[nodiscard]] uint64_t step(uint64_t unix_seconds);
// True when the steps differ by at most one, without wrapping at the u64 ends.
[[nodiscard]] bool within_window(uint64_t a, uint64_t b);
// `digits` is at most 9; the code is below 10 to that power.
[[nodiscard]] uint32_t code(std::span<const uint8_t, TOTP_SEED_LEN> seed, uint64_t step, uint32_t digits);

}  // namespace qev::net::pairing::totp
