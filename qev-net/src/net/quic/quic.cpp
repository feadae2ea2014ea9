// The QUIC engine: ngtcp2 connections driven on one strand per endpoint, GnuTLS for TLS 1.3
// with self-signed Ed25519 certificates, and batched UDP I/O (recvmmsg, sendmsg with GSO).
#include "net/quic/quic.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qev::net::quic {

namespace {

Error err(Error::Kind k, std::string text) { return Error{k, std::move(text)}; }

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void random_bytes(uint8_t* p, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) qev::fatal("the system random source works");
}

std::string hex_code(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string tls_alert_text(uint8_t alert) {
  const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return "TLS alert " + std::to_string(alert) + (n ? std::string(" (") + n + ")" : std::string());
}

// Every connection ID drawn in start_client and start_server has this length. Short-header packets
// carry no ID length, so on_datagram decodes exactly this many bytes as the destination ID when it
// routes them.
constexpr size_t kCidLen = 18;
// recvmmsg takes up to kRecvBatch datagrams per call, each into its own slot, so rxbufs is 16 ×
// 65536 bytes = 1 MiB. A slot must fit a whole GRO-coalesced buffer, which is why it is far larger
// than kRecvBufSize.
constexpr size_t kRecvBatch = 16;
// This value is also announced as max_udp_payload_size in setup_conn.
constexpr size_t kRecvBufSize = 2048;      // the largest datagram a peer may send us
constexpr size_t kRecvSlotSize = 65536;    // with GRO the kernel hands over coalesced datagrams
constexpr size_t kMaxGsoSegments = 64;
// 64 segments × 1500 bytes = 96000 bytes, enough for one full GSO batch of common-MTU packets.
// flush() sends a batch early when the next maximum-size packet would not fit behind it.
constexpr size_t kTxBufSize = kMaxGsoSegments * 1500;
constexpr size_t kSendQueueLimit = 4u << 20;  // bytes queued per stream before write_all waits
// start_server ignores new Initial packets while this many server connections are queued in
// incoming and still alive.
constexpr size_t kMaxPendingIncoming = 256;
// Sent as a transport close code when an attempt is refused, or when the endpoint closes before
// the attempt was accepted.
constexpr uint64_t kErrConnectionRefused = 0x2;

}  // namespace

