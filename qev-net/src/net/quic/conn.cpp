// The connection engine: ngtcp2 driven on the endpoint's strand, its callbacks, the write
// loop (GSO batches), timers and the closing / draining periods.
#include "net/quic/core.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qev::net::quic {

std::string CloseInfo::describe() const {
  using detail::hex_code;
  using detail::tls_alert_text;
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
      return r.empty() ? "connection failed" : r;
    case Kind::IdleTimeout:
      return "timed out";
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

namespace detail {

// --- ngtcp2 callbacks --------------------------------------------------------------------

namespace {

ConnCore* conn_of(void* user_data) { return static_cast<ConnCore*>(user_data); }


void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = conn_of(ud);
  const uint8_t* p = nullptr;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->session, &proto) == 0) {
    p = proto.data;
    c->alpn.assign(p, p + proto.size);
  }
  // A client's connection is established here, with the server's identity checked: its first
  // stream data goes out right behind its Finished, a round trip before HANDSHAKE_DONE comes.
  // The Finished is not held back for that data: the server's check of the client's
  // certificate is what the dial waits for, and holding the flush until the dialer's first
  // write made a dial with a stream exchange slower, not faster.
  c->on_established();
  if (!c->client) c->confirmed = true;  // a server's handshake is confirmed once complete
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  conn_of(ud)->confirmed = true;
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void*) {
  auto* c = conn_of(ud);
  auto* s = c->stream_ptr(id);
  if (!s) {
    // A stream this side no longer tracks: give the credit back and ignore the data.
    ngtcp2_conn_extend_max_stream_offset(c->conn, id, len);
    ngtcp2_conn_extend_max_offset(c->conn, len);
    return 0;
  }
  if (s->read_stopped) {
    c->consumed(*s, len);
  } else if (len > 0) {
    s->push(data, len, c->ep->rx_pool);
    c->hold_rx(len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_recv = true;
  // Readers are woken once per received batch, not once per packet.
  if (s->reader && !s->delivery_queued) {
    s->delivery_queued = true;
    c->pending_delivery.push_back(c->streams[id]);
  }
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  auto* c = conn_of(ud);
  auto* s = c->stream_ptr(id);
  if (!s) return 0;
  size_t freed = s->on_acked(offset + len, [ep = c->ep.get()](Bytes&& b) { ep->recycle_chunk(std::move(b)); });
  c->sq_total -= freed;
  // Writers are woken once per received batch (flush), in turn, not once per ACK frame.
  if (freed > 0) c->room_freed = true;
  return 0;
}

// A packet may hold the first frames of several streams in any order (ngtcp2 writes queued
// control frames newest first), and packets may arrive out of order: streams wait in the
// order the peer opened them, by id, and are handed to waiting acceptors once the packet is
// read (hand_incoming).
int cb_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  auto* c = conn_of(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamCore>(id);
  c->streams[id] = s;
  auto at = c->incoming_bidi.end();
  while (at != c->incoming_bidi.begin() && (*std::prev(at))->id > id) --at;
  c->incoming_bidi.insert(at, s);
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto* c = conn_of(ud);
  auto s = c->stream(id);
  if (s) {
    // Data left unsent without a local reset: the peer stopped reading; now its code is known.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->write_reset && !s->reset_code &&
        (s->peer_stopped || s->has_unsent())) {
      s->peer_stopped = true;
      s->stop_code = code;
    }
    s->closed = true;
    c->unqueue(*s);
    c->streams.erase(id);
    c->deliver_reads(*s);
    c->wake_writer(*s);
  }
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
    // The peer may open another stream once the application has taken this one: streams
    // opened, closed and never accepted stay within the peer's stream limit. One reset by the
    // peer holds nothing to read and leaves the queue at once.
    if (!s || s->accepted) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else if (s->reset_code) {
      std::erase(c->incoming_bidi, s);
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      s->credit_owed = true;
    }
  }
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  auto* c = conn_of(ud);
  if (auto s = c->stream(id)) {
    s->reset_code = code;
    c->discard(*s);
    c->deliver_reads(*s);
  }
  return 0;
}

// ngtcp2 0.12 calls this when the *local* side stops reading (shutdown_stream_read), not when
// the peer sends STOP_SENDING; the write side must go on, so queued data and FIN still leave.
int cb_stream_stop_sending(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

int cb_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = conn_of(ud);
  if (auto s = c->stream(id)) {
    s->blocked = false;
    c->recount(*s);
    c->mark_sendable(s);
  }
  return 0;
}

