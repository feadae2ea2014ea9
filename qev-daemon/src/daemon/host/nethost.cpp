/*
 * Runs the network host. An accept loop and outgoing dials turn QUIC connections, optionally after
 * a subnet seed-proof exchange, into entries of a capped connection table, and each connection's
 * incoming bidirectional streams into live streams whose chunks are framed to a local subscriber.
 * The connection, stream and unfinished-attempt tables each choose who gives way through
 * make_room: a holder over its share loses its oldest entry, otherwise at a full table the holder
 * with the most does. Stream bytes also count against one host-wide backlog budget. Each connect
 * and disconnect is pushed to a sequenced presence queue, and the host's destructor closes listed
 * connections before its run-time goes.
 */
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

// Any exception while building the own address card yields a JSON null instead of failing the
// caller.
Json own_card_json(const ep::Endpoint& endpoint) {
  try {
    return ep::to_json(ep::own_addr(endpoint));
  } catch (const std::exception&) {
    return Json(nullptr);
  }
}

// The peer's key is turned into its hex text, which is used as the holder name in the connection
// and stream tables. A missing key is treated as a broken invariant.
std::string remote_hex(const ep::Connection& connection) {
  auto key = connection.remote_key();
  if (!key) fatal("an established connection's peer always has a checked Ed25519 key");
  return identity::public_key_hex(*key);
}

// Spawns onto the run-time the caller is already running on. Calling it from outside a run-time
// thread is fatal.
void spawn_here(rt::Task<void> task) {
  auto h = rt::Handle::current();
  if (!h) fatal("host tasks are spawned from the host's run-time");
  h->spawn(std::move(task));
}

// One shared limiter slot is passed to every incoming attempt and from there to pairing.
PairLimiter make_pair_limiter() { return std::make_shared<rt::TrySlot<net::pairing::ratelimit::RateLimiter>>(); }

}  // namespace

// ---- trace --------------------------------------------------------------------------------

bool wedge_trace() {
  // The environment is read once, on the first call. Any value, even an empty one, turns tracing
  // on.
  static const bool on = std::getenv("QEV_WEDGE_TRACE") != nullptr;
  return on;
}

WedgeCounters& wedge_counters() {
  // A single process-wide set of trace counters, shared by all hosts and streams.
  static WedgeCounters c;
  return c;
}

// ---- caps ---------------------------------------------------------------------------------

void PacedDrops::add(uint64_t n) {
  // Adding nothing neither prints nor counts.
  if (n == 0) return;
  // The running total is kept outside the mutex, so the total in a printed line may already
  // include later calls.
  const uint64_t total = total_.fetch_add(n, std::memory_order_relaxed) + n;
  uint64_t say = 0;
  {
    std::lock_guard lk(m_);
    pending_ += n;
    const auto now = std::chrono::steady_clock::now();
    // At most one line is printed per kInterval, and the first call always prints. For example,
    // add(3) prints "3 … 3 in all"; add(2) inside the interval stays silent with 2 pending; a
    // later add(1) past the interval prints "3 … 6 in all".
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < kInterval) return;
    last_ = now;
    say = std::exchange(pending_, 0);
  }
  diag::emit<std::string, uint64_t, uint64_t>("mesh: {} at the cap: {} gave way since the last such line, {} in all",
                                              what_, say, total);
}

// Two maps are kept in step: each holder's set of ids, ordered so begin() is the smallest (and,
// since ids come from counters, the oldest), and each id's holder.
void Holdings::add(uint64_t id, std::string holder) {
  by_holder_[holder].insert(id);
  holder_of_[id] = std::move(holder);
}

// Removing an unknown id is a no-op returning false. Callers rely on this when an entry has
// already given way.
bool Holdings::remove(uint64_t id) {
  auto it = holder_of_.find(id);
  if (it == holder_of_.end()) return false;
  auto h = by_holder_.find(it->second);
  h->second.erase(id);
  // A holder whose set becomes empty is dropped, so every set that gives_way sees has a first
  // element and held_by reports 0.
  if (h->second.empty()) by_holder_.erase(h);
  holder_of_.erase(it);
  return true;
}

// Only an id that is still held is moved. One that already gave way stays gone and is not added
// back under the new holder.
void Holdings::move_to(uint64_t id, std::string holder) {
  if (remove(id)) add(id, std::move(holder));
}

size_t Holdings::held_by(std::string_view holder) const {
  auto it = by_holder_.find(holder);
  return it == by_holder_.end() ? 0 : it->second.size();
}

// Only chooses an id and never changes the holdings. make_room removes each chosen id and asks
// again until nothing more must go.
std::optional<uint64_t> Holdings::gives_way(const std::string& holder, size_t share, size_t cap) const {
  auto own = by_holder_.find(holder);
  // The holder's own excess comes first. With a share of 2, a holder with ids {4,7,9} loses 4 even
  // when the table is below its cap.
  if (own != by_holder_.end() && own->second.size() > share) return *own->second.begin();
  // The cap is checked against the total after any own excess has been handled. With a cap of 4,
  // five entries make exactly one of them give way.
  if (size() <= cap) return std::nullopt;
  // The holder with the most; between equals, the one whose oldest entry is oldest.
  const std::set<uint64_t>* most = nullptr;
  for (const auto& [h, ids] : by_holder_) {
    if (!most || ids.size() > most->size() || (ids.size() == most->size() && *ids.begin() < *most->begin())) {
      most = &ids;
    }
  }
  // This runs only when size() exceeds the cap, so at least one holder exists and most is set.
  return *most->begin();
}