// Example: a PeerTransport code of 0x128 lies in 0x100..0x1ff, the range QUIC reserves for TLS
// alerts, and reads "closed by peer: TLS alert 40 …". A code of 0xa reads "transport error 0xa". A
// non-empty reason is appended after a colon in every case except LocalError, IdleTimeout and
// EndpointClosed.
std::string CloseInfo::describe() const {
  std::string r(reason.begin(), reason.end());
  switch (kind) {
    case Kind::LocalApplication:
      return "closed locally with code " + std::to_string(code) + (r.empty() ? "" : ": " + r);
    case Kind::PeerApplication:
      return "closed by peer with code " + std::to_string(code) + (r.empty() ? "" : ": " + r);
    case Kind::PeerTransport:
      if (code >= 0x100 && code <= 0x1ff)
        return "closed by peer: " + tls_alert_text(static_cast<uint8_t>(code - 0x100)) + (r.empty() ? "" : ": " + r);
      return "closed by peer: transport error " + hex_code(code) + (r.empty() ? "" : ": " + r);
    case Kind::LocalError:
      // For LocalError the reason already holds the full text built by fail_local or
      // close_transport, so it stands alone.
      return r.empty() ? "connection failed" : r;
    case Kind::IdleTimeout:
      return "timed out";
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  // Reached only if kind holds a value outside the enumeration.
  return "closed";
}

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;
using CidKey = std::string;

std::string socket_text(const UdpAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

// Raw ID bytes wrapped in a std::string, so that IDs can key unordered_map. Two keys are equal
// only when both length and bytes match.
CidKey cid_key(const uint8_t* p, size_t n) { return CidKey(reinterpret_cast<const char*>(p), n); }
CidKey cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

template <class T>
using OptWaker = rt::Waker<std::optional<T>>;

// Resumes every still-waiting waker of the list with v.
template <class T>
void wake_all(std::vector<OptWaker<T>>& ws, const T& v) {
  // The list is moved out before waking, so a waiter added to ws during the loop stays queued for
  // a later round instead of being iterated or lost here.
  auto list = std::move(ws);
  ws.clear();
  for (auto& w : list) w.wake(std::optional<T>(v));
}
// Hands v to the first waiter still waiting; false when none took it.
template <class T>
bool wake_first(std::deque<OptWaker<T>>& ws, const T& v) {
  // A waker whose wait was cancelled returns false and is dropped, and the next one is tried. A
  // cancelled accept therefore never swallows a stream or connection. On false the caller still
  // owns v and queues it.
  while (!ws.empty()) {
    auto w = std::move(ws.front());
    ws.pop_front();
    if (w.wake(std::optional<T>(v))) return true;
  }
  return false;
}

// Both halves of one bidirectional stream. The connection's streams map and the user's SendRef and
// RecvRef share it, so it outlives ngtcp2's record of the stream; closed marks that point.
struct StreamCore {
  explicit StreamCore(int64_t i) : id(i) {}
  int64_t id;

  // receive side
  // Received, not yet read: rbuf[rpos..]. One contiguous buffer keeps reads to one copy.
  Bytes rbuf;
  size_t rpos = 0;
  // rq_bytes always equals rbuf.size() - rpos. push, take and drop_all each keep both sides equal.
  size_t rq_bytes = 0;
  // Set while the stream sits in pending_delivery, so that several packets in one receive batch
  // queue it only once.
  bool delivery_queued = false;
  bool fin_recv = false;
  std::optional<uint64_t> reset_code;
  bool read_stopped = false;
  // At most one read waits at a time. reader_max caps how many bytes deliver_reads hands it.
  OptWaker<Result<std::optional<Bytes>>> reader;
  size_t reader_max = 0;

  // send side: sq holds stream bytes [sq_base, queued_end); [acked..) not yet acknowledged
  std::deque<Bytes> sq;
  // Example: writing 100 and then 150 bytes gives queued_end = 250. sent counts the bytes ngtcp2
  // has taken, and sq_base advances by whole chunks once they are acknowledged, so sq_base ≤ sent
  // ≤ queued_end.
  uint64_t sq_base = 0;
  uint64_t sent = 0;
  uint64_t queued_end = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  std::optional<uint64_t> stop_code;  // the peer stopped reading
  // Set by SendStream::reset, or by flush when ngtcp2 reports the write side shut or the stream
  // unknown.
  bool write_reset = false;
  bool blocked = false;  // by the peer's stream flow control
  // Guards sendable against duplicate entries. It is cleared whenever the stream leaves that
  // queue.
  bool in_sendable = false;
  OptWaker<Result<void>> writer;
  // The chunk from write_all that waits for room in sq. wake_writer appends it to sq or discards
  // it.
  Bytes writer_chunk;

  bool closed = false;  // ngtcp2 has forgotten the stream

  size_t queued_bytes() const { return static_cast<size_t>(queued_end - sq_base); }
  // Also true when every byte has been sent but the FIN has not.
  bool has_unsent() const { return sent < queued_end || (fin_wanted && !fin_sent); }
  // When this is true, nothing more may be queued for or sent on the stream.
  bool send_done() const { return write_reset || stop_code.has_value() || closed; }

  // Frees only chunks that are acknowledged in full. Example: with chunks of 100 and 150 bytes
  // from sq_base 0, upto = 150 pops the first (100 ≤ 150) and keeps the second (its end is 250),
  // so sq_base becomes 100.
  void on_acked(uint64_t upto) {
    while (!sq.empty() && sq_base + sq.front().size() <= upto) {
      sq_base += sq.front().size();
      sq.pop_front();
    }
  }
  // Points vectors at the unsent tail of sq without copying. Example: chunks covering [0,100) and
  // [100,250) with sent = 130 skip the first and yield one vector of 120 bytes starting 30 bytes
  // into the second. The pointers stay valid only until sq changes.
  size_t gather(ngtcp2_vec* v, size_t max) const {
    size_t n = 0;
    uint64_t off = sq_base;
    for (const auto& c : sq) {
      uint64_t end = off + c.size();
      if (end > sent && n < max) {
        size_t skip = sent > off ? static_cast<size_t>(sent - off) : 0;
        v[n].base = const_cast<uint8_t*>(c.data() + skip);
        v[n].len = c.size() - skip;
        ++n;
      }
      off = end;
    }
    return n;
  }
  void push(const uint8_t* data, size_t len) {
    // The front is compacted before appending when everything was read, or when at least 1 MiB of
    // read bytes sits before rpos. Example: rpos = 2 MiB with 1 MiB unread erases the 2 MiB
    // prefix. Otherwise the data is appended, so unread bytes stay contiguous.
    if (rpos > 0 && (rpos == rbuf.size() || rpos >= (1u << 20))) {
      rbuf.erase(rbuf.begin(), rbuf.begin() + static_cast<std::ptrdiff_t>(rpos));
      rpos = 0;
    }
    rbuf.insert(rbuf.end(), data, data + len);
    rq_bytes += len;
  }
  // Drops everything buffered; returns how much that was.
  size_t drop_all() {
    size_t n = rq_bytes;
    // Swapping with an empty buffer releases the memory, not just the contents.
    Bytes().swap(rbuf);
    rpos = 0;
    rq_bytes = 0;
    return n;
  }
  // Takes up to max buffered bytes.
  Bytes take(size_t max) {
    // Example: with 5000 bytes buffered and max 4096, 4096 bytes are returned and 904 remain. Once
    // the buffer is drained it is reset, and a capacity above 4 MiB is released rather than kept.
    size_t n = std::min(max, rq_bytes);
    Bytes out(rbuf.begin() + static_cast<std::ptrdiff_t>(rpos), rbuf.begin() + static_cast<std::ptrdiff_t>(rpos + n));
    rpos += n;
    rq_bytes -= n;
    if (rq_bytes == 0) {
      rpos = 0;
      if (rbuf.capacity() > (4u << 20)) Bytes().swap(rbuf);
      else rbuf.clear();
    }
    return out;
  }
};

struct EndpointCore;

// One QUIC connection. It wraps an ngtcp2_conn and its GnuTLS session and holds the streams and
// every kind of waiter. The endpoint keeps it in conns and routes packets to it through the cids
// table, and the endpoint calls on_packet and flush.
struct ConnCore : std::enable_shared_from_this<ConnCore> {
  // Closing means this side sent CONNECTION_CLOSE and repeats it for every packet that arrives.
  // Draining means the connection waits out its close period silently. Both end in destroy() at
  // close_deadline. Dead means destroy has run.
  enum class State { Handshaking, Established, Closing, Draining, Dead };

  std::shared_ptr<EndpointCore> ep;
  // Index into the endpoint's socks. Packets that reach this connection on another socket are
  // dropped.
  size_t sock_idx = 0;
  bool client = false;
  // The number returned by Connection::stable_id, taken from the endpoint's counter.
  uint64_t serial = 0;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // GnuTLS session data points here, and its user_data is this ConnCore. verify_peer and get_conn
  // reach the connection through it.
  ngtcp2_crypto_conn_ref conn_ref{};
  // The path that flush() hands to ngtcp2 for every packet it writes.
  ngtcp2_path_storage ps{};
  UdpAddr remote;
  State state = State::Handshaking;
  // Atomic because Incoming::accept sets it off the strand, while close_endpoint and IncomingRef
  // read it on the strand.
  std::atomic<bool> has_handle{false};  // a ConnRef was made
  bool handle_gone = false;  // ... and released
  bool refused_pending = false;
  // Set by verify_peer. It replaces the generic TLS-alert text in handshake errors.
  std::optional<std::string> verify_failure;

  // set before the connection is handed out, immutable afterwards
  identity::Bytes32 expected_id{};
  identity::Bytes32 remote_id{};
  bool remote_id_set = false;
  Bytes alpn;

  std::unordered_map<int64_t, std::shared_ptr<StreamCore>> streams;
  // Streams with data or a FIN ready to send. flush() serves them round robin, one packet at a
  // time.
  std::deque<std::shared_ptr<StreamCore>> sendable;
  // Streams whose waiting reader should be woken. The next flush() drains this list before it
  // writes anything.
  std::vector<std::shared_ptr<StreamCore>> pending_delivery;
  // Streams the peer opened that no accept_bi has taken yet.
  std::deque<std::shared_ptr<StreamCore>> incoming_bidi;
  std::deque<OptWaker<Result<std::shared_ptr<StreamCore>>>> accept_bi_waiters;
  std::deque<OptWaker<Result<std::shared_ptr<StreamCore>>>> open_bi_waiters;
  std::vector<OptWaker<Result<void>>> est_waiters;
  std::vector<OptWaker<CloseInfo>> closed_waiters;

  // The keys this connection added to ep->cids. destroy() removes them again.
  std::vector<CidKey> cids;  // registered in the endpoint's routing table
  std::optional<asio::steady_timer> timer;
  // timer_gen rises with every new wait, so that a callback belonging to a replaced wait can see
  // it is stale.
  uint64_t timer_at = UINT64_MAX;  // when the pending wait fires (UINT64_MAX: none pending)
  uint64_t timer_gen = 0;
  // The CONNECTION_CLOSE packet kept for repeating while Closing. close_deadline is the nanosecond
  // time at which the Closing or Draining state ends.
  Bytes close_pkt;
  uint64_t close_deadline = 0;

  mutable std::mutex info_mu;  // guards the fields that handle accessors read
  std::optional<CloseInfo> close_info;
  PathInfo path_info;

  // The ngtcp2 connection, which holds the session as its TLS handle, is deleted before the
  // session.
  ~ConnCore() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  // Only these two states still exchange packets. Every entry point returns early or fails once
  // this is false.
  bool alive() const { return state == State::Handshaking || state == State::Established; }
  // Takes info_mu, so it must not be called while info_mu is already held.
  Error closed_error() const {
    std::lock_guard lk(info_mu);
    return err(Error::Kind::Closed, "connection lost: " + (close_info ? close_info->describe() : std::string("closed")));
  }

  // --- driven from the endpoint ---
  void on_packet(const ngtcp2_path& path, const uint8_t* data, size_t len);
  void flush();
  void on_timer();
  void arm_timer();

  // --- lifecycle ---
  void fail_local(int liberr);
  void close_app(uint64_t code, std::span<const uint8_t> reason, CloseInfo::Kind kind);
  void close_transport(uint64_t code, std::string text);
  void enter_closed(CloseInfo info);
  void start_draining();
  void destroy();
  void on_established();
  void on_handles_gone();

  // --- streams ---
  std::shared_ptr<StreamCore> stream(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  void mark_sendable(const std::shared_ptr<StreamCore>& s) {
    // Queues the stream only if it is not already queued, not flow-blocked, not finished on the
    // write side, and has bytes or a FIN to send.
    if (!s->in_sendable && !s->blocked && !s->send_done() && s->has_unsent()) {
      s->in_sendable = true;
      sendable.push_back(s);
    }
  }
  // Returns flow-control credit for n consumed bytes to both the stream and the connection window.
  // Example: a read of 4096 bytes raises both limits by 4096, and the next flush sends them. A
  // closed stream gives back only connection credit.
  void consumed(StreamCore& s, size_t n) {
    if (n == 0 || !conn || !alive()) return;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
  }
  void deliver_reads(StreamCore& s);
  void wake_writer(StreamCore& s);
  void try_open_bi();
};

// backlog holds datagram batches the kernel refused for lack of buffer space. While it is
// non-empty, every send queues behind it in order. blocked lists the connections whose flush()
// stopped because of it, and they are flushed again once the backlog drains.
struct Socket {
  std::optional<asio::ip::udp::socket> sock;
  UdpAddr local;
  // Cleared at the first error showing that the kernel or device cannot segment. From then on
  // send() falls back to sendmmsg.
  bool gso = true;
  bool waiting_write = false;
  struct Backlog {
    Bytes data;
    size_t seg;
    UdpAddr to;
  };
  std::deque<Backlog> backlog;
  std::vector<std::weak_ptr<ConnCore>> blocked;
};

// The shared state behind one Endpoint. It owns the UDP sockets, the TLS credentials, the routing
// table from connection ID to connection, and the queue of incoming attempts. Everything runs on
// strand. Socket reads feed on_datagram, which either drives a known connection or starts a server
// connection. It is also registered as a runtime shutdown hook.
struct EndpointCore final : rt::detail::ShutdownHook, std::enable_shared_from_this<EndpointCore> {
  explicit EndpointCore(EndpointConfig c) : cfg(std::move(c)) {}
  std::shared_ptr<rt::detail::Core> rtcore;
  std::optional<Strand> strand;
  EndpointConfig cfg;
  identity::Bytes32 id{};
  gnutls_certificate_credentials_t cred = nullptr;
  std::vector<gnutls_datum_t> alpn_datums;
  // A random key per endpoint, used to derive stateless reset tokens for every connection ID it
  // issues.
  uint8_t reset_secret[32]{};
  std::vector<Socket> socks;
  // Routes datagrams by destination connection ID. One connection may own several keys.
  std::unordered_map<CidKey, std::shared_ptr<ConnCore>> cids;
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  // Server connections still handshaking or established that no accept() has taken yet.
  std::deque<std::shared_ptr<ConnCore>> incoming;
  std::deque<OptWaker<std::shared_ptr<ConnCore>>> accept_waiters;
  // Atomic because Endpoint::is_closed reads it from any thread.
  std::atomic<bool> closed{false};
  bool dead = false;  // the runtime shut down
  uint64_t next_serial = 1;
  // One transmit buffer shared by all connections. This works because flush() runs on the strand
  // and has sent, or copied into the backlog, everything it wrote before it returns.
  std::vector<uint8_t> txbuf;
  // receive scratch
  std::vector<uint8_t> rxbufs;
  // Connections that received packets in the current recvmmsg round. Each is flushed once after
  // the round rather than after every packet.
  std::vector<std::shared_ptr<ConnCore>> touched;

  ~EndpointCore() override {
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  template <class F>
  bool post(F&& f) {
    // Returns false when the runtime core is gone or has shut down. Callers use that to complete
    // waits at once with a "runtime gone" value instead of leaving them hanging.
    bool ok = false;
    rt::detail::with_live_core(rtcore, [&] {
      if (strand && !dead) {
        asio::post(*strand, std::forward<F>(f));
        ok = true;
      }
    });
    return ok;
  }

  void on_runtime_shutdown() noexcept override {
    // Workers are joined: nothing runs concurrently. Let go of every Asio object.
    dead = true;
    closed = true;
    // Connections are marked Dead without destroy(), so no close packets go out. Their ngtcp2 and
    // GnuTLS objects are freed when the last reference to each connection drops.
    auto all = std::move(conns);
    conns.clear();
    cids.clear();
    incoming.clear();
    accept_waiters.clear();
    for (auto& c : all) {
      c->timer.reset();
      c->state = ConnCore::State::Dead;
      c->streams.clear();
      c->sendable.clear();
      c->incoming_bidi.clear();
    }
    all.clear();
    for (auto& s : socks) s.sock.reset();
    strand.reset();
  }

  void start_read(size_t i);
  void on_readable(size_t i);
  void on_datagram(size_t i, const UdpAddr& from, const uint8_t* data, size_t len);
  void send(size_t i, const UdpAddr& to, const uint8_t* data, size_t len, size_t seg);
  void wait_writable(size_t i);
  // When the socket already has a backlog, c is recorded for a later flush and true tells flush()
  // to write nothing now. New packets would only queue behind the backlog anyway.
  bool sock_blocked(size_t i, const std::shared_ptr<ConnCore>& c) {
    auto& s = socks[i];
    if (s.backlog.empty()) return false;
    s.blocked.push_back(c);
    return true;
  }
  void add_cid(const CidKey& k, const std::shared_ptr<ConnCore>& c) {
    // An existing entry under the same key is overwritten. destroy() checks ownership before it
    // erases an entry.
    cids[k] = c;
    c->cids.push_back(k);
  }
  void remove_cid(const CidKey& k) { cids.erase(k); }
  Result<std::shared_ptr<ConnCore>> start_client(const UdpAddr& to, const identity::Bytes32& expected, const Bytes& alpn);
  void start_server(size_t i, const UdpAddr& from, const uint8_t* data, size_t len);
  Result<void> setup_conn(ConnCore& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* odcid,
                          uint32_t version, const Bytes* client_alpn);
  void deliver_incoming(const std::shared_ptr<ConnCore>& c);
  void close_endpoint();
  void maybe_close_sockets();
};


// --- TLS ---------------------------------------------------------------------------------

namespace {

// TLS 1.3 only, as QUIC requires, without the middlebox compatibility mode that QUIC forbids. It
// allows three AEAD ciphers and three key-exchange groups.
const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
// SNI cannot carry an IP address; peers are identified by key, so the name is fixed.
const char* kServerName = "qev-peer";

// Frees whichever of the four GnuTLS objects were created, on every return path of
// make_credentials and verify_peer.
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

int verify_peer(gnutls_session_t session);

// Builds a self-signed X.509 certificate whose Ed25519 key is the endpoint's identity key, and
// wraps certificate and key in credentials that also install verify_peer. Peers are judged by that
// key alone, never by the name or a chain.
Result<gnutls_certificate_credentials_t> make_credentials(const identity::IdentityKey& key) {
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
  // The private seed is wiped right after the import attempt, whether the import succeeded or
  // failed.
  std::fill(seed.begin(), seed.end(), 0);
  if (rv < 0) return fail("import key", rv);
  if ((rv = gnutls_x509_crt_init(&g.crt)) < 0) return fail("crt_init", rv);
  gnutls_x509_crt_set_version(g.crt, 3);
  uint8_t serial[16];
  random_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial positive when it is read as a DER integer.
  serial[0] &= 0x7f;
  gnutls_x509_crt_set_serial(g.crt, serial, sizeof serial);
  time_t now = time(nullptr);
  // Valid from one day before now, which tolerates clock skew between peers, until about ten years
  // after.
  gnutls_x509_crt_set_activation_time(g.crt, now - 24 * 3600);
  gnutls_x509_crt_set_expiration_time(g.crt, now + 3650LL * 24 * 3600);
  gnutls_x509_crt_set_dn_by_oid(g.crt, GNUTLS_OID_X520_COMMON_NAME, 0, kServerName, strlen(kServerName));
  if ((rv = gnutls_pubkey_init(&g.pub)) < 0) return fail("pubkey_init", rv);
  if ((rv = gnutls_pubkey_import_privkey(g.pub, g.priv, 0, 0)) < 0) return fail("pubkey_import", rv);
  if ((rv = gnutls_x509_crt_set_pubkey(g.crt, g.pub)) < 0) return fail("set_pubkey", rv);
  // The certificate is its own issuer and is signed with the identity key.
  if ((rv = gnutls_x509_crt_privkey_sign(g.crt, g.crt, g.priv, GNUTLS_DIG_UNKNOWN, 0)) < 0) return fail("sign", rv);
  // gnutls_certificate_set_x509_key needs the key in x509 form, so the abstract key is exported.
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

}  // namespace

// --- ngtcp2 callbacks --------------------------------------------------------------------

namespace {

ConnCore* conn_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

// ngtcp2's crypto layer calls this through conn_ref to find the ngtcp2_conn behind a GnuTLS
// session.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->conn; }

// Certificate check for both roles; the server demands a client certificate in setup_conn. It
// extracts the peer's raw Ed25519 public key. A client rejects any key other than the one it
// dialed, while a server accepts any such key and records it as remote_id. Returning -1 fails the
// handshake, and the message stored in verify_failure becomes the error text.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref) return -1;
  ConnCore* c = conn_of(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n < 1) {
    c->verify_failure = "the peer sent no certificate";
    return -1;
  }
  GnutlsGuard g;
  if (gnutls_x509_crt_init(&g.crt) < 0 || gnutls_x509_crt_import(g.crt, &certs[0], GNUTLS_X509_FMT_DER) < 0 ||
      gnutls_pubkey_init(&g.pub) < 0 || gnutls_pubkey_import_x509(g.pub, g.crt, 0) < 0) {
    c->verify_failure = "the peer's certificate is unreadable";
    return -1;
  }
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  int rv = gnutls_pubkey_export_ecc_raw2(g.pub, &curve, &x, &y, 0);
  bool ok = rv >= 0 && curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
  identity::Bytes32 key{};
  if (ok) std::memcpy(key.data(), x.data, 32);
  // Both exported buffers are freed whether or not the key was accepted.
  if (x.data) gnutls_free(x.data);
  if (y.data) gnutls_free(y.data);
  if (!ok) {
    c->verify_failure = "the peer's certificate does not hold an Ed25519 key";
    return -1;
  }
  if (c->client && key != c->expected_id) {
    c->verify_failure = "the server's key " + identity::hex_encode(key) + " is not the dialed peer's id";
    return -1;
  }
  c->remote_id = key;
  c->remote_id_set = true;
  return 0;
}

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);

// The negotiated ALPN is recorded for Connection::alpn. A server counts as established here, when
// its handshake completes. A client waits for handshake confirmation in cb_handshake_completed's
// companion below.
int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = conn_of(ud);
  const uint8_t* p = nullptr;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->session, &proto) == 0) {
    p = proto.data;
    c->alpn.assign(p, p + proto.size);
  }
  if (!c->client) c->on_established();
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto* c = conn_of(ud);
  if (c->client) c->on_established();
  return 0;
}

// Without a known stream, the bytes' credit is returned at once so they never shrink the windows.
// On a stopped stream the data is counted consumed without being kept. A reader is queued for
// delivery only if one is waiting; otherwise the data simply accumulates in rbuf.
int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void*) {
  auto* c = conn_of(ud);
  auto s = c->stream(id);
  if (!s) {
    // A stream this side no longer tracks: give the credit back and ignore the data.
    ngtcp2_conn_extend_max_stream_offset(c->conn, id, len);
    ngtcp2_conn_extend_max_offset(c->conn, len);
    return 0;
  }
  if (s->read_stopped) {
    c->consumed(*s, len);
  } else if (len > 0) {
    s->push(data, len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_recv = true;
  // Readers are woken once per received batch, not once per packet.
  if (s->reader && !s->delivery_queued) {
    s->delivery_queued = true;
    c->pending_delivery.push_back(s);
  }
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  auto* c = conn_of(ud);
  auto s = c->stream(id);
  if (!s) return 0;
  // offset + len is the end of the acknowledged range. on_acked frees chunks that lie wholly below
  // it, and freed room may let a waiting writer queue its chunk.
  s->on_acked(offset + len);
  c->wake_writer(*s);
  return 0;
}

// Each new bidirectional stream gets its StreamCore here and goes to the first waiting accept_bi,
// or else to incoming_bidi. Unidirectional streams are ignored; this side allows the peer none.
int cb_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  auto* c = conn_of(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamCore>(id);
  c->streams[id] = s;
  if (!wake_first(c->accept_bi_waiters, Result<std::shared_ptr<StreamCore>>(s))) c->incoming_bidi.push_back(s);
  return 0;
}

// Marks the stream closed, discards unsent data, and wakes a waiting reader and writer with the
// final result. The StreamCore itself lives on in any handles.
int cb_stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
  auto* c = conn_of(ud);
  auto s = c->stream(id);
  if (s) {
    s->closed = true;
    s->sq.clear();
    s->sq_base = s->queued_end;
    c->streams.erase(id);
    c->deliver_reads(*s);
    c->wake_writer(*s);
  }
  // Each closed peer-opened bidirectional stream raises the peer's stream limit by one, so the
  // number the peer may hold open stays at max_streams_bidi.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

// Buffered data of a reset stream is dropped and its credit returned, and a waiting reader gets
// the reset error. deliver_reads checks reset_code before buffered bytes.
int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  auto* c = conn_of(ud);
  if (auto s = c->stream(id)) {
    s->reset_code = code;
    size_t dropped = s->drop_all();
    c->consumed(*s, dropped);
    c->deliver_reads(*s);
  }
  return 0;
}

// ngtcp2 0.12 calls this when the *local* side stops reading (shutdown_stream_read), not when
// the peer sends STOP_SENDING; the write side must go on, so queued data and FIN still leave.
int cb_stream_stop_sending(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

// The peer raised the stream's flow-control limit, so a stream that flush() had marked blocked
// becomes sendable again.
int cb_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = conn_of(ud);
  if (auto s = c->stream(id)) {
    s->blocked = false;
    c->mark_sendable(s);
  }
  return 0;
}

// New stream IDs became available, so open_bi callers that were waiting on the limit get their
// streams.
int cb_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  conn_of(ud)->try_open_bi();
  return 0;
}

