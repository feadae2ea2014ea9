/*
 * Plays side B of SPAKE2. respond turns the code text into the scalar w and sends Y = y·G + w·N.
 * It then checks A's message X, computes K = y·(X − w·M), hashes the transcript into a session
 * key, and computes the responder's confirm tag. The key and both messages are returned as pending
 * state. verify_confirm later checks the initiator's tag against that state and yields the key
 * together with the initiator's public key. Secret buffers are Wiped arrays that zero themselves
 * on every exit path, and libsodium is initialised once before any use.
 */
#include "net/pairing/spake.hpp"

#include <sodium.h>

#include <algorithm>

#include "net/crypto.hpp"
#include "proto/fatal.hpp"

namespace qev::net::pairing::spake {

// Enters only as w·M, subtracted from the initiator's X. The joining machine must blind with these
// exact bytes.
const Point M = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
// Enters only as w·N, added into Y. The initiator must remove the same w·N.
const Point N = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

namespace {

constexpr std::string_view PW_INFO = "SPAKE2 pw";
// The 48 output bytes fill the low end of libsodium's 64-byte reduction input; the top 16 bytes
// stay zero.
constexpr size_t PW_HASH_LEN = 48;
// The neutral element's encoding (y = 1).
constexpr Point IDENTITY = {1};

void ensure_sodium() {
  // The static is initialised only once per process, but a failed initialisation aborts on every
  // later call too.
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("libsodium could not be initialised");
}

// s·P, with the neutral element for a zero scalar (libsodium refuses that product).
// False when P is not a valid prime-order point or the product is the neutral element.
bool mul(Point& out, const Scalar& s, const Point& p) {
  if (sodium_is_zero(s.data(), s.size())) {
    out = IDENTITY;
    return true;
  }
  // The noclamp variant uses the scalar exactly as given, so the reduced w is not altered.
  return crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) == 0;
}

// Zeroes the array in its destructor, so early returns and fatal-free exits still wipe y and K.
template <size_t Len>
struct Wiped : std::array<uint8_t, Len> {
  ~Wiped() { sodium_memzero(this->data(), Len); }
};

}  // namespace

std::string SpakeError::message() const {
  switch (kind_) {
    case Kind::Handshake:
      return "SPAKE2 handshake failed: " + refusal_;
    case Kind::ConfirmFailed:
      return "key confirmation failed \xE2\x80\x94 pairing aborted";
  }
  return {};
}

Scalar password_scalar(std::span<const uint8_t> password) {
  ensure_sodium();
  // The info string is the label's raw bytes, with no terminator.
  const std::span<const uint8_t> info(reinterpret_cast<const uint8_t*>(PW_INFO.data()), PW_INFO.size());
  auto okm = crypto::hkdf_sha256(password, {}, info, PW_HASH_LEN);
  if (!okm) fatal("48 bytes is a valid HKDF-SHA-256 output length");
  // libsodium reduces a 64-byte little-endian number: reverse the big-endian bytes into it.
  Wiped<crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  // okm[0], the most significant byte, lands at wide[47], and okm[47] lands at wide[0].
  std::reverse_copy(okm->begin(), okm->end(), wide.begin());
  sodium_memzero(okm->data(), okm->size());
  Scalar w{};
  // Reduces the 64-byte number modulo the group order into a 32-byte scalar.
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  return w;
}

SessionKey session_key(std::span<const uint8_t> password, std::span<const uint8_t> id_a, std::span<const uint8_t> id_b,
                       std::span<const uint8_t, 32> x, std::span<const uint8_t, 32> y, std::span<const uint8_t, 32> k) {
  std::vector<uint8_t> t;
  t.reserve(192);
  // Each of the six fields is exactly 32 bytes (192 in total), so no length prefixes are needed.
  crypto::put_bytes(t, crypto::sha256(password));
  crypto::put_bytes(t, crypto::sha256(id_a));
  crypto::put_bytes(t, crypto::sha256(id_b));
  crypto::put_bytes(t, x);
  crypto::put_bytes(t, y);
  crypto::put_bytes(t, k);
  const SessionKey key = crypto::sha256(t);
  // t contains K, so it is wiped before being freed.
  sodium_memzero(t.data(), t.size());
  return key;
}

