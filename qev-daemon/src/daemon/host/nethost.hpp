#pragma once
// The daemon's network host: its own run-time and QUIC endpoint, the accept loop and dials,
// the seed-proof gate on mesh connections, and what it keeps for a local client (presence
// events and relayed live streams). Rosters are reached only through the hooks below.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/client/codec.hpp"
#include "daemon/client/msg.hpp"
#include "net/endpoint.hpp"
#include "net/pairing/ratelimit.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"
#include "proto/ioerror.hpp"
#include "proto/sync.hpp"
#include "store/roster.hpp"


namespace qev::nethost {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

// A copyable handle of a shared callable: copying shares the callable, it is never copied.
template <class Sig>
class SharedFn;
template <class R, class... A>
class SharedFn<R(A...)> {
 public:
  SharedFn() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, SharedFn> && std::is_invocable_r_v<R, F&, A...>)
  SharedFn(F f) : fn_(std::make_shared<const std::function<R(A...)>>(std::move(f))) {}
  R operator()(A... a) const { return (*fn_)(std::forward<A>(a)...); }
  explicit operator bool() const { return fn_ != nullptr; }
  long use_count() const { return fn_.use_count(); }

 private:
  std::shared_ptr<const std::function<R(A...)>> fn_;
};

// What `lookup` answers; NoHooks stands in for a lookup when no hooks are installed and is
// never returned by a hook.
enum class MemberStatus { Member, Tombstoned, Unknown, NoHooks };

struct RosterSnapshot {
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
};

using ProvenSet = std::set<std::string>;

// (proven subnet names, own address card as JSON) -> what this side sends.
using SnapshotHook = SharedFn<RosterSnapshot(const ProvenSet&, const Json&)>;
// Received members and tombstones, by value.
using ApplyHook = SharedFn<void(std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>)>;
// (subnet, peer key hex) -> status.
using LookupHook = SharedFn<MemberStatus(const std::string&, const std::string&)>;
// (subnet, seed, epoch) -> a flag the host ignores.
using SeedHook = SharedFn<bool(const std::string&, std::span<const uint8_t>, uint64_t)>;

// Must be callable from any thread, also from several at once.
struct RosterHooks {
  SnapshotHook snapshot;
  ApplyHook apply;
  LookupHook lookup;
  SeedHook adopt_seed;
};

struct MeshSubnet {
  std::string name;
  Bytes seed;
  std::optional<std::pair<Bytes, uint64_t>> previous;  // older seed and its epoch
  uint64_t epoch = 0;
};

// Called once per mesh connection on the thread that sets it up.
using SubnetsProvider = SharedFn<std::vector<MeshSubnet>()>;

struct NetHostConfig {
  net::endpoint::RelayChoice relay;
  identity::IdentityKey identity;
  std::optional<SubnetsProvider> subnets;
  net::endpoint::BindMode bind;
  bool local_discovery_off = false;
};

// ---- local client -------------------------------------------------------------------------

// The local client's socket (a Unix-domain stream socket standing in for the named pipe);
// frames are written to it under its lock.
using LocalSubscriber = std::shared_ptr<Mutex<codec::SocketSink>>;
using msg::NetPresenceEvent;

class PresenceQueue {
 public:
  explicit PresenceQueue(size_t cap) : cap(cap) {}
  void push(std::string_view kind, uint64_t conn_id, std::string_view remote_id_hex);

  std::deque<NetPresenceEvent> events;
  uint64_t next_seq = 0;
  size_t cap;
  std::optional<LocalSubscriber> subscriber;
};

inline constexpr size_t STREAM_BYTE_CAP = 8u << 20;   // bytes one live stream keeps
inline constexpr size_t HOST_BYTE_CAP = 64u << 20;     // bytes all live streams of a host keep

// Counts what a cap made give way and says so in one line at most every kInterval; what
// gives way meanwhile is counted into the next line.
class PacedDrops {
 public:
  static constexpr std::chrono::milliseconds kInterval{200};
  explicit PacedDrops(std::string what) : what_(std::move(what)) {}
  void add(uint64_t n);
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::string what_;
  std::mutex m_;
  std::chrono::steady_clock::time_point last_{};
  uint64_t pending_ = 0;
  std::atomic<uint64_t> total_{0};
};

// Who holds which entries of a capped table. At the cap the newcomer is let in and an entry
// already held gives way: the holder's own oldest once it holds more than its share, else
// the oldest entry of the holder with the most. Entry ids grow with age.
class Holdings {
 public:
  void add(uint64_t id, std::string holder);
  bool remove(uint64_t id);  // false when the id was not held
  void move_to(uint64_t id, std::string holder);
  size_t size() const { return holder_of_.size(); }
  size_t held_by(std::string_view holder) const;
  // Takes out the entries that give way now that `holder` has added one, oldest first.
  std::vector<uint64_t> make_room(const std::string& holder, size_t share, size_t cap);