int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  conn_of(ud)->stateless_reset = true;
  return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  conn_of(ud)->try_open_bi();
  return 0;
}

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

// ngtcp2's allocations for one connection, counted in it (see ConnCore::held). Each block
// carries its size in front, in 16 bytes to keep malloc's alignment.
constexpr size_t kMemHeader = 16;

void* mem_malloc(size_t n, void* ud) {
  auto* p = static_cast<uint8_t*>(std::malloc(n + kMemHeader));
  if (!p) return nullptr;
  std::memcpy(p, &n, sizeof n);
  conn_of(ud)->lib_bytes += n + kMemHeader;
  return p + kMemHeader;
}
void mem_free(void* ptr, void* ud) {
  if (!ptr) return;
  auto* p = static_cast<uint8_t*>(ptr) - kMemHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  conn_of(ud)->lib_bytes -= n + kMemHeader;
  std::free(p);
}
void* mem_calloc(size_t k, size_t n, void* ud) {
  if (n != 0 && k > SIZE_MAX / n) return nullptr;
  void* p = mem_malloc(k * n, ud);
  if (p) std::memset(p, 0, k * n);
  return p;
}
void* mem_realloc(void* ptr, size_t n, void* ud) {
  if (!ptr) return mem_malloc(n, ud);
  auto* p = static_cast<uint8_t*>(ptr) - kMemHeader;
  size_t old;
  std::memcpy(&old, p, sizeof old);
  auto* q = static_cast<uint8_t*>(std::realloc(p, n + kMemHeader));
  if (!q) return nullptr;
  std::memcpy(q, &n, sizeof n);
  conn_of(ud)->lib_bytes += n;
  conn_of(ud)->lib_bytes -= old;
  return q + kMemHeader;
}

}  // namespace

ngtcp2_callbacks crypto_callbacks(bool client) {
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
  return cb;
}

ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb = crypto_callbacks(client);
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
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  return cb;
}

// --- connection --------------------------------------------------------------------------

bool ConnCore::hand_incoming() {
  bool freed = false;
  while (!incoming_bidi.empty() && !accept_bi_waiters.empty()) {
    auto s = incoming_bidi.front();
    if (!wake_first(accept_bi_waiters, Result<std::shared_ptr<StreamCore>>(s))) break;
    incoming_bidi.pop_front();
    freed |= s->credit_owed;
    release_incoming(*s);  // a stream already closed gives its place back
    ++ep->app_turns;       // its acceptor answers soon: see queue_flush
  }
  return freed;
}

void ConnCore::on_packet(const ngtcp2_path& path, const uint8_t* data, size_t len) {
  if (state == State::Closing) {
    // In the closing period every packet is answered with the same close packet.
    if (!close_pkt.empty()) ep->send(sock_idx, remote, close_pkt.data(), close_pkt.size(), close_pkt.size());
    return;
  }
  if (!alive()) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ns());
  hand_incoming();  // also before a close the packet carried: its streams still go to acceptors
  if (rv == 0) {
    note_path();
    check_recv_budget();
    return;
  }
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

// A connection over its own budget goes; over the endpoint's, the one that holds the most
// (this one or another): a peer that makes the endpoint hold memory for what it never sent
// loses its connection, and the others keep theirs.
void ConnCore::check_recv_budget() {
  if (!alive()) return;
  const size_t h = held();
  ep->held_total = ep->held_total - held_reported + h;
  held_reported = h;
  const auto& t = ep->cfg.transport;
  if (h > t.recv_budget_conn) {
    ++ep->recv_over_budget;
    close_transport(NGTCP2_INTERNAL_ERROR, "receive memory over budget");
    return;
  }
  while (ep->held_total > t.recv_budget_endpoint) {
    ConnCore* top = nullptr;
    for (const auto& c : ep->conns)
      if (c->alive() && (!top || c->held_reported > top->held_reported)) top = c.get();
    if (!top || top->held_reported == 0) return;
    ++ep->recv_over_budget;
    top->close_transport(NGTCP2_INTERNAL_ERROR, "receive memory over the endpoint's budget");
  }
}

void ConnCore::forget_held() {
  ep->held_total -= held_reported;
  held_reported = 0;
}

