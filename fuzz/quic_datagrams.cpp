// Feeds arbitrary datagrams to a bound QUIC endpoint that also holds a live connection:
// routing by connection ID, Initial handling, Version Negotiation and Stateless Reset, the
// accept queue. The first input byte picks the source address and whether a connection ID
// the endpoint knows is spliced in, so packets also reach the connection's ngtcp2 state.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "net/quic/core.hpp"
#include "net/quic/quic.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"

namespace quic = qev::net::quic;
namespace rt = qev::rt;

namespace {

struct World {
  std::shared_ptr<rt::Runtime> runtime;
  quic::Endpoint target, peer;
  quic::Connection conn;  // peer dialled target
  std::shared_ptr<quic::detail::EndpointCore> core;
  quic::UdpAddr peer_addr;

  World() {
    runtime = *rt::Runtime::create(1, "qev-fuzz-quic");
    auto bind = [&](const qev::identity::IdentityKey& k) {
      quic::EndpointConfig cfg{k, {quic::Bytes{'f'}}, {quic::UdpAddr(asio::ip::address_v4::loopback(), 0)}, {}, {}};
      auto ep = quic::Endpoint::bind(runtime->handle(), cfg);
      if (!ep) std::abort();
      return *ep;
    };
    auto kt = qev::identity::generate();
    target = bind(kt);
    peer = bind(qev::identity::generate());
    peer_addr = peer.local_addrs()[0];
    // Accept the first attempt (the live connection), then refuse every other one.
    runtime->spawn([](quic::Endpoint ep) -> rt::Task<void> {
      int n = 0;
      while (auto inc = co_await ep.accept()) {
        if (++n % 2 == 0) {
          inc->refuse();
          continue;
        }
        auto c = inc->accept();
        if (!c) continue;
        rt::Handle::current()->spawn([](quic::Connecting c) -> rt::Task<void> {
          auto conn = co_await c.wait();
          if (!conn) co_return;
          while (auto bi = co_await conn->accept_bi()) (void)co_await bi->recv.read_to_end(4096);
        }(*c));
      }
    }(target));
    auto c = runtime->block_on(peer.connect(target.local_addrs()[0], kt.public_key().bytes(), quic::Bytes{'f'}));
    if (!c) std::abort();
    conn = *c;
    core = quic::detail::Access::ref(target)->core;
  }
};

World& world() {
  static World* w = new World();  // lives for the whole run; the OS reclaims it
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1600) return 0;
  auto& w = world();
  const uint8_t mode = data[0];
  std::vector<uint8_t> pkt(data + 1, data + size);
  quic::UdpAddr from = (mode & 1) ? w.peer_addr : quic::UdpAddr(asio::ip::address_v4::loopback(), 40000 + (mode >> 4));
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(*w.core->strand, [&] {
    auto& ep = *w.core;
    if ((mode & 2) && !ep.cids.empty()) {
      // Splice a known connection ID where a short (or, with bit 2, a long) header has it.
      const auto& cid = ep.cids.begin()->first;
      size_t at = (mode & 4) ? 6 : 1;
      if (pkt.size() >= at + cid.size()) {
        std::memcpy(pkt.data() + at, cid.data(), cid.size());
        if (mode & 4) {
          pkt[0] |= 0x80;
          pkt[5] = static_cast<uint8_t>(cid.size());
        } else {
          pkt[0] &= 0x7f;
        }
      }
    }
    if (!ep.socks.empty() && ep.socks[0].sock) {
      ep.on_datagram(0, from, pkt.data(), pkt.size());
      auto t = std::move(ep.touched);
      ep.touched.clear();
      for (auto& c : t) c->flush();
    }
    done.set_value();
  });
  fut.wait();
  return 0;
}
