// The endpoint: routing datagrams to connections by connection ID, new attempts from
// Initials, the accept queue, dialing, and the endpoint's lifecycle.
#include "net/quic/core.hpp"

#include <algorithm>
#include <tuple>

namespace qev::net::quic {

namespace detail {

// Checks the dial, picks a socket, fills the client fields, draws random connection IDs and sets
// up the connection. It then registers the connection in conns and under its own source ID, so the
// server's replies route to it, and flushes the first flight. Any check failing returns before the
// core is registered anywhere.
Result<void> EndpointCore::start_client(const std::shared_ptr<ConnCore>& c, const UdpAddr& to,
                                       const identity::Bytes32& expected, const Bytes& alpn) {
  if (closed) return std::unexpected(err(Error::Kind::Closed, "endpoint closed"));
  // TLS encodes each ALPN name with a one-byte length, so the name must be 1 to 255 bytes.
  if (alpn.empty() || alpn.size() > 255) return std::unexpected(err(Error::Kind::Other, "invalid application protocol"));
  // socks.size() stands for "none found". The first open socket of the target's address family
  // wins: an IPv4 target with sockets [v6, v4] uses index 1.
  size_t idx = socks.size();
  for (size_t i = 0; i < socks.size(); ++i)
    if (socks[i].sock && socks[i].local.address().is_v6() == to.address().is_v6()) {
      idx = i;
      break;
    }
  if (idx == socks.size())
    return std::unexpected(err(Error::Kind::Other, "no socket of this endpoint can reach " + to.address().to_string()));
  // This runs after the socket pick, so an unspecified IPv4 address on an endpoint with no IPv4
  // socket reports "cannot reach" rather than "not dialable".
  if (to.port() == 0 || to.address().is_unspecified() || to.address().is_multicast())
    return std::unexpected(err(Error::Kind::Other, "not a dialable address: " + to.address().to_string()));
  c->client = true;
  // Serials only grow; admit_established takes the lowest serial as the oldest connection.
  c->serial = next_serial++;
  c->sock_idx = idx;
  c->remote = to;
  c->expected_id = expected;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  random_bytes(dcid.data, kCidLen);
  random_bytes(scid.data, kCidLen);
  // Fails without touching conns or cids, so connect() only has to mark the core Dead.
  if (auto r = setup_conn(*c, dcid, scid, nullptr, NGTCP2_PROTO_VER_V1, &alpn); !r) return std::unexpected(r.error());
  conns.insert(c);
  add_cid(cid_key(scid), c);
  // Sending the first flight can already end the connection; the dial then fails with that close
  // error.
  c->flush();
  if (!c->alive()) return std::unexpected(c->closed_error());
  return {};
}

// Dead entries are pruned only at the cap, so a shorter queue may still hold them; accept() skips
// those. Full means the queue is at its cap after pruning, or handshakes in flight are at theirs.
bool EndpointCore::accept_queue_full() {
  if (incoming.size() >= kMaxPendingIncoming)  // attempts that died while queued make room
    std::erase_if(incoming, [](const std::shared_ptr<ConnCore>& c) { return !c->alive(); });
  return incoming.size() >= kMaxPendingIncoming || attempts_in_flight >= kMaxAttemptsInFlight;
}

namespace {
// Nanoseconds, compared against the arrival stamps taken from now_ns().
inline constexpr uint64_t kMaxInitialWait = 10ull * 1'000'000'000;  // the client's handshake gives up by then
}

// Parks a copy of a new Initial until a handshake place frees up. It keeps waiting_bytes and the
// per-source counts in step with the list and arms the sweep that may free places.
void EndpointCore::hold_initial(size_t i, const UdpAddr& from, const ngtcp2_cid& client_dcid, const uint8_t* data,
                                size_t len) {
  CidKey dcid = cid_key(client_dcid);
  for (const auto& w : waiting)  // a retransmission of an attempt that already waits: that one starts it
    if (w.dcid == dcid && w.from == from) return;
  // A single Initial larger than the whole byte budget is never held, so the eviction loop below
  // cannot empty the list for it and still fail.
  if (len > kMaxWaitingBytes) return;
  // Evicts until both the count cap and the byte cap leave room for this entry.
  while (!waiting.empty() && (waiting.size() >= kMaxWaitingInitials || waiting_bytes + len > kMaxWaitingBytes)) {
    // At the cap the oldest goes: that of the source holding most, while one holds more than
    // a few, so a single busy source cannot push everyone else out.
    auto heaviest = std::max_element(waiting_per_source.begin(), waiting_per_source.end(),
                                     [](const auto& x, const auto& y) { return x.second < y.second; });
    // Else the oldest of a source whose handshakes went silent lately, else the oldest.
    auto victim = waiting.begin();
    const uint64_t now = now_ns();
    // The list is in arrival order, so find_if yields that source's oldest entry. With A holding 9
    // and B 2, and a per-source cap below 9, A's oldest goes even when B's entry is older.
    if (heaviest->second > kMaxWaitingPerSource)
      victim = std::find_if(waiting.begin(), waiting.end(),
                            [&](const WaitingInitial& w) { return w.from.address() == heaviest->first; });
    else if (auto s = std::find_if(waiting.begin(), waiting.end(),
                                   [&](const WaitingInitial& w) { return stalled_lately(w.from.address(), now); });
             s != waiting.end())
      victim = s;
    // Accounting first: forget_waiting reads the entry's size and address before erase frees it.
    forget_waiting(*victim);
    waiting.erase(victim);
    ++initials_dropped;
  }
  // The arrival time drives the expiry pass in start_waiting.
  waiting.push_back(WaitingInitial{i, from, std::move(dcid), Bytes(data, data + len), now_ns()});
  waiting_bytes += len;
  ++waiting_per_source[from.address()];
  ++initials_waited;
  arm_sweep();
}

// Undoes the accounting of one entry. A source is erased at zero, so waiting_per_source lists only
// sources with something waiting; next_waiting and sweep_attempts rely on that.
void EndpointCore::forget_waiting(const WaitingInitial& w) {
  waiting_bytes -= w.data.size();
  auto it = waiting_per_source.find(w.from.address());
  if (it != waiting_per_source.end() && --it->second == 0) waiting_per_source.erase(it);
}

void EndpointCore::forget_ended_attempts() {
  // counted_attempt is cleared when an attempt ends; erasing here only drops this list's share of
  // the core.
  std::erase_if(attempts, [](const std::shared_ptr<ConnCore>& c) { return !c->counted_attempt; });
}

// Handshakes in flight from one address, counted after dropping ended ones.
size_t EndpointCore::attempts_from(const asio::ip::address& a) {
  forget_ended_attempts();
  return static_cast<size_t>(
      std::count_if(attempts.begin(), attempts.end(), [&](const auto& c) { return c->remote.address() == a; }));
}

// The rank tuple compares left to right, and false sorts before true. A stalled source with 0 in
// flight thus goes after a non-stalled one with 2. A source at kMaxAttemptsPerSource is skipped,
// so end() means every waiting source is at its cap.
std::deque<WaitingInitial>::iterator EndpointCore::next_waiting(const std::map<asio::ip::address, size_t>& in_flight) {
  // Fair across sources, whatever order they came in: sources whose handshakes complete go
  // before those whose handshakes went silent lately, then the fewest handshakes in flight,
  // then the source served longest ago (one never seen before first), so a flood from many
  // addresses cannot keep a newcomer behind its backlog.
  const uint64_t now = now_ns();
  // A pointer into a map key stays valid: the map does not change during the loop.
  const asio::ip::address* best = nullptr;
  std::tuple<bool, size_t, uint64_t> best_rank{};
  for (const auto& [src, n] : waiting_per_source) {
    auto f = in_flight.find(src);
    const size_t flying = f == in_flight.end() ? 0 : f->second;
    if (flying >= kMaxAttemptsPerSource) continue;
    auto h = history.find(src);
    const std::tuple<bool, size_t, uint64_t> rank{stalled_lately(src, now), flying,
                                                  h == history.end() ? 0 : h->second.started};
    // Strict less-than: on a tie the source earlier in address order keeps the place.
    if (!best || rank < best_rank) {
      best = &src;
      best_rank = rank;
    }
  }
  if (!best) return waiting.end();
  // Within the chosen source, its oldest entry.
  return std::find_if(waiting.begin(), waiting.end(), [&](const WaitingInitial& w) { return w.from.address() == *best; });
}

// Cleared first so a place_freed during this run can post another pass.
void EndpointCore::start_waiting() {
  start_waiting_posted = false;
  const uint64_t now = now_ns();
  for (auto it = waiting.begin(); it != waiting.end();) {
    // Entries older than kMaxInitialWait go without being started, since the client's handshake
    // has given up by then.
    if (now - it->at <= kMaxInitialWait) {
      ++it;
      continue;
    }
    forget_waiting(*it);
    it = waiting.erase(it);
    ++initials_dropped;
  }
  std::map<asio::ip::address, size_t> in_flight;
  forget_ended_attempts();
  // A local per-source count, seeded from live attempts and updated as this loop starts more, so
  // each pick sees the starts before it.
  for (const auto& c : attempts) ++in_flight[c->remote.address()];
  while (!waiting.empty() && !closed && !accept_queue_full()) {
    auto it = next_waiting(in_flight);
    if (it == waiting.end()) break;
    auto w = std::move(*it);
    waiting.erase(it);
    forget_waiting(w);
    // The entry is already taken off the list; an Initial for a closed socket is dropped.
    if (!sock_open(w.sock_idx)) continue;
    // start_server may send a Retry or park the Initial again instead of starting; only a real
    // start, seen as attempts_in_flight growing, counts against the source.
    const size_t before = attempts_in_flight;
    start_server(w.sock_idx, w.from, w.data.data(), w.data.size(), true);
    if (attempts_in_flight > before) ++in_flight[w.from.address()];
  }
}

// At most one timer is pending, and only while something waits. The handler clears the flag first
// so sweep_attempts can rearm it.
void EndpointCore::arm_sweep() {
  if (sweep_armed || closed || dead || !sweep_timer || waiting.empty()) return;
  sweep_armed = true;
  sweep_timer->expires_after(kAttemptSweep);
  // The handler runs on the strand and holds the core alive. The cancel in close_endpoint arrives
  // as an error code and ends it.
  sweep_timer->async_wait(asio::bind_executor(*strand, [self = shared_from_this()](const std::error_code& ec) {
    self->sweep_armed = false;
    if (ec || self->dead || self->closed) return;
    self->sweep_attempts();
  }));
}

// Closes handshakes silent for kAttemptSilence, but only when someone waits for a place, and marks
// their sources as stalled in history. next_waiting and hold_initial rank sources by that mark.
// Freed places are then filled and the sweep rearmed.
void EndpointCore::sweep_attempts() {
  if (waiting.empty()) return;
  // Only handshakes whose place someone waits for: any while all places are taken, else those
  // of a source whose own attempts wait at its cap.
  const uint64_t now = now_ns();
  forget_ended_attempts();
  const bool full = attempts_in_flight >= kMaxAttemptsInFlight;
  std::vector<std::shared_ptr<ConnCore>> silent;
  for (const auto& c : attempts)
    if (c->state == ConnCore::State::Handshaking && now - c->last_rx_ns >= kAttemptSilence &&
        (full || waiting_per_source.contains(c->remote.address())))
      silent.push_back(c);
  // Closed after the scan, not during it.
  for (auto& c : silent) {
    history[c->remote.address()].stalled = now;
    c->close_transport(kErrConnectionRefused, "handshake stalled");
    ++attempts_released;
  }
  start_waiting();
  arm_sweep();
}

// Runs once per server connection, on the packet that finishes its handshake. It enforces the
// per-address cap, then the per-key cap, over server connections already Established. A connection
// without a checked key is left alone.
void EndpointCore::admit_established(const std::shared_ptr<ConnCore>& c) {
  if (!c->remote_key) return;
  const auto addr = c->remote.address();
  const auto key = c->remote_key->bytes();
  auto same_address = [&](const ConnCore& o) { return o.remote.address() == addr; };
  auto same_key = [&](const ConnCore& o) { return o.remote_key && o.remote_key->bytes() == key; };
  const uint64_t now = now_ns();
  auto make_room = [&](auto&& same, size_t cap) {
    std::vector<std::shared_ptr<ConnCore>> others;
    for (const auto& o : conns)
      if (o != c && !o->client && o->state == ConnCore::State::Established && same(*o)) others.push_back(o);
    // c is not in others, so reaching cap means c would be one over. With cap 3 and 3 others, one
    // is closed, leaving 2 plus c. A cap of 0 acts as 1.
    while (!others.empty() && others.size() >= std::max<size_t>(cap, 1)) {
      // The oldest of those idle for a while; when none is, the one quiet longest.
      auto victim = others.end();
      for (auto it = others.begin(); it != others.end(); ++it) {
        // Idle means no packet for kConnIdleAtCap; among idle ones the lowest serial, the oldest,
        // goes.
        if (now - (*it)->last_rx_ns < kConnIdleAtCap) continue;
        if (victim == others.end() || (*it)->serial < (*victim)->serial) victim = it;
      }
      // None idle: the one whose last packet is oldest.
      if (victim == others.end())
        victim = std::min_element(others.begin(), others.end(),
                                  [](const auto& x, const auto& y) { return x->last_rx_ns < y->last_rx_ns; });
      auto gone = *victim;
      others.erase(victim);
      gone->close_transport(0, "connection limit: replaced by a newer connection");
      ++conns_replaced;
    }
  };
  make_room(same_address, cfg.max_conns_per_address);
  make_room(same_key, cfg.max_conns_per_key);
}

// Asks for a start_waiting pass later on the strand, at most one pending at a time.
void EndpointCore::place_freed() {
  forget_ended_attempts();  // each is still in conns: nothing is destroyed here
  // Not inline: this may run inside another connection's callbacks or write loop.
  if (waiting.empty() || start_waiting_posted) return;
  start_waiting_posted = true;
  // If the post fails, the flag is reset so a later call can try again.
  if (!post([self = shared_from_this()] { self->start_waiting(); })) start_waiting_posted = false;
}

// Handles the Initial of an unknown connection, fresh or taken from the waiting list. It validates
// a Retry token, may answer with a Retry or park the Initial, and otherwise creates the server
// connection, feeds it the packet and queues it for accept().
void EndpointCore::start_server(size_t i, const UdpAddr& from, const uint8_t* data, size_t len, bool was_waiting) {
  if (closed) return;
  ngtcp2_pkt_hd hd;
  // Anything ngtcp2 would not accept as a first packet, or any type but Initial, is dropped
  // without an answer.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;
  // Address validation: a Retry token proves the client receives at its address.
  ngtcp2_cid odcid;
  bool validated = false;
  // Only tokens marked as Retry tokens are checked. Any other token leaves the attempt
  // unvalidated, and it may get a Retry below.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret, sizeof token_secret,
                                         hd.version, from.data(), static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                         kRetryTokenLifetime, now_ns()) != 0)
      return;  // forged, stale or from another address
    validated = true;
  }
  const size_t from_source = attempts_from(from.address());
  const bool source_full = from_source >= kMaxAttemptsPerSource;
  // An unvalidated client gets a Retry once handshakes reach kRetryThreshold or its source is at
  // its cap. It also gets one when this ID from this address was retried lately, so a repeated
  // Initial does not slip past the Retry.
  if (!validated && (attempts_in_flight >= kRetryThreshold || source_full || was_retried(hd.dcid, from, now_ns()))) {
    send_retry(i, from, hd);
    return;
  }
  // No place, or none for this source (the Retry above still comes first, so only proven
  // addresses can fill the waiting list once handshakes pile up); new attempts queue behind
  // those already waiting, which are served fairly across sources.
  if (accept_queue_full() || source_full || (!was_waiting && !waiting.empty())) {
    hold_initial(i, from, hd.dcid, data, len);
    // A place is free: start the list without running it inside this call.
    if (!accept_queue_full()) place_freed();
    return;
  }
  auto c = std::make_shared<ConnCore>();
  c->ep = shared_from_this();
  c->client = false;
  c->serial = next_serial++;
  c->sock_idx = i;
  c->remote = from;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  // The client's source ID becomes our destination. The original destination ID comes from the
  // token after a Retry, else from this packet. After a Retry the client's current destination ID
  // is the Retry's source ID and is passed as such.
  if (!setup_conn(*c, hd.scid, scid, validated ? &odcid : &hd.dcid, hd.version, nullptr,
                  validated ? &hd.dcid : nullptr))
    return;
  conns.insert(c);
  // Counts toward attempts_in_flight until it ends and forget_ended_attempts drops it.
  c->counted_attempt = true;
  ++attempts_in_flight;
  attempts.push_back(c);
  c->last_rx_ns = now_ns();
  // history is pruned only past four times the waiting cap. An entry goes when its latest start or
  // stall is older than kRecentStall.
  if (history.size() > 4 * kMaxWaitingInitials)
    std::erase_if(history, [now = c->last_rx_ns](const auto& e) {
      return now - std::max(e.second.started, e.second.stalled) > kRecentStall;
    });
  history[from.address()].started = c->last_rx_ns;
  add_cid(cid_key(scid), c);
  // The client's chosen ID is routed too, so Initials sent before it learns ours reach this
  // connection.
  add_cid(cid_key(hd.dcid), c);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_init(&ps, socks[i].local.data(), socks[i].local.size(), from.data(), from.size(), nullptr);
  // If the first packet ends it, the core is destroyed and never reaches accept().
  c->on_packet(ps.path, data, len);
  if (!c->alive()) {
    c->destroy();
    return;
  }
  c->flush();
  if (c->alive()) deliver_incoming(c);
}