// ngtcp2 moves to a new path once it validated it (NAT rebinding, migration): follow it.
void ConnCore::note_path() {
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn);
  if (!p || (p->remote.addrlen == remote.size() && std::memcmp(p->remote.addr, remote.data(), remote.size()) == 0))
    return;
  UdpAddr now = addr_of(p->remote);
  std::lock_guard lk(info_mu);
  old_paths.push_back(PathInfo{remote, true});
  if (old_paths.size() > kMaxOldPaths) old_paths.erase(old_paths.begin());
  std::erase_if(old_paths, [&](const PathInfo& x) { return x.remote == now; });
  remote = now;
  path_info.remote = now;
}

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
    ep->send(sock_idx, addr_of(tps.path.remote), buf, static_cast<size_t>(n), static_cast<size_t>(n));
  }
  enter_closed(CloseInfo{CloseInfo::Kind::LocalError, ccerr.error_code, Bytes(text.begin(), text.end())});
  state = close_pkt.empty() ? State::Draining : State::Closing;
  if (close_pkt.empty()) {
    destroy();
    return;
  }
  wait_out_close();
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
  if (!alive()) return;
  auto n = ngtcp2_conn_write_connection_close(conn, &tps.path, &pi, buf, sizeof buf, &ccerr, now_ns());
  if (n > 0) {
    close_pkt.assign(buf, buf + n);
    ep->send(sock_idx, addr_of(tps.path.remote), buf, static_cast<size_t>(n), static_cast<size_t>(n));
  }
  enter_closed(CloseInfo{kind, code, Bytes(reason.begin(), reason.end())});
  if (close_pkt.empty()) {
    destroy();
    return;
  }
  state = State::Closing;
  wait_out_close();
}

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
  if (n > 0) ep->send(sock_idx, addr_of(tps.path.remote), buf, static_cast<size_t>(n), static_cast<size_t>(n));
  enter_closed(CloseInfo{CloseInfo::Kind::LocalError, code, Bytes(text.begin(), text.end())});
  destroy();
}

