#pragma once
// Internals shared by the QUIC engine's parts: the stream, connection and endpoint cores
// that run on the endpoint's strand, and the handle references that keep them alive.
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
#include <bit>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#include <mutex>

#include "net/crypto.hpp"

namespace qev::net::quic {

namespace detail {

inline Error err(Error::Kind k, std::string text) { return Error{k, std::move(text)}; }

inline uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline void random_bytes(uint8_t* p, size_t n) { crypto::random_fill({p, n}); }

// Appends n bytes to out. glibc copies from about 2 KiB up to the L2 cache's size with
// `rep movsb`, which some processors (AMD EPYC here) run at a twentieth of its speed when the
// destination is 1 to 31 bytes past the source, counted modulo 4 KiB (1.4 against 25-40 GB/s,
// 4 KiB to 256 KiB; the check below keeps a cache line's margin). A stream's bytes can sit
// that way for a whole transfer, so such a copy goes in pieces small enough for glibc's vector
// loop, which is fast at any distance. Any other copy stays one call: for large ones into cold
// memory that is twice as fast as pieces.
inline void append_bytes(Bytes& out, const uint8_t* p, size_t n) {
  constexpr size_t kPiece = 2048;
  if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, 2 * out.capacity()));
  const auto ahead = (reinterpret_cast<uintptr_t>(out.data() + out.size()) - reinterpret_cast<uintptr_t>(p)) % 4096;
  if (n <= kPiece || ahead == 0 || ahead >= 64) {
    out.insert(out.end(), p, p + n);
    return;
  }
  for (size_t k = 0; n > 0; p += k, n -= k) {
    k = std::min(n, kPiece);
    out.insert(out.end(), p, p + k);
  }
}

// Whether `written` bytes of packets use up a send quantum (`quantum` at least `path_udp`, the
// path's full packet): true once one more full packet would overrun it by more than half a
// packet. Counted in bytes, not packets: small packets (a handshake's flight, acknowledgements)
// do not use it up even where one full packet is about the whole quantum (loopback); counted
// in packets, a flight there would go out a packet per paced turn.
inline bool quantum_used(size_t written, size_t quantum, size_t path_udp) {
  return written + path_udp / 2 >= quantum;
}

