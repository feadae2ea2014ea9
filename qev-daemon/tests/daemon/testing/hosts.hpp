#pragma once
// Hosts on loopback for the daemon's unit tests, with hooks that record their calls.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "daemon/host/nethost.hpp"
#include "daemon/host/seedproofx.hpp"
#include "store/roster.hpp"

namespace testhosts {

using namespace qev;
using namespace qev::nethost;

inline NetHost start(const identity::IdentityKey& id, std::optional<std::vector<MeshSubnet>> subnets) {
  NetHostConfig cfg{net::endpoint::RelayChoice::Disabled(), id};
  if (subnets) cfg.subnets = SubnetsProvider([list = *subnets] { return list; });
  cfg.bind = net::endpoint::BindMode::LoopbackOnly();
  cfg.local_discovery_off = true;
  auto h = NetHost::start(std::move(cfg));
  if (!h) fatal("net host start: " + h.error().message());
  return std::move(*h);
}

inline MeshSubnet subnet(std::string name, uint8_t seed, uint64_t epoch) {
  return MeshSubnet{std::move(name), Bytes(20, seed), std::nullopt, epoch};
}

// What one side's hooks saw.
struct Recorder {
  MemberStatus answer = MemberStatus::Unknown;
  RosterSnapshot to_send;
  Mutex<std::vector<std::string>> calls;  // "snapshot", "apply", "lookup", "adopt"
  Mutex<std::vector<RosterSnapshot>> applied;
  Mutex<std::vector<std::tuple<std::string, Bytes, uint64_t>>> adopted;
  Mutex<std::vector<ProvenSet>> snapshot_proven;

  std::vector<std::string> call_log() { return *calls.lock(); }
};

inline RosterHooks hooks_for(std::shared_ptr<Recorder> r) {
  RosterHooks h;
  h.snapshot = [r](const ProvenSet& proven, const Json&) {
    r->calls.lock()->push_back("snapshot");
    r->snapshot_proven.lock()->push_back(proven);
    return r->to_send;
  };
  h.apply = [r](std::vector<roster::RosterEntry> m, std::vector<roster::Tombstone> t) {
    r->calls.lock()->push_back("apply");
    r->applied.lock()->push_back(RosterSnapshot{std::move(m), std::move(t)});
  };
  h.lookup = [r](const std::string&, const std::string&) {
    r->calls.lock()->push_back("lookup");
    return r->answer;
  };
  h.adopt_seed = [r](const std::string& s, std::span<const uint8_t> seed, uint64_t e) {
    r->calls.lock()->push_back("adopt");
    r->adopted.lock()->emplace_back(s, Bytes(seed.begin(), seed.end()), e);
    return false;
  };
  return h;
}

inline bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return probe();
}

inline size_t conn_count(const NetHost& h) { return h.shared()->conns.lock()->size(); }

inline std::optional<ProvenSet> proven_of_first(const NetHost& h) {
  auto c = h.shared()->conns.lock();
  if (c->empty()) return std::nullopt;
  return c->begin()->second.proven;
}

inline std::string hex_of(const identity::IdentityKey& id) {
  return identity::public_key_hex(identity::public_key(id));
}

// Hooks over one in-memory roster, as an embedding daemon would install them: the own entry
// in every proven subnet, then the proven subnets' members and tombstones.
using SharedRoster = std::shared_ptr<Mutex<roster::RosterStore>>;
inline RosterHooks roster_hooks(SharedRoster r, std::string own_hex) {
  RosterHooks h;
  h.snapshot = [r, own_hex](const ProvenSet& proven, const Json& card) {
    auto g = r->lock();
    std::optional<Json> addr;
    if (!card.is_null()) addr = card;
    for (const auto& n : proven) g->upsert_parts(n, own_hex, "lbl", "mid", addr, "1700000000", 5);
    RosterSnapshot out;
    for (const auto& n : proven) {
      auto part = g->for_subnet(n);
      for (auto& m : part.members) out.members.push_back(std::move(m));
      for (auto& t : part.tombstones) out.tombstones.push_back(std::move(t));
    }
    return out;
  };
  h.apply = [r](std::vector<roster::RosterEntry> m, std::vector<roster::Tombstone> t) {
    auto g = r->lock();
    for (auto& e : m) (void)g->upsert(std::move(e));
    for (const auto& x : t) g->tombstone(x.subnet, x.pubkey_hex, x.stamp);
  };
  h.lookup = [r](const std::string& subnet, const std::string& peer) {
    auto g = r->lock();
    if (g->is_tombstoned(subnet, peer)) return MemberStatus::Tombstoned;
    return g->get(subnet, peer) ? MemberStatus::Member : MemberStatus::Unknown;
  };
  h.adopt_seed = [](const std::string&, std::span<const uint8_t>, uint64_t) { return false; };
  return h;
}