// Stateless: everything the endpoint needs later travels in the token.
namespace {
// The ID's key followed by the raw socket address bytes, so the same ID from another address or
// port is a different key.
std::string retry_key(const ngtcp2_cid& dcid, const UdpAddr& from) {
  return cid_key(dcid) + std::string(reinterpret_cast<const char*>(from.data()), from.size());
}
}  // namespace

// Sends a Retry with a token bound to the client's address and IDs, and records it for
// was_retried.
void EndpointCore::send_retry(size_t i, const UdpAddr& to, const ngtcp2_pkt_hd& hd) {
  if (closed) return;
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kCidLen;
  random_bytes(retry_scid.data, kCidLen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tl = ngtcp2_crypto_generate_retry_token(token, token_secret, sizeof token_secret, hd.version, to.data(),
                                               static_cast<ngtcp2_socklen>(to.size()), &retry_scid, &hd.dcid,
                                               now_ns());
  if (tl < 0) return;
  uint8_t buf[256];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                     static_cast<size_t>(tl));
  if (n <= 0) return;
  send(i, to, buf, static_cast<size_t>(n), static_cast<size_t>(n));
  std::string key = retry_key(hd.dcid, to);
  // A repeat send does not add a second list entry. The list keeps send order, so the front is the
  // oldest, dropped first past kMaxRetried.
  if (retried_keys.insert(key).second) retried.emplace_back(std::move(key), now_ns());
  while (retried.size() > kMaxRetried) {
    retried_keys.erase(retried.front().first);
    retried.pop_front();
  }
}

