#pragma once
// Hex and SHA-256 hex helpers of the machine identifier.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qev::release {

// Lowercase, two characters per byte.
[[nodiscard]] std::string hex(std::span<const uint8_t> bytes);
// SHA-256 of the bytes as 64 lowercase hex characters.
[[nodiscard]] std::string sha256_hex(std::span<const uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view text);

}  // namespace qev::release