inline std::string hex_code(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

inline std::string tls_alert_text(uint8_t alert) {
  const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return "TLS alert " + std::to_string(alert) + (n ? std::string(" (") + n + ")" : std::string());
}

inline constexpr size_t kCidLen = 18;
inline constexpr size_t kRecvBatch = 16;
inline constexpr size_t kRecvBufSize = 2048;      // the largest datagram a peer may send us (not on loopback)
inline constexpr size_t kRecvSlotSize = 65536;    // with GRO the kernel hands over coalesced datagrams
// Where the kernel copies a datagram to: at a page boundary (every slot, kRecvSlotSize apart).
// The kernel copies with `rep movsb` too, slow at the distances append_bytes describes; from
// malloc's 16-byte offset every receive fell among them, and the kernel's copy was 38 % of a
// bulk receiver's CPU (5-10 % aligned).
inline constexpr size_t kRecvAlign = 4096;
inline constexpr size_t kMaxGsoSegments = 64;
inline constexpr int kFlushWaits = 4;  // turns a put-off flush waits for further application operations
inline constexpr int kFlushRounds = 16;  // send quanta one flush writes before yielding the strand
inline constexpr size_t kTxBufSize = kMaxGsoSegments * 1500;
inline constexpr size_t kSendQueueLimit = 4u << 20;  // bytes queued per stream before write_all waits
// Bytes queued over all streams of a connection before further writers wait (at least this,
// or twice the connection window): a few streams stalled by the peer cannot starve the rest.
inline constexpr size_t kConnSendBudgetMin = 4 * kSendQueueLimit;
// Streams take turns of this many bytes, about one GSO batch: a turn of one packet each
// would wake each of the peer's readers for a packet's worth at a time.
inline constexpr size_t kStreamTurn = 64u << 10;
inline constexpr size_t kWriteChunk = 1u << 20;  // write_all queues a borrowed buffer in pieces of this
// Bytes queued but not yet sent, over the streams that may send, before further writers wait
// (bytes in flight count against the budget only). Writers keep a little ahead of the packets,
// not a whole budget: what they copied is still in cache when it is sent, and a sender with
// many streams touches no more memory than one with one stream.
inline constexpr size_t kUnsentCap = 2 * kWriteChunk;
inline constexpr size_t kRecvBlockMin = 16u << 10;
inline constexpr size_t kRecvBlockStart = 64u << 10;  // before reads showed what they take
// A stream's first blocks are no bigger than what it received so far (rounded up to a power
// of two, at least this): a stream that got one byte holds a small block, not a whole one.
inline constexpr size_t kRecvBlockFirst = 512;
inline constexpr size_t kRecvBlockMax = 1u << 20;
inline constexpr size_t kRecvPoolBytes = 8u << 20;  // given-back receive blocks an endpoint keeps
inline constexpr size_t kMaxUdpPayload = 1452;  // the largest packet path-MTU discovery tries
inline constexpr size_t kMaxGsoBytes = 65507;   // a UDP send's payload limit, GSO batches included
// A loopback path carries datagrams up to its interface's MTU (64 KiB by default): there both
// sides send packets of up to a whole UDP payload without discovery, one to a send. A send
// costs the kernel about the same for one such packet as for a GSO batch of smaller ones, and
// for the same bytes each side frames, seals, opens and acknowledges a fifth of the packets
// that 12 KiB ones take.
inline constexpr size_t kLoopbackUdpPayload = kMaxGsoBytes;
inline constexpr size_t kMaxPendingIncoming = 256;
// Server-side handshakes in flight: above the first number a new address must prove itself
// with a Retry token first (no state is kept for it until then); at the second, new
// attempts are dropped.
inline constexpr size_t kRetryThreshold = 32;
inline constexpr size_t kMaxAttemptsInFlight = 256;
// Handshakes in flight from one source address; beyond them its attempts wait (after a Retry).
inline constexpr size_t kMaxAttemptsPerSource = 16;
// While attempts wait for a place, a handshake whose client sent nothing for this long gives
// its place up (a genuine client answers within a round trip, or resends within its PTO).
inline constexpr uint64_t kAttemptSilence = 2ull * 1'000'000'000;
inline constexpr auto kAttemptSweep = std::chrono::milliseconds(250);
// A connection counts as idle at a connection cap after this long without a datagram.
inline constexpr uint64_t kConnIdleAtCap = 1ull * 1'000'000'000;
inline constexpr uint64_t kRetryTokenLifetime = 10ull * 1'000'000'000;
inline constexpr uint64_t kErrConnectionRefused = 0x2;

using Strand = asio::strand<asio::io_context::executor_type>;
using CidKey = std::string;

inline std::string socket_text(const UdpAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

// The UDP payload that the route to a loopback address carries (its MTU less the IP and UDP
// headers); 0 for other addresses or when the kernel does not say.
size_t loopback_udp_payload(const UdpAddr& remote);

inline CidKey cid_key(const uint8_t* p, size_t n) { return CidKey(reinterpret_cast<const char*>(p), n); }
inline CidKey cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

inline UdpAddr addr_of(const ngtcp2_addr& a) {
  UdpAddr u;
  if (a.addrlen > u.capacity()) return u;
  std::memcpy(u.data(), a.addr, a.addrlen);
  u.resize(a.addrlen);
  return u;
}

template <class T>
using OptWaker = rt::Waker<std::optional<T>>;

// Resumes every still-waiting waker of the list with v.
template <class T>
void wake_all(std::vector<OptWaker<T>>& ws, const T& v) {
  auto list = std::move(ws);
  ws.clear();
  for (auto& w : list) w.wake(std::optional<T>(v));
}
// Hands v to the first waiter still waiting; false when none took it.
template <class T>
bool wake_first(std::deque<OptWaker<T>>& ws, const T& v) {
  while (!ws.empty()) {
    auto w = std::move(ws.front());
    ws.pop_front();
    if (w.wake(std::optional<T>(v))) return true;
  }
  return false;
}

// Receive blocks that readers gave back (read_chunk with a spent chunk), for the next data of
// any stream of the endpoint: a reader in a loop then costs no fresh memory. Freeing each
// block instead lets the allocator hand whole blocks' pages back to the system and fault
// them in again on the next ones. Strand only; at most kRecvPoolBytes, the oldest go first.
struct RecvBlockPool {
  std::deque<Bytes> blocks;
  size_t bytes = 0;
  // Whether a buffer of that capacity is worth keeping (give() drops the others).
  static bool keeps(size_t cap) { return cap >= kRecvBlockMin && cap <= kRecvBlockMax; }
  void give(Bytes&& b) {
    const size_t cap = b.capacity();
    if (!keeps(cap)) return;
    b.clear();
    blocks.push_back(std::move(b));
    bytes += cap;
    while (bytes > kRecvPoolBytes) {
      bytes -= blocks.front().capacity();
      blocks.pop_front();
    }
  }
  // A block of capacity lo to hi, or none; the one given back last first, still in cache.
  Bytes take(size_t lo, size_t hi) {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (it->capacity() < lo || it->capacity() > hi) continue;
      Bytes b = std::move(*it);
      blocks.erase(std::next(it).base());
      bytes -= b.capacity();
      return b;
    }
    return {};
  }
};

struct StreamCore {
  explicit StreamCore(int64_t i) : id(i) {}
  int64_t id;

  // receive side
  // Received, not yet read: blocks in arrival order, the first read from rhead on. Whole
  // blocks go to a reader by move; a block of the size readers ask for is filled in place.
  std::deque<Bytes> rblocks;
  size_t rhead = 0;
  size_t rq_bytes = 0;
  size_t rblock_cap = kRecvBlockStart;
  size_t rblock_limit = kRecvBlockStart;
  uint64_t rtotal = 0;  // bytes received on the stream so far
  int small_takes = 0;  // reads in a row that took far less than a block
  Bytes rspare;  // a drained block kept for the next data
  bool delivery_queued = false;
  bool fin_recv = false;
  std::optional<uint64_t> reset_code;
  bool read_stopped = false;
  OptWaker<Result<std::optional<Bytes>>> reader;
  size_t reader_max = 0;
  // What a reader that found bytes there gave back: they are copied into it (see read_chunk).
  Bytes reader_spent;

  // send side: sq holds stream bytes [sq_base, queued_end); [acked..) not yet acknowledged
  std::deque<Bytes> sq;
  uint64_t sq_base = 0;
  uint64_t sent = 0;
  uint64_t queued_end = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  // The peer stopped reading (STOP_SENDING). ngtcp2 0.12 reports no callback for it, only
  // NGTCP2_ERR_STREAM_SHUT_WR on the next write; the code is known once the stream closes.
  bool peer_stopped = false;
  std::optional<uint64_t> stop_code;
  bool write_reset = false;
  bool blocked = false;  // by the peer's stream flow control
  bool in_sendable = false;
  size_t turn_bytes = 0;  // sent in its current turn of the round robin
  bool in_stalled = false;
  bool in_write_waiting = false;
  OptWaker<Result<void>> writer;
  // What the waiting writer queues: its chunk, or (writer_want > 0) nothing yet: it waits for
  // room of that many bytes, reserved for it when woken, and copies its bytes only then, so
  // waiting writers hold no copies. Reserved bytes count in sq_total until queued or given back.
  Bytes writer_chunk;
  size_t writer_want = 0;
  size_t reserved = 0;
  size_t unsent_counted = 0;  // its part of the connection's unsent_open

  bool closed = false;  // ngtcp2 has forgotten the stream
  // A peer-opened stream: whether the application took it, and whether its place in the
  // peer's stream limit is still to be given back (that waits until it is taken).
  bool accepted = false;
  bool credit_owed = false;

  size_t queued_bytes() const { return static_cast<size_t>(queued_end - sq_base); }
  bool has_unsent() const { return sent < queued_end || (fin_wanted && !fin_sent); }
  bool send_done() const { return write_reset || peer_stopped || closed; }
  Error stopped_error() const {
    return err(Error::Kind::Reset, stop_code ? "stream stopped by peer with code " + std::to_string(*stop_code)
                                             : std::string("stream stopped by peer"));
  }

  // Lets go of the chunks acknowledged up to `upto` (each passed to done); returns how many
  // bytes that was.
  template <class Done>
  size_t on_acked(uint64_t upto, Done&& done) {
    size_t freed = 0;
    while (!sq.empty() && sq_base + sq.front().size() <= upto) {
      sq_base += sq.front().size();
      freed += sq.front().size();
      done(std::move(sq.front()));
      sq.pop_front();
    }
    return freed;
  }
  // Forgets the chunks ngtcp2 was never handed (reset or stopped): those it was may still be
  // resent, even after a reset, so they stay until acknowledged or the stream closes. Returns
  // how many bytes were let go.
  size_t drop_unsent() {
    uint64_t off = sq_base;
    size_t keep = 0;
    for (const auto& c : sq) {
      if (off >= sent) break;
      off += c.size();
      ++keep;
    }
    const size_t n = static_cast<size_t>(queued_end - off);
    sq.erase(sq.begin() + static_cast<std::ptrdiff_t>(keep), sq.end());
    queued_end = off;
    return n;
  }
  // Forgets everything queued (the stream closed in ngtcp2, or the connection is gone);
  // returns how many bytes that was.
  size_t drop_queue() {
    size_t n = queued_bytes();
    sq.clear();
    sq_base = queued_end;
    return n;
  }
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
  void push(const uint8_t* data, size_t len, RecvBlockPool& pool) {
    rq_bytes += len;
    rtotal += len;
    while (len > 0) {
      if (rblocks.empty() || rblocks.back().size() == rblocks.back().capacity()) {
        // A full-sized block filled before its reader came: data outruns the reads, bigger blocks.
        if (!rblocks.empty() && rblocks.back().capacity() >= rblock_cap) {
          rblock_cap = std::min(rblock_cap * 2, rblock_limit);
          small_takes = 0;
        }
        const size_t want = std::min(rblock_cap, std::max(kRecvBlockFirst, std::bit_ceil(static_cast<size_t>(
                                                                                std::min<uint64_t>(rtotal, kRecvBlockMax)))));
        Bytes b = std::move(rspare);
        rspare = {};
        b.clear();
        if (b.capacity() < want || b.capacity() > 2 * want) {
          b = want >= kRecvBlockMin ? pool.take(want, want + want / 8) : Bytes{};
          if (b.capacity() == 0) b.reserve(want);
        }
        rblocks.push_back(std::move(b));
      }
      auto& back = rblocks.back();
      size_t n = std::min(len, back.capacity() - back.size());
      append_bytes(back, data, n);
      data += n;
      len -= n;
    }
  }
  // Drops everything buffered; returns how much that was.
  size_t drop_all() {
    size_t n = rq_bytes;
    std::deque<Bytes>().swap(rblocks);
    Bytes().swap(rspare);
    rhead = 0;
    rq_bytes = 0;
    return n;
  }
  // Blocks follow what arrives between two reads (so reads take whole blocks, of sizes the
  // allocator keeps reusing): they grow while data outruns the reads, up to the largest read
  // asked for (and kRecvBlockMax), and shrink after reads of far less than a block.
  void note_reader_max(size_t max) {
    rblock_limit = std::max(rblock_limit, std::clamp(max, kRecvBlockMin, kRecvBlockMax));
  }
  // After take(max, whole) gave n bytes: a read that took far less than a block from its
  // start is a small one. After a few small reads in a row (no block filled up or taken whole
  // between them) the next blocks are smaller, halving at most each time: a small delivery
  // now and then among big ones changes nothing.
  void note_take(size_t n, size_t max, bool whole) {
    if (whole) {
      small_takes = 0;
      return;
    }
    if (rhead != 0 || n >= max || rblocks.front().capacity() <= 2 * n) return;
    if (++small_takes < 4) return;
    small_takes = 0;
    const size_t fit = std::bit_ceil(std::max<size_t>(n, 1));
    rblock_cap = std::clamp(std::max(fit, rblock_cap / 2), kRecvBlockMin, rblock_limit);
  }
  // Whether take(max) hands over the first block as it is: it starts at the read position,
  // fits the read, is at least half full (a reader is not handed mostly empty capacity), and
  // is a good part of the read or all there is (else one bigger copy saves hand-offs).
  bool takes_whole_block(size_t max) const {
    if (rblocks.empty() || rhead != 0) return false;
    const auto& f = rblocks.front();
    return f.size() <= max && f.size() * 2 >= f.capacity() && (f.size() * 4 >= max || f.size() == rq_bytes);
  }
  // Up to max buffered bytes, not yet counted as read: commit() once the reader took them,
  // untake() when it did not (cancelled meanwhile), so they wait for the next read.
  // `whole` is takes_whole_block(max), asked before.
  // A copy goes into what the reader gave back when that has room, else into a pooled buffer
  // of at most twice its size, else into a new one of its size.
  Bytes take(size_t max, bool whole, RecvBlockPool& pool) {
    Bytes spent = std::exchange(reader_spent, Bytes{});
    if (whole) {
      pool.give(std::move(spent));
      Bytes r = std::move(rblocks.front());
      rblocks.front().clear();
      return r;
    }
    size_t n = std::min(max, rq_bytes);
    Bytes out;
    if (spent.capacity() >= n) {
      out = std::move(spent);
      out.clear();
    } else {
      pool.give(std::move(spent));
      if (n >= kRecvBlockMin) out = pool.take(n, 2 * n);
      if (out.capacity() == 0) out.reserve(n);
    }
    size_t pos = rhead;
    for (auto it = rblocks.begin(); out.size() < n; ++it, pos = 0) {
      size_t k = std::min(n - out.size(), it->size() - pos);
      append_bytes(out, it->data() + pos, k);
    }
    return out;
  }
  void untake(bool whole, Bytes&& b) {
    if (whole) rblocks.front() = std::move(b);
  }
  // A stream read to its end of data keeps no block: its storage goes back to the endpoint's
  // pool for whichever stream gets data next, so many streams need little more memory than one.
  void commit(size_t n, bool whole, RecvBlockPool& pool) {
    rq_bytes -= n;
    if (rq_bytes == 0 && rspare.capacity() > 0) pool.give(std::exchange(rspare, Bytes{}));
    if (whole) {
      rblocks.pop_front();
      return;
    }
    while (n > 0) {
      auto& f = rblocks.front();
      size_t k = std::min(n, f.size() - rhead);
      rhead += k;
      n -= k;
      if (rhead < f.size()) break;
      // Fully read: its storage serves the next data, here or (nothing left) in the pool.
      if (rq_bytes == 0) pool.give(std::move(f));
      else if (f.capacity() >= rblock_cap && rspare.capacity() < f.capacity()) rspare = std::move(f);
      rblocks.pop_front();
      rhead = 0;
    }
  }
};

struct EndpointCore;

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  enum class State { Handshaking, Established, Closing, Draining, Dead };

  std::shared_ptr<EndpointCore> ep;
  size_t sock_idx = 0;
  bool client = false;
  uint64_t serial = 0;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage ps{};
  UdpAddr remote;
  State state = State::Handshaking;
  std::atomic<bool> has_handle{false};  // a ConnRef was made
  bool handle_gone = false;  // ... and released
  bool refused_pending = false;
  std::optional<std::string> verify_failure;
  bool stateless_reset = false;  // the peer answered with a Stateless Reset
  bool counted_attempt = false;  // counted in the endpoint's attempts in flight
  uint64_t last_rx_ns = 0;       // when a datagram for it last arrived
  bool confirmed = false;        // the handshake is confirmed (a client: HANDSHAKE_DONE came)

  // set before the connection is handed out, immutable afterwards
  identity::Bytes32 expected_id{};
  std::optional<identity::PublicKey> remote_key;  // from the certificate, checked once as an Ed25519 key
  Bytes alpn;

  std::unordered_map<int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> sendable;
  // Streams whose writer waits for the peer's credit: each write loop asks ngtcp2 about them
  // once, which is how a STOP_SENDING from the peer shows (as NGTCP2_ERR_STREAM_SHUT_WR).
  std::vector<std::weak_ptr<StreamCore>> stalled;
  std::vector<std::shared_ptr<StreamCore>> pending_delivery;
  // Send queue over all streams: bytes queued, not yet acknowledged, against the budget.
  size_t sq_total = 0;
  size_t send_budget = kConnSendBudgetMin;
  std::atomic<size_t> sq_peak{0};  // the most sq_total has been (read by tests)
  // Queued, not yet sent, on streams the peer does not hold back, and the room reserved for
  // writers: against kUnsentCap. unsent_held: a writer waits for it to fall below the cap.
  size_t unsent_open = 0;
  bool unsent_held = false;
  std::atomic<size_t> unsent_peak{0};  // the most unsent_open has been (read by tests)
  // Streams whose writer waits for room (in the budget, under kUnsentCap or in its stream's
  // limit), in arrival order; tried again once a flush sent or freed enough.
  std::deque<std::shared_ptr<StreamCore>> write_waiting;
  bool room_freed = false;
  std::deque<std::shared_ptr<StreamCore>> incoming_bidi;
  std::deque<OptWaker<Result<std::shared_ptr<StreamCore>>>> accept_bi_waiters;
  std::deque<OptWaker<Result<std::shared_ptr<StreamCore>>>> open_bi_waiters;
  std::vector<OptWaker<Result<void>>> est_waiters;
  std::vector<OptWaker<CloseInfo>> closed_waiters;

  // Receive memory, against the connection's and the endpoint's budgets: what ngtcp2 holds
  // (counted by the allocator it is given, so out-of-order pieces count as the blocks they
  // take) beyond what it held when the handshake completed, and the bytes received and not yet
  // read. held_reported: its part of the endpoint's held_total.
  ngtcp2_mem mem{};
  size_t lib_bytes = 0;
  size_t lib_base = 0;
  size_t rx_held = 0;
  size_t held_reported = 0;
  size_t held() const {
    const size_t lib = state != State::Handshaking && lib_bytes > lib_base ? lib_bytes - lib_base : 0;
    return lib + rx_held;
  }
  // Brings the endpoint's total up to date; closes this connection, or the endpoint's biggest
  // holder, when a budget is exceeded.
  void check_recv_budget();
  void forget_held();

  std::vector<CidKey> cids;  // registered in the endpoint's routing table
  bool timed = false;  // set up far enough to have an expiry (see EndpointCore::schedule)
  uint64_t timer_at = UINT64_MAX;  // its place in the endpoint's deadlines (UINT64_MAX: none)
  bool flush_pending = false;      // in the endpoint's flush_due
  Bytes close_pkt;
  uint64_t close_deadline = 0;

  mutable std::mutex info_mu;  // guards the fields that handle accessors read
  std::optional<CloseInfo> close_info;
  PathInfo path_info;  // the path in use; `remote` is its address (written under info_mu)
  static constexpr size_t kMaxOldPaths = 4;
  std::vector<PathInfo> old_paths;  // paths left behind, reported closed

  ~ConnCore() { release_quic_state(); }
  void release_quic_state() {
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (session) gnutls_deinit(session);
    session = nullptr;
  }

  bool alive() const { return state == State::Handshaking || state == State::Established; }
  Error closed_error() const {
    std::lock_guard lk(info_mu);
    return err(Error::Kind::Closed, "connection lost: " + (close_info ? close_info->describe() : std::string("closed")));
  }

  // --- driven from the endpoint ---
  void on_packet(const ngtcp2_path& path, const uint8_t* data, size_t len);
  void note_path();
  void flush();
  // Wakes the readers of the streams that got data in this batch.
  void deliver_pending();
  bool flush_quantum(Bytes& buf, size_t max_udp);
  void on_timer();
  void arm_timer();

  // --- lifecycle ---
  void fail_local(int liberr);
  void close_app(uint64_t code, std::span<const uint8_t> reason, CloseInfo::Kind kind);
  void close_transport(uint64_t code, std::string text);
  void enter_closed(CloseInfo info);
  void start_draining();
  // Starts the closing or draining period (state already set): its deadline and timer, and the
  // QUIC and TLS state let go of a strand turn later.
  void wait_out_close();
  void destroy();
  void on_established();
  void leave_attempt();
  void on_handles_gone();

  // --- streams ---
  std::shared_ptr<StreamCore> stream(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  // For callbacks: the map keeps the stream alive while ngtcp2 runs.
  StreamCore* stream_ptr(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  // Brings the stream's part of unsent_open up to date after its queue, its sent offset or
  // its state changed.
  void recount(StreamCore& s) {
    const size_t part = (s.blocked || s.send_done()) ? 0 : static_cast<size_t>(s.queued_end - s.sent);
    unsent_open = unsent_open - s.unsent_counted + part;
    s.unsent_counted = part;
  }
  // Whether the writer's bytes fit under kUnsentCap. A short write on a stream with nothing
  // unsent always does: a message is not held back behind other streams' bulk, which on a
  // slow path may take long to drain; the round robin then sends it within a turn.
  bool within_unsent_cap(const StreamCore& s) const {
    if (unsent_open < kUnsentCap) return true;
    const size_t n = s.writer_want > 0 ? s.writer_want : s.writer_chunk.size();
    return s.unsent_counted == 0 && s.reserved == 0 && n <= kStreamTurn;
  }
  // The stream sends no more (reset here, or stopped by the peer): what ngtcp2 holds stays.
  void retire_queue(StreamCore& s) {
    size_t n = s.drop_unsent();
    sq_total -= n;
    recount(s);
    if (n > 0) room_freed = true;
  }
  // ngtcp2 is done with the stream's data: all of it goes.
  void unqueue(StreamCore& s) {
    size_t n = s.drop_queue();
    sq_total -= n;
    recount(s);
    if (n > 0) room_freed = true;
  }
  void wake_waiting_writers();
  // Room was freed, or the unsent bytes fell below the cap that held a writer back.
  bool writers_may_go() const { return room_freed || (unsent_held && unsent_open < kUnsentCap); }
  void mark_sendable(const std::shared_ptr<StreamCore>& s) {
    if (!s->in_sendable && !s->blocked && !s->send_done() && s->has_unsent()) {
      s->in_sendable = true;
      sendable.push_back(s);
    }
  }
  // Bytes received on a stream are buffered, then read or dropped.
  void hold_rx(size_t n) { rx_held += n; }
  void release_rx(size_t n) { rx_held -= std::min(rx_held, n); }
  // Everything buffered on the stream goes unread; its credit goes back.
  void discard(StreamCore& s) {
    size_t n = s.drop_all();
    release_rx(n);
    consumed(s, n);
  }
  void consumed(StreamCore& s, size_t n) {
    if (n == 0 || !conn || !alive()) return;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
  }
  void deliver_reads(StreamCore& s);
  // Why the stream takes no more writes, if it does not.
  std::optional<Error> write_refusal(const StreamCore& s) const;
  void wake_writer(StreamCore& s);
  // A lent write's copy into the room reserved for it (or the room given back unused).
  Result<void> queue_reserved(StreamCore& s, Bytes&& chunk, size_t reserved);
  void release_reserved(StreamCore& s, size_t reserved);
  void try_open_bi();
  // Peer-opened streams to acceptors that wait, first opened first; true when a stream
  // already closed gave its place back (MAX_STREAMS goes with the next flush).
  bool hand_incoming();
  // The application took (or will never see) a peer-opened stream: closed, it frees its place.
  void release_incoming(StreamCore& s) {
    s.accepted = true;
    if (s.credit_owed && conn && alive()) {
      s.credit_owed = false;
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
  }
};

// A token bucket: at most `burst` at once, refilled at `rate` per second.
struct RateLimit {
  double rate, burst, tokens;
  uint64_t last_ns = 0;
  RateLimit(double r, double b) : rate(r), burst(b), tokens(b) {}
  bool take(uint64_t now) {
    if (last_ns != 0 && now > last_ns) tokens = std::min(burst, tokens + rate * static_cast<double>(now - last_ns) / 1e9);
    last_ns = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
};

struct Socket {
  std::optional<asio::ip::udp::socket> sock;
  UdpAddr local;
  bool gso = true;
  bool gro = false;  // asked for once the socket received a full batch (see keep_gro_branch_on)
  bool waiting_write = false;
  struct Backlog {
    Bytes data;
    size_t seg;
    UdpAddr to;
  };
  std::deque<Backlog> backlog;
  std::vector<std::weak_ptr<ConnCore>> blocked;
  bool failed = false;  // a non-transient error: reported once, the socket is closed
};

// A first packet of an attempt that found the accept queue full: it waits for a place
// instead of being dropped (the client would only retransmit it after a PTO).
struct WaitingInitial {
  size_t sock_idx;
  UdpAddr from;
  CidKey dcid;  // the client's chosen destination ID: one waiting entry per attempt
  Bytes data;
  uint64_t at;  // when it arrived
};

struct EndpointCore final : rt::detail::ShutdownHook, std::enable_shared_from_this<EndpointCore> {
  explicit EndpointCore(EndpointConfig c) : cfg(std::move(c)) {}
  std::shared_ptr<rt::detail::Core> rtcore;
  std::optional<Strand> strand;
  EndpointConfig cfg;
  identity::Bytes32 id{};
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;  // parsed once, shared by every session
  std::vector<gnutls_datum_t> alpn_datums;
  // Derived from the identity key, so an endpoint restarted with the same key recognises the
  // connection IDs of its former self and resets them (their tokens match what peers hold).
  uint8_t reset_secret[32]{};
  // Stateless Resets and Version Negotiation answer packets from anyone: capped per endpoint.
  RateLimit stateless_sends{200, 100};
  uint8_t token_secret[32]{};  // Retry tokens
  size_t attempts_in_flight = 0;
  std::vector<Socket> socks;
  std::unordered_map<CidKey, std::shared_ptr<ConnCore>> cids;
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> incoming;
  std::deque<OptWaker<std::shared_ptr<ConnCore>>> accept_waiters;
  // Initials beyond the accept queue, oldest first; bounded by count and bytes, and at the
  // cap a source with more than a few waiting gives way first.
  static constexpr size_t kMaxWaitingInitials = 1024;
  static constexpr size_t kMaxWaitingBytes = 2u << 20;
  static constexpr size_t kMaxWaitingPerSource = 8;
  std::deque<WaitingInitial> waiting;
  size_t waiting_bytes = 0;
  std::map<asio::ip::address, size_t> waiting_per_source;
  std::atomic<uint64_t> initials_waited{0};   // attempts that waited for a place
  std::atomic<uint64_t> initials_dropped{0};  // attempts lost to a full accept queue and waiting list
  bool start_waiting_posted = false;
  // Server-side handshakes in flight (those counted in attempts_in_flight), for the caps per
  // source; an entry goes as soon as its handshake ends.
  std::vector<std::shared_ptr<ConnCore>> attempts;
  // What each source did lately, for the waiting list's order: sources none of whose handshakes
  // went silent lately first, then the fewest handshakes in flight, then the one served longest
  // ago. Forgotten after a while.
  struct SourceHistory {
    uint64_t started = 0;  // when its last attempt started
    uint64_t stalled = 0;  // when one of its handshakes was last released for silence
  };
  std::map<asio::ip::address, SourceHistory> history;
  bool stalled_lately(const asio::ip::address& a, uint64_t now) const {
    auto h = history.find(a);
    return h != history.end() && h->second.stalled != 0 && now - h->second.stalled < kRecentStall;
  }
  static constexpr uint64_t kRecentStall = 10ull * 1'000'000'000;
  std::optional<asio::steady_timer> sweep_timer;  // releases silent handshakes while others wait
  bool sweep_armed = false;
  std::atomic<uint64_t> attempts_released{0};  // silent handshakes that gave their place up
  std::atomic<uint64_t> conns_replaced{0};     // connections closed at a cap for a newcomer
  // One expiry timer for all connections: a connection's new deadline costs a system call
  // only when it is the endpoint's earliest.
  std::optional<asio::steady_timer> timer;
  uint64_t timer_at = UINT64_MAX;  // when the pending wait fires (UINT64_MAX: none pending)
  uint64_t timer_gen = 0;
  std::set<std::pair<uint64_t, ConnCore*>> deadlines;
  bool due_queued = false;  // a run of the deadlines already due is on its way
  std::vector<std::shared_ptr<ConnCore>> flush_due;  // flushes put off until after this turn
  uint64_t app_turns = 0;  // application operations run on the strand, and readers woken with input
  std::atomic<bool> closed{false};
  bool dead = false;  // the runtime shut down
  // Receive memory over the connections (see ConnCore::held), as last reported by each, and
  // the connections closed for going over a budget.
  size_t held_total = 0;
  std::atomic<uint64_t> recv_over_budget{0};
  uint64_t next_serial = 1;
  // loopback_udp_payload() per address family (IPv4, IPv6), asked once per endpoint.
  std::optional<size_t> loopback_payload[2];
  size_t loopback_payload_of(const UdpAddr& remote) {
    if (!remote.address().is_loopback()) return 0;
    auto& known = loopback_payload[remote.address().is_v6() ? 1 : 0];
    if (!known) known = loopback_udp_payload(remote);
    return *known;
  }
  std::vector<uint8_t> txbuf;
  RecvBlockPool rx_pool;
  // Acknowledged write chunks of kWriteChunk bytes, kept for the next borrowed write: its
  // copy lands in memory already mapped instead of fresh pages. Writers take from their own
  // threads, hence the lock.
  static constexpr size_t kChunkPoolMax = 8;
  std::mutex chunk_mu;
  std::vector<Bytes> chunk_pool;
  Bytes take_chunk() {
    std::lock_guard lk(chunk_mu);
    if (chunk_pool.empty()) return {};
    Bytes b = std::move(chunk_pool.back());
    chunk_pool.pop_back();
    return b;
  }
  void recycle_chunk(Bytes&& b) {
    if (b.capacity() != kWriteChunk) return;
    std::lock_guard lk(chunk_mu);
    if (chunk_pool.size() < kChunkPoolMax) chunk_pool.push_back(std::move(b));
  }
  // receive scratch, kRecvBatch slots of kRecvSlotSize, page-aligned (see kRecvAlign)
  struct RecvAreaFree {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(kRecvAlign)); }
  };
  std::unique_ptr<uint8_t[], RecvAreaFree> rxbufs;
  std::vector<std::shared_ptr<ConnCore>> touched;

  ~EndpointCore() override {
    if (priority) gnutls_priority_deinit(priority);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  template <class F>
  bool post(F&& f) {
    bool ok = false;
    rt::detail::with_live_core(rtcore, [&] {
      if (strand && !dead) {
        asio::post(*strand, std::forward<F>(f));
        ok = true;
      }
    });
    return ok;
  }
  // Like post, but runs f at once when the calling thread is a worker of the endpoint's
  // runtime and the strand is free (or already held here): no hand-off to another thread.
  template <class F>
  bool dispatch(F&& f) {
    bool ok = false, here = false;
    rt::detail::with_live_core(rtcore, [&] {
      if (!strand || dead) return;
      ok = true;
      if (strand->running_in_this_thread() || strand->get_inner_executor().running_in_this_thread()) here = true;
      else asio::post(*strand, std::forward<F>(f));
    });
    // A worker of this runtime outlives the strand (it is reset only after the workers joined).
    if (here) asio::dispatch(*strand, std::forward<F>(f));
    return ok;
  }

  void on_runtime_shutdown() noexcept override {
    // Workers are joined: nothing runs concurrently. Let go of every Asio object.
    dead = true;
    closed = true;
    auto all = std::move(conns);
    conns.clear();
    cids.clear();
    incoming.clear();
    accept_waiters.clear();
    waiting.clear();
    waiting_per_source.clear();
    attempts.clear();
    sweep_timer.reset();
    deadlines.clear();
    flush_due.clear();  // a put-off flush that never ran would keep its connections (and us) alive
    timer.reset();
    for (auto& c : all) {
      c->state = ConnCore::State::Dead;
      c->streams.clear();
      c->sendable.clear();
      c->incoming_bidi.clear();
      c->write_waiting.clear();
    }
    all.clear();
    for (auto& s : socks) s.sock.reset();
    strand.reset();
  }

  // Whether socket i is still there to read and write (the endpoint's close shuts it).
  bool sock_open(size_t i) const { return socks[i].sock && socks[i].sock->is_open(); }
  void start_read(size_t i);
  void send_version_negotiation(size_t i, const UdpAddr& to, const ngtcp2_version_cid& vc, size_t trigger_len);
  void send_stateless_reset(size_t i, const UdpAddr& to, const ngtcp2_version_cid& vc, size_t trigger_len);
  // A receive or send error that is not transient: one diagnostic line, the socket closed,
  // and its connections closed with that error.
  void socket_failed(size_t i, const std::string& why);
  void on_readable(size_t i);
  void on_datagram(size_t i, const UdpAddr& from, const uint8_t* data, size_t len);
  void send(size_t i, const UdpAddr& to, const uint8_t* data, size_t len, size_t seg);
  void wait_writable(size_t i);
  bool sock_blocked(size_t i, const std::shared_ptr<ConnCore>& c) {
    auto& s = socks[i];
    if (s.backlog.empty()) return false;
    s.blocked.push_back(c);
    return true;
  }
  void add_cid(const CidKey& k, const std::shared_ptr<ConnCore>& c) {
    cids[k] = c;
    c->cids.push_back(k);
  }
  void remove_cid(const CidKey& k) { cids.erase(k); }
  // Sets up c (made by the caller, with its handle) as a new dial.
  Result<void> start_client(const std::shared_ptr<ConnCore>& c, const UdpAddr& to, const identity::Bytes32& expected,
                            const Bytes& alpn);
  void start_server(size_t i, const UdpAddr& from, const uint8_t* data, size_t len, bool was_waiting = false);
  // Keeps an Initial that found no place (oldest dropped first, a few per source).
  void hold_initial(size_t i, const UdpAddr& from, const ngtcp2_cid& client_dcid, const uint8_t* data, size_t len);
  // Starts waiting attempts while places are free; place_freed() schedules it.
  void start_waiting();
  void place_freed();
  void forget_waiting(const WaitingInitial& w);
  // The accept queue or the handshakes in flight are at their cap.
  bool accept_queue_full();
  void forget_ended_attempts();
  // Handshakes in flight from that address (forgets those that ended).
  size_t attempts_from(const asio::ip::address& a);
  // The waiting Initial to start next (waiting.end() when every waiting source is at its cap).
  std::deque<WaitingInitial>::iterator next_waiting(const std::map<asio::ip::address, size_t>& in_flight);
  // While Initials wait, releases handshakes gone silent (every kAttemptSweep).
  void arm_sweep();
  void sweep_attempts();
  // A server-side connection just completed its handshake: room under the caps per address
  // and per key, made by closing the oldest idle one.
  void admit_established(const std::shared_ptr<ConnCore>& c);
  // The connection's next deadline (UINT64_MAX: none) in the endpoint's timer.
  void schedule(ConnCore& c, uint64_t at);
  void on_endpoint_timer();
  void run_due_soon();
  // Runs fn(*this) on the strand once the current handler returns: a continuation on this
  // worker (the strand runs on the runtime's workers), which then takes the strand without
  // waking another thread.
  template <class Fn>
  void after_this_turn(Fn fn) {
    asio::defer(strand->get_inner_executor(), [self = shared_from_this(), fn = std::move(fn)]() mutable {
      asio::dispatch(*self->strand, [self, fn = std::move(fn)]() mutable { fn(*self); });
    });
  }
  void flush_soon(const std::shared_ptr<ConnCore>& c);
  void queue_flush(int round);
  Result<void> setup_tls(ConnCore& c, const Bytes* client_alpn);
  Result<void> setup_conn(ConnCore& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* odcid,
                          uint32_t version, const Bytes* client_alpn, const ngtcp2_cid* retry_scid = nullptr);
  void send_retry(size_t i, const UdpAddr& to, const ngtcp2_pkt_hd& hd);
  // Attempts answered with Retry lately, by the client's first destination ID and address: a
  // copy of such a first Initial that the client resent before the Retry reached it gets a
  // Retry again, instead of starting an attempt the client has already left behind (it would
  // hold a place until its handshake timed out). Bounded by count and by the tokens' lifetime.
  static constexpr size_t kMaxRetried = 1024;
  std::deque<std::pair<std::string, uint64_t>> retried;  // oldest first, with the Retry's time
  std::unordered_set<std::string> retried_keys;
  bool was_retried(const ngtcp2_cid& dcid, const UdpAddr& from, uint64_t now);
  void deliver_incoming(const std::shared_ptr<ConnCore>& c);
  void close_endpoint();
  void maybe_close_sockets();
};


// TLS: the endpoint's self-signed Ed25519 certificate and the peer-key check.
Result<gnutls_certificate_credentials_t> make_credentials(const identity::IdentityKey& key);
// The TLS priorities of every session, parsed once per endpoint.
Result<gnutls_priority_t> make_priority();
// Does nothing; calling it links the libsodium Ed25519 and X25519 that the TLS library uses.
void link_tls_curves();
// The ngtcp2 callbacks of one side.
ngtcp2_callbacks make_callbacks(bool client);
// Only the ngtcp2_crypto helpers of one side, which any QUIC v1 client or server over GnuTLS
// needs (the test clients start from these too).
ngtcp2_callbacks crypto_callbacks(bool client);
// One bound, non-blocking UDP socket with large buffers (and GRO where the kernel has it).
Result<Socket> open_socket(Strand& strand, const UdpAddr& addr);

// --- handle references ---------------------------------------------------------------------

struct EndpointRef {
  std::shared_ptr<EndpointCore> core;
  ~EndpointRef() {
    auto c = core;
    c->post([c] { c->close_endpoint(); });
  }
};

struct ConnRef {
  std::shared_ptr<ConnCore> core;
  explicit ConnRef(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnRef() {
    auto c = core;
    c->ep->post([c] { c->on_handles_gone(); });
  }
};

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
        c->ep->flush_soon(c);
      }
    });
  }
};