// Entries older than a token's lifetime expire from the front, which is the oldest end.
bool EndpointCore::was_retried(const ngtcp2_cid& dcid, const UdpAddr& from, uint64_t now) {
  while (!retried.empty() && now - retried.front().second > kRetryTokenLifetime) {
    retried_keys.erase(retried.front().first);
    retried.pop_front();
  }
  if (retried.empty()) return false;
  return retried_keys.contains(retry_key(dcid, from));
}

void EndpointCore::deliver_incoming(const std::shared_ptr<ConnCore>& c) {
  // A waiting accept() takes it at once; when no waiter takes it, it joins the accept queue.
  if (!wake_first(accept_waiters, c)) incoming.push_back(c);
}

// Routes one datagram: an unsupported version gets Version Negotiation, and a known destination ID
// goes to its connection. An unknown short header may be a reset from a peer or gets a Stateless
// Reset. An unknown v1 long header may start a connection.
void EndpointCore::on_datagram(size_t i, const UdpAddr& from, const uint8_t* data, size_t len) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(i, from, vc, len);
    return;
  }
  if (rv != 0) return;
  auto it = cids.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != cids.end()) {
    auto c = it->second;
    // A known ID arriving on another socket than its connection's is dropped.
    if (c->sock_idx != i) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_init(&ps, socks[i].local.data(), socks[i].local.size(), from.data(), from.size(), nullptr);
    c->last_rx_ns = now_ns();
    const bool handshaking = c->state == ConnCore::State::Handshaking;
    c->on_packet(ps.path, data, len);
    // Only the packet that moves a server connection from Handshaking to Established triggers the
    // caps.
    if (handshaking && !c->client && c->state == ConnCore::State::Established) admit_established(c);
    // Each connection handled is listed once per run of packets in a row; the same one may appear
    // again after another.
    if (touched.empty() || touched.back() != c) touched.push_back(c);
    return;
  }
  // High bit clear: a short header whose ID is not ours.
  if (!(data[0] & 0x80)) {
    // A Stateless Reset carries no connection ID of ours: it comes from the address of the
    // connection it ends. ngtcp2 recognises the token; everything else fails to decrypt.
    constexpr size_t kMinReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1;
    bool known_peer = false;
    // Too short to be a Stateless Reset; send_stateless_reset also refuses a trigger this short.
    if (len >= kMinReset) {
      std::vector<std::shared_ptr<ConnCore>> from_peer;
      for (auto& c : conns)
        if (c->sock_idx == i && c->remote == from && c->alive()) from_peer.push_back(c);
      for (auto& c : from_peer) {
        known_peer = true;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_init(&ps, socks[i].local.data(), socks[i].local.size(), from.data(), from.size(), nullptr);
        c->on_packet(ps.path, data, len);
        if (touched.empty() || touched.back() != c) touched.push_back(c);
      }
    }
    // Never answer a peer we still talk to: its unknown packet may be a reset meant for us.
    if (!known_peer) send_stateless_reset(i, from, vc, len);
    return;
  }
  // An unknown long header of v1 may open a connection; start_server drops all but acceptable
  // Initials.
  if (vc.version == NGTCP2_PROTO_VER_V1) start_server(i, from, data, len);
}