 private:
  std::optional<uint64_t> gives_way(const std::string& holder, size_t share, size_t cap) const;
  std::unordered_map<uint64_t, std::string> holder_of_;
  std::map<std::string, std::set<uint64_t>, std::less<>> by_holder_;
};

class LiveStream;

// What all live streams of one host keep, in bytes, and by whom. Over the cap the peer that
// holds the most gives way (the oldest chunks of its fullest stream), not whoever sent last.
struct BacklogBudget {
  explicit BacklogBudget(size_t cap) : cap(cap) {}
  std::atomic<size_t> bytes{0};
  std::atomic<uint64_t> dropped_chunks{0};
  size_t cap;
  PacedDrops drops{"relayed chunks (host byte budget)"};

  void enrol(const std::string& holder, uint64_t stream_id, std::weak_ptr<Mutex<LiveStream>> live);
  void change(const std::string& holder, uint64_t stream_id, size_t added, size_t removed);
  void leave(const std::string& holder, uint64_t stream_id);
  size_t held_by(std::string_view holder) const;
  // The fullest stream of the holder with the most bytes.
  std::shared_ptr<Mutex<LiveStream>> fullest() const;

 private:
  struct Held {
    std::weak_ptr<Mutex<LiveStream>> live;
    size_t bytes = 0;
  };
  struct Holder {
    size_t bytes = 0;
    std::map<uint64_t, Held> streams;
  };
  mutable std::mutex m_;  // a leaf: taken inside a live-stream lock, never around one
  std::map<std::string, Holder, std::less<>> holders_;
};

class LiveStream {
 public:
  LiveStream(uint64_t stream_id, size_t cap, size_t byte_cap = STREAM_BYTE_CAP,
             std::shared_ptr<BacklogBudget> budget = nullptr, std::string holder = {})
      : stream_id(stream_id), cap(cap), byte_cap(byte_cap), budget(std::move(budget)), holder(std::move(holder)) {}
  LiveStream(LiveStream&& o) noexcept;
  LiveStream& operator=(LiveStream&&) = delete;
  ~LiveStream();
  void append(std::span<const uint8_t> bytes);
  void finish();
  // Drops the oldest kept chunk (counted); false when nothing is kept.
  bool give_way();

  uint64_t stream_id;
  std::deque<std::pair<uint64_t, Bytes>> backlog;
  uint64_t next_seq = 0;
  size_t cap;
  std::optional<LocalSubscriber> subscriber;
  size_t flow_window = 0;  // 0: no window
  bool eof = false;
  // Byte bounds: over either, the oldest chunks of the appending stream go (and are counted),
  // so a stream that floods pays for it itself.
  size_t byte_cap;
  size_t kept_bytes = 0;
  uint64_t dropped_chunks = 0;
  std::shared_ptr<BacklogBudget> budget;
  std::string holder;  // whose bytes these are in the host budget (the peer's key hex)

 private:
  void drop_front();
};

// An in-process byte pipe; nothing in the host makes one, but a relayed stream may be one.
class BytePipe {
 public:
  struct State;
  class Writer {
   public:
    rt::Task<std::expected<void, IoError>> write_all(std::span<const uint8_t> bytes) const;
    void close() const;  // the reader then sees the end
    std::shared_ptr<State> st;
  };
  class Reader {
   public:
    // Up to buf.size() bytes; 0 at the end.
    rt::Task<std::expected<size_t, IoError>> read(std::span<uint8_t> buf) const;
    std::shared_ptr<State> st;
  };
  static std::pair<Writer, Reader> make();
};

using StreamSendHalf = std::variant<net::endpoint::SendStream, BytePipe::Writer>;
using StreamRecvHalf = std::variant<net::endpoint::RecvStream, BytePipe::Reader>;

struct StreamEntry {
  uint64_t conn_id = 0;
  std::string label;
  bool origin_flag = false;
  std::shared_ptr<rt::TrySlot<StreamSendHalf>> send;  // asynchronous lock around the half
  std::shared_ptr<Mutex<LiveStream>> live;
  std::shared_ptr<rt::Notify> window_notify;
  std::optional<net::endpoint::RecvStream> quic_recv;  // to stop the stream when it gives way
};

// The stream table: entries by stream number, and who holds them (the label, a peer's key
// hex for peer streams). Entries come and go only through register_stream and the stream's
// end, so the two always agree.
struct StreamTable : std::unordered_map<uint64_t, StreamEntry> {
  Holdings holders;
};