// Client and server differ only in how the first Initial is handled. Every other crypto step uses
// the stock ngtcp2_crypto helpers, and the remaining callbacks are the ones defined in this file.
ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  return cb;
}

// Each new ID is random, of the length ngtcp2 asks for. It gets a stateless reset token from the
// endpoint secret and is registered for routing before ngtcp2 announces it.
int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = conn_of(ud);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret, sizeof c->ep->reset_secret, cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->ep->add_cid(cid_key(*cid), c->shared_from_this());
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = conn_of(ud);
  auto k = cid_key(*cid);
  c->ep->remove_cid(k);
  std::erase(c->cids, k);
  return 0;
}

}  // namespace

// --- connection --------------------------------------------------------------------------

void ConnCore::on_packet(const ngtcp2_path& path, const uint8_t* data, size_t len) {
  if (state == State::Closing) {
    // In the closing period every packet is answered with the same close packet.
    if (!close_pkt.empty()) ep->send(sock_idx, remote, close_pkt.data(), close_pkt.size(), close_pkt.size());
    return;
  }
  if (!alive()) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ns());
  if (rv == 0) return;
  // DRAINING means the peer sent CONNECTION_CLOSE. DROP_CONN means ngtcp2 wants the connection
  // dropped without a close packet. DISCARD_PKT rejects only this packet. Any other error is a
  // local failure, which fail_local reports to the peer.
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      start_draining();
      return;
    case NGTCP2_ERR_DROP_CONN:
      enter_closed(CloseInfo{CloseInfo::Kind::LocalError, 0, {}});
      destroy();
      return;
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    default:
      fail_local(rv);
  }
}

// Turns a library error into a close. A TLS failure sends the TLS alert as the transport code.
// Handshake and idle timeouts send nothing and end the connection at once. Other errors send the
// transport error that matches the library code. The text stored in CloseInfo is what users see.
void ConnCore::fail_local(int liberr) {
  if (!alive()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    text = verify_failure ? *verify_failure : "TLS handshake failed: " + tls_alert_text(alert);
  } else if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    text = "handshake timed out (no answer from the peer)";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    text = std::string("QUIC error: ") + ngtcp2_strerror(liberr);
  }
  // A timed-out connection has no reachable peer, or is already idle-closed, so it is destroyed
  // without a close packet.
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT || liberr == NGTCP2_ERR_IDLE_CLOSE) {
    enter_closed(CloseInfo{liberr == NGTCP2_ERR_IDLE_CLOSE ? CloseInfo::Kind::IdleTimeout : CloseInfo::Kind::LocalError,
                           0, Bytes(text.begin(), text.end())});
    destroy();
    return;
  }
  uint8_t buf[1500];
  ngtcp2_path_storage tps;
  ngtcp2_path_storage_zero(&tps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &tps.path, &pi, buf, sizeof buf, &ccerr, now_ns());
  if (n > 0) {
    close_pkt.assign(buf, buf + n);
    ep->send(sock_idx, remote, buf, static_cast<size_t>(n), static_cast<size_t>(n));
  }
  enter_closed(CloseInfo{CloseInfo::Kind::LocalError, ccerr.error_code, Bytes(text.begin(), text.end())});
  // enter_closed has already set Draining. This line picks Closing when a close packet exists, so
  // that on_packet can repeat it.
  state = close_pkt.empty() ? State::Draining : State::Closing;
  if (close_pkt.empty()) {
    destroy();
    return;
  }
  // The closing period lasts three probe timeouts. Example: a PTO of 100 ms keeps the connection
  // until 300 ms from now, after which on_timer calls destroy().
  close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

