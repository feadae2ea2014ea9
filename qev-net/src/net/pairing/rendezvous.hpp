#pragma once
// Rendezvous derivation: every machine that knows a subnet's name and the current TOTP step
// derives the same 32-byte secret, and from it the identity of that step's meeting point.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qev::net::pairing::rendezvous {

inline constexpr std::string_view kSecretLabel = "qev-core/pairing/rendezvous/v1";

using Secret = std::array<uint8_t, 32>;

// The bytes hashed into the secret: label, u32 BE name length, name, u64 BE step.
[[nodiscard]] std::vector<uint8_t> secret_input(std::string_view subnet, uint64_t step);
[[nodiscard]] Secret secret(std::string_view subnet, uint64_t step);

}  // namespace qev::net::pairing::rendezvous