void ConnCore::start_draining() {
  if (!alive()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  CloseInfo info;
  info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::PeerApplication
                                                                                  : CloseInfo::Kind::PeerTransport;
  info.code = ccerr.error_code;
  if (ccerr.reason && ccerr.reasonlen) info.reason.assign(ccerr.reason, ccerr.reason + ccerr.reasonlen);
  if (stateless_reset) {
    static constexpr std::string_view kWhy = "stateless reset: the peer no longer knows this connection";
    info = CloseInfo{CloseInfo::Kind::PeerTransport, 0, Bytes(kWhy.begin(), kWhy.end())};
  }
  enter_closed(std::move(info));
  state = State::Draining;
  wait_out_close();
}

// Closing or draining, a connection only answers with its close packet (or nothing) until its
// deadline, three PTOs from now: the QUIC and TLS state, the bulk of its memory, goes now.
// After a burst of connections that end together, their closing periods (long when the burst
// itself raised the RTT) would otherwise hold all of it for seconds. The state goes a strand
// turn later, not at once: this may run inside one of ngtcp2's callbacks.
void ConnCore::wait_out_close() {
  close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
  ep->post([self = shared_from_this()] {
    if (!self->alive()) self->release_quic_state();
  });
}

// Records why the connection ended and fails everything that waits on it.
void ConnCore::enter_closed(CloseInfo info) {
  bool was_handshaking = state == State::Handshaking;
  leave_attempt();
  forget_held();
  {
    std::lock_guard lk(info_mu);
    if (!close_info) close_info = info;
    path_info.closed = true;
  }
  state = State::Draining;
  Error e = closed_error();
  if (was_handshaking) {
    // Report the handshake failure by its cause.
    std::string why = info.describe();
    if (verify_failure) why = *verify_failure;
    e = err(Error::Kind::Handshake, why);
  }
  wake_all(est_waiters, Result<void>(std::unexpected(e)));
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
  incoming_bidi.clear();
  sendable.clear();
}

void ConnCore::destroy() {
  if (state == State::Dead) return;
  if (!close_info) enter_closed(CloseInfo{CloseInfo::Kind::LocalError, 0, {}});
  state = State::Dead;
  ep->schedule(*this, UINT64_MAX);
  for (auto& k : cids) {
    auto it = ep->cids.find(k);
    if (it != ep->cids.end() && it->second.get() == this) ep->cids.erase(it);
  }
  cids.clear();
  for (auto& [_, s] : streams) {
    s->closed = true;
    unqueue(*s);
  }
  write_waiting.clear();
  streams.clear();
  auto self = shared_from_this();
  // The QUIC and TLS state goes a strand turn later (this may run inside ngtcp2's callbacks),
  // not with the last handle: an application that keeps one holds nothing for it.
  ep->post([self] { self->release_quic_state(); });
  ep->conns.erase(self);
  if (ep->conns.empty()) ep->rx_pool = {};  // kept for the endpoint's streams: none are left
  ep->maybe_close_sockets();
}

void ConnCore::leave_attempt() {
  if (!counted_attempt) return;
  counted_attempt = false;
  --ep->attempts_in_flight;
  ep->place_freed();
}

void ConnCore::on_established() {
  if (state != State::Handshaking) return;
  leave_attempt();
  if (!remote_key) {
    fail_local(NGTCP2_ERR_CALLBACK_FAILURE);
    return;
  }
  state = State::Established;
  lib_base = lib_bytes;
  wake_all(est_waiters, Result<void>());
}

void ConnCore::on_handles_gone() {
  handle_gone = true;
  if (alive()) close_app(0, {}, CloseInfo::Kind::LocalApplication);
}

void ConnCore::deliver_reads(StreamCore& s) {
  if (!s.reader) return;
  if (!s.reader.pending()) {
    s.reader = {};  // cancelled: whatever is buffered waits for the next read
    return;
  }
  std::optional<Result<std::optional<Bytes>>> r;
  size_t taking = 0;
  bool whole = false;
  if (s.reset_code) {
    r = std::unexpected(err(Error::Kind::Reset, "stream reset by peer with code " + std::to_string(*s.reset_code)));
  } else if (s.rq_bytes > 0) {
    whole = s.takes_whole_block(s.reader_max);
    Bytes b = s.take(s.reader_max, whole, ep->rx_pool);
    taking = b.size();
    s.note_take(taking, s.reader_max, whole);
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
  ep->rx_pool.give(std::exchange(s.reader_spent, Bytes{}));  // no bytes to copy into it
  auto w = std::move(s.reader);
  s.reader = {};
  // The reader may be cancelled from its own thread up to this wake: only a reader that took
  // the bytes consumes them; otherwise they stay for the next read.
  if (w.wake_from(r)) {
    ++ep->app_turns;  // its reader answers soon: see queue_flush
    if (taking > 0) {
      s.commit(taking, whole, ep->rx_pool);
      release_rx(taking);
      consumed(s, taking);
    }
  } else if (taking > 0) {
    s.untake(whole, std::move(**(*r)));
  }
}

std::optional<Error> ConnCore::write_refusal(const StreamCore& s) const {
  if (s.peer_stopped) return s.stopped_error();
  if (s.write_reset) return err(Error::Kind::Closed, "stream was reset");
  if (!alive()) return closed_error();
  if (s.closed) return err(Error::Kind::Closed, "stream closed");
  return std::nullopt;
}

void ConnCore::wake_writer(StreamCore& s) {
  if (!s.writer) return;
  if (!s.writer.pending()) {
    s.writer = {};
    s.writer_chunk.clear();
    s.writer_want = 0;
    return;
  }
  std::optional<Result<void>> r;
  size_t reserved_now = 0;
  if (auto e = write_refusal(s)) {
    r = std::unexpected(std::move(*e));
  } else if (s.queued_bytes() + s.reserved < kSendQueueLimit && sq_total < send_budget && within_unsent_cap(s)) {
    if (s.writer_want > 0) {
      reserved_now = s.writer_want;
      s.reserved += reserved_now;
      sq_total += reserved_now;
      unsent_open += reserved_now;
      s.writer_want = 0;
    } else {
      size_t n = s.writer_chunk.size();
      s.queued_end += n;
      sq_total += n;
      s.sq.push_back(std::move(s.writer_chunk));
      s.writer_chunk = {};
      recount(s);
      auto sp = stream(s.id);
      if (sp) mark_sendable(sp);
    }
    if (sq_total > sq_peak.load(std::memory_order_relaxed)) sq_peak.store(sq_total, std::memory_order_relaxed);
    if (unsent_open > unsent_peak.load(std::memory_order_relaxed))
      unsent_peak.store(unsent_open, std::memory_order_relaxed);
    r = Result<void>();
  }
  if (!r) {
    if (unsent_open >= kUnsentCap) unsent_held = true;
    auto sp = stream(s.id);
    if (sp && s.blocked && !s.in_stalled) {
      s.in_stalled = true;
      stalled.push_back(sp);
    }
    if (sp && !s.in_write_waiting) {
      s.in_write_waiting = true;
      write_waiting.push_back(sp);
    }
    return;
  }
  auto w = std::move(s.writer);
  s.writer = {};
  s.writer_chunk.clear();
  s.writer_want = 0;
  // A writer cancelled just now never learns of its room: give it back.
  if (!w.wake(std::move(r)) && reserved_now > 0) release_reserved(s, reserved_now);
}

Result<void> ConnCore::queue_reserved(StreamCore& s, Bytes&& chunk, size_t reserved) {
  s.reserved -= reserved;
  sq_total -= reserved;
  unsent_open -= reserved;
  auto e = write_refusal(s);
  if (!e && s.fin_wanted) e = err(Error::Kind::Closed, "stream already finished");
  if (e) {
    room_freed = true;
    return std::unexpected(std::move(*e));
  }
  size_t n = chunk.size();
  s.queued_end += n;
  sq_total += n;
  s.sq.push_back(std::move(chunk));
  recount(s);
  if (auto sp = stream(s.id)) mark_sendable(sp);
  return {};
}

void ConnCore::release_reserved(StreamCore& s, size_t reserved) {
  s.reserved -= reserved;
  sq_total -= reserved;
  unsent_open -= reserved;
  room_freed = true;
}

// After acknowledgements freed room: waiting writers queue their chunks in turn, the first
// that finds no room ending the round (the rest keep their places).
void ConnCore::wake_waiting_writers() {
  room_freed = false;
  unsent_held = false;
  size_t n = write_waiting.size();
  for (size_t k = 0; k < n && !write_waiting.empty() && sq_total < send_budget && unsent_open < kUnsentCap; ++k) {
    auto s = std::move(write_waiting.front());
    write_waiting.pop_front();
    s->in_write_waiting = false;
    wake_writer(*s);
  }
  // Writers left waiting for the cap are woken once sending brings it down again.
  if (!write_waiting.empty() && unsent_open >= kUnsentCap) unsent_held = true;
}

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
  // Mostly an acknowledgement whose (short) delay ran out: put off like the flush after a
  // batch, it leaves with the answer of the reader those packets woke.
  ep->flush_soon(shared_from_this());
}

void ConnCore::arm_timer() {
  if (!timed || state == State::Dead) return;
  ep->schedule(*this, (state == State::Closing || state == State::Draining) ? close_deadline
                                                                           : ngtcp2_conn_get_expiry(conn));
}

// Re-arming the timer is a system call: it happens only when the earliest deadline of all
// connections moves earlier. A pending wait that fires early finds nothing due and waits
// again for the (later) earliest one; on_timer() re-checks a connection's own expiry.
void EndpointCore::schedule(ConnCore& c, uint64_t at) {
  if (c.timer_at == at) return;
  if (c.timer_at != UINT64_MAX) deadlines.erase({c.timer_at, &c});
  c.timer_at = at;
  if (at == UINT64_MAX || !timer || dead) {
    c.timer_at = UINT64_MAX;
    return;
  }
  deadlines.insert({at, &c});
  uint64_t now = now_ns();
  if (at <= now) {
    // Due already: run it right after this turn of the strand, not through the reactor.
    run_due_soon();
    return;
  }
  if (at >= timer_at) return;
  timer_at = at;
  uint64_t gen = ++timer_gen;
  timer->expires_after(std::chrono::nanoseconds(at > now ? at - now : 0));
  timer->async_wait([w = weak_from_this(), gen](const std::error_code& ec) {
    auto ep = w.lock();
    if (!ep || ep->timer_gen != gen) return;
    ep->timer_at = UINT64_MAX;
    if (ec) return;
    ep->on_endpoint_timer();
  });
}

void EndpointCore::run_due_soon() {
  if (due_queued) return;
  due_queued = true;
  after_this_turn([](EndpointCore& ep) {
    ep.due_queued = false;
    ep.on_endpoint_timer();
  });
}

// What a connection has to send after a batch of datagrams, or after an application's write,
// goes out once the coroutines woken meanwhile had their turns on this worker: an answer they
// write at once, and its end of stream, leave in the packet of the acknowledgement. While the
// application keeps running operations on the strand, or a later batch woke more readers (who
// resume after this check), the flush waits a few more turns.
// A put-off flush is on its way exactly while flush_due holds connections.
void EndpointCore::flush_soon(const std::shared_ptr<ConnCore>& c) {
  if (c->flush_pending) return;
  c->flush_pending = true;
  flush_due.push_back(c);
  if (flush_due.size() == 1) queue_flush(0);
}

void EndpointCore::queue_flush(int round) {
  after_this_turn([round, seen = app_turns](EndpointCore& ep) {
    if (ep.app_turns != seen && round < kFlushWaits && !ep.dead) {
      ep.queue_flush(round + 1);
      return;
    }
    auto due = std::move(ep.flush_due);
    ep.flush_due.clear();
    for (auto& c : due) {
      c->flush_pending = false;
      if (!ep.dead && c->alive()) c->flush();
    }
  });
}

void EndpointCore::on_endpoint_timer() {
  if (dead) return;
  const uint64_t now = now_ns();
  std::vector<std::shared_ptr<ConnCore>> due;
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    ConnCore* c = deadlines.begin()->second;
    deadlines.erase(deadlines.begin());
    c->timer_at = UINT64_MAX;
    due.push_back(c->shared_from_this());
  }
  for (auto& c : due) c->on_timer();
  if (!deadlines.empty() && timer_at == UINT64_MAX) {
    // Wait again for the earliest deadline still ahead.
    auto [at, c] = *deadlines.begin();
    deadlines.erase(deadlines.begin());
    c->timer_at = UINT64_MAX;
    schedule(*c, at);
  }
}