// Returns the ids removed, in order, so the caller can take the matching entries out of its own
// table while it still holds that table's lock.
std::vector<uint64_t> Holdings::make_room(const std::string& holder, size_t share, size_t cap) {
  std::vector<uint64_t> out;
  while (auto id = gives_way(holder, share, cap)) {
    remove(*id);
    out.push_back(*id);
  }
  return out;
}

// Only a weak link to the stream is kept, so the budget never keeps a finished stream alive.
// fullest() gets a null pointer for a stream that has already gone.
void BacklogBudget::enrol(const std::string& holder, uint64_t stream_id, std::weak_ptr<Mutex<LiveStream>> live) {
  std::lock_guard lk(m_);
  holders_[holder].streams[stream_id].live = std::move(live);
}

// The global byte count is atomic and is updated before the lock is taken. keep_budget reads it
// without the lock.
void BacklogBudget::change(const std::string& holder, uint64_t stream_id, size_t added, size_t removed) {
  bytes.fetch_add(added, std::memory_order_relaxed);
  bytes.fetch_sub(removed, std::memory_order_relaxed);
  std::lock_guard lk(m_);
  auto h = holders_.find(holder);
  if (h == holders_.end()) return;  // a stream not enrolled (made outside a host)
  // Added and removed are applied together. The drop paths pass only removed bytes that were
  // earlier added, so the per-holder and per-stream counts do not go below zero.
  h->second.bytes = h->second.bytes + added - removed;
  auto s = h->second.streams.find(stream_id);
  if (s != h->second.streams.end()) s->second.bytes = s->second.bytes + added - removed;
}

// Whatever bytes the stream still has on record are taken from its holder before the stream's
// record goes. The holder record is dropped once it has no streams left.
void BacklogBudget::leave(const std::string& holder, uint64_t stream_id) {
  std::lock_guard lk(m_);
  auto h = holders_.find(holder);
  if (h == holders_.end()) return;
  auto s = h->second.streams.find(stream_id);
  if (s == h->second.streams.end()) return;
  h->second.bytes -= s->second.bytes;
  h->second.streams.erase(s);
  if (h->second.streams.empty()) holders_.erase(h);
}

size_t BacklogBudget::held_by(std::string_view holder) const {
  std::lock_guard lk(m_);
  auto h = holders_.find(holder);
  return h == holders_.end() ? 0 : h->second.bytes;
}

// Picks the holder with the most bytes, then that holder's stream with the most bytes. It returns
// null when the budget is empty, or when that stream has already been destroyed.
std::shared_ptr<Mutex<LiveStream>> BacklogBudget::fullest() const {
  std::lock_guard lk(m_);
  const Holder* most = nullptr;
  for (const auto& [name, h] : holders_)
    if (!most || h.bytes > most->bytes) most = &h;
  // If every holder is at zero bytes, there is nothing to trim.
  if (!most || most->bytes == 0) return nullptr;
  const Held* full = nullptr;
  for (const auto& [id, s] : most->streams)
    if (!full || s.bytes > full->bytes) full = &s;
  return full ? full->live.lock() : nullptr;
}

// ---- presence queue and live streams ------------------------------------------------------

namespace {
// Writes one frame to a subscriber under its lock; a poisoned lock skips the write.
template <class Build>
std::optional<bool> write_to(const LocalSubscriber& sub, Build&& build_frame) {
  // The result is nullopt when nothing was attempted (the subscriber lock is poisoned, or locking
  // it failed fatally). Otherwise it tells whether the whole frame was written.
  if (sub->is_poisoned()) return std::nullopt;
  // The frame is built before the subscriber's lock is taken, so JSON and Base64 work does not
  // hold it.
  auto frame = build_frame();
  try {
    auto g = sub->lock("local subscriber");
    // A failed write is only reported as false. The subscriber stays in place.
    return codec::write_frame(*g, frame).has_value();
  } catch (const FatalError&) {
    return std::nullopt;
  }
}
}  // namespace

void PresenceQueue::push(std::string_view kind, uint64_t conn_id, std::string_view remote_id_hex) {
  // Each event takes the next sequence number, so a subscriber can detect events trimmed from the
  // front of the queue.
  NetPresenceEvent ev{next_seq, std::string(kind), conn_id, std::string(remote_id_hex)};
  ++next_seq;
  events.push_back(ev);
  while (events.size() > cap) events.pop_front();
  // The event is kept in the queue and is also sent live. The result of the write is ignored.
  if (subscriber) (void)write_to(*subscriber, [&] { return msg::net_presence_event(ev); });
}

// kept_bytes is zeroed in the source and the budget pointer is moved out. The moved-from stream's
// destructor therefore returns at once and does not release the bytes the new object now accounts
// for.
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
      budget(std::move(o.budget)),
      holder(std::move(o.holder)) {}

// Bytes still kept are released from the budget before leaving it, so the host-wide byte count
// drops together with the per-holder count.
LiveStream::~LiveStream() {
  if (!budget) return;
  budget->change(holder, stream_id, 0, kept_bytes);
  budget->leave(holder, stream_id);
}

// Precondition: the backlog is not empty. The dropped chunk's bytes leave both the stream's count
// and the budget, and the drop is counted in both places.
void LiveStream::drop_front() {
  const size_t n = backlog.front().second.size();
  backlog.pop_front();
  kept_bytes -= n;
  ++dropped_chunks;
  if (budget) {
    budget->change(holder, stream_id, 0, n);
    budget->dropped_chunks.fetch_add(1, std::memory_order_relaxed);
  }
}

// A single step for keep_budget. It returns false when the stream has nothing left to give, which
// ends the budget loop.
bool LiveStream::give_way() {
  if (backlog.empty()) return false;
  drop_front();
  return true;
}