void ConnCore::close_app(uint64_t code, std::span<const uint8_t> reason, CloseInfo::Kind kind) {
  if (!alive()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reason.data(), reason.size());
  uint8_t buf[1500];
  ngtcp2_path_storage tps;
  ngtcp2_path_storage_zero(&tps);
  ngtcp2_pkt_info pi{};
  // Stream data still queued is flushed first, so a close right after a write keeps it.
  flush();
  // flush() may itself have failed the connection, and a close is then already recorded.
  if (!alive()) return;
  auto n = ngtcp2_conn_write_connection_close(conn, &tps.path, &pi, buf, sizeof buf, &ccerr, now_ns());
  if (n > 0) {
    close_pkt.assign(buf, buf + n);
    ep->send(sock_idx, remote, buf, static_cast<size_t>(n), static_cast<size_t>(n));
  }
  // The reason bytes go into CloseInfo unchanged, so describe() shows them as text.
  enter_closed(CloseInfo{kind, code, Bytes(reason.begin(), reason.end())});
  if (close_pkt.empty()) {
    destroy();
    return;
  }
  state = State::Closing;
  close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

// Sends a single transport close and destroys at once, with no closing period. Used for refused or
// unaccepted attempts, so the packet is not kept.
void ConnCore::close_transport(uint64_t code, std::string text) {
  if (!alive()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error(&ccerr, code, nullptr, 0);
  uint8_t buf[1500];
  ngtcp2_path_storage tps;
  ngtcp2_path_storage_zero(&tps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &tps.path, &pi, buf, sizeof buf, &ccerr, now_ns());
  if (n > 0) ep->send(sock_idx, remote, buf, static_cast<size_t>(n), static_cast<size_t>(n));
  enter_closed(CloseInfo{CloseInfo::Kind::LocalError, code, Bytes(text.begin(), text.end())});
  destroy();
}

// The peer closed. Its code and reason are recorded as PeerApplication or PeerTransport, and the
// connection stays quiet in Draining for three PTOs before destroy().
void ConnCore::start_draining() {
  if (!alive()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  CloseInfo info;
  info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::PeerApplication
                                                                                  : CloseInfo::Kind::PeerTransport;
  info.code = ccerr.error_code;
  if (ccerr.reason && ccerr.reasonlen) info.reason.assign(ccerr.reason, ccerr.reason + ccerr.reasonlen);
  enter_closed(std::move(info));
  state = State::Draining;
  close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

// Records why the connection ended and fails everything that waits on it.
void ConnCore::enter_closed(CloseInfo info) {
  // The first recorded reason wins; later calls only wake waiters again.
  bool was_handshaking = state == State::Handshaking;
  {
    std::lock_guard lk(info_mu);
    if (!close_info) close_info = info;
    path_info.closed = true;
  }
  // Set before any waiter is woken, so everything they trigger sees alive() as false. Callers may
  // then change it to Closing.
  state = State::Draining;
  Error e = closed_error();
  // A handshake that never completed reports its cause as a Handshake error rather than as a lost
  // connection.
  if (was_handshaking) {
    // Report the handshake failure by its cause.
    std::string why = info.describe();
    if (verify_failure) why = *verify_failure;
    e = err(Error::Kind::Handshake, why);
  }
  wake_all(est_waiters, Result<void>(std::unexpected(e)));
  // Every open_bi and accept_bi that still waits gets the error. wake_first returns false only
  // once none is left.
  while (wake_first(accept_bi_waiters, Result<std::shared_ptr<StreamCore>>(std::unexpected(e)))) {
  }
  while (wake_first(open_bi_waiters, Result<std::shared_ptr<StreamCore>>(std::unexpected(e)))) {
  }
  CloseInfo ci;
  {
    std::lock_guard lk(info_mu);
    ci = *close_info;
  }
  wake_all(closed_waiters, ci);
  for (auto& [_, s] : streams) {
    deliver_reads(*s);
    wake_writer(*s);
  }
  // Streams the peer opened but nobody accepted are dropped, and so is the send queue, since
  // nothing will be written any more.
  incoming_bidi.clear();
  sendable.clear();
}

// Final teardown. It runs at most once. It cancels the timer, unregisters every connection ID
// still pointing here, detaches the streams, and removes the connection from the endpoint. If that
// was the last connection of a closed endpoint, the sockets close too.
void ConnCore::destroy() {
  if (state == State::Dead) return;
  if (!close_info) enter_closed(CloseInfo{CloseInfo::Kind::LocalError, 0, {}});
  state = State::Dead;
  if (timer) timer->cancel();
  timer.reset();
  for (auto& k : cids) {
    auto it = ep->cids.find(k);
    // The key is erased only if it still maps to this connection, because add_cid may have handed
    // it to another.
    if (it != ep->cids.end() && it->second.get() == this) ep->cids.erase(it);
  }
  cids.clear();
  for (auto& [_, s] : streams) {
    s->closed = true;
    s->sq.clear();
  }
  streams.clear();
  // The connection is held here so that it survives being erased from conns until this call
  // returns.
  auto self = shared_from_this();
  ep->conns.erase(self);
  ep->maybe_close_sockets();
}

// A handshake that completed without a verified peer key is failed rather than established. The
// CALLBACK_FAILURE code makes fail_local send a transport error.
void ConnCore::on_established() {
  if (state != State::Handshaking) return;
  if (!remote_id_set) {
    fail_local(NGTCP2_ERR_CALLBACK_FAILURE);
    return;
  }
  state = State::Established;
  wake_all(est_waiters, Result<void>());
}

// Runs once the last ConnRef is gone. A connection nobody can use any more is closed with code 0.
void ConnCore::on_handles_gone() {
  handle_gone = true;
  if (alive()) close_app(0, {}, CloseInfo::Kind::LocalApplication);
}

// The result is chosen in priority order: reset, buffered data, FIN as an empty optional, stopped,
// connection lost, stream closed. With none of these, the reader keeps waiting. Taking data
// returns its flow-control credit at once.
void ConnCore::deliver_reads(StreamCore& s) {
  if (!s.reader) return;
  std::optional<Result<std::optional<Bytes>>> r;
  if (s.reset_code) {
    r = std::unexpected(err(Error::Kind::Reset, "stream reset by peer with code " + std::to_string(*s.reset_code)));
  } else if (s.rq_bytes > 0) {
    Bytes b = s.take(s.reader_max);
    consumed(s, b.size());
    r = std::optional<Bytes>(std::move(b));
  } else if (s.fin_recv) {
    r = std::optional<Bytes>();
  } else if (s.read_stopped) {
    r = std::unexpected(err(Error::Kind::Closed, "stream stopped"));
  } else if (!alive()) {
    r = std::unexpected(closed_error());
  } else if (s.closed) {
    r = std::unexpected(err(Error::Kind::Closed, "stream closed"));
  }
  if (!r) return;
  auto w = std::move(s.reader);
  s.reader = {};
  if (!w.wake(std::move(r)) && r.has_value()) {
    // The reader went away (cancelled) after data was taken: nothing to hand it to.
  }
}

// A writer whose wait was cancelled is dropped together with its chunk. Otherwise the writer gets
// an error if the write side is over, or its chunk is queued when sq holds less than
// kSendQueueLimit bytes. Because the check comes before the append, sq may exceed the limit by up
// to one chunk; write_all chunks are at most 1 MiB.
void ConnCore::wake_writer(StreamCore& s) {
  if (!s.writer) return;
  if (!s.writer.pending()) {
    s.writer = {};
    s.writer_chunk.clear();
    return;
  }
  std::optional<Result<void>> r;
  if (s.stop_code) {
    r = std::unexpected(err(Error::Kind::Reset, "peer stopped reading with code " + std::to_string(*s.stop_code)));
  } else if (s.write_reset) {
    r = std::unexpected(err(Error::Kind::Closed, "stream was reset"));
  } else if (!alive()) {
    r = std::unexpected(closed_error());
  } else if (s.closed) {
    r = std::unexpected(err(Error::Kind::Closed, "stream closed"));
  } else if (s.queued_bytes() < kSendQueueLimit) {
    s.queued_end += s.writer_chunk.size();
    s.sq.push_back(std::move(s.writer_chunk));
    s.writer_chunk = {};
    r = Result<void>();
    auto sp = stream(s.id);
    if (sp) mark_sendable(sp);
  }
  if (!r) return;
  auto w = std::move(s.writer);
  s.writer = {};
  s.writer_chunk.clear();
  w.wake(std::move(r));
}

// Opens streams in waiter order while the connection is established. STREAM_ID_BLOCKED leaves the
// waiters queued until cb_extend_max_local_streams_bidi calls here again. Cancelled waiters are
// skipped before any ID is spent on them.
void ConnCore::try_open_bi() {
  while (!open_bi_waiters.empty() && state == State::Established) {
    if (!open_bi_waiters.front().pending()) {
      open_bi_waiters.pop_front();
      continue;
    }
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto w = std::move(open_bi_waiters.front());
    open_bi_waiters.pop_front();
    if (rv != 0) {
      w.wake(Result<std::shared_ptr<StreamCore>>(
          std::unexpected(err(Error::Kind::Other, std::string("open stream: ") + ngtcp2_strerror(rv)))));
      continue;
    }
    auto s = std::make_shared<StreamCore>(id);
    streams[id] = s;
    if (!w.wake(Result<std::shared_ptr<StreamCore>>(s))) {
      // Opened for a caller that gave up: end it again at once.
      ngtcp2_conn_shutdown_stream(conn, id, 0);
    }
  }
}

// In Closing or Draining the timer only enforces close_deadline. Otherwise ngtcp2 handles its
// expiry (retransmission, keep-alive, timeouts), and flush() sends whatever that produced and
// re-arms.
void ConnCore::on_timer() {
  if (state == State::Closing || state == State::Draining) {
    if (now_ns() >= close_deadline) {
      destroy();
    } else {
      arm_timer();
    }
    return;
  }
  if (!alive()) return;
  if (now_ns() < ngtcp2_conn_get_expiry(conn)) {
    arm_timer();  // woke early: the deadline moved later meanwhile
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      enter_closed(CloseInfo{CloseInfo::Kind::IdleTimeout, 0, {}});
      destroy();
    } else {
      fail_local(rv);
    }
    return;
  }
  flush();
}

// Re-arming a timer is a system call: a pending wait that fires no later than needed is
// kept, and on_timer() re-checks the expiry when it fires early.
void ConnCore::arm_timer() {
  // Example: with a wait pending for t=50 ms, a new expiry of 80 ms keeps that wait, while 30 ms
  // replaces it. expires_after cancels the older wait, whose callback then sees the old generation
  // and returns.
  if (!timer || state == State::Dead) return;
  uint64_t at = (state == State::Closing || state == State::Draining) ? close_deadline : ngtcp2_conn_get_expiry(conn);
  if (at == UINT64_MAX || at >= timer_at) return;
  timer_at = at;
  uint64_t gen = ++timer_gen;
  uint64_t now = now_ns();
  timer->expires_after(std::chrono::nanoseconds(at > now ? at - now : 0));
  timer->async_wait([w = weak_from_this(), gen](const std::error_code& ec) {
    auto c = w.lock();
    if (!c || c->timer_gen != gen) return;
    // timer_at is cleared only by the current generation, so the next arm_timer always starts a
    // fresh wait.
    c->timer_at = UINT64_MAX;
    if (ec) return;
    c->on_timer();
  });
}

// One write loop: packets until ngtcp2 has nothing more (or the send quantum is used),
// coalesced into GSO batches, then the timer re-armed.
void ConnCore::flush() {
  // Readers queued during the receive batch are woken first. Their reads return credit, which the
  // packets below can carry.
  if (!pending_delivery.empty()) {
    auto ds = std::move(pending_delivery);
    pending_delivery.clear();
    for (auto& s : ds) {
      s->delivery_queued = false;
      deliver_reads(*s);
    }
  }
  if (!alive()) return;
  // The connection is registered to flush again when the socket backlog drains.
  if (ep->sock_blocked(sock_idx, shared_from_this())) return;
  auto& buf = ep->txbuf;
  const uint64_t ts = now_ns();
  // Example: a send quantum of 12000 and a maximum payload of 1200 give max_pkts = min(64, 10) =
  // 10 packets per call. A quantum smaller than one packet still allows one.
  const size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(conn), max_udp);
  const size_t max_pkts = std::min<size_t>(kMaxGsoSegments, std::max<size_t>(1, quantum / max_udp));
  size_t batch_start = 0, off = 0, seg = 0, count = 0, total_pkts = 0;
  auto flush_batch = [&] {
    if (count > 0) ep->send(sock_idx, remote, buf.data() + batch_start, off - batch_start, seg);
    off = 0;
    batch_start = 0;
    count = 0;
    seg = 0;
  };
  // An upper bound on iterations. WRITE_MORE and blocked-stream rounds produce no packet, and this
  // bound keeps them finite.
  for (int guard = 0; guard < 4096; ++guard) {
    std::shared_ptr<StreamCore> s;
    while (!sendable.empty()) {
      auto& f = sendable.front();
      if (f->blocked || f->send_done() || !f->has_unsent()) {
        f->in_sendable = false;
        sendable.pop_front();
        continue;
      }
      s = f;
      break;
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    int64_t sid = -1;
    // WRITE_MORE lets ngtcp2 leave the packet open so that frames of another stream can fill it.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      nvec = s->gather(vec, 16);
      size_t gathered = 0;
      for (size_t i = 0; i < nvec; ++i) gathered += vec[i].len;
      // The FIN is attached only when the gathered vectors reach queued_end. If the 16-vector cap
      // cut the gather short, the FIN waits for a later packet.
      if (s->fin_wanted && s->sent + gathered == s->queued_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data() + off, max_udp, &ndatalen, flags, sid,
                                            nvec ? vec : nullptr, nvec, ts);
    // ndatalen counts the stream bytes ngtcp2 took, also when it answers WRITE_MORE. fin_sent
    // becomes true only if every queued byte went with the FIN.
    if (s && ndatalen >= 0) {
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued_end) s->fin_sent = true;
    }
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          s->blocked = true;
          s->in_sendable = false;
          sendable.pop_front();
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (s) {
            s->write_reset = true;
            s->in_sendable = false;
            sendable.pop_front();
            wake_writer(*s);
          }
          continue;
        default:
          flush_batch();
          fail_local(static_cast<int>(nwrite));
          return;
      }
    }
    if (s && !sendable.empty() && sendable.front() == s) {
      // Round robin between streams, one packet at a time.
      sendable.pop_front();
      if (!s->blocked && !s->send_done() && s->has_unsent()) {
        sendable.push_back(s);
      } else {
        s->in_sendable = false;
      }
    }
    if (nwrite == 0) break;
    size_t n = static_cast<size_t>(nwrite);
    // A GSO batch holds packets of equal size seg, and only its last one may be shorter. Example:
    // 1200, 1200, 800 makes one batch of three that closes on the 800. A 1250-byte packet after a
    // 1200 one sends the batch and moves the bigger packet to the buffer's front.
    if (count == 0) {
      seg = n;
      count = 1;
      off += n;
    } else if (n > seg) {
      // A bigger packet cannot join the batch: send the batch, start a new one with it.
      size_t pkt_at = off;
      off = pkt_at;  // the batch ends before this packet
      ep->send(sock_idx, remote, buf.data() + batch_start, pkt_at - batch_start, seg);
      std::memmove(buf.data(), buf.data() + pkt_at, n);
      batch_start = 0;
      off = n;
      seg = n;
      count = 1;
    } else {
      off += n;
      ++count;
      if (n < seg) flush_batch();  // a short packet ends a GSO batch
    }
    ++total_pkts;
    // A batch is also sent when it reaches 64 segments or when another full-size packet would not
    // fit in txbuf.
    if (count >= kMaxGsoSegments || off + max_udp > buf.size()) flush_batch();
    if (total_pkts >= max_pkts) break;
    if (!alive()) break;
  }
  flush_batch();
  if (!alive()) return;
  // Lets ngtcp2's pacing know when this burst left.
  if (total_pkts > 0) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
  // More to send than one quantum: come back after other work had its turn.
  if (total_pkts >= max_pkts) {
    // The connection is posted again rather than looping, so other connections and socket reads
    // run between quanta.
    ep->post([self = shared_from_this()] { self->flush(); });
  }
}

