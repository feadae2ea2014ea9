#include "daemon/host/nethost.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "daemon/host/seedproofx.hpp"
#include "daemon/pairing/pairhost.hpp"
#include "net/pairing/ntp.hpp"
#include "proto/diag.hpp"
#include "proto/fatal.hpp"

namespace qev::nethost {

namespace ep = net::endpoint;
using seedproofx::MeshRole;

namespace {

Json own_card_json(const ep::Endpoint& endpoint) {
  try {
    return ep::to_json(ep::own_addr(endpoint));
  } catch (const std::exception&) {
    return Json(nullptr);
  }
}

std::string remote_hex(const ep::Connection& connection) {
  auto key = connection.remote_key();
  if (!key) fatal("an established connection's peer always has a checked Ed25519 key");
  return identity::public_key_hex(*key);
}

void spawn_here(rt::Task<void> task) {
  auto h = rt::Handle::current();
  if (!h) fatal("host tasks are spawned from the host's run-time");
  h->spawn(std::move(task));
}

PairLimiter make_pair_limiter() { return std::make_shared<rt::TrySlot<net::pairing::ratelimit::RateLimiter>>(); }

}  // namespace

// ---- trace --------------------------------------------------------------------------------

bool wedge_trace() {
  static const bool on = std::getenv("QEV_WEDGE_TRACE") != nullptr;
  return on;
}

WedgeCounters& wedge_counters() {
  static WedgeCounters c;
  return c;
}

// ---- presence queue and live streams ------------------------------------------------------

namespace {
// Writes one frame to a subscriber under its lock; a poisoned lock skips the write.
template <class Build>
std::optional<bool> write_to(const LocalSubscriber& sub, Build&& build_frame) {
  if (sub->is_poisoned()) return std::nullopt;
  auto frame = build_frame();
  try {
    auto g = sub->lock("local subscriber");
    return codec::write_frame(*g, frame).has_value();
  } catch (const FatalError&) {
    return std::nullopt;
  }
}
}  // namespace

void PresenceQueue::push(std::string_view kind, uint64_t conn_id, std::string_view remote_id_hex) {
  NetPresenceEvent ev{next_seq, std::string(kind), conn_id, std::string(remote_id_hex)};
  ++next_seq;
  events.push_back(ev);
  while (events.size() > cap) events.pop_front();
  if (subscriber) (void)write_to(*subscriber, [&] { return msg::net_presence_event(ev); });
}

LiveStream::LiveStream(LiveStream&& o) noexcept
    : stream_id(o.stream_id),
      backlog(std::move(o.backlog)),
      next_seq(o.next_seq),
      cap(o.cap),
      subscriber(std::move(o.subscriber)),
      flow_window(o.flow_window),
      eof(o.eof),
      byte_cap(o.byte_cap),
      kept_bytes(std::exchange(o.kept_bytes, 0)),
      dropped_chunks(o.dropped_chunks),
      budget(std::move(o.budget)) {}

LiveStream::~LiveStream() {
  if (budget) budget->bytes.fetch_sub(kept_bytes, std::memory_order_relaxed);
}

void LiveStream::drop_front() {
  const size_t n = backlog.front().second.size();
  backlog.pop_front();
  kept_bytes -= n;
  ++dropped_chunks;
  if (budget) {
    budget->bytes.fetch_sub(n, std::memory_order_relaxed);
    budget->dropped_chunks.fetch_add(1, std::memory_order_relaxed);
  }
}

void LiveStream::append(std::span<const uint8_t> bytes) {
  const uint64_t seq = next_seq++;
  backlog.emplace_back(seq, Bytes(bytes.begin(), bytes.end()));
  kept_bytes += bytes.size();
  if (budget) budget->bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
  if (flow_window == 0) {
    while (backlog.size() > cap) drop_front();
  }
  // The byte bounds hold with or without a window; the newest chunk itself may go.
  while (!backlog.empty() &&
         (kept_bytes > byte_cap || (budget && budget->bytes.load(std::memory_order_relaxed) > budget->cap))) {
    drop_front();
  }
  if (!subscriber) {
    if (wedge_trace()) {
      diag::line("WEDGE_TRACE c3-DROP: stream=" + std::to_string(stream_id) + " append seq=" + std::to_string(seq) +
                 " but NO subscriber yet");
    }
    return;
  }
  auto ok = write_to(*subscriber, [&] { return msg::net_stream_data(stream_id, seq, bytes); });
  if (!ok) return;  // poisoned: nothing counted, nothing printed
  if (wedge_trace()) {
    uint64_t n = wedge_counters().live_sends.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 256 == 0 || !*ok) {
      diag::line("WEDGE_TRACE c3: stream=" + std::to_string(stream_id) + " live-send seq=" + std::to_string(seq) +
                 " count=" + std::to_string(n) + " write_ok=" + (*ok ? "true" : "false"));
    }
  }
}

