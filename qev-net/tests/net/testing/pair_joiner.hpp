#pragma once
// A test-only joining machine: a QUIC client on the project's endpoint that speaks the joiner's
// side of the pairing wire (Hello, Spake1, Confirm) with the test SPAKE2 initiator (side A).
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "net/pairing/wire.hpp"
#include "net/rt/rt.hpp"
#include "net/testing/spake_initiator.hpp"
#include "proto/identity.hpp"

namespace qev::pairtest {

namespace ep = net::endpoint;
namespace wire = net::pairing::wire;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline void put_u64(Bytes& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

inline Bytes hello_body(std::string_view subnet, uint64_t step, std::optional<wire::Intro> intro = std::nullopt) {
  Bytes b{1};
  wire::put_bytes(b, subnet);
  put_u64(b, step);
  if (intro) {
    wire::put_bytes(b, intro->label);
    wire::put_bytes(b, intro->machine_id);
  }
  return b;
}

inline Bytes spake1_body(std::span<const uint8_t> msg) {
  Bytes b{3};
  wire::put_bytes(b, msg);
  return b;
}

inline Bytes confirm_body(std::span<const uint8_t> tag) {
  Bytes b{5};
  b.insert(b.end(), tag.begin(), tag.end());
  return b;
}

inline std::shared_ptr<rt::Runtime> make_runtime(const char* name) {
  auto r = rt::Runtime::create(2, name);
  if (!r) throw std::runtime_error("runtime: " + r.error().message());
  return *r;
}

// One joining machine with its own run-time and endpoint; every operation blocks the caller.
class Joiner {
 public:
  Joiner() : rt_(make_runtime("qev-test-joiner")), key_(identity::generate()) {
    ep::EndpointOptions o{key_, ep::RelayChoice::Disabled(), true, {ep::alpn_bytes(ep::ALPN_NET)},
                          ep::BindMode::LoopbackOnly()};
    auto bound = rt_->block_on(ep::bind(std::move(o)));
    if (!bound) throw std::runtime_error("joiner bind: " + bound.error().message());
    endpoint_ = *bound;
  }
  ~Joiner() {
    stream_.reset();
    conn_.reset();
    endpoint_.reset();
    rt_.reset();
  }

  identity::PublicKey public_key() const { return identity::public_key(key_); }
  std::string hex() const { return identity::public_key_hex(public_key()); }
  // Why the last connect failed (empty when it did not).
  const std::string& connect_error() const { return connect_error_; }
  // The last connection made (also when its stream could not be opened).
  const ep::Connection& connection() const {
    if (!conn_) throw std::runtime_error("joiner never connected");
    return *conn_;
  }

  // Connects with "qev-core/pair/0" and opens the pairing stream; false when refused.
  bool connect(const ep::AddressCard& card) {
    auto conn = rt_->block_on(ep::connect(*endpoint_, card, ep::alpn_bytes(ep::ALPN_PAIR)));
    if (!conn) {
      connect_error_ = conn.error().message();
      return false;
    }
    conn_ = *conn;
    auto bi = rt_->block_on([](ep::Connection c) -> rt::Task<net::quic::Result<ep::BiStream>> {
      co_return co_await c.open_bi();
    }(*conn_));
    if (!bi) return false;
    stream_ = *bi;
    return true;
  }

  bool send(const Bytes& body) {
    return rt_->block_on([](ep::SendStream s, Bytes b) -> rt::Task<bool> {
             auto w = co_await wire::write_frame(s, b);
             co_return w.has_value();
           }(stream_->send, body));
  }

  bool send_raw(const Bytes& bytes) {
    return rt_->block_on([](ep::SendStream s, Bytes b) -> rt::Task<bool> {
             auto w = co_await s.write_all(b);
             co_return w.has_value();
           }(stream_->send, bytes));
  }

  void finish() {
    (void)rt_->block_on([](ep::SendStream s) -> rt::Task<bool> {
      auto f = co_await s.finish();
      co_return f.has_value();
    }(stream_->send));
  }

  // The next frame, or an I/O error "no frame in time" after the wait. Every body read is
  // kept as it arrived (received()).
  wire::Result<wire::PairMsg> recv(std::chrono::milliseconds wait = 5000ms) {
    auto r = rt_->block_on([](ep::RecvStream s, std::chrono::milliseconds wait)
                               -> rt::Task<std::optional<wire::Result<Bytes>>> {
      auto op = rt::with_timeout(wait, read_body(s));
      co_return co_await std::move(op);
    }(stream_->recv, wait));
    if (!r) return std::unexpected(wire::PairingError::io("no frame in time"));
    if (!*r) return std::unexpected(r->error());
    received_.push_back(**r);
    return wire::decode_msg(received_.back());
  }

  // The bodies of every frame received so far, byte for byte.
  const std::vector<Bytes>& received() const { return received_; }

  // True when the host finished its side: the next read reports the end of the stream.
  bool at_end(std::chrono::milliseconds wait = 5000ms) {
    auto r = rt_->block_on([](ep::RecvStream s, std::chrono::milliseconds wait) -> rt::Task<int> {
      auto op = rt::with_timeout(wait, s.read_chunk(1));
      auto got = co_await std::move(op);
      if (!got) co_return 0;              // nothing in time
      if (!*got) co_return 0;             // stream error
      co_return (*got)->has_value() ? 0 : 1;  // nullopt chunk: the end
    }(stream_->recv, wait));
    return r == 1;
  }

  // How the connection ended, or none when it is still open after the wait.
  std::optional<net::quic::CloseInfo> wait_closed(ep::Connection c, std::chrono::milliseconds wait = 5000ms) {
    return rt_->block_on([](ep::Connection c, std::chrono::milliseconds wait) -> rt::Task<std::optional<net::quic::CloseInfo>> {
      auto op = rt::with_timeout(wait, c.closed());
      co_return co_await std::move(op);
    }(std::move(c), wait));
  }

  void close() { close_with(0, "done"); }
  // Tells the host to stop sending on the pairing stream (STOP_SENDING).
  void stop_reading(uint64_t code) {
    if (stream_) stream_->recv.stop(code);
  }
  // Closes with a code and reason of the joiner's choosing (the host sees them in its errors).
  void close_with(uint64_t code, std::string_view reason) {
    if (conn_) conn_->close(code, reason);
    stream_.reset();
  }

  // The whole joiner side after a Hello that the host announced: SPAKE2 with the code of
  // (seed, step) and a Confirm (a wrong one when `corrupt_confirm`). Returns the host's reply
  // to the Confirm, or the first failure.
  struct Exchange {
    wire::Result<wire::PairMsg> announce = std::unexpected(wire::PairingError::io("not run"));
    wire::Result<wire::PairMsg> spake2 = std::unexpected(wire::PairingError::io("not run"));
    wire::Result<wire::PairMsg> done = std::unexpected(wire::PairingError::io("not run"));
    wire::Result<wire::PairMsg> seed = std::unexpected(wire::PairingError::io("not run"));
  };
  Exchange pair(std::string_view subnet, uint64_t step, const wire::Seed& seed, const identity::PublicKey& host,
                std::optional<wire::Intro> intro = std::nullopt, bool corrupt_confirm = false) {
    Exchange x;
    if (!send(hello_body(subnet, step, intro))) return x;
    x.announce = recv();
    return finish_pair(std::move(x), subnet, step, seed, host, corrupt_confirm);
  }

  // The rest of pair() once the Hello was sent and its reply is in x.announce.
  Exchange finish_pair(Exchange x, std::string_view subnet, uint64_t step, const wire::Seed& seed,
                       const identity::PublicKey& host, bool corrupt_confirm = false) {
    if (!x.announce || !x.announce->is<wire::Announce>()) return x;
    net::pairing::transcript::TranscriptContext ctx{std::string(subnet), x.announce->get<wire::Announce>()->epoch,
                                                    step, public_key(), host};
    testsupport::SpakeInitiator a(ctx, wire::ceremony_code(seed, step));
    if (!send(spake1_body(a.message()))) return x;
    x.spake2 = recv();
    if (!x.spake2 || !x.spake2->is<wire::Spake2>()) return x;
    const auto& s2 = *x.spake2->get<wire::Spake2>();
    auto key = a.finish(s2.msg);
    if (!key) return x;
    auto tag = a.confirm_tag(*key, s2.msg);
    if (corrupt_confirm) tag[0] ^= 1;
    if (stop_before_confirm_) stop_reading(9);
    if (!send(confirm_body(tag))) return x;
    if (stop_before_confirm_) return x;
    if (stop_after_confirm_) {
      stop_reading(9);
      return x;
    }
    x.done = recv();
    if (!x.done || !x.done->is<wire::Done>() || !x.done->get<wire::Done>()->ok) return x;
    x.seed = recv();
    return x;
  }

  rt::Runtime& runtime() { return *rt_; }
  // A joiner that goes away right after its Confirm: it stops reading before Done can arrive.
  void stop_after_confirm(bool on) { stop_after_confirm_ = on; }
  // A joiner that has stopped reading when its Confirm goes out: whatever the host answers
  // cannot reach it, so the host's next write fails.
  void stop_before_confirm(bool on) { stop_before_confirm_ = on; }

 private:
  // One frame body as the reader takes it: length first, checked before the body is read.
  static rt::Task<wire::Result<Bytes>> read_body(ep::RecvStream s) {
    auto len = co_await s.read_exact(4);
    if (!len) co_return std::unexpected(wire::PairingError::io("read len: " + len.error().message()));
    const uint32_t n = (uint32_t{(*len)[0]} << 24) | (uint32_t{(*len)[1]} << 16) | (uint32_t{(*len)[2]} << 8) |
                       uint32_t{(*len)[3]};
    if (n == 0 || n > wire::MAX_FRAME_LEN) {
      co_return std::unexpected(wire::PairingError::protocol("frame length " + std::to_string(n) + " out of range"));
    }
    auto body = co_await s.read_exact(n);
    if (!body) co_return std::unexpected(wire::PairingError::io("read body: " + body.error().message()));
    co_return std::move(*body);
  }

  std::vector<Bytes> received_;
  bool stop_after_confirm_ = false;
  bool stop_before_confirm_ = false;
  std::shared_ptr<rt::Runtime> rt_;
  identity::IdentityKey key_;
  std::optional<ep::Endpoint> endpoint_;
  std::optional<ep::Connection> conn_;
  std::string connect_error_;
  std::optional<ep::BiStream> stream_;
};

}  // namespace qev::pairtest
