// TLS 1.3 for QUIC on GnuTLS: the endpoint's self-signed Ed25519 certificate, the check of
// the peer's certificate key, and the per-connection session setup.
#include "net/quic/core.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <span>

namespace qev::net::quic::detail {

namespace {

const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
// SNI cannot carry an IP address; peers are identified by key, so the name is fixed.
const char* kServerName = "qev-peer";

struct GnutlsGuard {
  gnutls_privkey_t priv = nullptr;
  gnutls_x509_privkey_t xpriv = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_t pub = nullptr;
  ~GnutlsGuard() {
    if (priv) gnutls_privkey_deinit(priv);
    if (xpriv) gnutls_x509_privkey_deinit(xpriv);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (pub) gnutls_pubkey_deinit(pub);
  }
};

ConnCore* conn_of_session(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref ? static_cast<ConnCore*>(ref->user_data) : nullptr;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

// Peers redial with the same certificate. The keys of the last 32 certificates read are kept
// by their exact bytes, so a redial skips parsing its certificate and checking its key a
// second time (the TLS library parses it for its own signature check anyway). Exact bytes
// give exactly what a parse gives; only certificates that hold a valid Ed25519 key are kept.
class PeerKeys {
 public:
  std::optional<identity::PublicKey> find(std::span<const uint8_t> der) {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_)
      if (e.key && e.der.size() == der.size() && std::equal(der.begin(), der.end(), e.der.begin())) return e.key;
    return std::nullopt;
  }
  void put(std::span<const uint8_t> der, const identity::PublicKey& key) {
    if (der.size() > kMaxDer) return;
    std::lock_guard lk(mu_);
    auto& e = entries_[next_++ % entries_.size()];
    e.der.assign(der.begin(), der.end());
    e.key = key;
  }

 private:
  static constexpr size_t kMaxDer = 2048;
  struct Entry {
    std::vector<uint8_t> der;
    std::optional<identity::PublicKey> key;
  };
  std::mutex mu_;
  std::array<Entry, 32> entries_;
  size_t next_ = 0;
};

PeerKeys& peer_keys() {
  static PeerKeys keys;
  return keys;
}

// The Ed25519 key of a DER certificate, or the reason there is none.
std::expected<identity::Bytes32, const char*> read_peer_key(const gnutls_datum_t& der) {
  GnutlsGuard g;
  if (gnutls_x509_crt_init(&g.crt) < 0 || gnutls_x509_crt_import(g.crt, &der, GNUTLS_X509_FMT_DER) < 0 ||
      gnutls_pubkey_init(&g.pub) < 0 || gnutls_pubkey_import_x509(g.pub, g.crt, 0) < 0)
    return std::unexpected("the peer's certificate is unreadable");
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  int rv = gnutls_pubkey_export_ecc_raw2(g.pub, &curve, &x, &y, 0);
  bool ok = rv >= 0 && curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
  identity::Bytes32 key{};
  if (ok) std::memcpy(key.data(), x.data, 32);
  if (x.data) gnutls_free(x.data);
  if (y.data) gnutls_free(y.data);
  if (!ok) return std::unexpected("the peer's certificate does not hold an Ed25519 key");
  return key;
}

int verify_peer(gnutls_session_t session) {
  ConnCore* c = conn_of_session(session);
  if (!c) return -1;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n < 1) {
    c->verify_failure = "the peer sent no certificate";
    return -1;
  }
  std::span<const uint8_t> der(certs[0].data, certs[0].size);
  auto key = peer_keys().find(der);
  if (!key) {
    auto read = read_peer_key(certs[0]);
    if (!read) {
      c->verify_failure = read.error();
      return -1;
    }
    auto valid = identity::public_key_from_bytes(*read);
    if (!valid) {
      c->verify_failure = "the peer's certificate does not hold a valid Ed25519 key";
      return -1;
    }
    key = *valid;
    peer_keys().put(der, *key);
  }
  if (c->client && key->bytes() != c->expected_id) {
    c->verify_failure = "the server's key " + identity::hex_encode(key->bytes()) + " is not the dialed peer's id";
    return -1;
  }
  c->remote_key = *key;
  return 0;
}

}  // namespace