// One write loop: packets until ngtcp2 has nothing more (or the send quantum is used),
// coalesced into GSO batches, then the timer re-armed.
void ConnCore::deliver_pending() {
  if (pending_delivery.empty()) return;
  auto ds = std::move(pending_delivery);
  pending_delivery.clear();
  for (auto& s : ds) {
    s->delivery_queued = false;
    deliver_reads(*s);
  }
}

void ConnCore::flush() {
  deliver_pending();
  if (!alive()) return;
  if (ep->sock_blocked(sock_idx, shared_from_this())) return;
  if (!stalled.empty()) {
    auto st = std::move(stalled);
    stalled.clear();
    for (auto& w : st) {
      auto sp = w.lock();
      if (sp) sp->in_stalled = false;
      if (!sp || !sp->writer || !sp->blocked || sp->send_done()) continue;
      sp->blocked = false;
      recount(*sp);
      mark_sendable(sp);
    }
  }
  if (writers_may_go()) wake_waiting_writers();
  auto& buf = ep->txbuf;
  // The destination holds the largest packet ngtcp2 may write (its path-MTU probes need the
  // room); batches are of the path's current packet size.
  // Until the handshake is confirmed the peer's size limit may be unknown, and ngtcp2 pads a
  // datagram with an Initial packet to all the room it is given: that room stays at the
  // size every peer reads.
  size_t max_udp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), buf.size());
  if (!confirmed) max_udp = std::min<size_t>(max_udp, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  bool more = false;  // a quantum was used up: ngtcp2 may have further packets at once
  for (int round = 0; round < kFlushRounds; ++round) {
    if (round > 0 && ep->sock_blocked(sock_idx, shared_from_this())) {
      arm_timer();
      return;
    }
    more = flush_quantum(buf, max_udp);
    if (!alive()) return;
    if (!more) break;
  }
  if (writers_may_go()) {
    // Room freed during the writes (sent below the cap, or a stream stopped by the peer): the
    // next writers' turn.
    wake_waiting_writers();
    if (!sendable.empty()) more = true;
  }
  arm_timer();
  // Still more after the rounds: come back after other work had its turn.
  if (more) ep->post([self = shared_from_this()] { self->flush(); });
}

