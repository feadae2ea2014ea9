// The TLS library does its Ed25519 and X25519 work through nettle, whose Ed25519 verify
// (about 80 us here) and X25519 shared secret (about 50 us) are the largest single costs of a
// handshake; libsodium does the same in about half the time. A dial runs one verify, one
// signature and one shared secret per side, all on its critical path. These definitions take
// the place of nettle's four entry points for the TLS library (linked statically, the linker
// has them before it reads nettle's archive; shared, the executable's symbols come first in the
// dynamic linker's lookup) and give the same bytes: Ed25519 is deterministic and X25519 is a
// function.
//
// Key generation (`curve25519_mul_g`, once per side and dial, also on the critical path) is
// libsodium's Ed25519 fixed-base multiply, which uses precomputed tables (about 15 us against
// nettle's 26 and libsodium's own X25519 ladder's 31), mapped to the Montgomery form. The map
// works on the public point only, so it needs no constant-time arithmetic.
//
// The prototypes come from nettle's own headers inside `extern "C"`, so a nettle whose entry
// points change shape fails to compile here instead of being called wrongly.
#include <nettle/curve25519.h>
#include <nettle/eddsa.h>
#include <gmp.h>
#include <sodium.h>

#include <cstring>

#include "net/quic/core.hpp"

namespace qev::net::quic::detail {
void link_tls_curves() {}
}  // namespace qev::net::quic::detail

namespace {
// libsodium wants its initialisation before use, and the TLS library may call in first. Should
// it ever fail, the handshake fails: no signature verifies, no shared secret is usable.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// 2^255 - 19, made once and only read after (by any thread); never freed.
mpz_srcptr field_prime() {
  static const mpz_srcptr p = [] {
    static mpz_t v;
    mpz_init(v);
    mpz_ui_pow_ui(v, 2, 255);
    mpz_sub_ui(v, v, 19);
    return static_cast<mpz_srcptr>(v);
  }();
  return p;
}
}  // namespace

extern "C" {

void ed25519_sha512_sign(const uint8_t* pub, const uint8_t* priv, size_t length, const uint8_t* msg,
                         uint8_t* signature) {
  if (!sodium_ready()) {
    std::memset(signature, 0, ED25519_SIGNATURE_SIZE);
    return;
  }
  // libsodium's secret key is the seed followed by the public key, which nettle takes apart.
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  std::memcpy(sk, priv, 32);
  std::memcpy(sk + 32, pub, 32);
  crypto_sign_detached(signature, nullptr, msg, length, sk);
  sodium_memzero(sk, sizeof sk);
}

// nettle: 1 when valid. libsodium also refuses small-order keys and R points and
// non-canonical encodings, which no genuine signature carries.
int ed25519_sha512_verify(const uint8_t* pub, size_t length, const uint8_t* msg, const uint8_t* signature) {
  if (!sodium_ready()) return 0;
  return crypto_sign_verify_detached(signature, msg, length, pub) == 0 ? 1 : 0;
}

// X25519(n, 9): the clamped scalar times the Ed25519 base point, whose Montgomery u is
// (1 + y) / (1 - y) mod 2^255 - 19. Both clamp n the same way, and a clamped scalar never gives
// the neutral point (y = 1), so the inverse always exists.
void curve25519_mul_g(uint8_t* q, const uint8_t* n) {
  uint8_t ed[32];
  if (!sodium_ready() || crypto_scalarmult_ed25519_base(ed, n) != 0) {
    // Only an all-zero n is refused there; the ladder takes any scalar.
    if (!sodium_ready() || crypto_scalarmult_curve25519_base(q, n) != 0) std::memset(q, 0, CURVE25519_SIZE);
    return;
  }
  ed[31] &= 0x7f;  // the sign of x, which u does not depend on
  const mpz_srcptr p = field_prime();
  mpz_t y, num, den;
  mpz_inits(y, num, den, nullptr);
  mpz_import(y, 32, -1, 1, 0, 0, ed);
  mpz_add_ui(num, y, 1);
  mpz_ui_sub(den, 1, y);
  mpz_mod(den, den, p);
  bool ok = mpz_invert(den, den, p) != 0;
  mpz_mul(num, num, den);
  mpz_mod(num, num, p);
  std::memset(q, 0, CURVE25519_SIZE);
  if (ok) mpz_export(q, nullptr, -1, 1, 0, 0, num);
  mpz_clears(y, num, den, nullptr);
}

void curve25519_mul(uint8_t* q, const uint8_t* n, const uint8_t* p) {
  // libsodium refuses a small-order point without writing the result; X25519 of such a point
  // with a clamped scalar is all zeros, which is what nettle writes and what the TLS library
  // then refuses as a shared secret.
  if (!sodium_ready() || crypto_scalarmult_curve25519(q, n, p) != 0) std::memset(q, 0, CURVE25519_SIZE);
}

}  // extern "C"