void EndpointCore::send_version_negotiation(size_t i, const UdpAddr& to, const ngtcp2_version_cid& vc,
                                            size_t trigger_len) {
  // Only for datagrams a client could have sent as its first (at least 1200 bytes).
  if (closed || trigger_len < NGTCP2_MAX_UDP_PAYLOAD_SIZE || !stateless_sends.take(now_ns())) return;
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t buf[256];
  uint8_t unused = 0;
  // The random byte fills the unused bits of the first byte.
  random_bytes(&unused, 1);
  // The reply swaps the IDs: the sender's source ID becomes its destination.
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                versions, 1);
  if (n > 0) send(i, to, buf, static_cast<size_t>(n), static_cast<size_t>(n));
}

// A short-header packet for a connection this endpoint does not know (it ended, or this
// endpoint restarted): a Stateless Reset lets the peer close at once instead of at its idle
// timeout. Always shorter than the packet that caused it, so two endpoints cannot loop.
void EndpointCore::send_stateless_reset(size_t i, const UdpAddr& to, const ngtcp2_version_cid& vc, size_t trigger_len) {
  constexpr size_t kMinReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1;
  // The trigger must be longer than the smallest reset so the reply can be one byte shorter. Only
  // IDs of our length can be ours.
  if (closed || trigger_len <= kMinReset || vc.dcidlen != kCidLen) return;
  if (!stateless_sends.take(now_ns())) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  // The token comes only from reset_secret and the ID, so the same ID always gets the same token.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret, sizeof reset_secret, &cid) != 0) return;
  // A 100-byte trigger gives 64 bytes: a 16-byte token, the first byte and 47 random bytes. A
  // 40-byte trigger gives 39 bytes with 22 random.
  const size_t total = std::min<size_t>(trigger_len - 1, 64);
  uint8_t rnd[64];
  const size_t randlen = total - NGTCP2_STATELESS_RESET_TOKENLEN - 1;  // the first byte is random too
  random_bytes(rnd, randlen);
  uint8_t buf[80];
  auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rnd, randlen);
  if (n > 0) send(i, to, buf, static_cast<size_t>(n), static_cast<size_t>(n));
}