// --- endpoint ----------------------------------------------------------------------------

Result<void> EndpointCore::setup_conn(ConnCore& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                      const ngtcp2_cid* odcid, uint32_t version, const Bytes* client_alpn) {
  // Creates the ngtcp2 connection and its GnuTLS session with the endpoint's transport settings
  // and credentials, and links the two both ways. A server gets odcid, the destination ID the
  // client chose; a client gets its own ALPN.
  const auto& t = cfg.transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.max_window = t.max_conn_window;
  settings.max_stream_window = t.max_stream_window;
  settings.rand_ctx.native_handle = nullptr;
  settings.handshake_timeout = 10 * NGTCP2_SECONDS;
  // ngtcp2 0.12 paces the second flight by the initial RTT before any sample exists; 333 ms
  // (the RFC default) makes every dial wait ~20 ms. 25 ms keeps PTOs sane on wide-area paths.
  settings.initial_rtt = 25 * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.stream_window;
  params.initial_max_stream_data_bidi_remote = t.stream_window;
  // Unidirectional streams are refused: the peer may open none and has no credit on them.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = t.conn_window;
  params.initial_max_streams_bidi = t.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<uint64_t>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_udp_payload_size = kRecvBufSize;
  // The limit on connection IDs the peer may issue to this side at once.
  params.active_connection_id_limit = 4;
  // Only a server sends original_dcid and a stateless reset token for its first ID. Their presence
  // is how this function tells the server role.
  if (odcid) {
    params.original_dcid = *odcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret, sizeof reset_secret,
                                                 &scid);
  }
  ngtcp2_path_storage_init(&c.ps, socks[c.sock_idx].local.data(), socks[c.sock_idx].local.size(), c.remote.data(),
                           c.remote.size(), nullptr);
  auto cbs = make_callbacks(c.client);
  int rv = c.client ? ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &c.ps.path, version, &cbs, &settings, &params,
                                             nullptr, &c)
                    : ngtcp2_conn_server_new(&c.conn, &dcid, &scid, &c.ps.path, version, &cbs, &settings, &params,
                                             nullptr, &c);
  if (rv != 0) return std::unexpected(err(Error::Kind::Other, std::string("QUIC setup: ") + ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(c.conn, static_cast<uint64_t>(t.keep_alive.count()) * NGTCP2_MILLISECONDS);

  // QUIC carries no EndOfEarlyData message, so GnuTLS is told not to expect one.
  rv = gnutls_init(&c.session, (c.client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA);
  auto tls_fail = [&](const char* what) {
    return std::unexpected(err(Error::Kind::Other, std::string("TLS setup: ") + what + ": " + gnutls_strerror(rv)));
  };
  if (rv < 0) return tls_fail("init");
  if ((rv = gnutls_priority_set_direct(c.session, kPriority, nullptr)) < 0) return tls_fail("priority");
  if ((rv = gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, cred)) < 0) return tls_fail("credentials");
  c.conn_ref.get_conn = get_conn;
  c.conn_ref.user_data = &c;
  // verify_peer and the ngtcp2 crypto layer find the connection through this pointer.
  gnutls_session_set_ptr(c.session, &c.conn_ref);
  if (c.client) {
    if (ngtcp2_crypto_gnutls_configure_client_session(c.session) != 0) return tls_fail("configure");
    gnutls_datum_t p{const_cast<uint8_t*>(client_alpn->data()), static_cast<unsigned>(client_alpn->size())};
    if ((rv = gnutls_alpn_set_protocols(c.session, &p, 1, 0)) < 0) return tls_fail("alpn");
    gnutls_server_name_set(c.session, GNUTLS_NAME_DNS, kServerName, strlen(kServerName));
  } else {
    if (ngtcp2_crypto_gnutls_configure_server_session(c.session) != 0) return tls_fail("configure");
    // The server demands a client certificate, so both sides are identified by their Ed25519 keys.
    gnutls_certificate_server_set_request(c.session, GNUTLS_CERT_REQUIRE);
    // With ALPN mandatory, a client that offers none of the configured protocols fails the
    // handshake.
    if ((rv = gnutls_alpn_set_protocols(c.session, alpn_datums.data(), static_cast<unsigned>(alpn_datums.size()),
                                        GNUTLS_ALPN_MANDATORY)) < 0)
      return tls_fail("alpn");
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  // The timer runs on the endpoint strand, so its callback never races the connection's other
  // work.
  c.timer.emplace(*strand);
  {
    std::lock_guard lk(c.info_mu);
    c.path_info = PathInfo{c.remote, false};
  }
  return {};
}

Result<std::shared_ptr<ConnCore>> EndpointCore::start_client(const UdpAddr& to, const identity::Bytes32& expected,
                                                             const Bytes& alpn) {
  if (closed) return std::unexpected(err(Error::Kind::Closed, "endpoint closed"));
  if (alpn.empty() || alpn.size() > 255) return std::unexpected(err(Error::Kind::Other, "invalid application protocol"));
  // The first open socket of the same address family as the target is used.
  size_t idx = socks.size();
  for (size_t i = 0; i < socks.size(); ++i)
    if (socks[i].sock && socks[i].local.address().is_v6() == to.address().is_v6()) {
      idx = i;
      break;
    }
  if (idx == socks.size())
    return std::unexpected(err(Error::Kind::Other, "no socket of this endpoint can reach " + to.address().to_string()));
  if (to.port() == 0 || to.address().is_unspecified() || to.address().is_multicast())
    return std::unexpected(err(Error::Kind::Other, "not a dialable address: " + to.address().to_string()));
  auto c = std::make_shared<ConnCore>();
  c->ep = shared_from_this();
  c->client = true;
  c->serial = next_serial++;
  c->sock_idx = idx;
  c->remote = to;
  c->expected_id = expected;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  random_bytes(dcid.data, kCidLen);
  random_bytes(scid.data, kCidLen);
  // The server-chosen ID is not known yet, so only the random source ID is registered for routing.
  if (auto r = setup_conn(*c, dcid, scid, nullptr, NGTCP2_PROTO_VER_V1, &alpn); !r) return std::unexpected(r.error());
  conns.insert(c);
  add_cid(cid_key(scid), c);
  // Writes the first Initial. A failure right away, such as a send error noticed by ngtcp2, is
  // returned instead of a connection.
  c->flush();
  if (!c->alive()) return std::unexpected(c->closed_error());
  return c;
}

// Turns an unknown long-header datagram into a server connection. Only a valid v1 Initial is
// taken. The connection is registered under both its own new ID and the client's chosen
// destination ID, since the client keeps using the latter until it learns the new one. It is
// queued for accept() once its first packet is processed.
void EndpointCore::start_server(size_t i, const UdpAddr& from, const uint8_t* data, size_t len) {
  if (closed) return;
  if (incoming.size() >= kMaxPendingIncoming)  // attempts that died while queued make room
    std::erase_if(incoming, [](const std::shared_ptr<ConnCore>& c) { return !c->alive(); });
  if (incoming.size() >= kMaxPendingIncoming) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;
  auto c = std::make_shared<ConnCore>();
  c->ep = shared_from_this();
  c->client = false;
  c->serial = next_serial++;
  c->sock_idx = i;
  c->remote = from;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  // A setup error drops the datagram silently; the client will retry or time out.
  if (!setup_conn(*c, hd.scid, scid, &hd.dcid, hd.version, nullptr)) return;
  conns.insert(c);
  add_cid(cid_key(scid), c);
  add_cid(cid_key(hd.dcid), c);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_init(&ps, socks[i].local.data(), socks[i].local.size(), from.data(), from.size(), nullptr);
  c->on_packet(ps.path, data, len);
  if (!c->alive()) {
    c->destroy();
    return;
  }
  c->flush();
  if (c->alive()) deliver_incoming(c);
}

void EndpointCore::deliver_incoming(const std::shared_ptr<ConnCore>& c) {
  if (!wake_first(accept_waiters, c)) incoming.push_back(c);
}

// Routes by destination connection ID. A packet for a known ID is fed to its connection, and the
// connection is remembered for the flush after the batch. Anything else starts a server connection
// if it is a long-header v1 packet. Short-header packets for unknown IDs are dropped.
void EndpointCore::on_datagram(size_t i, const UdpAddr& from, const uint8_t* data, size_t len) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // version negotiation is not offered: only v1 is spoken
  auto it = cids.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != cids.end()) {
    auto c = it->second;
    // A known ID arriving on another socket is ignored; each connection stays on the socket it
    // began on.
    if (c->sock_idx != i) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_init(&ps, socks[i].local.data(), socks[i].local.size(), from.data(), from.size(), nullptr);
    c->on_packet(ps.path, data, len);
    if (touched.empty() || touched.back() != c) touched.push_back(c);
    return;
  }
  if ((data[0] & 0x80) && vc.version == NGTCP2_PROTO_VER_V1) start_server(i, from, data, len);
}