// The chunk is kept in the backlog and also sent live to any subscriber. Trimming the backlog
// never withholds the live copy.
void LiveStream::append(std::span<const uint8_t> bytes) {
  // Every appended chunk uses a sequence number, even when it is dropped at once. next_seq
  // therefore counts all chunks that arrived.
  const uint64_t seq = next_seq++;
  backlog.emplace_back(seq, Bytes(bytes.begin(), bytes.end()));
  kept_bytes += bytes.size();
  if (budget) budget->change(holder, stream_id, bytes.size(), 0);
  // The chunk-count cap applies only without a flow window. With a window, wait_for_window stops
  // reading once the backlog reaches it.
  if (flow_window == 0) {
    while (backlog.size() > cap) drop_front();
  }
  // The stream's own byte bound holds with or without a window; the newest chunk itself may
  // go. The host's budget is kept by on_stream_data, which may lock another stream.
  while (!backlog.empty() && kept_bytes > byte_cap) drop_front();
  // With no subscriber the chunk stays only in the backlog, within the caps just applied.
  if (!subscriber) {
    if (wedge_trace()) {
      diag::line("WEDGE_TRACE c3-DROP: stream=" + std::to_string(stream_id) + " append seq=" + std::to_string(seq) +
                 " but NO subscriber yet");
    }
    return;
  }
  auto ok = write_to(*subscriber, [&] { return msg::net_stream_data(stream_id, seq, bytes); });
  // A false result (a failed write) still falls through to the trace below.
  if (!ok) return;  // poisoned: nothing counted, nothing printed
  if (wedge_trace()) {
    uint64_t n = wedge_counters().live_sends.fetch_add(1, std::memory_order_relaxed) + 1;
    // Trace lines are printed for the first live send, for every 256th (256, 512, …) and for every
    // failed write.
    if (n == 1 || n % 256 == 0 || !*ok) {
      diag::line("WEDGE_TRACE c3: stream=" + std::to_string(stream_id) + " live-send seq=" + std::to_string(seq) +
                 " count=" + std::to_string(n) + " write_ok=" + (*ok ? "true" : "false"));
    }
  }
}

// Marks the stream as ended even without a subscriber. A subscriber present now also gets an EOF
// frame whose next_seq is the total number of chunks appended.
void LiveStream::finish() {
  eof = true;
  if (subscriber) (void)write_to(*subscriber, [&] { return msg::net_stream_eof(stream_id, next_seq); });
}

namespace {
// Over the host's budget the peer holding the most gives way, one chunk at a time; no other
// lock is held here, so locking that peer's stream cannot deadlock with its own appends.
void keep_budget(const std::shared_ptr<BacklogBudget>& budget) {
  // Each round removes one oldest chunk from the fullest stream and re-reads the global count. The
  // loop stops as soon as the count is within the cap or no stream can give.
  uint64_t gone = 0;
  while (budget->bytes.load(std::memory_order_relaxed) > budget->cap) {
    auto victim = budget->fullest();
    if (!victim) break;
    if (!victim->lock("live stream")->give_way()) break;
    ++gone;
  }
  // The number of chunks trimmed feeds the paced line. Zero adds nothing.
  budget->drops.add(gone);
}
}  // namespace

// The stream is appended to under its own lock. The budget pointer is copied out so keep_budget
// can run after that lock is released.
void on_stream_data(const std::shared_ptr<Mutex<LiveStream>>& live, std::span<const uint8_t> bytes) {
  std::shared_ptr<BacklogBudget> budget;
  if (!wedge_trace()) {
    auto g = live->lock("live stream");
    g->append(bytes);
    budget = g->budget;
  } else {
    const auto t0 = std::chrono::steady_clock::now();
    auto g = live->lock("live stream");
    // Measures how long this thread waited for the stream lock, in microseconds.
    const uint64_t waited = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    auto& c = wedge_counters();
    c.lock_count.fetch_add(1, std::memory_order_relaxed);
    c.lock_wait_us.fetch_add(waited, std::memory_order_relaxed);
    uint64_t prev = c.lock_wait_max_us.load(std::memory_order_relaxed);
    // Raises the recorded maximum only when this wait is larger. A failed compare reloads prev,
    // and the loop retries until it stores the value or another thread has stored something
    // larger.
    while (waited > prev && !c.lock_wait_max_us.compare_exchange_weak(prev, waited, std::memory_order_relaxed)) {
    }
    g->append(bytes);
    budget = g->budget;
  }
  // The guard from either branch has gone out of scope here, so keep_budget may lock a different
  // stream, or this one again.
  if (budget) keep_budget(budget);
}

namespace {

// A stream that gave way: its reader is stopped and its sending half reset, so its task ends.
void stop_stream(StreamEntry& e) {
  // Stopping the QUIC reader ends that stream's read loop. The stream then finishes and releases
  // whatever is left.
  if (e.quic_recv) e.quic_recv->stop(seedproofx::STREAM_REFUSED_CODE);
  // The send half is reset only if its slot can be taken right now and it is a QUIC send stream. A
  // busy slot or an in-process pipe is left as it is.
  if (auto g = e.send->try_lock()) {
    if (auto* q = std::get_if<ep::SendStream>(&**g)) q->reset(seedproofx::STREAM_REFUSED_CODE);
  }
}

// Takes the entry out of the table; it may already be gone (it gave way, or its connection
// closed).
std::optional<StreamEntry> release_stream(const SharedState& shared, uint64_t stream_id) {
  // Both the entry and its holder record are removed under the table lock, so the table and its
  // holdings stay in step.
  auto table = shared->streams.lock("stream table");
  auto it = table->find(stream_id);
  if (it == table->end()) return std::nullopt;
  std::optional<StreamEntry> out(std::move(it->second));
  table->erase(it);
  table->holders.remove(stream_id);
  return out;
}

// A stream's entry lives while its reader runs: an ended stream releases it at once.
rt::Task<void> relay_stream(SharedState shared, uint64_t stream_id, StreamRecvHalf recv,
                            std::shared_ptr<Mutex<LiveStream>> live, std::shared_ptr<rt::Notify> window_notify) {
  // The table entry is dropped only after the pump has finished the stream.
  co_await pump_stream(std::move(recv), std::move(live), std::move(window_notify));
  (void)release_stream(shared, stream_id);
}

}  // namespace