Result<gnutls_certificate_credentials_t> make_credentials(const identity::IdentityKey& key) {
  link_tls_curves();
  auto fail = [](const char* what, int rv) {
    return std::unexpected(err(Error::Kind::Other, std::string("certificate: ") + what + ": " + gnutls_strerror(rv)));
  };
  auto seed = identity::secret_bytes(key);
  auto pubb = key.public_key().bytes();
  GnutlsGuard g;
  int rv = gnutls_privkey_init(&g.priv);
  if (rv < 0) return fail("privkey_init", rv);
  gnutls_datum_t x{pubb.data(), 32};
  gnutls_datum_t k{seed.data(), 32};
  rv = gnutls_privkey_import_ecc_raw(g.priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  std::fill(seed.begin(), seed.end(), 0);
  if (rv < 0) return fail("import key", rv);
  if ((rv = gnutls_x509_crt_init(&g.crt)) < 0) return fail("crt_init", rv);
  gnutls_x509_crt_set_version(g.crt, 3);
  uint8_t serial[16];
  random_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  gnutls_x509_crt_set_serial(g.crt, serial, sizeof serial);
  time_t now = time(nullptr);
  gnutls_x509_crt_set_activation_time(g.crt, now - 24 * 3600);
  gnutls_x509_crt_set_expiration_time(g.crt, now + 3650LL * 24 * 3600);
  gnutls_x509_crt_set_dn_by_oid(g.crt, GNUTLS_OID_X520_COMMON_NAME, 0, kServerName, strlen(kServerName));
  // The extensions of an ordinary self-signed end-entity certificate: some TLS stacks refuse
  // a certificate without them, even though the peer's key is all we check.
  if ((rv = gnutls_x509_crt_set_basic_constraints(g.crt, 0, -1)) < 0) return fail("basic constraints", rv);
  if ((rv = gnutls_x509_crt_set_key_usage(g.crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0) return fail("key usage", rv);
  if ((rv = gnutls_x509_crt_set_subject_alt_name(g.crt, GNUTLS_SAN_DNSNAME, kServerName, strlen(kServerName),
                                                 GNUTLS_FSAN_SET)) < 0)
    return fail("subject alt name", rv);
  if ((rv = gnutls_pubkey_init(&g.pub)) < 0) return fail("pubkey_init", rv);
  if ((rv = gnutls_pubkey_import_privkey(g.pub, g.priv, 0, 0)) < 0) return fail("pubkey_import", rv);
  if ((rv = gnutls_x509_crt_set_pubkey(g.crt, g.pub)) < 0) return fail("set_pubkey", rv);
  if ((rv = gnutls_x509_crt_privkey_sign(g.crt, g.crt, g.priv, GNUTLS_DIG_UNKNOWN, 0)) < 0) return fail("sign", rv);
  if ((rv = gnutls_privkey_export_x509(g.priv, &g.xpriv)) < 0) return fail("export key", rv);
  gnutls_certificate_credentials_t cred = nullptr;
  if ((rv = gnutls_certificate_allocate_credentials(&cred)) < 0) return fail("credentials", rv);
  if ((rv = gnutls_certificate_set_x509_key(cred, &g.crt, 1, g.xpriv)) < 0) {
    gnutls_certificate_free_credentials(cred);
    return fail("set key", rv);
  }
  gnutls_certificate_set_verify_function(cred, verify_peer);
  return cred;
}

Result<gnutls_priority_t> make_priority() {
  gnutls_priority_t p = nullptr;
  if (int rv = gnutls_priority_init(&p, kPriority, nullptr); rv < 0)
    return std::unexpected(err(Error::Kind::Other, std::string("TLS setup: priority: ") + gnutls_strerror(rv)));
  return p;
}

Result<void> EndpointCore::setup_tls(ConnCore& c, const Bytes* client_alpn) {
  int rv = 0;
  // A client offers a key share of its first group only (X25519), not one of a second kind
  // too: one key generation less per dial. A server that wants another group still asks
  // for it with a retry.
  rv = gnutls_init(&c.session, (c.client ? GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA);
  auto tls_fail = [&](const char* what) {
    return std::unexpected(err(Error::Kind::Other, std::string("TLS setup: ") + what + ": " + gnutls_strerror(rv)));
  };
  if (rv < 0) return tls_fail("init");
  if ((rv = gnutls_priority_set(c.session, priority)) < 0) return tls_fail("priority");
  if ((rv = gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, cred)) < 0) return tls_fail("credentials");
  c.conn_ref.get_conn = get_conn;
  c.conn_ref.user_data = &c;
  gnutls_session_set_ptr(c.session, &c.conn_ref);
  if (c.client) {
    if (ngtcp2_crypto_gnutls_configure_client_session(c.session) != 0) return tls_fail("configure");
    gnutls_datum_t p{const_cast<uint8_t*>(client_alpn->data()), static_cast<unsigned>(client_alpn->size())};
    if ((rv = gnutls_alpn_set_protocols(c.session, &p, 1, 0)) < 0) return tls_fail("alpn");
    gnutls_server_name_set(c.session, GNUTLS_NAME_DNS, kServerName, strlen(kServerName));
  } else {
    if (ngtcp2_crypto_gnutls_configure_server_session(c.session) != 0) return tls_fail("configure");
    gnutls_certificate_server_set_request(c.session, GNUTLS_CERT_REQUIRE);
    if ((rv = gnutls_alpn_set_protocols(c.session, alpn_datums.data(), static_cast<unsigned>(alpn_datums.size()),
                                        GNUTLS_ALPN_MANDATORY)) < 0)
      return tls_fail("alpn");
  }
  return {};
}

}  // namespace qev::net::quic::detail