// Writes up to one send quantum; true when it was used up (more may follow at once, ngtcp2
// refusing by its pacing or congestion window when not).
bool ConnCore::flush_quantum(Bytes& buf, size_t max_udp) {
  const uint64_t ts = now_ns();
  const size_t path_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(conn), path_udp);
  size_t batch_start = 0, off = 0, seg = 0, count = 0, written = 0;
  UdpAddr batch_to;  // every packet goes on the path ngtcp2 wrote it for
  auto flush_batch = [&] {
    if (count > 0) ep->send(sock_idx, batch_to, buf.data() + batch_start, off - batch_start, seg);
    off = 0;
    batch_start = 0;
    count = 0;
    seg = 0;
  };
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
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      nvec = s->gather(vec, 16);
      size_t gathered = 0;
      for (size_t i = 0; i < nvec; ++i) gathered += vec[i].len;
      if (s->fin_wanted && s->sent + gathered == s->queued_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data() + off, max_udp, &ndatalen, flags, sid,
                                            nvec ? vec : nullptr, nvec, ts);
    if (s && ndatalen >= 0) {
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued_end) s->fin_sent = true;
      recount(*s);
    }
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          s->blocked = true;
          recount(*s);
          s->in_sendable = false;
          sendable.pop_front();
          if (s->writer && !s->in_stalled) {
            s->in_stalled = true;
            stalled.push_back(s);
          }
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (s) {
            // Not reset here and FIN not yet written: the peer sent STOP_SENDING.
            if (!s->write_reset && !s->fin_sent && nwrite == NGTCP2_ERR_STREAM_SHUT_WR) s->peer_stopped = true;
            else s->write_reset = true;
            if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) retire_queue(*s);
            else unqueue(*s);
            s->in_sendable = false;
            sendable.pop_front();
            wake_writer(*s);
          }
          continue;
        default:
          flush_batch();
          fail_local(static_cast<int>(nwrite));
          return false;
      }
    }
    if (s && !sendable.empty() && sendable.front() == s) {
      // Round robin between streams, a turn of kStreamTurn bytes each.
      if (ndatalen > 0) s->turn_bytes += static_cast<size_t>(ndatalen);
      const bool more = !s->blocked && !s->send_done() && s->has_unsent();
      if (!more || s->turn_bytes >= kStreamTurn) {
        sendable.pop_front();
        s->turn_bytes = 0;
        if (more) sendable.push_back(s);
        else s->in_sendable = false;
      }
    }
    if (nwrite == 0) break;
    size_t n = static_cast<size_t>(nwrite);
    UdpAddr to = addr_of(ps.path.remote);
    written += n;
    if (n > path_udp) {
      // A path-MTU probe goes out alone: were it too big for the path, it takes no other
      // packet down with it.
      size_t pkt_at = off;
      if (count > 0) ep->send(sock_idx, batch_to, buf.data() + batch_start, pkt_at - batch_start, seg);
      ep->send(sock_idx, to, buf.data() + pkt_at, n, n);
      off = batch_start = count = seg = 0;
    } else if (count == 0) {
      seg = n;
      count = 1;
      off += n;
      batch_to = to;
    } else if (n > seg || to != batch_to) {
      // A bigger packet, or one for another path, cannot join the batch: send the batch and
      // start a new one with it.
      size_t pkt_at = off;
      ep->send(sock_idx, batch_to, buf.data() + batch_start, pkt_at - batch_start, seg);
      std::memmove(buf.data(), buf.data() + pkt_at, n);
      batch_start = 0;
      off = n;
      seg = n;
      count = 1;
      batch_to = to;
    } else {
      off += n;
      ++count;
      if (n < seg) flush_batch();  // a short packet ends a GSO batch
    }
    if (count >= kMaxGsoSegments || off - batch_start + seg > kMaxGsoBytes || off + max_udp > buf.size())
      flush_batch();
    if (quantum_used(written, quantum, path_udp)) break;
    if (!alive()) break;
  }
  flush_batch();
  if (!alive()) return false;
  // Only a used-up quantum is paced: a smaller flight (a handshake, a request, an answer)
  // would otherwise hold the connection's next packets back for a timer's round trip. The
  // congestion window still bounds every burst. Time 0 clears ngtcp2's count of the bytes
  // written without delaying anything.
  const bool used = quantum_used(written, quantum, path_udp);
  if (written > 0) ngtcp2_conn_update_pkt_tx_time(conn, used ? ts : 0);
  return used;
}

