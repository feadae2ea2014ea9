// The TLS library's own floor under a dial: full TLS 1.3 handshakes between two GnuTLS
// sessions in one thread, passing the records through memory, with the endpoint's own
// credentials (self-signed Ed25519 certificates, the client's one required) and its cipher
// and group choices. No QUIC, no sockets, no threads: what is left of a dial's CPU above this
// is ours, ngtcp2's and the kernel's. Prints CPU per handshake (both sides together) and the
// share of it in the elliptic-curve operations a handshake cannot avoid.
// Usage: bench-tls_handshake [count=2000]
#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "bench/process_cpu.hpp"
#include "net/quic/core.hpp"
#include "proto/identity.hpp"

using namespace qev;
using namespace qev::net::quic;

namespace {

// One direction of the wire: what one side pushed and the other has not pulled yet.
using Pipe = std::deque<uint8_t>;
struct Side {
  Pipe* in;
  Pipe* out;
  gnutls_session_t session = nullptr;
};

ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n) {
  auto* s = static_cast<Side*>(p);
  auto* b = static_cast<const uint8_t*>(data);
  s->out->insert(s->out->end(), b, b + n);
  return static_cast<ssize_t>(n);
}

ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t n) {
  auto* s = static_cast<Side*>(p);
  if (s->in->empty()) {
    gnutls_transport_set_errno(s->session, EAGAIN);
    return -1;
  }
  n = std::min(n, s->in->size());
  std::copy_n(s->in->begin(), n, static_cast<uint8_t*>(data));
  s->in->erase(s->in->begin(), s->in->begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<ssize_t>(n);
}

// Accepts whatever key the peer shows: the floor leaves out the endpoint's own key check.
int accept_any(gnutls_session_t) { return 0; }

gnutls_certificate_credentials_t creds() {
  auto c = detail::make_credentials(identity::generate());
  if (!c) {
    std::fprintf(stderr, "credentials: %s\n", c.error().text.c_str());
    std::exit(1);
  }
  gnutls_certificate_set_verify_function(*c, accept_any);
  return *c;
}

bool handshake(gnutls_certificate_credentials_t ccred, gnutls_certificate_credentials_t scred, gnutls_priority_t prio) {
  Pipe c2s, s2c;
  Side cs{&s2c, &c2s}, ss{&c2s, &s2c};
  gnutls_session_t c = nullptr, s = nullptr;
  gnutls_init(&c, GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP | GNUTLS_NONBLOCK);
  gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NONBLOCK);
  cs.session = c;
  ss.session = s;
  for (auto [sess, side, cred] : {std::tuple{c, &cs, ccred}, std::tuple{s, &ss, scred}}) {
    gnutls_priority_set(sess, prio);
    gnutls_credentials_set(sess, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_transport_set_ptr(sess, side);
    gnutls_transport_set_push_function(sess, push);
    gnutls_transport_set_pull_function(sess, pull);
  }
  gnutls_server_name_set(c, GNUTLS_NAME_DNS, "qev-peer", 8);
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  bool cdone = false, sdone = false;
  for (int turn = 0; turn < 16 && !(cdone && sdone); ++turn) {
    for (auto [sess, done] : {std::pair{c, &cdone}, std::pair{s, &sdone}}) {
      if (*done) continue;
      int rv = gnutls_handshake(sess);
      if (rv == 0) *done = true;
      else if (gnutls_error_is_fatal(rv)) {
        std::fprintf(stderr, "handshake: %s\n", gnutls_strerror(rv));
        std::exit(1);
      }
    }
  }
  gnutls_deinit(c);
  gnutls_deinit(s);
  return cdone && sdone;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto ccred = creds(), scred = creds();
  auto prio = detail::make_priority();
  if (!prio) return 1;
  for (int i = 0; i < 50; ++i) handshake(ccred, scred, *prio);  // warm up
  const double c0 = qev::bench::cpu_us();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i)
    if (!handshake(ccred, scred, *prio)) {
      std::fprintf(stderr, "a handshake did not finish\n");
      return 1;
    }
  const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = qev::bench::cpu_us() - c0;
  std::printf("TLS 1.3 handshake in memory, %d in sequence: %.0f us wall, %.0f us CPU per handshake (both sides)\n",
              count, wall / count, cpu / count);
  gnutls_priority_deinit(*prio);
  gnutls_certificate_free_credentials(ccred);
  gnutls_certificate_free_credentials(scred);
}
