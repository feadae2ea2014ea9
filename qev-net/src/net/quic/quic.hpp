#pragma once
// QUIC v1 (RFC 9000/9001) over UDP on ngtcp2 + GnuTLS, keyed by Ed25519 identities.
//
// All handles are copyable and usable from any thread; every operation posts into the
// endpoint's strand and resumes the awaiting coroutine on its own executor. The last handle
// of a connection closes it; the last handle of an endpoint closes it (accept then yields
// nothing). Stream halves keep their connection open.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

namespace qev::net::quic {

template <class T>
using Task = rt::Task<T>;
using Bytes = std::vector<uint8_t>;
using UdpAddr = asio::ip::udp::endpoint;

// Every failure of this layer: a text for people (also what EndpointError wraps).
struct Error {
  enum class Kind {
    Other,
    Closed,      // the connection or endpoint is closed (see the text for why)
    Reset,       // the peer reset the stream / stopped reading
    TooLong,     // read_to_end: more than the limit arrived
    Finished,    // read_exact: the stream ended first
    Handshake,   // TLS / transport failure while connecting
    Timeout,
  };
  Kind kind = Kind::Other;
  std::string text;
  std::string message() const { return text; }
};
template <class T>
using Result = std::expected<T, Error>;

struct TransportSettings {
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds idle_timeout{60'000};
  // Windows: the initial flow-control credit; auto-tuned up to the max values.
  uint64_t stream_window = 4u << 20;
  uint64_t max_stream_window = 16u << 20;
  uint64_t conn_window = 8u << 20;
  uint64_t max_conn_window = 32u << 20;
  uint64_t max_streams_bidi = 256;
  uint64_t max_streams_uni = 16;
  // What a connection may hold for data its application has not read (bytes received, and
  // what the QUIC library keeps for pieces out of order): past the first, the connection is
  // closed; past the second, over all of the endpoint's connections, the one that holds the
  // most. The first is above what the largest windows let an honest peer send unread
  // (max_conn_window, plus a partly used block per stream).
  uint64_t recv_budget_conn = 40u << 20;
  uint64_t recv_budget_endpoint = 64u << 20;
};

struct EndpointConfig {
  identity::IdentityKey key;
  std::vector<Bytes> alpns;  // offered to incoming connections, in order
  std::vector<UdpAddr> bind_addrs;
  TransportSettings transport;
  // Relay servers to list in the address (relays are not provided on this platform).
  std::vector<std::string> relay_urls;
  // Connections taken at once from one source address, and from one peer key (known once its
  // handshake is done). At a cap the oldest idle one of that address or key is closed to make
  // room: the newcomer is never the one turned away.
  size_t max_conns_per_address = 1024;
  size_t max_conns_per_key = 512;
};

// How a connection ended, as far as this side knows.
struct CloseInfo {
  enum class Kind {
    LocalApplication,  // close() here (or the last handle went)
    PeerApplication,   // the peer's application CONNECTION_CLOSE
    PeerTransport,     // the peer's transport CONNECTION_CLOSE (code = transport error)
    LocalError,        // a protocol / TLS failure detected here
    IdleTimeout,
    EndpointClosed,
  };
  Kind kind = Kind::LocalApplication;
  uint64_t code = 0;
  Bytes reason;
  std::string describe() const;
};

struct PathInfo {
  UdpAddr remote;
  bool closed = false;
};

namespace detail {
struct EndpointCore;
struct ConnCore;
struct StreamCore;
struct EndpointRef;
struct ConnRef;
struct IncomingRef;
struct SendRef;
struct RecvRef;
struct Access;
}  // namespace detail

class Connection;

class SendStream {
 public:
  SendStream() = default;
  // Queues every byte (waits while the peer's flow-control credit is used up).
  Task<Result<void>> write_all(std::span<const uint8_t> data) const;
  // The same, taking the buffer over instead of copying it.
  Task<Result<void>> write_all(Bytes&& data) const;
  // The peer reads the end of the stream after the data.
  Task<Result<void>> finish() const;
  void reset(uint64_t code) const;
  int64_t id() const;
  explicit operator bool() const { return ref_ != nullptr; }


