// Placeholder until the ngtcp2 engine lands: everything fails with a clear text.
#include "net/quic/quic.hpp"

namespace qev::net::quic {
namespace detail {
struct EndpointRef {};
struct ConnRef {};
struct IncomingRef {};
struct SendRef {};
struct RecvRef {};
}  // namespace detail

namespace {
Error unavailable() { return Error{Error::Kind::Other, "QUIC engine not built yet"}; }
}  // namespace

std::string CloseInfo::describe() const { return "closed"; }

Task<Result<void>> SendStream::write_all(std::span<const uint8_t>) const { co_return std::unexpected(unavailable()); }
Task<Result<void>> SendStream::finish() const { co_return std::unexpected(unavailable()); }
void SendStream::reset(uint64_t) const {}
int64_t SendStream::id() const { return -1; }

Task<Result<Bytes>> RecvStream::read_exact(std::size_t) const { co_return std::unexpected(unavailable()); }
Task<Result<std::optional<Bytes>>> RecvStream::read_chunk(std::size_t) const { co_return std::unexpected(unavailable()); }
Task<Result<Bytes>> RecvStream::read_to_end(std::size_t) const { co_return std::unexpected(unavailable()); }
void RecvStream::stop(uint64_t) const {}
int64_t RecvStream::id() const { return -1; }

identity::Bytes32 Connection::remote_id() const { return {}; }
Bytes Connection::alpn() const { return {}; }
std::vector<PathInfo> Connection::paths() const { return {}; }
UdpAddr Connection::remote_address() const { return {}; }
bool Connection::is_client() const { return false; }
Task<Result<BiStream>> Connection::open_bi() const { co_return std::unexpected(unavailable()); }
Task<Result<BiStream>> Connection::accept_bi() const { co_return std::unexpected(unavailable()); }
void Connection::close(uint64_t, std::span<const uint8_t>) const {}
Task<CloseInfo> Connection::closed() const { co_return CloseInfo{}; }
std::optional<CloseInfo> Connection::close_info() const { return CloseInfo{}; }
uint64_t Connection::stable_id() const { return 0; }

Task<Result<Connection>> Connecting::wait() const { co_return std::unexpected(unavailable()); }

Result<Connecting> Incoming::accept() const { return std::unexpected(unavailable()); }
UdpAddr Incoming::remote_address() const { return {}; }
void Incoming::refuse() const {}

Result<Endpoint> Endpoint::bind(const rt::Handle&, EndpointConfig) { return std::unexpected(unavailable()); }
Task<std::optional<Incoming>> Endpoint::accept() const { co_return std::nullopt; }
Task<Result<Connection>> Endpoint::connect(UdpAddr, identity::Bytes32, Bytes) const {
  co_return std::unexpected(unavailable());
}
identity::Bytes32 Endpoint::id() const { return {}; }
std::vector<UdpAddr> Endpoint::local_addrs() const { return {}; }
std::vector<std::string> Endpoint::relay_urls() const { return {}; }
void Endpoint::close() const {}
bool Endpoint::is_closed() const { return true; }

}  // namespace qev::net::quic