void LiveStream::finish() {
  eof = true;
  if (subscriber) (void)write_to(*subscriber, [&] { return msg::net_stream_eof(stream_id, next_seq); });
}

void on_stream_data(const std::shared_ptr<Mutex<LiveStream>>& live, std::span<const uint8_t> bytes) {
  if (!wedge_trace()) {
    auto g = live->lock("live stream");
    g->append(bytes);
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto g = live->lock("live stream");
  const uint64_t waited = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  auto& c = wedge_counters();
  c.lock_count.fetch_add(1, std::memory_order_relaxed);
  c.lock_wait_us.fetch_add(waited, std::memory_order_relaxed);
  uint64_t prev = c.lock_wait_max_us.load(std::memory_order_relaxed);
  while (waited > prev && !c.lock_wait_max_us.compare_exchange_weak(prev, waited, std::memory_order_relaxed)) {
  }
  g->append(bytes);
}

uint64_t register_stream(const SharedState& shared, uint64_t conn_id, std::string_view label, StreamSendHalf send,
                         StreamRecvHalf recv, bool origin_flag) {
  const uint64_t stream_id = shared->next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto live = std::make_shared<Mutex<LiveStream>>(
      LiveStream(stream_id, shared->backlog_cap, shared->stream_byte_cap, shared->budget));
  auto notify = std::make_shared<rt::Notify>();
  {
    auto table = shared->streams.lock("stream table");
    (*table)[stream_id] = StreamEntry{conn_id, std::string(label), origin_flag,
                                      std::make_shared<rt::TrySlot<StreamSendHalf>>(std::move(send)), live, notify};
  }
  spawn_here(pump_stream(std::move(recv), live, notify));
  return stream_id;
}

namespace {
// At the table's cap a new peer stream is refused (the newest goes), so a peer cannot grow it.
void take_stream(const SharedState& shared, uint64_t conn_id, const std::string& remote_id_hex, ep::BiStream bi) {
  size_t in_table = 0;
  {
    auto table = shared->streams.lock("stream table");
    in_table = table->size();
  }
  if (in_table >= shared->stream_table_cap) {
    bi.recv.stop(seedproofx::STREAM_REFUSED_CODE);
    bi.send.reset(seedproofx::STREAM_REFUSED_CODE);
    return;
  }
  (void)register_stream(shared, conn_id, remote_id_hex, StreamSendHalf(std::move(bi.send)),
                        StreamRecvHalf(std::move(bi.recv)), false);
}
}  // namespace

rt::Task<void> accept_streams(ep::Connection connection, std::string remote_id_hex, SharedState shared,
                              uint64_t conn_id) {
  for (;;) {
    auto bi = co_await connection.accept_bi();
    if (!bi) co_return;
    take_stream(shared, conn_id, remote_id_hex, std::move(*bi));
  }
}

rt::Task<void> wait_for_window(const std::shared_ptr<Mutex<LiveStream>>& live,
                               const std::shared_ptr<rt::Notify>& window_notify) {
  for (;;) {
    bool full;
    {
      auto g = live->lock("live stream");
      full = g->flow_window != 0 && g->backlog.size() >= g->flow_window;
    }
    if (!full) co_return;
    // The window is checked again at least every 100 ms: a notification that lands between
    // the check above and the wait below would otherwise be missed for good.
    (void)co_await rt::with_timeout(std::chrono::milliseconds(100), window_notify->notified());
  }
}

rt::Task<void> pump_stream(StreamRecvHalf recv, std::shared_ptr<Mutex<LiveStream>> live,
                           std::shared_ptr<rt::Notify> window_notify) {
  constexpr size_t kChunk = 65'536;
  Bytes pipe_buf, spent;
  if (std::holds_alternative<BytePipe::Reader>(recv)) pipe_buf.resize(kChunk);
  for (;;) {
    co_await wait_for_window(live, window_notify);
    bool more = false;
    if (auto* q = std::get_if<ep::RecvStream>(&recv)) {
      auto chunk = co_await q->read_chunk(kChunk, std::move(spent));
      if (chunk && *chunk && !(*chunk)->empty()) {
        on_stream_data(live, **chunk);
        spent = std::move(**chunk);
        more = true;
      }
    } else {
      auto n = co_await std::get<BytePipe::Reader>(recv).read(pipe_buf);
      if (n && *n > 0) {
        on_stream_data(live, std::span<const uint8_t>(pipe_buf.data(), *n));
        more = true;
      }
    }
    if (!more) {
      auto g = live->lock("live stream");
      g->finish();
      co_return;
    }
  }
}

// ---- in-process pipe ----------------------------------------------------------------------

struct BytePipe::State {
  std::mutex m;
  std::deque<uint8_t> buf;
  bool closed = false;
  // Readers parked on an empty pipe; registered under `m` after the emptiness check, so a
  // write can never fall between a reader's check and its park.
  std::vector<rt::Waker<bool>> readers;

  void wake_readers(std::unique_lock<std::mutex>& l) {
    auto ws = std::move(readers);
    readers.clear();
    l.unlock();
    for (auto& w : ws) w.wake(true);
  }
};

std::pair<BytePipe::Writer, BytePipe::Reader> BytePipe::make() {
  auto st = std::make_shared<State>();
  return {Writer{st}, Reader{st}};
}

rt::Task<std::expected<void, IoError>> BytePipe::Writer::write_all(std::span<const uint8_t> bytes) const {
  std::unique_lock l(st->m);
  if (st->closed) co_return std::unexpected(IoError{std::errc::broken_pipe, "pipe closed", {}});
  st->buf.insert(st->buf.end(), bytes.begin(), bytes.end());
  st->wake_readers(l);
  co_return std::expected<void, IoError>{};
}

void BytePipe::Writer::close() const {
  std::unique_lock l(st->m);
  st->closed = true;
  st->wake_readers(l);
}

rt::Task<std::expected<size_t, IoError>> BytePipe::Reader::read(std::span<uint8_t> buf) const {
  for (;;) {
    {
      std::lock_guard l(st->m);
      if (!st->buf.empty()) {
        size_t n = std::min(buf.size(), st->buf.size());
        std::copy_n(st->buf.begin(), n, buf.begin());
        st->buf.erase(st->buf.begin(), st->buf.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      if (st->closed) co_return size_t{0};
    }
    auto state = st;
    auto [ok] = co_await rt::park<bool>(
        [&state](rt::Waker<bool> w) {
          std::unique_lock l(state->m);
          if (!state->buf.empty() || state->closed) {
            l.unlock();
            w.wake(true);
            return;
          }
          std::erase_if(state->readers, [](const rt::Waker<bool>& x) { return !x.pending(); });
          state->readers.push_back(std::move(w));
        },
        [](rt::Waker<bool> w) { w.wake(false); });
    if (!ok) throw std::system_error(asio::error::operation_aborted);
  }
}

// ---- connections --------------------------------------------------------------------------

std::string duration_debug(std::chrono::milliseconds d) {
  const uint64_t ms = static_cast<uint64_t>(d.count());
  if (ms == 0) return "0ns";
  auto with_frac = [](uint64_t whole, uint64_t frac, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac) {
      std::string f = std::to_string(frac);
      f.insert(0, 3 - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (ms >= 1000) return with_frac(ms / 1000, ms % 1000, "s");
  return std::to_string(ms) + "ms";
}

std::string op_bound_text(std::chrono::milliseconds bound) {
  return "broker QUIC op exceeded the " + duration_debug(bound) +
         " bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary per-peer error";
}

rt::Task<std::expected<DialResult, IoError>> with_op_bound(std::chrono::milliseconds bound,
                                                           rt::Task<std::expected<DialResult, IoError>> fut) {
  auto r = co_await rt::with_timeout(bound, std::move(fut));
  if (!r) co_return std::unexpected(IoError::other(op_bound_text(bound)));
  co_return std::move(*r);
}

DialResult register_connection(const SharedState& shared, ep::Connection connection, ProvenSet proven,
                               std::vector<ep::BiStream> early) {
  std::string hex = remote_hex(connection);
  const uint64_t id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    auto conns = shared->conns.lock("connection table");
    (*conns)[id] = ConnEntry{connection, hex, std::move(proven)};
  }
  {
    auto presence = shared->presence.lock("presence queue");
    presence->push("connected", id, hex);
  }
  spawn_here(watch_connection(connection, hex, shared, id));
  for (auto& bi : early) take_stream(shared, id, hex, std::move(bi));
  spawn_here(accept_streams(std::move(connection), hex, shared, id));
  return DialResult{id, std::move(hex)};
}

rt::Task<void> watch_connection(ep::Connection connection, std::string remote_id_hex, SharedState shared,
                                uint64_t conn_id) {
  (void)co_await connection.closed();
  connection = ep::Connection();
  {
    auto conns = shared->conns.lock("connection table");
    conns->erase(conn_id);
  }
  {
    auto presence = shared->presence.lock("presence queue");
    presence->push("disconnected", conn_id, remote_id_hex);
  }
  // The connection's live streams go with it: their readers end through the closed
  // connection and release the backlog, so nothing a gone peer sent is kept.
  std::vector<StreamEntry> gone;
  {
    auto table = shared->streams.lock("stream table");
    for (auto it = table->begin(); it != table->end();) {
      if (it->second.conn_id == conn_id) {
        gone.push_back(std::move(it->second));
        it = table->erase(it);
      } else {
        ++it;
      }
    }
  }
}

rt::Task<std::expected<DialResult, IoError>> dial_and_prove(ep::Endpoint endpoint, ep::AddressCard peer,
                                                            std::optional<SubnetsProvider> provider,
                                                            identity::PublicKey own_key,
                                                            std::optional<RosterHooks> hooks, Json own_card,
                                                            SharedState shared) {
  auto conn = co_await ep::connect_net(endpoint, std::move(peer));
  if (!conn) co_return std::unexpected(IoError::other(conn.error().message()));
  ProvenSet proven;
  if (provider) {
    std::vector<MeshSubnet> subnets = (*provider)();
    auto result = co_await seedproofx::exchange(*conn, MeshRole::Dialer, own_key, std::move(subnets),
                                                std::move(hooks), std::move(own_card));
    if (!result) co_return std::unexpected(IoError::other("seed-proof failed: peer is not a subnet member"));
    proven = std::move(*result);
  }
  co_return register_connection(shared, std::move(*conn), std::move(proven));
}

namespace {

// One place of the unfinished-connection count, taken by the accept loop and given back by
// the connection's task when it registers, hands over to pairing or ends.
class UnfinishedSlot {
 public:
  explicit UnfinishedSlot(SharedState shared) : shared_(std::move(shared)) {}
  UnfinishedSlot(const UnfinishedSlot&) = delete;
  UnfinishedSlot& operator=(const UnfinishedSlot&) = delete;
  ~UnfinishedSlot() { release(); }
  void release() {
    if (shared_) shared_->unfinished.fetch_sub(1, std::memory_order_relaxed);
    shared_.reset();
  }

 private:
  SharedState shared_;
};

// A connection being set up, listed so that the host can close it when it goes away.
class SettingUp {
 public:
  SettingUp(SharedState shared, const ep::Connection& c) : shared_(std::move(shared)), id_(c.stable_id()) {
    shared_->setting_up.lock("setting-up table")->emplace(id_, c);
  }
  SettingUp(const SettingUp&) = delete;
  SettingUp& operator=(const SettingUp&) = delete;
  ~SettingUp() {
    try {
      shared_->setting_up.lock("setting-up table")->erase(id_);
    } catch (const FatalError&) {
    }
  }

 private:
  SharedState shared_;
  uint64_t id_;
};

}  // namespace

rt::Task<void> handle_incoming(ep::Incoming incoming, identity::PublicKey own_key, PairLimiter limiter,
                               std::optional<SubnetsProvider> provider, std::optional<RosterHooks> hooks,
                               Json own_card, SharedState shared) {
  UnfinishedSlot slot(shared);  // the accept loop counted this connection
  // The handshake and the exchange together get the op bound, as a dial does: a peer that
  // stalls at any step (keep-alives or not) is closed when it runs out.
  const auto bound = shared->op_bound();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto connecting = incoming.accept();
  if (!connecting) co_return;
  auto handshake = connecting->wait();
  auto shaken = co_await rt::with_timeout(bound, std::move(handshake));
  if (!shaken || !*shaken) co_return;  // the attempt is dropped, which closes it
  ep::Connection conn = std::move(**shaken);
  const Bytes alpn = conn.alpn();
  if (alpn == ep::alpn_bytes(ep::ALPN_PAIR)) {
    slot.release();  // pairing has its own bounds and limiter
    co_await pairhost::serve_pairing(std::move(conn), own_key, std::move(limiter));
    co_return;
  }
  ProvenSet proven;
  std::vector<ep::BiStream> early_held;
  // Listed until registered: a host going away finds the connection in one table or the other.
  std::optional<SettingUp> listed;
  if (provider) {
    listed.emplace(shared, conn);
    std::vector<MeshSubnet> subnets = (*provider)();
    auto early = std::make_shared<seedproofx::EarlyStreams>();
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    auto ex = seedproofx::exchange(conn, MeshRole::Acceptor, own_key, std::move(subnets), std::move(hooks),
                                   std::move(own_card), early);
    auto result = co_await rt::with_timeout(left, std::move(ex));
    if (!result) {
      conn.close(CLOSE_EXCHANGE_TIMEOUT, std::string_view("mesh exchange timed out"));
      co_return;
    }
    if (!*result) {
      conn.close(CLOSE_EXCHANGE_FAILED, std::string_view("mesh exchange failed"));
      co_return;
    }
    proven = std::move(**result);
    std::lock_guard lk(early->m);
    early_held = std::move(early->held);
  }
  slot.release();
  (void)register_connection(shared, std::move(conn), std::move(proven), std::move(early_held));
  listed.reset();
}

rt::Task<void> accept_loop(ep::Endpoint endpoint, ep::Endpoint addr_endpoint, SharedState shared,
                           PairLimiter limiter, HookSlot hooks, std::optional<SubnetsProvider> provider,
                           identity::PublicKey own_key) {
  for (;;) {
    auto incoming = co_await ep::accept(endpoint);
    if (!incoming) co_return;
    // Only this loop adds to the count, so checking and adding cannot race.
    if (shared->unfinished.load(std::memory_order_relaxed) >= shared->unfinished_cap) {
      incoming->refuse();
      shared->refused_at_cap.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    shared->unfinished.fetch_add(1, std::memory_order_relaxed);
    std::optional<RosterHooks> copy;
    {
      auto slot = hooks->lock("hook slot");
      copy = *slot;
    }
    spawn_here(handle_incoming(std::move(*incoming), own_key, limiter, provider, std::move(copy),
                               own_card_json(addr_endpoint), shared));
  }
}

// ---- the host -----------------------------------------------------------------------------

std::expected<NetHost, IoError> NetHost::start(NetHostConfig config) {
  net::pairing::ntp::set_enabled(config.bind.kind() != ep::BindMode::Kind::LoopbackOnly);
  // Nothing thrown below leaves this function: a failure is the run-time's or the bind's
  // error, and the run-time (with its threads) is gone before it is returned.
  std::shared_ptr<rt::Runtime> runtime;
  try {
    auto made = rt::Runtime::create(2, "qev-broker-net");
    if (!made) return std::unexpected(made.error());
    runtime = std::move(*made);
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value(), "build run-time"));
  } catch (const std::exception& e) {
    return std::unexpected(IoError::other(std::string("build run-time: ") + e.what()));
  }
  try {
    ep::RelayChoice relay_copy = config.relay;
    std::vector<Bytes> alpns{ep::alpn_bytes(ep::ALPN_NET), ep::alpn_bytes(ep::ALPN_PAIR)};
    ep::EndpointOptions options{config.identity, relay_copy, config.local_discovery_off, std::move(alpns),
                                config.bind};
    auto bound = runtime->block_on(ep::bind(std::move(options)));
    if (!bound) {
      runtime.reset();
      return std::unexpected(IoError::other(bound.error().message()));
    }
    ep::Endpoint endpoint = std::move(*bound);
    auto shared = std::make_shared<HostShared>();
    identity::PublicKey own_key = identity::public_key(config.identity);
    PairLimiter limiter = make_pair_limiter();
    auto hooks = std::make_shared<Mutex<std::optional<RosterHooks>>>();
    runtime->spawn(accept_loop(endpoint, endpoint, shared, limiter, hooks, config.subnets, own_key));
    pairhost::spawn_meet_advertiser(runtime->handle(), endpoint, std::move(config.relay), config.local_discovery_off,
                                    config.bind);
    limiter.reset();

    NetHost host(own_key);
    host.runtime_ = std::move(runtime);
    host.endpoint_ = std::move(endpoint);
    host.shared_ = std::move(shared);
    host.hooks_ = std::move(hooks);
    host.subnets_ = std::move(config.subnets);
    return host;
  } catch (const std::exception& e) {
    runtime.reset();
    return std::unexpected(IoError::other(ep::EndpointError::Bind(e.what()).message()));
  }
}

NetHost::NetHost(NetHost&& o) noexcept
    : runtime_(std::move(o.runtime_)),
      endpoint_(std::move(o.endpoint_)),
      shared_(std::move(o.shared_)),
      hooks_(std::move(o.hooks_)),
      own_key_(o.own_key_),
      subnets_(std::move(o.subnets_)) {}

namespace {
rt::Task<void> await_all_closed(std::vector<ep::Connection> conns) {
  for (const auto& c : conns) (void)co_await c.closed();
}
}  // namespace

NetHost::~NetHost() {
  // Peers hear of it now, not at their idle time-out: every registered connection and every
  // one being set up gets an application close before the run-time and endpoint go.
  if (runtime_ && shared_) {
    try {
      // Setting-up first: a connection enters the connection table before it leaves that one,
      // so one being registered meanwhile is in the one or the other when it is read.
      std::vector<ep::Connection> open;
      {
        auto setting_up = shared_->setting_up.lock("setting-up table");
        for (auto& [id, c] : *setting_up) open.push_back(c);
      }
      {
        auto conns = shared_->conns.lock("connection table");
        for (auto& [id, e] : *conns) open.push_back(e.connection);
      }
      for (const auto& c : open) c.close(CLOSE_HOST_STOPPED, std::string_view("host stopped"));
      if (!open.empty()) {
        auto all = await_all_closed(std::move(open));
        (void)runtime_->block_on(rt::with_timeout(std::chrono::seconds(1), std::move(all)));
      }
    } catch (const std::exception&) {
      // Going away regardless: the connections end with the endpoint.
    }
  }
  runtime_.reset();
  endpoint_.reset();
  shared_.reset();
  subnets_.reset();
  hooks_.reset();
}

void NetHost::set_roster_hooks(RosterHooks hooks) {
  auto slot = hooks_->lock("hook slot");
  *slot = std::move(hooks);
}

ep::AddressCard NetHost::endpoint_addr() const { return ep::own_addr(*endpoint_); }

std::expected<DialResult, IoError> NetHost::dial_member(ep::AddressCard peer) {
  std::optional<RosterHooks> copy;
  {
    auto slot = hooks_->lock("hook slot");
    copy = *slot;
  }
  Json own_card = own_card_json(*endpoint_);
  auto fut = dial_and_prove(*endpoint_, std::move(peer), subnets_, own_key_, std::move(copy), std::move(own_card),
                            shared_);
  try {
    return runtime_->run_on_workers(with_op_bound(op_bound(), std::move(fut)));
  } catch (const FatalError&) {
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(IoError::other(e.what()));
  }
}

}  // namespace qev::nethost