// Runs fn on a thread with a small stack, so that recursion on peer input shows as a crash
// instead of hiding in an 8 MiB default. Sanitizers make frames larger, hence more room there.
inline void on_small_stack(const std::function<void()>& fn) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kStack = 1u << 20;
#else
  constexpr size_t kStack = 256u << 10;
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t t;
  auto* f = new std::function<void()>(fn);
  auto body = [](void* p) -> void* {
    auto* g = static_cast<std::function<void()>*>(p);
    (*g)();
    delete g;
    return nullptr;
  };
  if (pthread_create(&t, &attr, body, f) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

namespace sp = net::mesh::seedproof;
namespace ep = net::endpoint;

inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes frame_of(const Bytes& body) {
  Bytes f = be32(static_cast<uint32_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A peer that speaks the mesh protocol by hand from its own endpoint and run-time, so that
// a test can stop, stall or lie at any point of the exchange.
class RawPeer {
 public:
  RawPeer() : id_(identity::generate()) {
    auto made = rt::Runtime::create(1, "qev-raw-peer");
    if (!made) fatal("raw peer run-time");
    rt_ = std::move(*made);
    ep::EndpointOptions o{id_, ep::RelayChoice::Disabled(), true, {ep::alpn_bytes(ep::ALPN_NET)},
                          ep::BindMode::LoopbackOnly()};
    auto b = rt_->block_on(ep::bind(std::move(o)));
    if (!b) fatal("raw peer bind: " + b.error().message());
    ep_ = std::move(*b);
  }
  ~RawPeer() { rt_.reset(); }

  template <class T>
  T run(rt::Task<T> t) {
    return rt_->block_on(std::move(t));
  }
  const rt::Runtime& runtime() const { return *rt_; }
  const ep::Endpoint& endpoint() const { return ep_; }
  identity::PublicKey key() const { return identity::public_key(id_); }
  std::string hex() const { return identity::public_key_hex(key()); }
  ep::AddressCard card() const { return ep::own_addr(ep_); }

  std::optional<ep::Connection> connect(const ep::AddressCard& to) {
    auto c = run(ep::connect_net(ep_, to));
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  // How a connection ended, waiting for it up to `limit`.
  std::optional<net::quic::CloseInfo> closed(const ep::Connection& c, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto wait = c.closed();
    auto r = run(rt::with_timeout(limit, std::move(wait)));
    if (!r) return std::nullopt;
    return *r;
  }

  static rt::Task<bool> write(const ep::SendStream& s, Bytes b) {
    auto r = co_await s.write_all(b);
    co_return r.has_value();
  }

  // The proof entries a scripted side sends for one subnet (own_proofs by default).
  using ProofsFn = std::function<std::vector<sp::ProofEntry>(const seedproofx::SubnetKeys&, sp::MeshRole)>;
  static std::vector<sp::ProofEntry> proofs_of(const ProofsFn& fn, const seedproofx::SubnetKeys& k, sp::MeshRole role) {
    return fn ? fn(k, role) : seedproofx::own_proofs(k, role);
  }

  // Dialer side up to and including both sides' proofs; the stream is left for the caller.
  // With extra_bytes, once the host has answered the hello, another stream is opened and
  // that many bytes are written on it (the write ends only if the host makes room).
  static rt::Task<std::optional<ep::BiStream>> prove_as_dialer(ep::Connection c, identity::PublicKey own,
                                                               std::vector<MeshSubnet> subs, size_t extra_bytes = 0,
                                                               ProofsFn proofs = {}) {
    auto peer = identity::public_key_from_bytes(c.remote_id());
    if (!peer) co_return std::nullopt;
    auto bi = co_await c.open_bi();
    if (!bi) co_return std::nullopt;
    const sp::Nonce nonce = seedproofx::fresh_nonce();
    sp::SeedProofMsg::Hello hello{nonce, {}};
    for (const auto& s : subs) hello.names.push_back(s.name);
    Bytes out1 = frame_of(sp::encode_msg(sp::SeedProofMsg{hello}));
    auto op1 = write(bi->send, std::move(out1));
    if (!co_await std::move(op1)) co_return std::nullopt;
    auto reply = co_await seedproofx::read_frame(bi->recv, seedproofx::MAX_FRAME);
    if (!reply) co_return std::nullopt;
    auto msg = sp::decode_msg(*reply);
    if (!msg) co_return std::nullopt;
    auto* h = std::get_if<sp::SeedProofMsg::Hello>(&msg->msg);
    if (!h) co_return std::nullopt;
    if (extra_bytes) {
      auto extra = co_await c.open_bi();
      if (!extra) co_return std::nullopt;
      auto op = write(extra->send, Bytes(extra_bytes, 0xee));
      (void)co_await std::move(op);  // a refused stream may also end the write with its reset
    }
    auto idx = seedproofx::index_subnets(subs);
    auto keys = seedproofx::proof_contexts(h->names, idx, own, *peer, nonce, h->nonce);
    if (!keys) co_return std::nullopt;
    for (const auto& k : *keys) {
      sp::SeedProofMsg m{sp::SeedProofMsg::Proofs{proofs_of(proofs, k, sp::MeshRole::Dialer)}};
      Bytes out2 = frame_of(sp::encode_msg(m));
    auto op2 = write(bi->send, std::move(out2));
    if (!co_await std::move(op2)) co_return std::nullopt;
    }
    for (size_t i = 0; i < keys->size(); ++i) {
      auto f = co_await seedproofx::read_frame(bi->recv, seedproofx::MAX_FRAME);
      if (!f) co_return std::nullopt;
    }
    co_return std::move(*bi);
  }

  // Acceptor side of one incoming connection: proofs, then the given snapshot body as the
  // answer to the dialer's, and the given grants body (no grants by default). True when the
  // script ran to its end.
  static rt::Task<bool> serve_as_acceptor(ep::Endpoint e, identity::PublicKey own, std::vector<MeshSubnet> subs,
                                          Bytes snapshot_body, ProofsFn proofs = {}, Bytes grants_body = Bytes(4, 0)) {
    auto inc = co_await ep::accept(e);
    if (!inc) co_return false;
    auto connecting = inc->accept();
    if (!connecting) co_return false;
    auto c = co_await connecting->wait();
    if (!c) co_return false;
    auto peer = identity::public_key_from_bytes(c->remote_id());
    auto bi = co_await c->accept_bi();
    if (!bi || !peer) co_return false;
    auto first = co_await seedproofx::read_frame(bi->recv, seedproofx::MAX_FRAME);
    if (!first) co_return false;
    auto msg = sp::decode_msg(*first);
    auto* h = msg ? std::get_if<sp::SeedProofMsg::Hello>(&msg->msg) : nullptr;
    if (!h) co_return false;
    auto idx = seedproofx::index_subnets(subs);
    auto common = seedproofx::common_names(h->names, idx);
    const sp::Nonce nonce = seedproofx::fresh_nonce();
    Bytes out3 = frame_of(sp::encode_msg(sp::SeedProofMsg{sp::SeedProofMsg::Hello{nonce, common}}));
    auto op3 = write(bi->send, std::move(out3));
    if (!co_await std::move(op3)) co_return false;
    auto keys = seedproofx::proof_contexts(common, idx, *peer, own, h->nonce, nonce);
    if (!keys) co_return false;
    for (size_t i = 0; i < keys->size(); ++i) {
      if (!co_await seedproofx::read_frame(bi->recv, seedproofx::MAX_FRAME)) co_return false;
    }
    for (const auto& k : *keys) {
      sp::SeedProofMsg m{sp::SeedProofMsg::Proofs{proofs_of(proofs, k, sp::MeshRole::Acceptor)}};
      Bytes out4 = frame_of(sp::encode_msg(m));
    auto op4 = write(bi->send, std::move(out4));
    if (!co_await std::move(op4)) co_return false;
    }
    if (!co_await seedproofx::read_frame(bi->recv, seedproofx::MAX_FRAME)) co_return false;
    Bytes out5 = frame_of(snapshot_body);
    auto op5 = write(bi->send, std::move(out5));
    if (!co_await std::move(op5)) co_return false;
    (void)co_await seedproofx::read_frame(bi->recv, seedproofx::MAX_FRAME);
    Bytes out6 = frame_of(grants_body);
    auto op6 = write(bi->send, std::move(out6));
    if (!co_await std::move(op6)) co_return false;
    (void)co_await bi->send.finish();
    (void)co_await bi->recv.read_to_end(1 << 20);
    co_return true;
  }

 private:
  identity::IdentityKey id_;
  std::shared_ptr<rt::Runtime> rt_;
  ep::Endpoint ep_;
};

// A roster body of one member whose address field is the given text.
inline Bytes member_with_address(const std::string& subnet, const std::string& addr) {
  auto text = [](Bytes& out, std::string_view s) {
    Bytes l = be32(static_cast<uint32_t>(s.size()));
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), s.begin(), s.end());
  };
  Bytes b = be32(1);
  text(b, std::string(64, 'e'));
  text(b, subnet);
  text(b, "deep");
  text(b, "mid");
  text(b, addr);
  text(b, "1700000000");
  b.insert(b.end(), 8, 0);
  Bytes z = be32(0);
  b.insert(b.end(), z.begin(), z.end());
  return b;
}

inline std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace testhosts