void EndpointCore::start_read(size_t i) {
  if (!socks[i].sock || dead) return;
  socks[i].sock->async_wait(asio::ip::udp::socket::wait_read,
                            asio::bind_executor(*strand, [self = shared_from_this(), i](const std::error_code& ec) {
                              if (ec || self->dead || !self->socks[i].sock) return;
                              self->on_readable(i);
                            }));
}

// Drains the socket in up to 8 rounds of 16 datagrams and splits GRO-coalesced buffers into single
// packets. It flushes each touched connection after every round, then re-arms the read wait. A
// round with fewer than 16 datagrams means the socket is empty.
void EndpointCore::on_readable(size_t i) {
  int fd = socks[i].sock->native_handle();
  if (rxbufs.empty()) rxbufs.resize(kRecvBatch * kRecvSlotSize);
  mmsghdr msgs[kRecvBatch];
  iovec iovs[kRecvBatch];
  sockaddr_storage addrs[kRecvBatch];
  alignas(cmsghdr) char cbufs[kRecvBatch][CMSG_SPACE(sizeof(int))];
  for (int round = 0; round < 8; ++round) {
    for (size_t k = 0; k < kRecvBatch; ++k) {
      iovs[k] = iovec{rxbufs.data() + k * kRecvSlotSize, kRecvSlotSize};
      std::memset(&msgs[k], 0, sizeof msgs[k]);
      msgs[k].msg_hdr.msg_iov = &iovs[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_hdr.msg_name = &addrs[k];
      msgs[k].msg_hdr.msg_namelen = sizeof addrs[k];
      msgs[k].msg_hdr.msg_control = cbufs[k];
      msgs[k].msg_hdr.msg_controllen = sizeof cbufs[k];
    }
    int n = recvmmsg(fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int k = 0; k < n; ++k) {
      auto& mh = msgs[k].msg_hdr;
      // Truncated datagrams cannot be decrypted and are skipped.
      if (mh.msg_flags & MSG_TRUNC) continue;
      size_t len = msgs[k].msg_len;
      if (len == 0) continue;
      size_t seg = len;
      for (auto* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        // The GRO control message gives the segment size. Without it, the whole buffer is one
        // datagram.
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(cm), sizeof g);
          if (g > 0) seg = static_cast<size_t>(g);
        }
      }
      UdpAddr from;
      socklen_t al = mh.msg_namelen;
      // A sender address larger than an IPv6 socket address does not fit UdpAddr and is skipped.
      if (al > sizeof(sockaddr_in6)) continue;
      std::memcpy(from.data(), &addrs[k], al);
      from.resize(al);
      const uint8_t* base = rxbufs.data() + k * kRecvSlotSize;
      // Example: 3000 bytes with seg 1200 become datagrams of 1200, 1200 and 600 bytes.
      for (size_t off = 0; off < len; off += seg) {
        on_datagram(i, from, base + off, std::min(seg, len - off));
        // Handling a datagram may shut the runtime or close the socket, and then the batch must
        // not go on.
        if (dead || !socks[i].sock) return;
      }
    }
    auto t = std::move(touched);
    touched.clear();
    for (auto& c : t) c->flush();
    if (static_cast<size_t>(n) < kRecvBatch) break;
  }
  start_read(i);
}

// Sends len bytes made of seg-sized packets, the last possibly shorter. It uses one GSO sendmsg
// when supported, or sendmmsg of up to 64 packets per call. On EAGAIN, EWOULDBLOCK or ENOBUFS the
// unsent rest is copied into the backlog and a writable wait begins. Other errors drop the
// packets, and QUIC loss recovery resends them.
void EndpointCore::send(size_t i, const UdpAddr& to, const uint8_t* data, size_t len, size_t seg) {
  auto& s = socks[i];
  if (!s.sock || len == 0) return;
  // Sending ahead of an earlier backlog would reorder packets, so everything queues behind it.
  if (!s.backlog.empty()) {
    s.backlog.push_back({Bytes(data, data + len), seg, to});
    return;
  }
  int fd = s.sock->native_handle();
  size_t off = 0;
  while (off < len) {
    size_t chunk = len - off;
    ssize_t rv;
    // One packet needs no segmentation and goes through the sendmmsg branch.
    if (s.gso && chunk > seg) {
      iovec iov{const_cast<uint8_t*>(data + off), chunk};
      msghdr mh{};
      mh.msg_name = const_cast<sockaddr*>(to.data());
      mh.msg_namelen = static_cast<socklen_t>(to.size());
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(uint16_t))]{};
      mh.msg_control = cbuf;
      mh.msg_controllen = sizeof cbuf;
      auto* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t segsz = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &segsz, sizeof segsz);
      rv = sendmsg(fd, &mh, MSG_DONTWAIT);
      // Errors that mean segmentation is unsupported switch GSO off and retry the same chunk
      // through sendmmsg.
      if (rv < 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        s.gso = false;  // the kernel or device cannot segment: one datagram per packet from now on
        continue;
      }
      if (rv >= 0) {
        off += chunk;
        continue;
      }
    } else {
      // sendmmsg of the segments
      mmsghdr mm[kMaxGsoSegments];
      iovec iv[kMaxGsoSegments];
      size_t cnt = 0;
      // Example: 5 packets of 1200 bytes at offset 0 fill cnt = 5 entries. A partial sendmmsg
      // advances off by the packets actually sent.
      for (size_t p = off; p < len && cnt < kMaxGsoSegments; p += seg, ++cnt) {
        iv[cnt] = iovec{const_cast<uint8_t*>(data + p), std::min(seg, len - p)};
        std::memset(&mm[cnt], 0, sizeof mm[cnt]);
        mm[cnt].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
        mm[cnt].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        mm[cnt].msg_hdr.msg_iov = &iv[cnt];
        mm[cnt].msg_hdr.msg_iovlen = 1;
      }
      int n = sendmmsg(fd, mm, static_cast<unsigned>(cnt), MSG_DONTWAIT);
      if (n > 0) {
        for (int k = 0; k < n; ++k) off += iv[k].iov_len;
        continue;
      }
      rv = -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      s.backlog.push_back({Bytes(data + off, data + len), seg, to});
      wait_writable(i);
      return;
    }
    if (errno == EINTR) continue;
    return;  // unreachable destination and the like: the packets count as lost
  }
}

// Only one writable wait runs per socket. When it fires, the backlog is resent in order. If the
// socket blocks again, the remaining entries go back behind the new backlog and the wait restarts
// from send(). Once the backlog is fully drained, every connection that stopped in sock_blocked is
// flushed.
void EndpointCore::wait_writable(size_t i) {
  auto& s = socks[i];
  if (s.waiting_write || !s.sock) return;
  s.waiting_write = true;
  s.sock->async_wait(asio::ip::udp::socket::wait_write,
                     asio::bind_executor(*strand, [self = shared_from_this(), i](const std::error_code& ec) {
                       auto& s = self->socks[i];
                       s.waiting_write = false;
                       if (ec || self->dead || !s.sock) return;
                       auto bl = std::move(s.backlog);
                       s.backlog.clear();
                       while (!bl.empty()) {
                         auto b = std::move(bl.front());
                         bl.pop_front();
                         self->send(i, b.to, b.data.data(), b.data.size(), b.seg);
                         if (!s.backlog.empty()) {
                           for (auto& r : bl) s.backlog.push_back(std::move(r));
                           return;
                         }
                       }
                       auto blocked = std::move(s.blocked);
                       s.blocked.clear();
                       for (auto& w : blocked)
                         if (auto c = w.lock()) c->flush();
                     }));
}

// On the first call, accept() waiters get a null connection, queued attempts that were never
// accepted are refused, and connections without a live handle are closed. Connections whose
// handles are still held keep running; the sockets close only after the last connection is
// destroyed. Later calls only retry closing the sockets.
void EndpointCore::close_endpoint() {
  if (closed.exchange(true)) {
    maybe_close_sockets();
    return;
  }
  while (wake_first(accept_waiters, std::shared_ptr<ConnCore>())) {
  }
  auto pending = std::move(incoming);
  incoming.clear();
  for (auto& c : pending)
    if (!c->has_handle) c->close_transport(kErrConnectionRefused, "endpoint closed");
  std::vector<std::shared_ptr<ConnCore>> orphans;
  for (auto& c : conns)
    if (!c->has_handle || c->handle_gone) orphans.push_back(c);
  for (auto& c : orphans) {
    if (c->alive()) c->close_app(0, {}, CloseInfo::Kind::EndpointClosed);
    c->destroy();
  }
  maybe_close_sockets();
}

// Closing the sockets ends their pending waits with an error, which stops the read loop.
void EndpointCore::maybe_close_sockets() {
  if (!closed || !conns.empty() || dead) return;
  for (auto& s : socks) {
    if (s.sock) {
      std::error_code ec;
      s.sock->close(ec);
    }
  }
}

// --- handle references ---------------------------------------------------------------------

struct EndpointRef {
  // Releasing the last Endpoint handle closes the endpoint on its strand. If the runtime is gone,
  // post does nothing.
  std::shared_ptr<EndpointCore> core;
  ~EndpointRef() {
    auto c = core;
    c->post([c] { c->close_endpoint(); });
  }
};