Result<void> EndpointCore::setup_conn(ConnCore& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                      const ngtcp2_cid* odcid, uint32_t version, const Bytes* client_alpn,
                                      const ngtcp2_cid* retry_scid) {
  const auto& t = cfg.transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.max_window = t.max_conn_window;
  settings.max_stream_window = t.max_stream_window;
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  size_t recv_payload = kRecvBufSize;
  if (size_t lo = loopback_payload_of(c.remote); lo > kMaxUdpPayload) {
    // Loopback: packets of the path's size from the start (see kLoopbackUdpPayload), both ways.
    const size_t n = std::min(lo, kLoopbackUdpPayload);
    settings.max_tx_udp_payload_size = n;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
    recv_payload = n;
  }
  settings.rand_ctx.native_handle = nullptr;
  settings.handshake_timeout = 10 * NGTCP2_SECONDS;
  // Before any sample, the standard 333 ms. A smaller guess resends the first Initial every
  // time the server takes longer than a few of it to answer (a long path, or a server working
  // through a crowd of handshakes): each copy is one more datagram to seal, send and turn
  // away. A handshake's flights each fit one datagram, so nothing waits on this pace.
  settings.initial_rtt = NGTCP2_DEFAULT_INITIAL_RTT;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.stream_window;
  params.initial_max_stream_data_bidi_remote = t.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = t.conn_window;
  params.initial_max_streams_bidi = t.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<uint64_t>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_udp_payload_size = recv_payload;
  params.active_connection_id_limit = 4;
  if (retry_scid) {
    params.retry_scid = *retry_scid;
    params.retry_scid_present = 1;
  }
  if (odcid) {
    params.original_dcid = *odcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret, sizeof reset_secret,
                                                 &scid);
  }
  ngtcp2_path_storage_init(&c.ps, socks[c.sock_idx].local.data(), socks[c.sock_idx].local.size(), c.remote.data(),
                           c.remote.size(), nullptr);
  auto cbs = make_callbacks(c.client);
  c.mem = ngtcp2_mem{&c, mem_malloc, mem_free, mem_calloc, mem_realloc};
  int rv = c.client ? ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &c.ps.path, version, &cbs, &settings, &params,
                                             &c.mem, &c)
                    : ngtcp2_conn_server_new(&c.conn, &dcid, &scid, &c.ps.path, version, &cbs, &settings, &params,
                                             &c.mem, &c);
  if (rv != 0) return std::unexpected(err(Error::Kind::Other, std::string("QUIC setup: ") + ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(c.conn, static_cast<uint64_t>(t.keep_alive.count()) * NGTCP2_MILLISECONDS);

  c.send_budget = std::max<size_t>(kConnSendBudgetMin, 2 * t.conn_window);
  if (auto r = setup_tls(c, client_alpn); !r) return r;
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  c.timed = true;
  {
    std::lock_guard lk(c.info_mu);
    c.path_info = PathInfo{c.remote, false};
  }
  return {};
}

}  // namespace detail