// ---- host state ---------------------------------------------------------------------------

struct ConnEntry {
  net::endpoint::Connection connection;  // keeps the connection open while the entry lives
  std::string remote_id_hex;
  ProvenSet proven;
};

// The connection table, with who holds its entries (the peer's key hex).
struct ConnTable : std::unordered_map<uint64_t, ConnEntry> {
  Holdings holders;
};

// Accepted connections whose handshake or exchange has not finished, held by source address
// until the handshake names the peer, then by the peer's key. One that gives way is woken.
struct UnfinishedTable {
  Holdings holders;
  std::unordered_map<uint64_t, std::shared_ptr<rt::Notify>> give_way;
  uint64_t next_id = 1;
};

inline constexpr size_t PRESENCE_CAP = 4096;
inline constexpr size_t BACKLOG_CAP = 4096;
inline constexpr uint64_t OP_BOUND_MS = 10'000;
// Connections being set up (handshake or exchange), and one peer's (or address's) share.
inline constexpr size_t UNFINISHED_CAP = 512;
inline constexpr size_t UNFINISHED_SHARE = 128;
// Live streams in the table, and one peer's share.
inline constexpr size_t STREAM_TABLE_CAP = 4096;
inline constexpr size_t STREAM_PEER_SHARE = 1024;
// Registered connections, and one peer's share. Nothing closes a registered connection but
// its peer or its idle time, so a peer that dials again and again keeps every one of them:
// the share leaves it a hundred before its oldest go.
inline constexpr size_t CONN_TABLE_CAP = 1024;
inline constexpr size_t CONN_PEER_SHARE = 128;

// Application close codes this host sends.
inline constexpr uint64_t CLOSE_EXCHANGE_FAILED = 0x51;   // "mesh exchange failed"
inline constexpr uint64_t CLOSE_EXCHANGE_TIMEOUT = 0x52;  // "mesh exchange timed out"
inline constexpr uint64_t CLOSE_HOST_STOPPED = 0x53;      // "host stopped"
inline constexpr uint64_t CLOSE_GAVE_WAY = 0x54;          // "gave way at the cap"

struct HostShared {
  HostShared() : presence(PresenceQueue(PRESENCE_CAP)) {}
  Mutex<PresenceQueue> presence;
  std::atomic<uint64_t> next_conn_id{1};
  Mutex<ConnTable> conns;
  std::atomic<uint64_t> next_stream_id{1};
  Mutex<StreamTable> streams;
  size_t backlog_cap = BACKLOG_CAP;

  // Bound of one dial, and of an accepted connection's handshake and exchange together.
  std::atomic<uint64_t> op_bound_ms{OP_BOUND_MS};
  std::chrono::milliseconds op_bound() const {
    return std::chrono::milliseconds(op_bound_ms.load(std::memory_order_relaxed));
  }
  // Accepted connections not yet registered (or handed to pairing); `unfinished` mirrors
  // the table's size for readers that take no lock.
  Mutex<UnfinishedTable> unfinished_table;
  std::atomic<size_t> unfinished{0};
  // Connections being set up (by stable id), so that a host going away can close them too.
  Mutex<std::unordered_map<uint64_t, net::endpoint::Connection>> setting_up;
  // Byte bounds of the live streams (changed by tests before streams arrive).
  size_t stream_byte_cap = STREAM_BYTE_CAP;
  std::shared_ptr<BacklogBudget> budget = std::make_shared<BacklogBudget>(HOST_BYTE_CAP);

  // Count caps and shares (changed by tests before anything arrives), and what gave way.
  size_t unfinished_cap = UNFINISHED_CAP, unfinished_share = UNFINISHED_SHARE;
  size_t stream_table_cap = STREAM_TABLE_CAP, stream_peer_share = STREAM_PEER_SHARE;
  size_t conn_cap = CONN_TABLE_CAP, conn_peer_share = CONN_PEER_SHARE;
  PacedDrops unfinished_drops{"unfinished connections"};
  PacedDrops stream_drops{"relayed streams (stream table)"};
  PacedDrops conn_drops{"registered connections (connection table)"};
};

using SharedState = std::shared_ptr<HostShared>;
using HookSlot = std::shared_ptr<Mutex<std::optional<RosterHooks>>>;
using PairLimiter = std::shared_ptr<rt::TrySlot<net::pairing::ratelimit::RateLimiter>>;

struct DialResult {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
};

class NetHost {
 public:
  [[nodiscard]] static std::expected<NetHost, IoError> start(NetHostConfig config);
  NetHost(NetHost&&) noexcept;
  NetHost& operator=(NetHost&&) = delete;
  NetHost(const NetHost&) = delete;
  // Shuts the run-time down (every task cancelled, workers joined) before anything else goes.
  ~NetHost();