// A second call only retries closing the sockets. The first wakes every accept() with nothing and
// drops every waiting or queued attempt and the sweep. It ends connections no one holds, and
// leaves held connections open until their last handle goes.
void EndpointCore::close_endpoint() {
  if (closed.exchange(true)) {
    maybe_close_sockets();
    return;
  }
  // Wakes accept waiters one by one until none is left.
  while (wake_first(accept_waiters, std::shared_ptr<ConnCore>())) {
  }
  waiting.clear();
  waiting_per_source.clear();
  waiting_bytes = 0;
  attempts.clear();
  history.clear();
  if (sweep_timer) sweep_timer->cancel();
  // clear() gives a defined empty queue after the move.
  auto pending = std::move(incoming);
  incoming.clear();
  for (auto& c : pending)
    if (!c->has_handle) c->close_transport(kErrConnectionRefused, "endpoint closed");
  // Gathered before any is closed or destroyed.
  std::vector<std::shared_ptr<ConnCore>> orphans;
  for (auto& c : conns)
    if (!c->has_handle || c->handle_gone) orphans.push_back(c);
  for (auto& c : orphans) {
    // EndpointClosed becomes the recorded reason for these.
    if (c->alive()) c->close_app(0, {}, CloseInfo::Kind::EndpointClosed);
    c->destroy();
  }
  maybe_close_sockets();
}