struct RecvRef {
  std::shared_ptr<ConnRef> conn;
  std::shared_ptr<StreamCore> s;
  ~RecvRef() {
    // Nobody reads any more: ask the peer to stop and return the credit of what is buffered.
    auto c = conn->core;
    c->ep->post([c, s = s, keep = conn] {
      if (s->read_stopped) return;
      s->read_stopped = true;
      c->discard(*s);
      if (!s->fin_recv && !s->reset_code && !s->closed && c->alive()) ngtcp2_conn_shutdown_stream_read(c->conn, s->id, 0);
      if (c->alive()) c->ep->flush_soon(c);
    });
  }
};

// Runs fn(waker) on the endpoint's strand and waits for the waker's value; `dead` when the
// runtime is gone. Cancellation resumes with operation_aborted.
// fn runs at once when the caller is a worker that can take the strand; the waker's
// completion resumes the caller on its own executor (on this thread when it is one).
template <class T, class Fn>
Task<T> on_strand(const std::shared_ptr<EndpointCore>& ep, Fn fn, T dead) {
  auto [r] = co_await rt::park<std::optional<T>>(
      [&](OptWaker<T> w) {
        // fn is moved, not copied: it may hold a whole write's bytes.
        if (!ep->dispatch([ep, w, fn = std::move(fn)]() mutable {
              ++ep->app_turns;
              fn(std::move(w));
            }))
          w.wake(std::optional<T>(std::move(dead)));
      },
      [](OptWaker<T> w) { w.wake(std::nullopt); });
  if (!r) throw std::system_error(asio::error::operation_aborted);
  co_return std::move(*r);
}


struct Access {
  template <class H>
  static auto& ref(H& h) {
    return h.ref_;
  }
};

inline Error runtime_gone() { return err(Error::Kind::Closed, "the runtime is shut down"); }
inline Error no_handle() { return err(Error::Kind::Other, "empty handle"); }

}  // namespace detail
}  // namespace qev::net::quic