// Every Connecting, Connection and stream handle of one connection shares one ConnRef. Its release
// posts on_handles_gone, which closes the connection with code 0.
struct ConnRef {
  std::shared_ptr<ConnCore> core;
  explicit ConnRef(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnRef() {
    auto c = core;
    c->ep->post([c] { c->on_handles_gone(); });
  }
};

// An attempt handed out by accept() but neither accepted nor refused is refused when released.
// taken, guarded by mu, makes accept and refuse exclusive.
struct IncomingRef {
  std::shared_ptr<ConnCore> core;
  std::mutex mu;
  std::shared_ptr<ConnRef> accepted;
  bool taken = false;
  ~IncomingRef() {
    if (taken) return;
    auto c = core;
    c->ep->post([c] {
      if (!c->has_handle) c->close_transport(kErrConnectionRefused, "connection refused");
    });
  }
};

// keep holds the ConnRef until the posted work has run, so releasing the stream cannot close the
// connection before its FIN is queued.
struct SendRef {
  std::shared_ptr<ConnRef> conn;
  std::shared_ptr<StreamCore> s;
  ~SendRef() {
    // A send half released without finish ends the stream after its data.
    auto c = conn->core;
    c->ep->post([c, s = s, keep = conn] {
      if (s->fin_wanted || s->send_done()) return;
      s->fin_wanted = true;
      if (auto sp = c->stream(s->id)) {
        c->mark_sendable(sp);
        c->flush();
      }
    });
  }
};

// The same keep rule as in SendRef applies. Stopping is skipped if stop() already ran, and no
// STOP_SENDING goes out once the stream ended, was reset or was closed.
struct RecvRef {
  std::shared_ptr<ConnRef> conn;
  std::shared_ptr<StreamCore> s;
  ~RecvRef() {
    // Nobody reads any more: ask the peer to stop and return the credit of what is buffered.
    auto c = conn->core;
    c->ep->post([c, s = s, keep = conn] {
      if (s->read_stopped) return;
      s->read_stopped = true;
      size_t n = s->drop_all();
      c->consumed(*s, n);
      if (!s->fin_recv && !s->reset_code && !s->closed && c->alive()) ngtcp2_conn_shutdown_stream_read(c->conn, s->id, 0);
      if (c->alive()) c->flush();
    });
  }
};

// Runs fn(waker) on the endpoint's strand and waits for the waker's value; `dead` when the
// runtime is gone. Cancellation resumes with operation_aborted.
template <class T, class Fn>
Task<T> on_strand(const std::shared_ptr<EndpointCore>& ep, Fn fn, T dead) {
  // The waker is handed to fn on the strand. If posting fails, the waker is completed at once with
  // dead. Cancelling the wait wakes it with nullopt, and that surfaces as operation_aborted.
  auto [r] = co_await rt::park<std::optional<T>>(
      [&](OptWaker<T> w) {
        if (!ep->post([w, fn]() mutable { fn(w); })) w.wake(std::optional<T>(std::move(dead)));
      },
      [](OptWaker<T> w) { w.wake(std::nullopt); });
  if (!r) throw std::system_error(asio::error::operation_aborted);
  co_return std::move(*r);
}

}  // namespace detail

using detail::ConnCore;
using detail::EndpointCore;
using detail::on_strand;
using detail::OptWaker;
using detail::StreamCore;

namespace detail {
// Reaches the private ref_ of handle classes that name it as a friend, so that this file can build
// handles.
struct Access {
  template <class H>
  static auto& ref(H& h) {
    return h.ref_;
  }
};
}  // namespace detail
using detail::Access;

namespace {
Error runtime_gone() { return err(Error::Kind::Closed, "the runtime is shut down"); }
Error no_handle() { return err(Error::Kind::Other, "empty handle"); }
}  // namespace

// --- SendStream ----------------------------------------------------------------------------

Task<Result<void>> SendStream::write_all(std::span<const uint8_t> data) const {
  // Sends in chunks of at most 1 MiB, each waiting until the stream's queue is under
  // kSendQueueLimit. Success means queued, not acknowledged. An empty span still makes one round,
  // so it still reports a finished or closed stream.
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto c = ref->conn->core;
  size_t off = 0;
  do {
    size_t n = std::min<size_t>(data.size() - off, 1u << 20);
    Bytes chunk(data.begin() + off, data.begin() + off + n);
    auto op1 = on_strand<Result<void>>(
        c->ep,
        [c, s = ref->s, chunk = std::move(chunk)](OptWaker<Result<void>> w) mutable {
          if (s->fin_wanted) {
            w.wake(Result<void>(std::unexpected(err(Error::Kind::Closed, "stream already finished"))));
            return;
          }
          s->writer = w;
          s->writer_chunk = std::move(chunk);
          c->wake_writer(*s);
          // An empty writer means the chunk was queued or refused at once, so flush() sends it
          // now. Otherwise the chunk waits for acknowledgements to free room.
          if (!s->writer) c->flush();
        },
        Result<void>(std::unexpected(runtime_gone())));
    auto r = co_await std::move(op1);
    if (!r) co_return r;
    off += n;
  } while (off < data.size());
  co_return Result<void>();
}

// Returns once the FIN is queued and a flush was tried; it does not wait for the peer to
// acknowledge it.
Task<Result<void>> SendStream::finish() const {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto c = ref->conn->core;
  auto op2 = on_strand<Result<void>>(
      c->ep,
      [c, s = ref->s](OptWaker<Result<void>> w) {
        if (s->stop_code) {
          w.wake(Result<void>(std::unexpected(
              err(Error::Kind::Reset, "peer stopped reading with code " + std::to_string(*s->stop_code)))));
        } else if (s->write_reset || s->closed) {
          w.wake(Result<void>(std::unexpected(err(Error::Kind::Closed, "stream closed"))));
        } else if (!c->alive()) {
          w.wake(Result<void>(std::unexpected(c->closed_error())));
        } else {
          s->fin_wanted = true;
          if (auto sp = c->stream(s->id)) c->mark_sendable(sp);
          c->flush();
          w.wake(Result<void>());
        }
      },
      Result<void>(std::unexpected(runtime_gone())));
  co_return co_await std::move(op2);
}

// Unsent data is discarded and ngtcp2 sends RESET_STREAM with code. A pending write_all gets
// "stream was reset". Nothing happens if the write side is already over.
void SendStream::reset(uint64_t code) const {
  if (!ref_) return;
  auto c = ref_->conn->core;
  c->ep->post([c, s = ref_->s, code] {
    if (s->send_done() || !c->alive()) return;
    s->write_reset = true;
    s->sq.clear();
    s->sq_base = s->queued_end;
    ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
    c->wake_writer(*s);
    c->flush();
  });
}

int64_t SendStream::id() const { return ref_ ? ref_->s->id : -1; }

// --- RecvStream ----------------------------------------------------------------------------

Task<Result<std::optional<Bytes>>> RecvStream::read_chunk(std::size_t max) const {
  using R = Result<std::optional<Bytes>>;
  // A zero max is raised to 1, so that an empty chunk always means FIN. If buffered data was
  // handed over, flush() sends the returned credit at once.
  if (!ref_) co_return std::unexpected(no_handle());
  if (max == 0) max = 1;
  auto ref = ref_;
  auto c = ref->conn->core;
  auto op3 = on_strand<R>(
      c->ep,
      [c, s = ref->s, max](OptWaker<R> w) {
        s->reader = w;
        s->reader_max = max;
        bool had = s->rq_bytes > 0;
        c->deliver_reads(*s);
        if (had && c->alive()) c->flush();  // credit went back
      },
      R(std::unexpected(runtime_gone())));
  co_return co_await std::move(op3);
}

// Joins chunks until n bytes have arrived. A first chunk of exactly n is returned without copying.
// A FIN before n bytes is a Finished error that reports how many arrived.
Task<Result<Bytes>> RecvStream::read_exact(std::size_t n) const {
  Bytes out;
  out.reserve(std::min<size_t>(n, 1u << 20));
  while (out.size() < n) {
    auto r = co_await read_chunk(n - out.size());
    if (!r) co_return std::unexpected(r.error());
    if (!*r)
      co_return std::unexpected(err(Error::Kind::Finished, "stream ended after " + std::to_string(out.size()) +
                                                               " of " + std::to_string(n) + " bytes"));
    if (out.empty() && (*r)->size() == n) co_return std::move(**r);
    out.insert(out.end(), (*r)->begin(), (*r)->end());
  }
  co_return out;
}

// Each read asks for at least 64 KiB and at most 1 MiB, and for limit + 1 - out.size() bytes in
// between. Any chunk that pushes the total past limit stops the stream with code 0 and fails with
// TooLong. Example: limit 10 MiB asks for 1 MiB at a time.
Task<Result<Bytes>> RecvStream::read_to_end(std::size_t limit) const {
  Bytes out;
  for (;;) {
    auto r = co_await read_chunk(std::max<size_t>(64 * 1024, std::min<size_t>(limit + 1 - out.size(), 1u << 20)));
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return out;
    if (out.size() + (*r)->size() > limit) {
      stop(0);
      co_return std::unexpected(err(Error::Kind::TooLong, "stream longer than " + std::to_string(limit) + " bytes"));
    }
    out.insert(out.end(), (*r)->begin(), (*r)->end());
  }
}

// Like releasing the receive half, but with the caller's code. A pending reader gets "stream
// stopped", since the buffered data was dropped.
void RecvStream::stop(uint64_t code) const {
  if (!ref_) return;
  auto c = ref_->conn->core;
  c->ep->post([c, s = ref_->s, code] {
    if (s->read_stopped) return;
    s->read_stopped = true;
    size_t n = s->drop_all();
    c->consumed(*s, n);
    if (!s->fin_recv && !s->closed && c->alive()) ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
    c->deliver_reads(*s);
    if (c->alive()) c->flush();
  });
}

int64_t RecvStream::id() const { return ref_ ? ref_->s->id : -1; }

// --- Connection ----------------------------------------------------------------------------

identity::Bytes32 Connection::remote_id() const { return ref_ ? ref_->core->remote_id : identity::Bytes32{}; }
Bytes Connection::alpn() const { return ref_ ? ref_->core->alpn : Bytes{}; }
// A single entry holding the current remote address and whether the connection has closed.
std::vector<PathInfo> Connection::paths() const {
  if (!ref_) return {};
  std::lock_guard lk(ref_->core->info_mu);
  return {ref_->core->path_info};
}
UdpAddr Connection::remote_address() const { return ref_ ? ref_->core->remote : UdpAddr{}; }
bool Connection::is_client() const { return ref_ && ref_->core->client; }
uint64_t Connection::stable_id() const { return ref_ ? ref_->core->serial : 0; }

namespace {
// The send and receive halves share the StreamCore and the connection's ConnRef.
Result<BiStream> make_bi(const std::shared_ptr<detail::ConnRef>& ref, std::shared_ptr<StreamCore> s) {
  BiStream b;
  Access::ref(b.send) = std::make_shared<detail::SendRef>(ref, s);
  Access::ref(b.recv) = std::make_shared<detail::RecvRef>(ref, s);
  return b;
}
}  // namespace

// Waits until the peer's stream limit allows a new stream. A closed connection fails at once.
Task<Result<BiStream>> Connection::open_bi() const {
  using R = Result<std::shared_ptr<StreamCore>>;
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto c = ref->core;
  auto op4 = on_strand<R>(
      c->ep,
      [c](OptWaker<R> w) {
        if (!c->alive()) {
          w.wake(R(std::unexpected(c->closed_error())));
          return;
        }
        c->open_bi_waiters.push_back(w);
        c->try_open_bi();
      },
      R(std::unexpected(runtime_gone())));
  auto r = co_await std::move(op4);
  if (!r) co_return std::unexpected(r.error());
  co_return make_bi(ref, std::move(*r));
}

