#pragma once
// What both sides of a pairing ceremony fix before SPAKE2, the SPAKE2 identities built from it,
// and the key-confirmation tags bound to it.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/crypto.hpp"
#include "proto/identity.hpp"

namespace qev::net::pairing::transcript {

inline constexpr size_t TAG_LEN = 32;
using ConfirmTag = std::array<uint8_t, TAG_LEN>;

enum class Role { Initiator, Responder };

// "initiator" or "responder".
[[nodiscard]] std::string_view role_name(Role role);

struct TranscriptContext {
  std::string subnet;
  uint64_t epoch = 0;
  // The joiner's step from its Hello, not the host's own.
  uint64_t step = 0;
  identity::PublicKey initiator_key;
  identity::PublicKey responder_key;
};

// A u32 big-endian byte count, then the bytes.
void put_lp(std::vector<uint8_t>& out, std::span<const uint8_t> field);
void mac_lp(crypto::HmacSha256& mac, std::span<const uint8_t> field);

// The code text's bytes, unchanged.
[[nodiscard]] std::vector<uint8_t> password(std::string_view code_text);
[[nodiscard]] std::vector<uint8_t> identity(const TranscriptContext& ctx, Role role);
// msg_a is always the initiator's SPAKE2 message and msg_b the responder's.
[[nodiscard]] ConfirmTag confirm_tag(const TranscriptContext& ctx, std::span<const uint8_t> key, Role role,
                                     std::span<const uint8_t> msg_a, std::span<const uint8_t> msg_b);
[[nodiscard]] bool verify_confirm_tag(const TranscriptContext& ctx, std::span<const uint8_t> key, Role role,
                                      std::span<const uint8_t> msg_a, std::span<const uint8_t> msg_b,
                                      std::span<const uint8_t> received);

}  // namespace qev::net::pairing::transcript