// Sockets close only once the endpoint is closed and no connection remains.
void EndpointCore::maybe_close_sockets() {
  if (!closed || !conns.empty() || dead) return;
  for (auto& s : socks) {
    if (s.sock) {
      std::error_code ec;
      s.sock->close(ec);
    }
  }
}

}  // namespace detail

using namespace detail;

// --- Connecting / Incoming ------------------------------------------------------------------

Task<Result<Connection>> Connecting::wait() const {
  // Resolves on the strand: Established succeeds, a dead connection fails as Handshake, and
  // otherwise it parks until the handshake ends. The last argument is the result if the runtime is
  // gone.
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto c = ref->core;
  auto op7 = on_strand<Result<void>>(
      c->ep,
      [c](OptWaker<Result<void>> w) {
        if (c->state == ConnCore::State::Established) {
          w.wake(Result<void>());
        } else if (!c->alive()) {
          // The close text is read under info_mu. A certificate check failure is reported before
          // the close reason.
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
  // The Connection shares the Connecting's handle object; neither makes a new one.
  conn.ref_ = ref;
  co_return conn;
}

// The taken flag, under mu, lets accept and refuse succeed at most once between them.
Result<Connecting> Incoming::accept() const {
  if (!ref_) return std::unexpected(no_handle());
  std::lock_guard lk(ref_->mu);
  if (ref_->taken) return std::unexpected(err(Error::Kind::Other, "attempt already accepted"));
  ref_->taken = true;
  auto c = ref_->core;
  c->has_handle = true;  // set before the handle exists; read on the strand only after this
  Connecting out;
  // This new handle is the first one; per has_handle, close_endpoint leaves the connection to it
  // from now on.
  out.ref_ = std::make_shared<detail::ConnRef>(c);
  return out;
}

UdpAddr Incoming::remote_address() const {
  if (!ref_) return UdpAddr{};
  // Under info_mu, since this runs on the caller's thread rather than the strand.
  std::lock_guard lk(ref_->core->info_mu);
  return ref_->core->path_info.remote;
}

void Incoming::refuse() const {
  if (!ref_) return;
  std::lock_guard lk(ref_->mu);
  if (ref_->taken) return;
  ref_->taken = true;
  auto c = ref_->core;
  // The close runs on the strand; accept() is no longer possible afterwards.
  c->ep->post([c] { c->close_transport(kErrConnectionRefused, "connection refused"); });
}

// --- Endpoint ------------------------------------------------------------------------------

Result<Endpoint> Endpoint::bind(const rt::Handle& runtime, EndpointConfig config) {
  auto ep = std::make_shared<EndpointCore>(config);  // a key has no default: the core starts with the given one
  ep->rtcore = rt::detail::handle_core(runtime);
  // No runtime, or one already stopped, fails before anything is created.
  if (!ep->rtcore || !runtime.alive()) return std::unexpected(runtime_gone());
  auto* ioc = rt::detail::core_context(ep->rtcore);
  if (!ioc) return std::unexpected(runtime_gone());
  ep->strand.emplace(asio::make_strand(ioc->get_executor()));
  ep->id = config.key.public_key().bytes();
  {
    static constexpr char kLabel[] = "qev quic stateless reset secret v1";
    auto seed = identity::secret_bytes(config.key);
    // The reset secret is derived from the identity key with HMAC-SHA256. The same key thus gives
    // the same tokens after a restart, so the endpoint can still end its old connections' peers at
    // once.
    int rv = gnutls_hmac_fast(GNUTLS_MAC_SHA256, seed.data(), seed.size(), kLabel, sizeof kLabel - 1, ep->reset_secret);
    // The key's copy is wiped once used.
    std::fill(seed.begin(), seed.end(), 0);
    // Without HMAC, a random secret still works, but only for this bind.
    if (rv < 0) random_bytes(ep->reset_secret, sizeof ep->reset_secret);
  }
  // Random per bind: Retry tokens issued by an earlier bind fail verification.
  random_bytes(ep->token_secret, sizeof ep->token_secret);
  auto cred = detail::make_credentials(config.key);
  if (!cred) return std::unexpected(cred.error());
  ep->cred = *cred;
  if (config.alpns.empty()) return std::unexpected(err(Error::Kind::Other, "no application protocol given"));
  for (auto& a : config.alpns)
    if (a.empty() || a.size() > 255) return std::unexpected(err(Error::Kind::Other, "invalid application protocol"));
  ep->cfg = std::move(config);
  // The datums point into cfg.alpns bytes. They are taken after the move into cfg, so they refer
  // to the stored vectors, and cfg.alpns must not change afterwards.
  for (auto& a : ep->cfg.alpns) ep->alpn_datums.push_back(gnutls_datum_t{a.data(), static_cast<unsigned>(a.size())});
  ep->txbuf.resize(kTxBufSize);
  if (auto r = detail::make_priority(); !r) return std::unexpected(r.error());
  else ep->priority = *r;
  // Both timers run on the strand, as their handlers touch endpoint state.
  ep->timer.emplace(*ep->strand);
  ep->sweep_timer.emplace(*ep->strand);

  for (const auto& addr : ep->cfg.bind_addrs) {
    auto s = detail::open_socket(*ep->strand, addr);
    // One address failing fails the whole bind.
    if (!s) return std::unexpected(s.error());
    ep->socks.push_back(std::move(*s));
  }
  if (ep->socks.empty()) return std::unexpected(err(Error::Kind::Other, "no bind address"));
  rt::detail::register_hook(ep->rtcore, ep);
  for (size_t i = 0; i < ep->socks.size(); ++i) {
    // Reading starts on the strand after bind returns the handle.
    ep->post([ep, i] { ep->start_read(i); });
  }
  Endpoint out;
  out.ref_ = std::make_shared<detail::EndpointRef>(ep);
  return out;
}

Task<std::optional<Incoming>> Endpoint::accept() const {
  if (!ref_) co_return std::nullopt;
  auto ep = ref_->core;
  auto op8 = on_strand<std::shared_ptr<ConnCore>>(
      ep,
      [ep](OptWaker<std::shared_ptr<ConnCore>> w) {
        // A closed endpoint answers with a null core, which the caller turns into nullopt.
        if (ep->closed) {
          w.wake(std::optional<std::shared_ptr<ConnCore>>(nullptr));
          return;
        }
        while (!ep->incoming.empty()) {
          auto c = ep->incoming.front();
          ep->incoming.pop_front();
          // A queue slot freed, which may let a waiting Initial start.
          ep->place_freed();
          if (!c->alive()) continue;
          // If the waiter is gone, the attempt goes back to the front for the next accept().
          if (!w.wake(std::optional<std::shared_ptr<ConnCore>>(c))) ep->incoming.push_front(c);
          return;
        }
        // Waiters that stopped waiting are dropped before this one is added.
        std::erase_if(ep->accept_waiters, [](auto& x) { return !x.pending(); });
        ep->accept_waiters.push_back(w);
      },
      std::shared_ptr<ConnCore>());
  auto c = co_await std::move(op8);
  // A null core means the endpoint closed or the runtime is gone.
  if (!c) co_return std::nullopt;
  Incoming inc;
  Access::ref(inc) = std::make_shared<detail::IncomingRef>();
  Access::ref(inc)->core = std::move(c);
  co_return inc;
}

Task<Result<Connection>> Endpoint::connect(UdpAddr addr, identity::Bytes32 expected_id, Bytes alpn) const {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ep = ref_->core;
  // The handle exists before the dial starts, so a caller that gives up at any point closes
  // it; starting it and waiting for the handshake take one trip into the strand.
  auto c = std::make_shared<ConnCore>();
  c->ep = ep;
  c->has_handle = true;
  auto ref = std::make_shared<detail::ConnRef>(c);
  auto op9 = on_strand<Result<void>>(
      ep,
      [ep, c, addr, expected_id, alpn = std::move(alpn)](OptWaker<Result<void>> w) {
        if (auto r = ep->start_client(c, addr, expected_id, alpn); !r) {
          // Set directly, as start_client registered nothing, so no close handshake is needed.
          if (c->alive()) c->state = ConnCore::State::Dead;  // never started: nothing to close
          w.wake(Result<void>(std::unexpected(r.error())));
          return;
        }
        // The handshake may already be done by the first flush; otherwise it waits among
        // est_waiters.
        if (c->state == ConnCore::State::Established) w.wake(Result<void>());
        else c->est_waiters.push_back(w);
      },
      Result<void>(std::unexpected(runtime_gone())));
  auto r = co_await std::move(op9);
  if (!r) co_return std::unexpected(r.error());
  Connection conn;
  conn.ref_ = ref;
  co_return conn;
}

identity::Bytes32 Endpoint::id() const { return ref_ ? ref_->core->id : identity::Bytes32{}; }
std::vector<UdpAddr> Endpoint::local_addrs() const {
  std::vector<UdpAddr> out;
  if (!ref_) return out;
  for (auto& s : ref_->core->socks) out.push_back(s.local);
  return out;
}
std::vector<std::string> Endpoint::relay_urls() const { return ref_ ? ref_->core->cfg.relay_urls : std::vector<std::string>{}; }
void Endpoint::close() const {
  if (!ref_) return;
  auto ep = ref_->core;
  // The close runs later on the strand, so is_closed can still be false right after this returns.
  ep->post([ep] { ep->close_endpoint(); });
}
// A default handle counts as closed.
bool Endpoint::is_closed() const { return !ref_ || ref_->core->closed; }

}  // namespace qev::net::quic