Task<Result<BiStream>> Connection::accept_bi() const {
  using R = Result<std::shared_ptr<StreamCore>>;
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto c = ref->core;
  auto op5 = on_strand<R>(
      c->ep,
      [c](OptWaker<R> w) {
        if (!c->incoming_bidi.empty()) {
          auto s = c->incoming_bidi.front();
          c->incoming_bidi.pop_front();
          // If this accept was cancelled meanwhile, the stream goes back to the front for the next
          // caller.
          if (!w.wake(R(s))) c->incoming_bidi.push_front(s);
          return;
        }
        if (!c->alive()) {
          w.wake(R(std::unexpected(c->closed_error())));
          return;
        }
        c->accept_bi_waiters.push_back(w);
      },
      R(std::unexpected(runtime_gone())));
  auto r = co_await std::move(op5);
  if (!r) co_return std::unexpected(r.error());
  co_return make_bi(ref, std::move(*r));
}

void Connection::close(uint64_t code, std::span<const uint8_t> reason) const {
  if (!ref_) return;
  auto c = ref_->core;
  Bytes rs(reason.begin(), reason.end());
  c->ep->post([c, code, rs = std::move(rs)] { c->close_app(code, rs, CloseInfo::Kind::LocalApplication); });
}

// A connection that has already ended answers at once. Otherwise the waiter is stored, and waiters
// that were cancelled are pruned first, so repeated calls do not pile up.
Task<CloseInfo> Connection::closed() const {
  if (!ref_) co_return CloseInfo{CloseInfo::Kind::LocalApplication, 0, {}};
  auto c = ref_->core;
  auto ref = ref_;
  auto op6 = on_strand<CloseInfo>(
      c->ep,
      [c](OptWaker<CloseInfo> w) {
        if (!c->alive()) {
          std::lock_guard lk(c->info_mu);
          w.wake(std::optional<CloseInfo>(c->close_info.value_or(CloseInfo{CloseInfo::Kind::EndpointClosed, 0, {}})));
          return;
        }
        std::erase_if(c->closed_waiters, [](auto& x) { return !x.pending(); });
        c->closed_waiters.push_back(w);
      },
      CloseInfo{CloseInfo::Kind::EndpointClosed, 0, {}});
  co_return co_await std::move(op6);
}

std::optional<CloseInfo> Connection::close_info() const {
  if (!ref_) return std::nullopt;
  std::lock_guard lk(ref_->core->info_mu);
  return ref_->core->close_info;
}

// --- Connecting / Incoming ------------------------------------------------------------------

Task<Result<Connection>> Connecting::wait() const {
  // Resolves once the handshake is established. It fails with Handshake errors carrying the verify
  // text or the close description. The Connection shares this ConnRef.
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto c = ref->core;
  auto op7 = on_strand<Result<void>>(
      c->ep,
      [c](OptWaker<Result<void>> w) {
        if (c->state == ConnCore::State::Established) {
          w.wake(Result<void>());
        } else if (!c->alive()) {
          std::lock_guard lk(c->info_mu);
          std::string why = c->verify_failure ? *c->verify_failure
                                              : (c->close_info ? c->close_info->describe() : std::string("closed"));
          w.wake(Result<void>(std::unexpected(err(Error::Kind::Handshake, why))));
        } else {
          c->est_waiters.push_back(w);
        }
      },
      Result<void>(std::unexpected(runtime_gone())));
  auto r = co_await std::move(op7);
  if (!r) co_return std::unexpected(r.error());
  Connection conn;
  conn.ref_ = ref;
  co_return conn;
}

// has_handle is set before the ConnRef exists, so a refusal still queued on the strand sees the
// attempt as accepted.
Result<Connecting> Incoming::accept() const {
  if (!ref_) return std::unexpected(no_handle());
  std::lock_guard lk(ref_->mu);
  if (ref_->taken) return std::unexpected(err(Error::Kind::Other, "attempt already accepted"));
  ref_->taken = true;
  auto c = ref_->core;
  c->has_handle = true;  // set before the handle exists; read on the strand only after this
  Connecting out;
  out.ref_ = std::make_shared<detail::ConnRef>(c);
  return out;
}

UdpAddr Incoming::remote_address() const { return ref_ ? ref_->core->remote : UdpAddr{}; }

// The refusal runs on the strand and sends CONNECTION_REFUSED right away, without a closing
// period.
void Incoming::refuse() const {
  if (!ref_) return;
  std::lock_guard lk(ref_->mu);
  if (ref_->taken) return;
  ref_->taken = true;
  auto c = ref_->core;
  c->ep->post([c] { c->close_transport(kErrConnectionRefused, "connection refused"); });
}

// --- Endpoint ------------------------------------------------------------------------------

Result<Endpoint> Endpoint::bind(const rt::Handle& runtime, EndpointConfig config) {
  auto ep = std::make_shared<EndpointCore>(config);  // a key has no default: the core starts with the given one
  ep->rtcore = rt::detail::handle_core(runtime);
  // The runtime must be live before anything else is created.
  if (!ep->rtcore || !runtime.alive()) return std::unexpected(runtime_gone());
  auto* ioc = rt::detail::core_context(ep->rtcore);
  if (!ioc) return std::unexpected(runtime_gone());
  ep->strand.emplace(asio::make_strand(ioc->get_executor()));
  ep->id = config.key.public_key().bytes();
  random_bytes(ep->reset_secret, sizeof ep->reset_secret);
  // Credential setup also checks that the key can be imported into GnuTLS.
  auto cred = detail::make_credentials(config.key);
  if (!cred) return std::unexpected(cred.error());
  ep->cred = *cred;
  if (config.alpns.empty()) return std::unexpected(err(Error::Kind::Other, "no application protocol given"));
  for (auto& a : config.alpns)
    if (a.empty() || a.size() > 255) return std::unexpected(err(Error::Kind::Other, "invalid application protocol"));
  ep->cfg = std::move(config);
  // The ALPN datums point into cfg.alpns, so cfg must not change after this line.
  for (auto& a : ep->cfg.alpns) ep->alpn_datums.push_back(gnutls_datum_t{a.data(), static_cast<unsigned>(a.size())});
  ep->txbuf.resize(kTxBufSize);

  for (const auto& addr : ep->cfg.bind_addrs) {
    detail::Socket s;
    std::error_code ec;
    s.sock.emplace(*ep->strand);
    s.sock->open(addr.protocol(), ec);
    auto fail = [&](const char* what) {
      return std::unexpected(
          err(Error::Kind::Other, std::string(what) + " " + detail::socket_text(addr) + ": " + ec.message()));
    };
    if (ec) return fail("open socket for");
    // With v6-only sockets, an IPv4 and an IPv6 socket can be bound to the same port side by side.
    if (addr.address().is_v6()) s.sock->set_option(asio::ip::v6_only(true), ec);
    if (ec) return fail("set IPV6_V6ONLY on");
    int fd = s.sock->native_handle();
    // The 8 MiB buffers and GRO are requested without checking the result; the kernel may cap or
    // ignore them.
    int sz = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    int one = 1;
    setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);  // best effort: older kernels lack it
    s.sock->bind(addr, ec);
    if (ec) return fail("bind");
    s.sock->non_blocking(true, ec);
    s.local = s.sock->local_endpoint(ec);
    if (ec) return fail("read the address of");
    ep->socks.push_back(std::move(s));
  }
  if (ep->socks.empty()) return std::unexpected(err(Error::Kind::Other, "no bind address"));
  // After registration, runtime shutdown reaches on_runtime_shutdown, and only then do the socket
  // read loops start on the strand.
  rt::detail::register_hook(ep->rtcore, ep);
  for (size_t i = 0; i < ep->socks.size(); ++i) {
    ep->post([ep, i] { ep->start_read(i); });
  }
  Endpoint out;
  out.ref_ = std::make_shared<detail::EndpointRef>(ep);
  return out;
}

// Returns nullopt once the endpoint is closed or the runtime is gone. Queued attempts that died
// are skipped. If the waker was cancelled, the attempt goes back to the front of the queue.
Task<std::optional<Incoming>> Endpoint::accept() const {
  if (!ref_) co_return std::nullopt;
  auto ep = ref_->core;
  auto op8 = on_strand<std::shared_ptr<ConnCore>>(
      ep,
      [ep](OptWaker<std::shared_ptr<ConnCore>> w) {
        if (ep->closed) {
          w.wake(std::optional<std::shared_ptr<ConnCore>>(nullptr));
          return;
        }
        while (!ep->incoming.empty()) {
          auto c = ep->incoming.front();
          ep->incoming.pop_front();
          if (!c->alive() && c->state != ConnCore::State::Dead) continue;
          if (c->state == ConnCore::State::Dead) continue;
          if (!w.wake(std::optional<std::shared_ptr<ConnCore>>(c))) ep->incoming.push_front(c);
          return;
        }
        std::erase_if(ep->accept_waiters, [](auto& x) { return !x.pending(); });
        ep->accept_waiters.push_back(w);
      },
      std::shared_ptr<ConnCore>());
  auto c = co_await std::move(op8);
  if (!c) co_return std::nullopt;
  Incoming inc;
  Access::ref(inc) = std::make_shared<detail::IncomingRef>();
  Access::ref(inc)->core = std::move(c);
  co_return inc;
}

// The client connection is built on the strand. It is marked as handled before its ConnRef exists,
// so close_endpoint never treats it as an orphan, and the call then waits for the handshake just
// as Connecting::wait does.
Task<Result<Connection>> Endpoint::connect(UdpAddr addr, identity::Bytes32 expected_id, Bytes alpn) const {
  using R = Result<std::shared_ptr<ConnCore>>;
  if (!ref_) co_return std::unexpected(no_handle());
  auto ep = ref_->core;
  auto op9 = on_strand<R>(
      ep, [ep, addr, expected_id, alpn](OptWaker<R> w) { w.wake(ep->start_client(addr, expected_id, alpn)); },
      R(std::unexpected(runtime_gone())));
  auto r = co_await std::move(op9);
  if (!r) co_return std::unexpected(r.error());
  (*r)->has_handle = true;
  Connecting connecting;
  Access::ref(connecting) = std::make_shared<detail::ConnRef>(*r);
  co_return co_await connecting.wait();
}

identity::Bytes32 Endpoint::id() const { return ref_ ? ref_->core->id : identity::Bytes32{}; }
std::vector<UdpAddr> Endpoint::local_addrs() const {
  std::vector<UdpAddr> out;
  if (!ref_) return out;
  for (auto& s : ref_->core->socks) out.push_back(s.local);
  return out;
}
std::vector<std::string> Endpoint::relay_urls() const { return ref_ ? ref_->core->cfg.relay_urls : std::vector<std::string>{}; }
// Closes the endpoint; see close_endpoint for which connections end at once.
void Endpoint::close() const {
  if (!ref_) return;
  auto ep = ref_->core;
  ep->post([ep] { ep->close_endpoint(); });
}
bool Endpoint::is_closed() const { return !ref_ || ref_->core->closed; }

}  // namespace qev::net::quic
