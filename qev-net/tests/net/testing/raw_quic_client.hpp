/*
 * Drives a QUIC handshake to confirmation through ngtcp2, then stops using ngtcp2 and seals and
 * opens 1-RTT packets itself. connect() binds a loopback UDP socket, calls setup() to build the
 * GnuTLS session and ngtcp2 connection, and pumps write_all(), reads and timer expiry until the
 * handshake_confirmed callback sets confirmed_. The keylog hook captures the first application
 * traffic secrets during that handshake, and connect() derives the packet keys from them. send()
 * and receive() only work after connect() returned no error, since they rely on dcid_ and the
 * derived keys. The free functions build frames and push bulk stream patterns through a connected
 * client.
 */
#pragma once
// A QUIC v1 client for tests that play a hostile peer. ngtcp2 and GnuTLS run its handshake
// (TLS 1.3, AES-128-GCM, a self-signed Ed25519 certificate); once the handshake is confirmed
// the client keeps the 1-RTT keys and goes on by itself: each packet it sends holds exactly
// the frames a test chose (acknowledgements only when the test sends them), and every packet
// that comes is opened and its frames handed to the test.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "net/quic/core.hpp"  // the endpoint's certificate maker
#include "net/testing/quic_client_callbacks.hpp"
#include "proto/identity.hpp"

namespace qev::testsupport::rawquic {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// QUIC variable-length integer: the top two bits of the first byte select 1, 2, 4 or 8 bytes. For
// example, 300 (0x12c) becomes 0x41 0x2c.
inline void put_varint(Bytes& b, uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    b.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    b.push_back(static_cast<uint8_t>(v));
  } else if (v < (1ull << 30)) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  } else {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}

// Decodes one variable-length integer and advances p past it; when too few bytes remain it returns
// false and leaves p where it was. The prefix 0..3 becomes a length of 1, 2, 4 or 8 bytes.
inline bool get_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  if (p >= end) return false;
  const size_t n = size_t{1} << (*p >> 6);
  if (static_cast<size_t>(end - p) < n) return false;
  v = *p++ & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | *p++;
  return true;
}

