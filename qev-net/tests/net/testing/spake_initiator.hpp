/*
 * A test-only SPAKE2 joiner: the constructor derives the password scalar w from the pairing code
 * and builds message A as x·G + w·M behind a side byte. finish() then checks the responder's
 * 33-byte reply, removes w·N, multiplies by x and hashes a fixed transcript into the session key.
 * confirm_tag() reuses the stored message for the Confirm step. Call order is construct,
 * message(), finish(), confirm_tag().
 */
#pragma once
// A test-only joining side (SPAKE2 side A) built straight from the construction, sharing no
// group code with the responder, so the two can be checked against each other.
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/crypto.hpp"
#include "net/pairing/transcript.hpp"

namespace qev::testsupport {

// Keeps w, x and message A for its whole life, so finish() can be called more than once on
// different replies.
class SpakeInitiator {
 public:
  using Bytes32 = std::array<uint8_t, 32>;
  using Message = std::array<uint8_t, 33>;

  static Bytes32 point(std::string_view hex) {
    Bytes32 p{};
    // Reads two hex characters per byte, so `hex` must hold at least 64 characters; std::stoi
    // throws on anything else.
    for (size_t i = 0; i < 32; ++i) p[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return p;
  }
  static Bytes32 m() { return point("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312"); }
  static Bytes32 n() { return point("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3"); }

  // w = (hi·2^256 + lo) mod l for the 48-byte big-endian HKDF output, by scalar arithmetic
  // rather than one wide reduction.
  static Bytes32 password_scalar(std::span<const uint8_t> pw) {
    const std::string_view info = "SPAKE2 pw";
    // HKDF with an empty salt gives 48 bytes, and *okm is used unchecked.
    auto okm = net::crypto::hkdf_sha256(pw, {}, std::span(reinterpret_cast<const uint8_t*>(info.data()), info.size()), 48);
    std::array<uint8_t, 64> hi{}, lo{}, two256{};
    // libsodium scalars are little-endian, so the first 16 big-endian bytes are reversed into a
    // 64-byte buffer that scalar_reduce accepts.
    for (size_t i = 0; i < 16; ++i) hi[i] = (*okm)[15 - i];
    for (size_t i = 0; i < 32; ++i) lo[i] = (*okm)[47 - i];
    // Byte 32 set in a little-endian buffer is 2^256; reducing it gives the constant c that hi is
    // multiplied by.
    two256[32] = 1;
    Bytes32 hi_r, lo_r, c, prod, w;
    crypto_core_ed25519_scalar_reduce(hi_r.data(), hi.data());
    crypto_core_ed25519_scalar_reduce(lo_r.data(), lo.data());
    crypto_core_ed25519_scalar_reduce(c.data(), two256.data());
    crypto_core_ed25519_scalar_mul(prod.data(), hi_r.data(), c.data());
    crypto_core_ed25519_scalar_add(w.data(), prod.data(), lo_r.data());
    return w;
  }

  // `x` fixes the secret scalar (little-endian) instead of drawing one; a zero x sends w·M.
  SpakeInitiator(net::pairing::transcript::TranscriptContext ctx, std::string_view code,
                 std::optional<Bytes32> x = std::nullopt)
      : ctx_(std::move(ctx)), pw_(net::pairing::transcript::password(code)) {
    // Must run before any libsodium call below.
    if (sodium_init() < 0) std::abort();
    w_ = password_scalar(pw_);
    if (x) {
      x_ = *x;
    } else {
      crypto_core_ed25519_scalar_random(x_.data());
    }
    Bytes32 xg{}, wm{}, big_x{};
    // The base multiply fails on a zero scalar, so the identity point's encoding (first byte 1,
    // the rest zero) is used for x·G instead.
    if (sodium_is_zero(x_.data(), 32)) {
      xg = Bytes32{1};
    } else {
      crypto_scalarmult_ed25519_base_noclamp(xg.data(), x_.data());
    }
    const Bytes32 mm = m();
    // Aborts if w·M fails in libsodium, for example when w reduces to zero.
    if (crypto_scalarmult_ed25519_noclamp(wm.data(), w_.data(), mm.data()) != 0) std::abort();
    crypto_core_ed25519_add(big_x.data(), xg.data(), wm.data());
    // The side byte is followed by the 32-byte point X; finish() expects 0x42 in the same place on
    // the reply.
    msg_[0] = 0x41;
    std::copy(big_x.begin(), big_x.end(), msg_.begin() + 1);
  }

  const Message& message() const { return msg_; }
  const net::pairing::transcript::TranscriptContext& context() const { return ctx_; }

  // The session key, or the refusal text.
  std::expected<Bytes32, std::string> finish(std::span<const uint8_t> msg_b) const {
    if (msg_b.size() != 33) return std::unexpected("invalid length");
    if (msg_b[0] != 0x42) return std::unexpected("bad side");
    Bytes32 y{};
    std::copy(msg_b.begin() + 1, msg_b.end(), y.begin());
    // Rejects encodings libsodium does not take as a valid main-subgroup point before any
    // arithmetic on Y.
    if (crypto_core_ed25519_is_valid_point(y.data()) != 1) return std::unexpected("corrupt message");
    Bytes32 wn{}, t{}, k{};
    const Bytes32 nn = n();
    if (crypto_scalarmult_ed25519_noclamp(wn.data(), w_.data(), nn.data()) != 0) std::abort();
    crypto_core_ed25519_sub(t.data(), y.data(), wn.data());
    // Fails when x·T is the identity, which includes a zero x; this is reported as a corrupt
    // message.
    if (crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), t.data()) != 0) return std::unexpected("corrupt message");
    using net::pairing::transcript::Role;
    // The transcript is the hash of pw, the hashes of both identities, then X (without its side
    // byte), Y and K: 3·32 + 32 + 32 + 32 = 192 bytes, hashed once more into the key.
    std::vector<uint8_t> tr;
    for (auto part : {net::crypto::sha256(pw_), net::crypto::sha256(net::pairing::transcript::identity(ctx_, Role::Initiator)),
                      net::crypto::sha256(net::pairing::transcript::identity(ctx_, Role::Responder))}) {
      tr.insert(tr.end(), part.begin(), part.end());
    }
    tr.insert(tr.end(), msg_.begin() + 1, msg_.end());
    tr.insert(tr.end(), y.begin(), y.end());
    tr.insert(tr.end(), k.begin(), k.end());
    return net::crypto::sha256(tr);
  }

  // The joiner's Confirm tag for a finished exchange.
  net::pairing::transcript::ConfirmTag confirm_tag(const Bytes32& key, std::span<const uint8_t> msg_b) const {
    // Passes the full 33-byte message, side byte included, unlike the transcript.
    return net::pairing::transcript::confirm_tag(ctx_, key, net::pairing::transcript::Role::Initiator, msg_, msg_b);
  }

 private:
  net::pairing::transcript::TranscriptContext ctx_;
  // The password bytes derived from the pairing code; they are hashed into the transcript, and w
  // comes from them.
  std::vector<uint8_t> pw_;
  Bytes32 w_{};
  Bytes32 x_{};
  Message msg_{};
};

}  // namespace qev::testsupport