  void set_roster_hooks(RosterHooks hooks);
  [[nodiscard]] net::endpoint::AddressCard endpoint_addr() const;
  // Blocks the caller for at most op_bound(); the whole dial runs on the calling thread.
  [[nodiscard]] std::expected<DialResult, IoError> dial_member(net::endpoint::AddressCard peer);
  [[nodiscard]] std::chrono::milliseconds op_bound() const { return shared_->op_bound(); }
  // For tests: a shorter bound for dials and accepted connections started afterwards.
  void set_op_bound(std::chrono::milliseconds bound) {
    shared_->op_bound_ms.store(static_cast<uint64_t>(bound.count()), std::memory_order_relaxed);
  }

  // Introspection for the embedding code and tests.
  const SharedState& shared() const { return shared_; }
  const identity::PublicKey& own_key() const { return own_key_; }
  rt::Handle runtime_handle() const { return runtime_->handle(); }

 private:
  explicit NetHost(identity::PublicKey own_key) : own_key_(own_key) {}
  std::shared_ptr<rt::Runtime> runtime_;
  std::optional<net::endpoint::Endpoint> endpoint_;
  SharedState shared_;
  HookSlot hooks_;
  identity::PublicKey own_key_;
  std::optional<SubnetsProvider> subnets_;
};

// ---- connection operations (used by the host and its tasks) -------------------------------

// "broker QUIC op exceeded the 10s bound (peer unresponsive) — ..." for a bound of 10,000 ms.
[[nodiscard]] std::string op_bound_text(std::chrono::milliseconds bound);
// A duration in its debug form: "10s", "1.5s", "250ms", "0ns".
[[nodiscard]] std::string duration_debug(std::chrono::milliseconds d);

[[nodiscard]] rt::Task<std::expected<DialResult, IoError>> with_op_bound(
    std::chrono::milliseconds bound, rt::Task<std::expected<DialResult, IoError>> fut);
[[nodiscard]] rt::Task<std::expected<DialResult, IoError>> dial_and_prove(
    net::endpoint::Endpoint endpoint, net::endpoint::AddressCard peer, std::optional<SubnetsProvider> provider,
    identity::PublicKey own_key, std::optional<RosterHooks> hooks, Json own_card, SharedState shared);
rt::Task<void> accept_loop(net::endpoint::Endpoint endpoint, net::endpoint::Endpoint addr_endpoint,
                           SharedState shared, PairLimiter limiter, HookSlot hooks,
                           std::optional<SubnetsProvider> provider, identity::PublicKey own_key);
rt::Task<void> handle_incoming(net::endpoint::Incoming incoming, identity::PublicKey own_key, PairLimiter limiter,
                               std::optional<SubnetsProvider> provider, std::optional<RosterHooks> hooks,
                               Json own_card, SharedState shared);
// `early`: streams the peer opened once the acceptor's exchange had read its last frame;
// they are registered before any later one.
DialResult register_connection(const SharedState& shared, net::endpoint::Connection connection, ProvenSet proven,
                               std::vector<net::endpoint::BiStream> early = {});
rt::Task<void> watch_connection(net::endpoint::Connection connection, std::string remote_id_hex,
                                SharedState shared, uint64_t conn_id);

// ---- presence and live streams ------------------------------------------------------------

void on_stream_data(const std::shared_ptr<Mutex<LiveStream>>& live, std::span<const uint8_t> bytes);
uint64_t register_stream(const SharedState& shared, uint64_t conn_id, std::string_view label, StreamSendHalf send,
                         StreamRecvHalf recv, bool origin_flag);
rt::Task<void> accept_streams(net::endpoint::Connection connection, std::string remote_id_hex, SharedState shared,
                              uint64_t conn_id);
rt::Task<void> pump_stream(StreamRecvHalf recv, std::shared_ptr<Mutex<LiveStream>> live,
                           std::shared_ptr<rt::Notify> window_notify);
rt::Task<void> wait_for_window(const std::shared_ptr<Mutex<LiveStream>>& live,
                               const std::shared_ptr<rt::Notify>& window_notify);

// Whether QEV_WEDGE_TRACE was present when first asked (cached for the process's life).
[[nodiscard]] bool wedge_trace();
struct WedgeCounters {
  std::atomic<uint64_t> lock_count{0};
  std::atomic<uint64_t> lock_wait_us{0};
  std::atomic<uint64_t> lock_wait_max_us{0};
  std::atomic<uint64_t> live_sends{0};
};
WedgeCounters& wedge_counters();

}  // namespace qev::nethost