// Frames a test puts into a packet.
namespace frame {
inline Bytes stream(int64_t id, uint64_t off, std::span<const uint8_t> data, bool fin = false) {
  // Type 0x0e, plus 1 for FIN: the offset and length fields are always written, even at offset 0.
  Bytes b{static_cast<uint8_t>(0x08 | 0x04 | 0x02 | (fin ? 1 : 0))};
  put_varint(b, static_cast<uint64_t>(id));
  put_varint(b, off);
  put_varint(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// Acknowledges the packet-number ranges given, each [lo, hi], highest first, none touching.
inline Bytes ack(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  // The ACK delay is always 0. ranges must not be empty, since its front is read. Example: the
  // ranges [10,12] and [5,7] encode largest 12, count 1, first length 2, gap 10-7-2=1, length 2.
  Bytes b{0x02};
  put_varint(b, ranges.front().second);
  put_varint(b, 0);  // delay
  put_varint(b, ranges.size() - 1);
  put_varint(b, ranges.front().second - ranges.front().first);
  for (size_t i = 1; i < ranges.size(); ++i) {
    put_varint(b, ranges[i - 1].first - ranges[i].second - 2);  // gap
    put_varint(b, ranges[i].second - ranges[i].first);
  }
  return b;
}
// Acknowledges the packet numbers given (at most the highest `max_ranges` runs of them).
inline Bytes ack_of(const std::set<uint64_t>& pns, size_t max_ranges = 32) {
  // Walks from the highest number down and grows the current run while the next number is one
  // below its low end. The loop runs until max_ranges+1 runs exist, because a run is only complete
  // once a lower run has started. The extra run is then dropped. Example: {1,2,3,7,8} gives
  // [7,8],[1,3]; with max_ranges 1 it gives [7,8].
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (auto it = pns.rbegin(); it != pns.rend() && ranges.size() <= max_ranges; ++it) {
    if (!ranges.empty() && ranges.back().first == *it + 1) ranges.back().first = *it;
    else ranges.push_back({*it, *it});
  }
  if (ranges.size() > max_ranges) ranges.pop_back();
  return ack(ranges);
}
// Frames made of a type byte and one or two varints; a single type byte is valid because each type
// used is below 64.
inline Bytes two(uint8_t type, uint64_t a) {
  Bytes b{type};
  put_varint(b, a);
  return b;
}
inline Bytes three(uint8_t type, uint64_t a, uint64_t c) {
  Bytes b = two(type, a);
  put_varint(b, c);
  return b;
}
// MAX_DATA, MAX_STREAM_DATA, STOP_SENDING and PING.
inline Bytes max_data(uint64_t max) { return two(0x10, max); }
inline Bytes max_stream_data(int64_t id, uint64_t max) { return three(0x11, static_cast<uint64_t>(id), max); }
inline Bytes stop_sending(int64_t id, uint64_t code) { return three(0x05, static_cast<uint64_t>(id), code); }
inline Bytes ping() { return Bytes{0x01}; }
}  // namespace frame

struct StreamData {
  // One STREAM frame as parse() read it; off is 0 when the frame carried no offset field.
  int64_t id;
  uint64_t off;
  Bytes data;
  bool fin;
};

// One packet from the server, opened.
struct Packet {
  // The full packet number that open() rebuilt from the truncated one.
  uint64_t pn = 0;
  std::vector<StreamData> streams;
  std::vector<int64_t> resets;  // RESET_STREAM frames' streams
  bool close = false;           // CONNECTION_CLOSE
};

struct Options {
  // Offered as the only ALPN protocol; key supplies the client certificate, and both windows
  // become transport parameters.
  Bytes alpn;
  identity::IdentityKey key = identity::generate();
  uint64_t stream_window = 1u << 20;  // what the server may send on each stream
  // The server's initial_max_data: all stream data it may send on the connection.
  uint64_t conn_window = 16u << 20;
};

// Copying is deleted because the destructor frees raw handles, and GnuTLS keeps the address of
// conn_ref_.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Each handle is released only when it was created, so a connect() that failed partway is also
  // cleaned up.
  ~Client() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
    if (aead_tx_) gnutls_aead_cipher_deinit(aead_tx_);
    if (aead_rx_) gnutls_aead_cipher_deinit(aead_rx_);
    if (hp_tx_) gnutls_cipher_deinit(hp_tx_);
    if (hp_rx_) gnutls_cipher_deinit(hp_rx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Runs the handshake until the server confirmed it (at most 10 s); the reason when it fails.
  std::optional<std::string> connect(const asio::ip::udp::endpoint& server, const Options& o) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return "bind";
    if (::connect(fd_, server.data(), static_cast<socklen_t>(server.size())) != 0) return "connect";
    // Reads back the ephemeral port so ngtcp2's path matches the real local address.
    sockaddr_storage la{};
    socklen_t lalen = sizeof la;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&la), &lalen);
    if (auto e = setup(o, reinterpret_cast<sockaddr*>(&la), lalen, server)) return e;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!confirmed_) {
      if (Clock::now() > until) return "handshake timed out";
      if (auto e = write_all()) return e;
      const uint64_t exp = ngtcp2_conn_get_expiry(conn_), now = now_ns();
      // Waits until ngtcp2's next timer, plus 1 ms, but at most 50 ms so the 10 s deadline is
      // checked often. Example: expiry 3.2 ms away gives 4 ms.
      const int wait_ms = exp <= now ? 0 : static_cast<int>(std::min<uint64_t>((exp - now) / 1'000'000 + 1, 50));
      uint8_t buf[65536];
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, wait_ms) > 0) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
          ngtcp2_pkt_info pi{};
          int rv = ngtcp2_conn_read_pkt(conn_, &ps_.path, &pi, buf, static_cast<size_t>(n), now_ns());
          if (rv != 0) return std::string("read: ") + ngtcp2_strerror(rv);
        }
      }
      // Runs retransmission and other timers that poll did not wake for.
      if (ngtcp2_conn_get_expiry(conn_) <= now_ns()) {
        int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
        if (rv != 0) return std::string("expiry: ") + ngtcp2_strerror(rv);
      }
    }
    // Flushes what ngtcp2 still wants to send after confirmation, such as acknowledgements, before
    // the client frames packets itself.
    if (auto e = write_all()) return e;
    // From here on this client frames its own packets with the 1-RTT keys.
    if (client_secret_.empty() || server_secret_.empty()) return "no traffic secrets";
    // The server-chosen connection ID that ngtcp2 holds after the handshake; every short header
    // from send() carries it.
    const ngtcp2_cid* d = ngtcp2_conn_get_dcid(conn_);
    dcid_.assign(d->data, d->data + d->datalen);
    if (!keys(client_secret_, aead_tx_, hp_tx_, iv_tx_) || !keys(server_secret_, aead_rx_, hp_rx_, iv_rx_))
      return "key derivation";
    return std::nullopt;
  }

  // Sends one packet holding the frames given, in order; returns its packet number.
  uint64_t send(const std::vector<Bytes>& frames) {
    Bytes payload;
    for (const auto& f : frames) payload.insert(payload.end(), f.begin(), f.end());
    while (payload.size() < 4) payload.push_back(0);  // room for the header-protection sample
    // Numbers come from the client's own counter, so they never reuse ngtcp2's handshake numbers.
    const uint64_t pn = next_pn_++;
    // 0x40 is the fixed bit and 0x03 a 4-byte packet number; the spin and key-phase bits stay 0.
    Bytes pkt{static_cast<uint8_t>(0x40 | 0x03)};  // short header, 4-byte packet number
    pkt.insert(pkt.end(), dcid_.begin(), dcid_.end());
    const size_t pn_at = pkt.size();
    for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<uint8_t>(pn >> (8 * i)));
    uint8_t nonce[12];
    make_nonce(iv_tx_, pn, nonce);
    Bytes sealed(payload.size() + 16);
    size_t sealed_len = sealed.size();
    // The unprotected header is the AEAD associated data, so the server can check it after
    // removing header protection.
    gnutls_aead_cipher_encrypt(aead_tx_, nonce, 12, pkt.data(), pkt.size(), 16, payload.data(), payload.size(),
                               sealed.data(), &sealed_len);
    pkt.insert(pkt.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(sealed_len));
    uint8_t mask[16];
    // The sample starts 4 bytes after the packet-number field. The payload of at least 4 bytes
    // plus the 16-byte tag guarantees the 16 sample bytes exist.
    hp(hp_tx_, pkt.data() + pn_at + 4, mask);
    // A short header masks only the low 5 bits of the first byte.
    pkt[0] ^= mask[0] & 0x1f;
    for (int i = 0; i < 4; ++i) pkt[pn_at + static_cast<size_t>(i)] ^= mask[1 + i];
    (void)::send(fd_, pkt.data(), pkt.size(), 0);
    return pn;
  }

  // Stream data of one stream sent in packets of STREAM frames of at most `piece` bytes.
  void send_stream(int64_t id, uint64_t off, std::span<const uint8_t> data, bool fin, size_t piece = 8192) {
    // The do-while loop sends one frame even for empty data, so a bare FIN goes out. Example:
    // 20000 bytes with piece 8192 go as 8192, 8192 and 3616, and only the last carries FIN.
    size_t at = 0;
    do {
      const size_t n = std::min(piece, data.size() - at);
      send({frame::stream(id, off + at, data.subspan(at, n), fin && at + n == data.size())});
      at += n;
    } while (at < data.size());
  }

  // Every packet that arrives within d (or until `enough` says so), opened; packets that do
  // not open are skipped.
  template <class Enough>
  std::vector<Packet> receive(std::chrono::milliseconds d, Enough&& enough) {
    std::vector<Packet> out;
    const auto until = Clock::now() + d;
    uint8_t buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd pf{fd_, POLLIN, 0};
      // A timeout or poll error loops back to the deadline check.
      if (::poll(&pf, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      // open() removes header protection inside buf itself.
      if (auto p = open(buf, static_cast<size_t>(n))) {
        out.push_back(std::move(*p));
        // enough sees every packet collected so far and can end the wait early.
        if (enough(out)) break;
      }
    }
    return out;
  }
  std::vector<Packet> receive(std::chrono::milliseconds d) {
    // Collects for the full duration.
    return receive(d, [](const std::vector<Packet>&) { return false; });
  }

 private:
  // Steady-clock nanoseconds, the timestamps given to ngtcp2.
  static uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
  }
  // Lets ngtcp2's GnuTLS helpers find the connection through conn_ref_, whose user_data is this.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* r) { return static_cast<Client*>(r->user_data)->conn_; }
  // GnuTLS reports each secret here during the handshake. Only the first application traffic
  // secrets are kept; handshake secrets are ignored.
  static int keylog(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
    auto* self = static_cast<Client*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s))->user_data);
    const std::string l = label;
    if (l == "CLIENT_TRAFFIC_SECRET_0") self->client_secret_.assign(secret->data, secret->data + secret->size);
    if (l == "SERVER_TRAFFIC_SECRET_0") self->server_secret_.assign(secret->data, secret->data + secret->size);
    return 0;
  }

  std::optional<std::string> setup(const Options& o, const sockaddr* local, socklen_t local_len,
                                   const asio::ip::udp::endpoint& server) {
    // The client certificate comes from the identity key in the options.
    auto cred = net::quic::detail::make_credentials(o.key);
    if (!cred) return cred.error().text;
    cred_ = *cred;
    // Any server certificate will do: this client tests the server, not the other way round.
    gnutls_certificate_set_verify_function(cred_, [](gnutls_session_t) { return 0; });
    // GNUTLS_NO_END_OF_EARLY_DATA because QUIC carries no EndOfEarlyData message.
    if (gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) < 0) return "gnutls_init";
    // Pinning AES-128-GCM (a SHA-256 suite) is what lets keys() and expand() hard-code 16-byte
    // keys and HKDF-SHA256.
    if (gnutls_priority_set_direct(session_,
                                   "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:"
                                   "+AES-128-GCM:-GROUP-ALL:+GROUP-X25519",
                                   nullptr) < 0)
      return "priority";
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    conn_ref_.get_conn = get_conn;
    conn_ref_.user_data = this;
    // Both ngtcp2's crypto helpers and keylog() reach the client through this pointer.
    gnutls_session_set_ptr(session_, &conn_ref_);
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return "configure";
    gnutls_session_set_keylog_function(session_, keylog);
    gnutls_datum_t p{const_cast<uint8_t*>(o.alpn.data()), static_cast<unsigned>(o.alpn.size())};
    gnutls_alpn_set_protocols(session_, &p, 1, 0);
    // The server name is the 8-character "qev-peer".
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "qev-peer", 8);

    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, 18);
    gnutls_rnd(GNUTLS_RND_NONCE, scid.data, 18);
    // open() locates the packet number by this length, because the server's short headers carry
    // this client's source ID.
    scid_len_ = 18;
    ngtcp2_path_storage_init(&ps_, local, local_len, server.data(), static_cast<ngtcp2_socklen>(server.size()),
                             nullptr);
    ngtcp2_callbacks cb = qev::testing::raw_client_callbacks();
    // ud is the this passed to ngtcp2_conn_client_new; connect() polls the flag.
    cb.handshake_confirmed = [](ngtcp2_conn*, void* ud) {
      static_cast<Client*>(ud)->confirmed_ = true;
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = o.stream_window;
    params.initial_max_stream_data_bidi_remote = o.stream_window;
    params.initial_max_data = o.conn_window;
    // The server may not open streams toward this client.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = 60 * NGTCP2_SECONDS;
    // 2 is the smallest limit QUIC allows.
    params.active_connection_id_limit = 2;
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps_.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                        nullptr, this);
        rv != 0)
      return std::string("client_new: ") + ngtcp2_strerror(rv);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return std::nullopt;
  }

  std::optional<std::string> write_all() {
    uint8_t buf[1500];
    // Writes at most 64 packets per call and stops once ngtcp2 has nothing to send; socket send
    // failures are ignored.
    for (int i = 0; i < 64; ++i) {
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_pkt(conn_, &ps_.path, &pi, buf, sizeof buf, now_ns());
      if (n < 0) return std::string("write: ") + ngtcp2_strerror(static_cast<int>(n));
      if (n == 0) break;
      (void)::send(fd_, buf, static_cast<size_t>(n), 0);
    }
    return std::nullopt;
  }

  // TLS 1.3 HKDF-Expand-Label. For "quic key" with len 16, l is 14 and info is 00 10 0e "tls13
  // quic key" 00, 18 bytes in all.
  static bool expand(const Bytes& secret, const char* label, uint8_t* out, size_t len) {
    // HkdfLabel: length, "tls13 " + label, an empty context.
    uint8_t info[64];
    const size_t l = 6 + std::strlen(label);
    info[0] = 0;
    info[1] = static_cast<uint8_t>(len);
    info[2] = static_cast<uint8_t>(l);
    std::memcpy(info + 3, "tls13 ", 6);
    std::memcpy(info + 9, label, l - 6);
    info[3 + l] = 0;
    gnutls_datum_t s{const_cast<uint8_t*>(secret.data()), static_cast<unsigned>(secret.size())};
    gnutls_datum_t i{info, static_cast<unsigned>(4 + l)};
    return gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &s, &i, out, len) == 0;
  }
  static bool keys(const Bytes& secret, gnutls_aead_cipher_hd_t& aead, gnutls_cipher_hd_t& hpc, uint8_t (&iv)[12]) {
    // AES-128-GCM needs a 16-byte key, a 12-byte IV and a 16-byte header-protection key.
    uint8_t key[16], hpk[16];
    if (!expand(secret, "quic key", key, 16) || !expand(secret, "quic iv", iv, 12) ||
        !expand(secret, "quic hp", hpk, 16))
      return false;
    gnutls_datum_t k{key, 16}, h{hpk, 16};
    // The header-protection handle starts with a zero IV; hp() resets it before each use.
    uint8_t zero[16]{};
    gnutls_datum_t z{zero, 16};
    return gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &k) == 0 &&
           gnutls_cipher_init(&hpc, GNUTLS_CIPHER_AES_128_CBC, &h, &z) == 0;
  }
  // AES-ECB of the sample: CBC of one block from a zero IV.
  static void hp(gnutls_cipher_hd_t c, const uint8_t* sample, uint8_t* mask) {
    uint8_t zero[16]{};
    // Resetting the IV makes each mask one independent block; otherwise CBC would chain from the
    // previous sample.
    gnutls_cipher_set_iv(c, zero, 16);
    gnutls_cipher_encrypt2(c, sample, 16, mask, 16);
  }
  static void make_nonce(const uint8_t (&iv)[12], uint64_t pn, uint8_t* nonce) {
    // The IV XORed with the packet number in big-endian order in its last 8 bytes. Example: number
    // 1 flips the lowest bit of byte 11.
    std::memcpy(nonce, iv, 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  }

  std::optional<Packet> open(uint8_t* d, size_t n) {
    // Needs the first byte, the CID, 4 bytes before the sample, the 16-byte sample and a 16-byte
    // tag; long-header packets are skipped.
    if (n < 1 + scid_len_ + 4 + 16 + 16 || (d[0] & 0x80)) return std::nullopt;
    const size_t pn_at = 1 + scid_len_;
    uint8_t mask[16];
    // QUIC takes the sample at a fixed 4 bytes past the packet-number start, whatever the real
    // number length.
    hp(hp_rx_, d + pn_at + 4, mask);
    d[0] ^= mask[0] & 0x1f;
    const size_t pn_len = (d[0] & 3) + 1;
    uint64_t trunc = 0;
    for (size_t i = 0; i < pn_len; ++i) {
      d[pn_at + i] ^= mask[1 + i];
      trunc = (trunc << 8) | d[pn_at + i];
    }
    // The full packet number nearest the next expected one.
    const uint64_t expected = largest_rx_ + 1, win = 1ull << (8 * pn_len), half = win / 2;
    uint64_t pn = (expected & ~(win - 1)) | trunc;
    if (pn + half <= expected) pn += win;
    else if (pn > expected + half && pn >= win) pn -= win;
    uint8_t nonce[12];
    make_nonce(iv_rx_, pn, nonce);
    // The unprotected header, up to the end of the packet number, is the associated data.
    const size_t hdr = pn_at + pn_len;
    Bytes plain(n - hdr);
    size_t plain_len = plain.size();
    // A packet that fails authentication is dropped.
    if (gnutls_aead_cipher_decrypt(aead_rx_, nonce, 12, d, hdr, 16, d + hdr, n - hdr, plain.data(), &plain_len) != 0)
      return std::nullopt;
    // largest_rx_ moves only after decryption succeeds, so packets that do not open cannot shift
    // the reconstruction window.
    largest_rx_ = std::max(largest_rx_, pn);
    Packet p;
    p.pn = pn;
    // One unreadable frame drops the whole packet.
    if (!parse(plain.data(), plain.data() + plain_len, p)) return std::nullopt;
    return p;
  }

  // Records STREAM data, RESET_STREAM stream IDs and CONNECTION_CLOSE, and skips other known
  // frames by their field layout. An unknown type ends parsing with false.
  static bool parse(const uint8_t* q, const uint8_t* end, Packet& p) {
    uint64_t a, b, c;
    auto skip_varints = [&](int k) {
      for (int i = 0; i < k; ++i)
        if (!get_varint(q, end, a)) return false;
      return true;
    };
    while (q < end) {
      uint64_t t;
      if (!get_varint(q, end, t)) return false;
      if (t == 0x00 || t == 0x01 || t == 0x1e) continue;  // PADDING, PING, HANDSHAKE_DONE
      if (t == 0x02 || t == 0x03) {
        // ACK: largest, delay, range count c and first range, then c gap/length pairs; ACK_ECN
        // adds three counts.
        if (!skip_varints(2) || !get_varint(q, end, c) || !skip_varints(1)) return false;  // ranges after the first
        if (!skip_varints(static_cast<int>(2 * c)) || (t == 0x03 && !skip_varints(3))) return false;
      } else if (t == 0x04) {
        // RESET_STREAM: stream ID, then error code and final size.
        if (!get_varint(q, end, a) || !skip_varints(2)) return false;
        p.resets.push_back(static_cast<int64_t>(a));
      } else if (t == 0x05 || t == 0x11 || t == 0x15 || t == 0x19) {
        // STOP_SENDING, MAX_STREAM_DATA and STREAM_DATA_BLOCKED have two fields;
        // RETIRE_CONNECTION_ID has one.
        if (!skip_varints(t == 0x19 ? 1 : 2)) return false;
      } else if (t == 0x06 || t == 0x07) {
        // CRYPTO has an offset, then like NEW_TOKEN a length and that many bytes.
        if ((t == 0x06 && !skip_varints(1)) || !get_varint(q, end, b) || static_cast<uint64_t>(end - q) < b)
          return false;
        q += b;
      } else if (t >= 0x08 && t <= 0x0f) {
        uint64_t id, off = 0, len;
        // 0x04 means an offset is present and 0x02 a length; without a length the data runs to the
        // end of the packet. 0x01 is FIN.
        if (!get_varint(q, end, id) || ((t & 0x04) && !get_varint(q, end, off))) return false;
        if (t & 0x02) {
          if (!get_varint(q, end, len) || static_cast<uint64_t>(end - q) < len) return false;
        } else {
          len = static_cast<uint64_t>(end - q);
        }
        p.streams.push_back(StreamData{static_cast<int64_t>(id), off, Bytes(q, q + len), (t & 1) != 0});
        q += len;
      } else if (t == 0x10 || t == 0x12 || t == 0x13 || t == 0x14 || t == 0x16 || t == 0x17) {
        if (!skip_varints(1)) return false;
      } else if (t == 0x18) {
        // NEW_CONNECTION_ID: sequence, retire-prior-to, a 1-byte CID length, the CID and a 16-byte
        // reset token.
        if (!skip_varints(2) || q >= end) return false;
        const size_t l = *q++;
        if (static_cast<size_t>(end - q) < l + 16) return false;
        q += l + 16;
      } else if (t == 0x1a || t == 0x1b) {
        // PATH_CHALLENGE and PATH_RESPONSE carry 8 bytes of data.
        if (end - q < 8) return false;
        q += 8;
      } else if (t == 0x1c || t == 0x1d) {
        // CONNECTION_CLOSE stops parsing, so frames after it are not read.
        p.close = true;
        return true;
      } else {
        return false;
      }
    }
    return true;
  }

  int fd_ = -1;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_path_storage ps_{};
  bool confirmed_ = false;
  Bytes client_secret_, server_secret_;
  Bytes dcid_;
  size_t scid_len_ = 18;
  gnutls_aead_cipher_hd_t aead_tx_ = nullptr, aead_rx_ = nullptr;
  gnutls_cipher_hd_t hp_tx_ = nullptr, hp_rx_ = nullptr;
  uint8_t iv_tx_[12]{}, iv_rx_[12]{};
  uint64_t next_pn_ = 1u << 20;  // past any number ngtcp2 used in the handshake
  uint64_t largest_rx_ = 0;
};