uint64_t register_stream(const SharedState& shared, uint64_t conn_id, std::string_view label, StreamSendHalf send,
                         StreamRecvHalf recv, bool origin_flag) {
  // Stream ids come from a host-wide counter and are never reused, which gives the holdings their
  // oldest-first order.
  const uint64_t stream_id = shared->next_stream_id.fetch_add(1, std::memory_order_relaxed);
  const std::string holder(label);
  // The stream starts with the host's chunk cap, byte cap and budget. The label becomes both the
  // budget holder and the table holder.
  auto live = std::make_shared<Mutex<LiveStream>>(
      LiveStream(stream_id, shared->backlog_cap, shared->stream_byte_cap, shared->budget, holder));
  // Enrolled before any bytes can arrive, so the first append already counts under this holder.
  shared->budget->enrol(holder, stream_id, live);
  auto notify = std::make_shared<rt::Notify>();
  std::optional<ep::RecvStream> quic_recv;
  // A copy of the QUIC receive half is kept in the entry, so stop_stream can stop it while the
  // pump task reads from the original.
  if (auto* q = std::get_if<ep::RecvStream>(&recv)) quic_recv = *q;
  // The newcomer always gets its entry; whoever holds more than its share, or the most at a
  // full table, gives way.
  std::vector<StreamEntry> gone;
  {
    // The entry is inserted and made room for under one lock. The ids returned by make_room always
    // still have entries here, because holdings and table change together.
    auto table = shared->streams.lock("stream table");
    (*table)[stream_id] = StreamEntry{conn_id,
                                      holder,
                                      origin_flag,
                                      std::make_shared<rt::TrySlot<StreamSendHalf>>(std::move(send)),
                                      live,
                                      notify,
                                      std::move(quic_recv)};
    table->holders.add(stream_id, holder);
    // Entries that gave way are moved out and stopped only after the table lock is released.
    for (uint64_t id : table->holders.make_room(holder, shared->stream_peer_share, shared->stream_table_cap)) {
      auto it = table->find(id);
      gone.push_back(std::move(it->second));
      table->erase(it);
    }
  }
  for (auto& e : gone) stop_stream(e);
  shared->stream_drops.add(gone.size());
  // The pump starts only after the entry is in the table. Its release at the end therefore always
  // has something to find, unless the entry gave way first.
  spawn_here(relay_stream(shared, stream_id, std::move(recv), std::move(live), std::move(notify)));
  return stream_id;
}

namespace {
// Streams a peer opens are registered under the peer's key hex, with origin_flag false.
void take_stream(const SharedState& shared, uint64_t conn_id, const std::string& remote_id_hex, ep::BiStream bi) {
  (void)register_stream(shared, conn_id, remote_id_hex, StreamSendHalf(std::move(bi.send)),
                        StreamRecvHalf(std::move(bi.recv)), false);
}
}  // namespace

rt::Task<void> accept_streams(ep::Connection connection, std::string remote_id_hex, SharedState shared,
                              uint64_t conn_id) {
  for (;;) {
    auto bi = co_await connection.accept_bi();
    // An empty result ends the loop. Stream acceptance for this connection stops there.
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
      // The window is full when it is nonzero and the backlog holds at least that many chunks.
      // With a window of 4 and 4 chunks kept, reading waits.
      full = g->flow_window != 0 && g->backlog.size() >= g->flow_window;
    }
    // The stream lock is released before waiting, so the subscriber side can drain the backlog and
    // notify.
    if (!full) co_return;
    // The window is checked again at least every 100 ms: a notification that lands between
    // the check above and the wait below would otherwise be missed for good.
    (void)co_await rt::with_timeout(std::chrono::milliseconds(100), window_notify->notified());
  }
}

rt::Task<void> pump_stream(StreamRecvHalf recv, std::shared_ptr<Mutex<LiveStream>> live,
                           std::shared_ptr<rt::Notify> window_notify) {
  // Each read asks for at most 64 KiB.
  constexpr size_t kChunk = 65'536;
  Bytes pipe_buf, spent;
  // Only the pipe reader needs a fixed buffer of its own. QUIC chunks arrive in buffers handed
  // back on the next read.
  if (std::holds_alternative<BytePipe::Reader>(recv)) pipe_buf.resize(kChunk);
  for (;;) {
    // Backpressure: no more is read while the backlog fills the window, so unread data stays in
    // the transport.
    co_await wait_for_window(live, window_notify);
    bool more = false;
    if (auto* q = std::get_if<ep::RecvStream>(&recv)) {
      // The buffer from the previous chunk is passed back for reuse.
      auto chunk = co_await q->read_chunk(kChunk, std::move(spent));
      // A read error, the end of the stream or an empty chunk all end the stream in the same way.
      if (chunk && *chunk && !(*chunk)->empty()) {
        on_stream_data(live, **chunk);
        // The data has already been copied into the backlog by append, so its buffer can be
        // recycled.
        spent = std::move(**chunk);
        more = true;
      }
    } else {
      auto n = co_await std::get<BytePipe::Reader>(recv).read(pipe_buf);
      // A read of zero bytes means the pipe was closed and drained, and an error also ends the
      // stream.
      if (n && *n > 0) {
        on_stream_data(live, std::span<const uint8_t>(pipe_buf.data(), *n));
        more = true;
      }
    }
    // finish is called under the stream lock, so the EOF frame follows every data frame written
    // for this stream.
    if (!more) {
      auto g = live->lock("live stream");
      g->finish();
      co_return;
    }
  }
}