std::expected<SpakeResponse, SpakeError> respond(transcript::TranscriptContext ctx, std::string_view code_text,
                                                 std::span<const uint8_t> msg_a) {
  ensure_sodium();
  const auto pw = transcript::password(code_text);
  const auto id_a = transcript::identity(ctx, transcript::Role::Initiator);
  const auto id_b = transcript::identity(ctx, transcript::Role::Responder);
  const Scalar w = password_scalar(pw);

  // Y = y·G + w·N. A zero y would make y·G the neutral element; draw again (never in practice).
  Wiped<32> y{};
  Point y_g{};
  do {
    crypto_core_ed25519_scalar_random(y.data());
  } while (crypto_scalarmult_ed25519_base_noclamp(y_g.data(), y.data()) != 0);
  Point w_n{};
  if (!mul(w_n, w, N)) fatal("N is a prime-order group element");
  Point big_y{};
  if (crypto_core_ed25519_add(big_y.data(), y_g.data(), w_n.data()) != 0) fatal("group elements add");
  Message msg_b{};
  // The message is one side byte followed by the 32-byte compressed Y.
  msg_b[0] = SIDE_B;
  std::copy(big_y.begin(), big_y.end(), msg_b.begin() + 1);

  // Y is computed before msg_a is checked. The checks run in order: length, then side byte, then
  // point validity.
  if (msg_a.size() != MSG_LEN) return std::unexpected(SpakeError::handshake("invalid length"));
  if (msg_a[0] != SIDE_A) return std::unexpected(SpakeError::handshake("bad side"));
  Point x{};
  std::copy(msg_a.begin() + 1, msg_a.end(), x.begin());
  // Off the curve, non-canonical, of small order or outside the prime-order subgroup.
  if (crypto_core_ed25519_is_valid_point(x.data()) != 1) return std::unexpected(SpakeError::handshake("corrupt message"));

  // K = y·(X − w·M).
  Point w_m{};
  if (!mul(w_m, w, M)) fatal("M is a prime-order group element");
  Point unblinded{};
  if (crypto_core_ed25519_sub(unblinded.data(), x.data(), w_m.data()) != 0) {
    return std::unexpected(SpakeError::handshake("corrupt message"));
  }
  // X = w·M leaves nothing to multiply: a peer that knows w and sends x = 0 gets refused.
  Wiped<32> k{};
  if (crypto_scalarmult_ed25519_noclamp(k.data(), y.data(), unblinded.data()) != 0) {
    return std::unexpected(SpakeError::handshake("corrupt message"));
  }
  // X is the initiator's point and big_y is this side's. Both sides must pass them in this order
  // to get the same key.
  const SessionKey key = session_key(pw, id_a, id_b, x, big_y, k);
  // This tag uses the responder role name, while verify_confirm expects the initiator's, so a tag
  // echoed back to its sender fails.
  const auto tag = transcript::confirm_tag(ctx, key, transcript::Role::Responder, msg_a, msg_b);

  // msg_a is copied into an owned vector because the span's bytes may not outlive this call.
  return SpakeResponse{PendingConfirm{std::move(ctx), key, std::vector<uint8_t>(msg_a.begin(), msg_a.end()), msg_b},
                       msg_b, tag};
}

std::expected<Confirmed, SpakeError> verify_confirm(PendingConfirm pending, std::span<const uint8_t> received_tag) {
  const PendingConfirm p = std::move(pending);
  // A tag of the wrong length is refused inside verify_confirm_tag before any MAC is computed.
  const bool ok = transcript::verify_confirm_tag(p.ctx, p.key, transcript::Role::Initiator, p.msg_a, p.msg_b, received_tag);
  if (!ok) return std::unexpected(SpakeError::confirm_failed());
  // The initiator's public key comes from the transcript context that the tag has just
  // authenticated.
  return Confirmed{p.key, p.ctx.initiator_key};
}

}  // namespace qev::net::pairing::spake