// Sends the frames in packets of `per_packet` frames; returns the frames' bytes.
inline size_t send_in_packets(Client& c, const std::vector<Bytes>& frames, size_t per_packet) {
  // Counts frame bytes only, without headers, padding or tags. Example: 250 frames with per_packet
  // 100 go as 100, 100 and 50.
  size_t sent = 0;
  for (size_t at = 0; at < frames.size(); at += per_packet) {
    std::vector<Bytes> pkt(frames.begin() + static_cast<std::ptrdiff_t>(at),
                           frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), at + per_packet)));
    for (const auto& f : pkt) sent += f.size();
    c.send(pkt);
  }
  return sent;
}

// One byte at every 8 KiB offset of streams 0 and 4 up to `window` each, none at offset 0:
// nothing is ever in order. Returns the frames' bytes.
inline size_t send_scatter(Client& c, uint64_t window = 4u << 20) {
  const uint8_t one[1] = {0x5a};
  std::vector<Bytes> frames;
  for (int64_t id : {0, 4})
    for (uint64_t off = 8192; off + 1 <= window; off += 8192) frames.push_back(frame::stream(id, off, one));
  return send_in_packets(c, frames, 100);
}

// One byte at the start of each of the first n client streams, none finished.
inline size_t send_one_byte_streams(Client& c, int n) {
  const uint8_t one[1] = {1};
  std::vector<Bytes> frames;
  // Client-initiated bidirectional stream IDs step by 4: n=3 gives 0, 4 and 8.
  for (int64_t id = 0; id < 4 * int64_t{n}; id += 4) frames.push_back(frame::stream(id, 0, one));
  return send_in_packets(c, frames, 64);
}

}  // namespace qev::testsupport::rawquic
