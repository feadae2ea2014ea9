#pragma once
// The responder (side B) of SPAKE2 over the Ed25519 group, and the check of the initiator's
// key confirmation. The joining machine plays side A with the same construction.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/pairing/transcript.hpp"
#include "proto/identity.hpp"

namespace qev::net::pairing::spake {

inline constexpr size_t MSG_LEN = 33;
inline constexpr uint8_t SIDE_A = 0x41;
inline constexpr uint8_t SIDE_B = 0x42;

using SessionKey = std::array<uint8_t, 32>;
using Message = std::array<uint8_t, MSG_LEN>;
using Scalar = std::array<uint8_t, 32>;
using Point = std::array<uint8_t, 32>;

// Fixed blinding elements (compressed Edwards points): side A blinds with M, side B with N.
extern const Point M;
extern const Point N;

class SpakeError {
 public:
  enum class Kind { Handshake, ConfirmFailed };
  static SpakeError handshake(std::string refusal) { return SpakeError(Kind::Handshake, std::move(refusal)); }
  static SpakeError confirm_failed() { return SpakeError(Kind::ConfirmFailed, {}); }
  Kind kind() const { return kind_; }
  // The SPAKE2 refusal text of a Handshake error; empty otherwise.
  const std::string& refusal() const { return refusal_; }
  std::string message() const;
  bool operator==(const SpakeError&) const = default;

 private:
  SpakeError(Kind k, std::string r) : kind_(k), refusal_(std::move(r)) {}
  Kind kind_;
  std::string refusal_;
};

// Kept by the ceremony between sending Spake2 and receiving Confirm.
struct PendingConfirm {
  transcript::TranscriptContext ctx;
  SessionKey key{};
  std::vector<uint8_t> msg_a;
  Message msg_b{};
};

struct SpakeResponse {
  PendingConfirm pending;
  Message msg{};
  transcript::ConfirmTag tag{};
};

struct Confirmed {
  SessionKey key{};
  identity::PublicKey initiator_key;
};

// HKDF-SHA-256 of the password (empty salt, info "SPAKE2 pw") to 48 bytes, read big-endian and
// reduced modulo the group order; little-endian result as libsodium takes scalars.
[[nodiscard]] Scalar password_scalar(std::span<const uint8_t> password);

// Session key: SHA-256 over SHA-256(pw) | SHA-256(idA) | SHA-256(idB) | X | Y | K.
[[nodiscard]] SessionKey session_key(std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                                     std::span<const uint8_t> id_b, std::span<const uint8_t, 32> x,
                                     std::span<const uint8_t, 32> y, std::span<const uint8_t, 32> k);

// Draws a fresh secret on every call, so identical inputs give different results.
[[nodiscard]] std::expected<SpakeResponse, SpakeError> respond(transcript::TranscriptContext ctx,
                                                               std::string_view code_text,
                                                               std::span<const uint8_t> msg_a);
// Consumes the pending state whatever the outcome.
[[nodiscard]] std::expected<Confirmed, SpakeError> verify_confirm(PendingConfirm pending,
                                                                  std::span<const uint8_t> received_tag);

}  // namespace qev::net::pairing::spake