// ---- in-process pipe ----------------------------------------------------------------------

struct BytePipe::State {
  // Holds the single queue shared by the writer and the reader. The closed flag is set only by the
  // writer.
  std::mutex m;
  std::deque<uint8_t> buf;
  bool closed = false;
  // Readers parked on an empty pipe; registered under `m` after the emptiness check, so a
  // write can never fall between a reader's check and its park.
  std::vector<rt::Waker<bool>> readers;

  // The waiting list is taken out and the lock released before any waker runs, so a woken reader
  // never runs while m is held.
  void wake_readers(std::unique_lock<std::mutex>& l) {
    auto ws = std::move(readers);
    readers.clear();
    l.unlock();
    for (auto& w : ws) w.wake(true);
  }
};

// Both ends hold the same State, so it lives while either end does.
std::pair<BytePipe::Writer, BytePipe::Reader> BytePipe::make() {
  auto st = std::make_shared<State>();
  return {Writer{st}, Reader{st}};
}

// The write is never partial. All bytes are queued with no upper bound, and readers are woken at
// once.
rt::Task<std::expected<void, IoError>> BytePipe::Writer::write_all(std::span<const uint8_t> bytes) const {
  std::unique_lock l(st->m);
  // A closed pipe refuses writes with broken_pipe, even if buffered bytes are still waiting to be
  // read.
  if (st->closed) co_return std::unexpected(IoError{std::errc::broken_pipe, "pipe closed", {}});
  st->buf.insert(st->buf.end(), bytes.begin(), bytes.end());
  st->wake_readers(l);
  co_return std::expected<void, IoError>{};
}

// Readers are woken so they can see the closed flag. They still drain what is buffered before
// returning 0.
void BytePipe::Writer::close() const {
  std::unique_lock l(st->m);
  st->closed = true;
  st->wake_readers(l);
}

