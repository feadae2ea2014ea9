// The ngtcp2 callbacks a raw test client needs before it adds its own: the crypto helpers of
// the endpoint's client side, and random bytes and connection IDs from GnuTLS.
#pragma once

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>

#include "net/quic/core.hpp"

namespace qev::testing {

inline ngtcp2_callbacks raw_client_callbacks() {
  ngtcp2_callbacks cb = net::quic::detail::crypto_callbacks(true);
  cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, d, n); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    cid->datalen = len;
    gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len);
    gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  return cb;
}

}  // namespace qev::testing