// --- Connection handle ---------------------------------------------------------------------

using namespace detail;

identity::Bytes32 Connection::remote_id() const {
  return ref_ && ref_->core->remote_key ? ref_->core->remote_key->bytes() : identity::Bytes32{};
}
std::optional<identity::PublicKey> Connection::remote_key() const {
  return ref_ ? ref_->core->remote_key : std::nullopt;
}
Bytes Connection::alpn() const { return ref_ ? ref_->core->alpn : Bytes{}; }
std::vector<PathInfo> Connection::paths() const {
  if (!ref_) return {};
  std::lock_guard lk(ref_->core->info_mu);
  auto out = ref_->core->old_paths;
  out.push_back(ref_->core->path_info);
  return out;
}
UdpAddr Connection::remote_address() const {
  if (!ref_) return UdpAddr{};
  std::lock_guard lk(ref_->core->info_mu);
  return ref_->core->path_info.remote;
}
bool Connection::is_client() const { return ref_ && ref_->core->client; }
uint64_t Connection::stable_id() const { return ref_ ? ref_->core->serial : 0; }

void Connection::close(uint64_t code, std::span<const uint8_t> reason) const {
  if (!ref_) return;
  auto c = ref_->core;
  Bytes rs(reason.begin(), reason.end());
  c->ep->post([c, code, rs = std::move(rs)] { c->close_app(code, rs, CloseInfo::Kind::LocalApplication); });
}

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

}  // namespace qev::net::quic