 private:
  friend struct detail::Access;
  friend struct detail::ConnCore;
  friend class Connection;
  std::shared_ptr<detail::SendRef> ref_;
};

class RecvStream {
 public:
  RecvStream() = default;
  // Exactly n bytes; an error also when the stream ends first.
  Task<Result<Bytes>> read_exact(std::size_t n) const;
  // One chunk of 1..max bytes, or nullopt at the end of the stream.
  Task<Result<std::optional<Bytes>>> read_chunk(std::size_t max) const;
  // The same, giving back a chunk read before (its bytes are dropped): the stream fills its
  // storage again, so a reader in a loop takes no fresh memory.
  Task<Result<std::optional<Bytes>>> read_chunk(std::size_t max, Bytes spent) const;
  // Everything up to the end; an error when more than limit bytes arrive.
  Task<Result<Bytes>> read_to_end(std::size_t limit) const;
  void stop(uint64_t code) const;
  int64_t id() const;
  explicit operator bool() const { return ref_ != nullptr; }


 private:
  friend struct detail::Access;
  friend struct detail::ConnCore;
  friend class Connection;
  std::shared_ptr<detail::RecvRef> ref_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;
  // The peer's Ed25519 key (from its certificate, checked by the handshake).
  identity::Bytes32 remote_id() const;
  // The same key as an identity key; empty until the handshake checked it.
  std::optional<identity::PublicKey> remote_key() const;
  Bytes alpn() const;
  std::vector<PathInfo> paths() const;
  UdpAddr remote_address() const;
  bool is_client() const;

  Task<Result<BiStream>> open_bi() const;
  Task<Result<BiStream>> accept_bi() const;

  // Application CONNECTION_CLOSE with code and reason; idempotent.
  void close(uint64_t code, std::span<const uint8_t> reason) const;
  void close(uint64_t code, std::string_view reason) const {
    close(code, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  }
  // Completes when the connection is closed by either side, by error or by idle timeout.
  Task<CloseInfo> closed() const;
  // Set once the connection is closed.
  std::optional<CloseInfo> close_info() const;
  uint64_t stable_id() const;
  explicit operator bool() const { return ref_ != nullptr; }


 private:
  friend struct detail::Access;
  friend struct detail::ConnCore;
  friend struct detail::EndpointCore;
  friend class Incoming;
  friend class Connecting;
  friend class Endpoint;
  std::shared_ptr<detail::ConnRef> ref_;
};

// An accepted attempt whose handshake is still running.
class Connecting {
 public:
  Connecting() = default;
  // The connection once the handshake completed (the client's certificate checked).
  Task<Result<Connection>> wait() const;


 private:
  friend struct detail::Access;
  friend class Incoming;
  std::shared_ptr<detail::ConnRef> ref_;
};

// An incoming connection attempt, not yet accepted. Dropping it refuses the attempt.
class Incoming {
 public:
  Incoming() = default;
  Result<Connecting> accept() const;
  UdpAddr remote_address() const;
  void refuse() const;


 private:
  friend struct detail::Access;
  friend struct detail::EndpointCore;
  std::shared_ptr<detail::IncomingRef> ref_;
};

class Endpoint {
 public:
  Endpoint() = default;
  // Binds one UDP socket per address on the runtime; errors carry the OS text.
  [[nodiscard]] static Result<Endpoint> bind(const rt::Handle& runtime, EndpointConfig config);

  // The next incoming attempt, or nullopt once the endpoint is closed.
  Task<std::optional<Incoming>> accept() const;
  // Dials addr and waits for the handshake; the server must prove the key `expected_id`.
  Task<Result<Connection>> connect(UdpAddr addr, identity::Bytes32 expected_id, Bytes alpn) const;

  identity::Bytes32 id() const;
  // The bound socket addresses (with the ports the OS chose).
  std::vector<UdpAddr> local_addrs() const;
  std::vector<std::string> relay_urls() const;
  void close() const;
  bool is_closed() const;
  explicit operator bool() const { return ref_ != nullptr; }


 private:
  friend struct detail::Access;
  friend struct detail::EndpointCore;
  std::shared_ptr<detail::EndpointRef> ref_;
};

}  // namespace qev::net::quic