// Returns up to buf.size() bytes as soon as any are buffered. It returns 0 only once the pipe is
// closed and empty.
rt::Task<std::expected<size_t, IoError>> BytePipe::Reader::read(std::span<uint8_t> buf) const {
  for (;;) {
    {
      std::lock_guard l(st->m);
      if (!st->buf.empty()) {
        // For a 65,536-byte buffer and 10 buffered bytes, 10 are copied and removed.
        size_t n = std::min(buf.size(), st->buf.size());
        std::copy_n(st->buf.begin(), n, buf.begin());
        st->buf.erase(st->buf.begin(), st->buf.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      // Closed is checked after the data check, so the remaining bytes are delivered before the
      // end is reported.
      if (st->closed) co_return size_t{0};
    }
    auto state = st;
    auto [ok] = co_await rt::park<bool>(
        [&state](rt::Waker<bool> w) {
          std::unique_lock l(state->m);
          // The check is repeated under the lock before parking. A write or close that came after
          // the first check wakes this reader at once instead of being missed.
          if (!state->buf.empty() || state->closed) {
            l.unlock();
            w.wake(true);
            return;
          }
          // Wakers that have already fired or been cancelled are pruned before this one is added,
          // so the list does not grow across repeated waits.
          std::erase_if(state->readers, [](const rt::Waker<bool>& x) { return !x.pending(); });
          state->readers.push_back(std::move(w));
        },
        [](rt::Waker<bool> w) { w.wake(false); });
    if (!ok) throw std::system_error(asio::error::operation_aborted);
  }
}

// ---- connections --------------------------------------------------------------------------

std::string duration_debug(std::chrono::milliseconds d) {
  // Whole milliseconds are the input, so zero prints as "0ns" and other values print as s or ms.
  const uint64_t ms = static_cast<uint64_t>(d.count());
  if (ms == 0) return "0ns";
  auto with_frac = [](uint64_t whole, uint64_t frac, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac) {
      std::string f = std::to_string(frac);
      // The remainder is padded to three digits and trailing zeros are removed. 1050 ms gives
      // "050", then "05", then "1.05s"; 1500 ms gives "1.5s"; 2000 ms gives "2s".
      f.insert(0, 3 - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (ms >= 1000) return with_frac(ms / 1000, ms % 1000, "s");
  // Below one second the value is printed whole, for example "250ms".
  return std::to_string(ms) + "ms";
}

std::string op_bound_text(std::chrono::milliseconds bound) {
  return "broker QUIC op exceeded the " + duration_debug(bound) +
         " bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary per-peer error";
}

rt::Task<std::expected<DialResult, IoError>> with_op_bound(std::chrono::milliseconds bound,
                                                           rt::Task<std::expected<DialResult, IoError>> fut) {
  // The dial is only allowed to run for the bound. When it expires, the dial is given up and
  // reported as an ordinary error carrying the bound's text.
  auto r = co_await rt::with_timeout(bound, std::move(fut));
  if (!r) co_return std::unexpected(IoError::other(op_bound_text(bound)));
  co_return std::move(*r);
}

DialResult register_connection(const SharedState& shared, ep::Connection connection, ProvenSet proven,
                               std::vector<ep::BiStream> early) {
  // The hex key is both the presence name and the holder in the connection table.
  std::string hex = remote_hex(connection);
  // Connection ids come from a counter, so smaller ids are older. That ordering is what lets
  // Holdings pick a peer's oldest connection.
  const uint64_t id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  // The newcomer is registered; a peer over its share, or the one with the most at a full
  // table, loses its oldest connection (closed below; its watcher queues "disconnected").
  std::vector<ep::Connection> gone;
  {
    auto conns = shared->conns.lock("connection table");
    (*conns)[id] = ConnEntry{connection, hex, std::move(proven)};
    conns->holders.add(id, hex);
    // The entries that gave way are removed from the table here. Their watchers later find nothing
    // to erase, since erase and holdings.remove both do nothing for a missing id.
    for (uint64_t old : conns->holders.make_room(hex, shared->conn_peer_share, shared->conn_cap)) {
      auto it = conns->find(old);
      gone.push_back(std::move(it->second.connection));
      conns->erase(it);
    }
  }
  // The evicted connections are closed only after the table lock is released.
  for (const auto& c : gone) c.close(CLOSE_GAVE_WAY, std::string_view("gave way at the cap"));
  shared->conn_drops.add(gone.size());
  {
    // "connected" is pushed only after the table update, and before the watcher that will push
    // "disconnected" is started.
    auto presence = shared->presence.lock("presence queue");
    presence->push("connected", id, hex);
  }
  // The watcher is spawned before any stream is taken, so a close during setup still clears this
  // connection's entry and streams.
  spawn_here(watch_connection(connection, hex, shared, id));
  // Streams that arrived during the seed-proof exchange are registered under the new id before
  // accept_streams starts taking more.
  for (auto& bi : early) take_stream(shared, id, hex, std::move(bi));
  spawn_here(accept_streams(std::move(connection), hex, shared, id));
  return DialResult{id, std::move(hex)};
}

rt::Task<void> watch_connection(ep::Connection connection, std::string remote_id_hex, SharedState shared,
                                uint64_t conn_id) {
  (void)co_await connection.closed();
  // The handle is dropped before the table work, so this task no longer keeps the closed
  // connection.
  connection = ep::Connection();
  {
    auto conns = shared->conns.lock("connection table");
    // The entry may already be gone because it gave way, and that is harmless.
    conns->erase(conn_id);
    conns->holders.remove(conn_id);
  }
  {
    auto presence = shared->presence.lock("presence queue");
    // Every registered connection gets exactly one "disconnected", whether it closed by itself or
    // gave way.
    presence->push("disconnected", conn_id, remote_id_hex);
  }
  // The connection's live streams go with it (their readers end through the closed
  // connection and release theirs too), so nothing a gone peer sent is kept.
  std::vector<StreamEntry> gone;
  {
    // Every stream entry of this connection is moved out under the lock together with its holder
    // record. The moved entries are destroyed when the task ends, after the lock has been
    // released.
    auto table = shared->streams.lock("stream table");
    for (auto it = table->begin(); it != table->end();) {
      if (it->second.conn_id == conn_id) {
        table->holders.remove(it->first);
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
  // A failed connect becomes an ordinary error carrying the endpoint's message.
  auto conn = co_await ep::connect_net(endpoint, std::move(peer));
  if (!conn) co_return std::unexpected(IoError::other(conn.error().message()));
  ProvenSet proven;
  // Without a subnets provider no proof is exchanged, and the connection registers with an empty
  // proven set.
  if (provider) {
    // The subnets are fetched fresh for each dial.
    std::vector<MeshSubnet> subnets = (*provider)();
    auto result = co_await seedproofx::exchange(*conn, MeshRole::Dialer, own_key, std::move(subnets),
                                                std::move(hooks), std::move(own_card));
    // Any exchange failure gives the same fixed message.
    if (!result) co_return std::unexpected(IoError::other("seed-proof failed: peer is not a subnet member"));
    proven = std::move(*result);
  }
  co_return register_connection(shared, std::move(*conn), std::move(proven));
}

namespace {

// One entry of the unfinished-connection table, held by the connection's task from its
// start until it registers, hands over to pairing or ends. Held by the source address until
// the handshake names the peer, then by the peer's key. Taking an entry, or moving it to
// the peer, may make an older one give way: that one's task is woken through gave_way().
class UnfinishedSlot {
 public:
  UnfinishedSlot(SharedState shared, const net::quic::UdpAddr& from)
      : shared_(std::move(shared)), give_way_(std::make_shared<rt::Notify>()) {
    // Only the source IP address names the holder, with no port, so every attempt from one address
    // shares a single share.
    std::string holder = "address " + from.address().to_string();
    auto t = shared_->unfinished_table.lock("unfinished table");
    id_ = t->next_id++;
    t->holders.add(id_, holder);
    t->give_way.emplace(id_, give_way_);
    // Even the newcomer's own arrival can push out an older entry, either from the same address
    // when it is over its share or from the largest holder when the table is full.
    wake(*t, holder);
  }
  UnfinishedSlot(const UnfinishedSlot&) = delete;
  UnfinishedSlot& operator=(const UnfinishedSlot&) = delete;
  ~UnfinishedSlot() {
    try {
      release();
    } catch (const FatalError&) {
    }
  }
  // This does nothing after release. Otherwise the entry is moved from the address to the peer's
  // key, and it stays gone if it has already given way.
  void move_to_peer(const std::string& peer_hex) {
    if (!shared_) return;
    std::string holder = "peer " + peer_hex;
    auto t = shared_->unfinished_table.lock("unfinished table");
    // Being re-held under the peer can push that peer's older attempts past its share.
    t->holders.move_to(id_, holder);
    wake(*t, holder);
  }
  // release can be called more than once. The first call clears shared_, and the destructor's call
  // then does nothing.
  void release() {
    if (!shared_) return;
    {
      auto t = shared_->unfinished_table.lock("unfinished table");
      t->holders.remove(id_);
      t->give_way.erase(id_);
      // The public count of unfinished attempts is refreshed on every change, under the same lock.
      shared_->unfinished.store(t->holders.size(), std::memory_order_relaxed);
    }
    shared_.reset();
  }
  // The task completes once this entry has been made to give way. Because notify_one leaves a
  // permit, this holds even if the eviction happened before the wait.
  rt::Task<void> gave_way() const { return give_way_->notified(); }

 private:
  void wake(UnfinishedTable& t, const std::string& holder) {
    // The entries removed here lose their notifier, so a later release for them only finds nothing
    // left to erase.
    const auto gone = t.holders.make_room(holder, shared_->unfinished_share, shared_->unfinished_cap);
    for (uint64_t id : gone) {
      auto it = t.give_way.find(id);
      it->second->notify_one();  // a permit: the task sees it at its next wait
      t.give_way.erase(it);
    }
    shared_->unfinished.store(t.holders.size(), std::memory_order_relaxed);
    shared_->unfinished_drops.add(gone.size());
  }

  SharedState shared_;
  std::shared_ptr<rt::Notify> give_way_;
  uint64_t id_ = 0;
};

// A connection being set up, listed so that the host can close it when it goes away.
class SettingUp {
 public:
  // Listing by stable_id lets the destructor remove exactly this connection.
  SettingUp(SharedState shared, const ep::Connection& c) : shared_(std::move(shared)), id_(c.stable_id()) {
    shared_->setting_up.lock("setting-up table")->emplace(id_, c);
  }
  SettingUp(const SettingUp&) = delete;
  SettingUp& operator=(const SettingUp&) = delete;
  // Unlisting cannot throw out of the destructor. A fatal lock error is swallowed here.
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
  using namespace asio::experimental::awaitable_operators;
  // The slot is taken as soon as the attempt arrives. Every co_return below releases it through
  // the destructor.
  UnfinishedSlot slot(shared, incoming.remote_address());
  // The handshake and the exchange together get the op bound, as a dial does: a peer that
  // stalls at any step (keep-alives or not) is closed when it runs out, or earlier when its
  // entry gives way to a newer connection.
  const auto bound = shared->op_bound();
  // A single deadline covers the handshake and the exchange. The exchange only gets whatever time
  // the handshake left.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto connecting = incoming.accept();
  // If the attempt cannot be accepted, it is abandoned.
  if (!connecting) co_return;
  auto handshake = rt::with_timeout(bound, connecting->wait());
  // Races the handshake against eviction. Whichever finishes first decides, and the other is
  // abandoned.
  auto first = co_await (std::move(handshake) || slot.gave_way());
  // Index 1 means this attempt gave way.
  if (first.index() != 0) co_return;  // the attempt is dropped, which closes it
  auto& shaken = std::get<0>(first);
  // The outer empty value means the handshake timed out, and the inner one means it failed.
  if (!shaken || !*shaken) co_return;
  ep::Connection conn = std::move(**shaken);
  const Bytes alpn = conn.alpn();
  // A pairing connection leaves the unfinished table and is never registered as a mesh connection.
  if (alpn == ep::alpn_bytes(ep::ALPN_PAIR)) {
    slot.release();  // pairing has its own bounds and limiter
    co_await pairhost::serve_pairing(std::move(conn), own_key, std::move(limiter));
    co_return;
  }
  // From here on the attempt counts against the peer's share, not the address's share.
  slot.move_to_peer(remote_hex(conn));
  ProvenSet proven;
  std::vector<ep::BiStream> early_held;
  // Listed until registered: a host going away finds the connection in one table or the other.
  std::optional<SettingUp> listed;
  // Without a provider there is no exchange. The connection registers straight away, with an empty
  // proven set and no early streams.
  if (provider) {
    listed.emplace(shared, conn);
    std::vector<MeshSubnet> subnets = (*provider)();
    auto early = std::make_shared<seedproofx::EarlyStreams>();
    // Clamped at zero. A handshake that used up the whole bound leaves the exchange no time at
    // all.
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    auto ex = seedproofx::exchange(conn, MeshRole::Acceptor, own_key, std::move(subnets), std::move(hooks),
                                   std::move(own_card), early);
    // The attempt can end in three ways: it gave way, it timed out, or the exchange failed. Each
    // one closes with its own code.
    auto timed = rt::with_timeout(left, std::move(ex));
    auto second = co_await (std::move(timed) || slot.gave_way());
    if (second.index() != 0) {
      conn.close(CLOSE_GAVE_WAY, std::string_view("gave way at the cap"));
      co_return;
    }
    auto& result = std::get<0>(second);
    if (!result) {
      conn.close(CLOSE_EXCHANGE_TIMEOUT, std::string_view("mesh exchange timed out"));
      co_return;
    }
    if (!*result) {
      conn.close(CLOSE_EXCHANGE_FAILED, std::string_view("mesh exchange failed"));
      co_return;
    }
    proven = std::move(**result);
    // The streams the peer opened during the exchange are collected under their lock and handed to
    // registration.
    std::lock_guard lk(early->m);
    early_held = std::move(early->held);
  }
  // The slot is released before registration, so an attempt that has finished no longer counts as
  // unfinished.
  slot.release();
  (void)register_connection(shared, std::move(conn), std::move(proven), std::move(early_held));
  // Unlisting comes after registration. The connection is in the connection table before it leaves
  // the setting-up table.
  listed.reset();
}

rt::Task<void> accept_loop(ep::Endpoint endpoint, ep::Endpoint addr_endpoint, SharedState shared,
                           PairLimiter limiter, HookSlot hooks, std::optional<SubnetsProvider> provider,
                           identity::PublicKey own_key) {
  for (;;) {
    // An empty result ends the loop, and no new attempts are taken after that.
    auto incoming = co_await ep::accept(endpoint);
    if (!incoming) co_return;
    // Every attempt is taken; the unfinished-connection cap makes older ones give way.
    std::optional<RosterHooks> copy;
    {
      // Each attempt gets a snapshot of the current hooks. A later set_roster_hooks call does not
      // change attempts already spawned.
      auto slot = hooks->lock("hook slot");
      copy = *slot;
    }
    // A fresh own address card is built for each attempt.
    spawn_here(handle_incoming(std::move(*incoming), own_key, limiter, provider, std::move(copy),
                               own_card_json(addr_endpoint), shared));
  }
}

// ---- the host -----------------------------------------------------------------------------

std::expected<NetHost, IoError> NetHost::start(NetHostConfig config) {
  // Time-sync use is switched on for every bind except the loopback-only one.
  net::pairing::ntp::set_enabled(config.bind.kind() != ep::BindMode::Kind::LoopbackOnly);
  // Nothing thrown below leaves this function: a failure is the run-time's or the bind's
  // error, and the run-time (with its threads) is gone before it is returned.
  std::shared_ptr<rt::Runtime> runtime;
  try {
    // A run-time with two threads, under a fixed name, carries all of the host's tasks.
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
    // The bind runs to completion on the new run-time before anything else is spawned.
    auto bound = runtime->block_on(ep::bind(std::move(options)));
    // The run-time is reset before the error is returned, so its threads do not outlive the
    // failure.
    if (!bound) {
      runtime.reset();
      return std::unexpected(IoError::other(bound.error().message()));
    }
    ep::Endpoint endpoint = std::move(*bound);
    auto shared = std::make_shared<HostShared>();
    identity::PublicKey own_key = identity::public_key(config.identity);
    PairLimiter limiter = make_pair_limiter();
    auto hooks = std::make_shared<Mutex<std::optional<RosterHooks>>>();
    // The accept loop gets its own copies of the shared state, the limiter, the hook slot and the
    // subnets provider. The host keeps its own handles to the same objects.
    runtime->spawn(accept_loop(endpoint, endpoint, shared, limiter, hooks, config.subnets, own_key));
    // The advertiser runs on the same run-time as the accept loop.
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

// Moves every handle into the new host. The key is copied.
NetHost::NetHost(NetHost&& o) noexcept
    : runtime_(std::move(o.runtime_)),
      endpoint_(std::move(o.endpoint_)),
      shared_(std::move(o.shared_)),
      hooks_(std::move(o.hooks_)),
      own_key_(o.own_key_),
      subnets_(std::move(o.subnets_)) {}

namespace {
rt::Task<void> await_all_closed(std::vector<ep::Connection> conns) {
  // The connections are awaited one by one. The caller's timeout bounds the whole wait.
  for (const auto& c : conns) (void)co_await c.closed();
}
}  // namespace

// A moved-from host has no run-time or shared state, so the closing step is skipped and only the
// empty handles are reset.
NetHost::~NetHost() {
  // Peers hear of it now, not at their idle time-out: every registered connection and every
  // one being set up gets an application close before the run-time and endpoint go.
  if (runtime_ && shared_) {
    try {
      // Setting-up first: a connection enters the connection table before it leaves that one,
      // so one being registered meanwhile is in the one or the other when it is read.
      std::vector<ep::Connection> open;
      {
        // Connections are copied out under each table's lock, and the close calls run after both
        // locks are released.
        auto setting_up = shared_->setting_up.lock("setting-up table");
        for (auto& [id, c] : *setting_up) open.push_back(c);
      }
      {
        auto conns = shared_->conns.lock("connection table");
        for (auto& [id, e] : *conns) open.push_back(e.connection);
      }
      for (const auto& c : open) c.close(CLOSE_HOST_STOPPED, std::string_view("host stopped"));
      // The wait is given at most one second, however many connections there are.
      if (!open.empty()) {
        auto all = await_all_closed(std::move(open));
        (void)runtime_->block_on(rt::with_timeout(std::chrono::seconds(1), std::move(all)));
      }
    } catch (const std::exception&) {
      // Going away regardless: the connections end with the endpoint.
    }
  }
  // The run-time is reset first, before the endpoint, the shared tables, the subnets and the hook
  // slot are released.
  runtime_.reset();
  endpoint_.reset();
  shared_.reset();
  subnets_.reset();
  hooks_.reset();
}

// The new hooks apply to attempts accepted later and to dials made later. Both read the slot at
// their start.
void NetHost::set_roster_hooks(RosterHooks hooks) {
  auto slot = hooks_->lock("hook slot");
  *slot = std::move(hooks);
}

ep::AddressCard NetHost::endpoint_addr() const { return ep::own_addr(*endpoint_); }

// The calling thread waits for the result of a dial that runs on the host's workers, bounded by
// op_bound().
std::expected<DialResult, IoError> NetHost::dial_member(ep::AddressCard peer) {
  std::optional<RosterHooks> copy;
  {
    auto slot = hooks_->lock("hook slot");
    copy = *slot;
  }
  // The own card is read now. If it cannot be built, a null is sent instead.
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
