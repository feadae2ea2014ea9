#pragma once
// Handshakes that never finish, at a steady rate: each attempt is a real QUIC v1 client
// (ngtcp2 + GnuTLS) that sends its first Initial, answers the server's Retry with the token it
// got, and then never says anything again. Attempts go round robin over the source addresses
// given (on loopback, any 127.x.y.z), from a thread of their own.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/crypto.hpp"
#include "net/testing/quic_client_callbacks.hpp"

namespace qev::testing {

class HandshakeFlood {
 public:
  using Addr = asio::ip::udp::endpoint;

  HandshakeFlood(Addr server, std::vector<asio::ip::address> sources, double per_second, std::string alpn)
      : server_(server), rate_(per_second), alpn_(std::move(alpn)) {
    gnutls_certificate_allocate_credentials(&cred_);
    for (const auto& a : sources) {
      int fd = ::socket(a.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      Addr local(a, 0);
      if (fd < 0 || ::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      socklen_t len = static_cast<socklen_t>(local.capacity());
      ::getsockname(fd, local.data(), &len);
      local.resize(len);
      socks_.push_back({fd, local});
    }
  }
  ~HandshakeFlood() {
    stop();
    for (auto& s : socks_) ::close(s.fd);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }
  HandshakeFlood(const HandshakeFlood&) = delete;
  HandshakeFlood& operator=(const HandshakeFlood&) = delete;

  // Whether every source address could be bound.
  bool ready(size_t sources) const { return socks_.size() == sources; }
  void start() {
    if (socks_.empty() || thread_.joinable()) return;
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t attempts() const { return attempts_; }
  uint64_t retries_answered() const { return answered_; }

 private:
  struct Sock {
    int fd;
    Addr local;
  };
  struct Attempt {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    ngtcp2_path_storage ps{};
    size_t sock = 0;
    std::chrono::steady_clock::time_point born;
    ~Attempt() {
      if (conn) ngtcp2_conn_del(conn);
      if (session) gnutls_deinit(session);
    }
  };
  using Key = std::string;

  static uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  static void fill(uint8_t* p, size_t n) { net::crypto::random_fill({p, n}); }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Attempt*>(ref->user_data)->conn; }

  std::unique_ptr<Attempt> make_attempt(size_t sock, Key& scid_key) {
    auto a = std::make_unique<Attempt>();
    a->sock = sock;
    a->born = std::chrono::steady_clock::now();
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = 18;
    fill(dcid.data, dcid.datalen);
    fill(scid.data, scid.datalen);
    scid_key.assign(reinterpret_cast<const char*>(scid.data), scid.datalen);
    ngtcp2_path_storage_init(&a->ps, socks_[sock].local.data(), socks_[sock].local.size(), server_.data(),
                             server_.size(), nullptr);
    ngtcp2_callbacks cb = raw_client_callbacks();
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_streams_bidi = 4;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    if (ngtcp2_conn_client_new(&a->conn, &dcid, &scid, &a->ps.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                               nullptr, a.get()) != 0)
      return nullptr;
    if (gnutls_init(&a->session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) < 0 ||
        gnutls_priority_set_direct(a->session,
                                   "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519",
                                   nullptr) < 0 ||
        gnutls_credentials_set(a->session, GNUTLS_CRD_CERTIFICATE, cred_) < 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(a->session) != 0)
      return nullptr;
    a->ref.get_conn = get_conn;
    a->ref.user_data = a.get();
    gnutls_session_set_ptr(a->session, &a->ref);
    gnutls_datum_t p{reinterpret_cast<unsigned char*>(alpn_.data()), static_cast<unsigned>(alpn_.size())};
    gnutls_alpn_set_protocols(a->session, &p, 1, 0);
    gnutls_server_name_set(a->session, GNUTLS_NAME_DNS, "qev-peer", 8);
    ngtcp2_conn_set_tls_native_handle(a->conn, a->session);
    return a;
  }

  // Writes what the attempt has to send now (its Initial) to the server.
  bool send_next(Attempt& a) {
    uint8_t buf[1500];
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_pkt(a.conn, &a.ps.path, &pi, buf, sizeof buf, now_ns());
    if (n <= 0) return false;
    return ::sendto(socks_[a.sock].fd, buf, static_cast<size_t>(n), 0, server_.data(),
                    static_cast<socklen_t>(server_.size())) == n;
  }

  void receive(size_t sock) {
    uint8_t buf[2048];
    for (;;) {
      Addr from;
      socklen_t len = static_cast<socklen_t>(from.capacity());
      ssize_t n = ::recvfrom(socks_[sock].fd, buf, sizeof buf, 0, from.data(), &len);
      if (n <= 0) return;
      ngtcp2_version_cid vc;
      if (ngtcp2_pkt_decode_version_cid(&vc, buf, static_cast<size_t>(n), 18) != 0) continue;
      auto it = live_.find(Key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
      if (it == live_.end()) continue;
      auto a = std::move(it->second);
      live_.erase(it);
      // A Retry (long header, type 3): answer it with the token, then fall silent. Anything
      // else (the server's first flight) is left unanswered too.
      if ((buf[0] & 0xf0) != 0xf0) continue;
      ngtcp2_pkt_info pi{};
      if (ngtcp2_conn_read_pkt(a->conn, &a->ps.path, &pi, buf, static_cast<size_t>(n), now_ns()) == 0 &&
          send_next(*a))
        ++answered_;
    }
  }

  void run() {
    const auto gap = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate_));
    auto next = std::chrono::steady_clock::now(), swept = next;
    size_t turn = 0;
    std::vector<pollfd> pfds(socks_.size());
    while (running_) {
      const auto now = std::chrono::steady_clock::now();
      for (int burst = 0; next <= now && burst < 64; ++burst, next += gap) {
        Key key;
        auto a = make_attempt(turn++ % socks_.size(), key);
        if (!a || !send_next(*a)) continue;
        ++attempts_;
        live_[key] = std::move(a);
      }
      if (next + 64 * gap < now) next = now;  // fell behind: no catch-up burst
      if (now - swept >= std::chrono::milliseconds(100)) {  // no answer within 2 s: forget it
        swept = now;
        for (auto it = live_.begin(); it != live_.end();)
          it = now - it->second->born > std::chrono::seconds(2) ? live_.erase(it) : std::next(it);
      }
      for (size_t i = 0; i < socks_.size(); ++i) pfds[i] = pollfd{socks_[i].fd, POLLIN, 0};
      ::poll(pfds.data(), pfds.size(), 1);
      for (size_t i = 0; i < socks_.size(); ++i)
        if (pfds[i].revents & POLLIN) receive(i);
    }
    live_.clear();
  }

  Addr server_;
  double rate_;
  std::string alpn_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<Sock> socks_;
  std::map<Key, std::unique_ptr<Attempt>> live_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> attempts_{0}, answered_{0};
  std::thread thread_;
};

}  // namespace qev::testing
