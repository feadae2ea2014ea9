/*
 * Runs a mutual seed-proof handshake between a dialer and an acceptor on one bidirectional stream,
 * then may swap roster snapshots and seed grants. exchange opens or accepts the stream, builds
 * RoleInputs and hands off to run_dialer or run_acceptor. Each side sends a Hello with a nonce and
 * subnet names, derives per-subnet proof contexts from both keys and both nonces, swaps one Proofs
 * message per common subnet, and judges each subnet as proven, stale or rejected. In every phase
 * the dialer writes first and the acceptor reads first, so the two sides never both wait. Every
 * message is a 4-byte big-endian length frame, and bodies use big-endian counts and
 * length-prefixed fields that Reader reads back.
 */
#include "seedproofx.hpp"

#include <algorithm>

#include "fatal.hpp"

namespace qev::seedproofx {

namespace {

// Big-endian, most significant byte first: 0x01020304 goes out as 01 02 03 04, which is the order
// Reader::u32 expects.
void put_u32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_u64(Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// Length-prefixed field: a 4-byte count, then the raw bytes. For example, "ab" becomes 00 00 00 02
// 61 62.
void put_bytes(Bytes& out, std::span<const uint8_t> b) {
  put_u32(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}
// Text is written without a UTF-8 check; on the receiving side Reader::text enforces UTF-8.
void put_text(Bytes& out, std::string_view s) {
  put_bytes(out, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Reads from the front of a body; every read fails once the body is short.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  std::optional<uint32_t> u32() {
    // pos_ only advances after a successful size check, so it never passes b_.size() and this
    // subtraction cannot wrap.
    if (b_.size() - pos_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b_[pos_ + i];
    pos_ += 4;
    return v;
  }
  std::optional<uint64_t> u64() {
    if (b_.size() - pos_ < 8) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b_[pos_ + i];
    pos_ += 8;
    return v;
  }
  // The 4-byte count is consumed even when fewer bytes follow. Every caller here abandons the
  // whole body at the first failed read, so the reader is never used after a failure.
  std::optional<std::span<const uint8_t>> bytes() {
    auto n = u32();
    if (!n || b_.size() - pos_ < *n) return std::nullopt;
    auto s = b_.subspan(pos_, *n);
    pos_ += *n;
    return s;
  }
  // A field that is not valid UTF-8 fails like a short one, and the decoders then reject the
  // entire body.
  std::optional<std::string> text() {
    auto s = bytes();
    if (!s || !sp::valid_utf8(*s)) return std::nullopt;
    return std::string(s->begin(), s->end());
  }
  // The decoders check this last, so a body with bytes after its final field is refused.
  bool at_end() const { return pos_ == b_.size(); }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// With no hooks every subnet gets NoHooks, which verdict treats the same as Member.
MemberStatus status_of(const std::optional<RosterHooks>& hooks, const std::string& subnet,
                                      const std::string& peer_hex) {
  if (!hooks) return MemberStatus::NoHooks;
  return hooks->lookup(subnet, peer_hex);
}

}  // namespace

// ---- pure pieces --------------------------------------------------------------------------

SubnetIndex index_subnets(const std::vector<MeshSubnet>& subnets) {
  SubnetIndex idx;
  // The index holds pointers into subnets, so that vector must outlive the index and must not
  // reallocate. exchange keeps both in its own frame.
  for (const auto& s : subnets) idx[s.name] = &s;  // later entries win
  return idx;
}

// Example: dialer names {"b","a","b","z"} against own {a,b} give {"a","b"}. Both sides then use
// this one sorted list, which proof_contexts, send_proofs and read_proofs need so that the i-th
// Proofs message pairs with the i-th subnet.
std::vector<std::string> common_names(const std::vector<std::string>& dialer_names, const SubnetIndex& own) {
  std::vector<std::string> out;
  for (const auto& n : dialer_names)
    if (own.contains(n)) out.push_back(n);
  // std::string compares by unsigned char values, i.e. by bytes.
  std::sort(out.begin(), out.end());
  // std::unique only merges neighbouring repeats, so it must come after the sort.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The nonce is the secret bytes of a newly generated identity, so each call gives a new value.
sp::Nonce fresh_nonce() {
  auto id = identity::generate();
  return identity::secret_bytes(id);
}

// Builds one SubnetKeys per name, in names order, and returns nullopt if any name is missing from
// own. Each context binds the name, the epoch, both keys, both nonces and a mesh key derived from
// seed, name and epoch. A subnet with a previous (seed, epoch) pair also gets a context for that
// older epoch.
std::optional<std::vector<SubnetKeys>> proof_contexts(const std::vector<std::string>& names, const SubnetIndex& own,
                                                      const identity::PublicKey& dialer_key,
                                                      const identity::PublicKey& acceptor_key,
                                                      const sp::Nonce& dialer_nonce, const sp::Nonce& acceptor_nonce) {
  std::vector<SubnetKeys> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = own.find(name);
    if (it == own.end()) return std::nullopt;
    const MeshSubnet& s = *it->second;
    // The lambda captures name and the nonces by reference; it is only called inside this
    // iteration.
    auto ctx = [&](std::span<const uint8_t> seed, uint64_t epoch) {
      return ProofContext{name,           epoch,          dialer_key, acceptor_key,
                          dialer_nonce,   acceptor_nonce, sp::mesh_key(seed, name, epoch)};
    };
    SubnetKeys k{name, ctx(s.seed, s.epoch), std::nullopt};
    if (s.previous) k.previous = ctx(s.previous->first, s.previous->second);
    out.push_back(std::move(k));
  }
  return out;
}

// Produces one entry for the current epoch, plus a second one when a previous epoch exists. The
// tags are made under own_role, and the peer verifies them by passing that same role as its
// peer_role.
std::vector<ProofEntry> own_proofs(const SubnetKeys& keys, MeshRole own_role) {
  std::vector<ProofEntry> out;
  out.push_back({keys.current.epoch, sp::proof_tag(keys.current, keys.current.mesh_key, own_role)});
  if (keys.previous) out.push_back({keys.previous->epoch, sp::proof_tag(*keys.previous, keys.previous->mesh_key, own_role)});
  return out;
}

// Member or NoHooks: a current proof gives Proven, only a previous-epoch proof gives Stale (the
// name then feeds grants_for), and neither gives Rejected. Tombstoned is rejected even with valid
// proofs. Unknown only accepts a current proof; a previous-epoch match is not enough.
ProofVerdict verdict(bool current_ok, bool previous_ok, MemberStatus status) {
  switch (status) {
    case MemberStatus::Member:
    case MemberStatus::NoHooks:
      if (current_ok) return ProofVerdict::Proven;
      return previous_ok ? ProofVerdict::Stale : ProofVerdict::Rejected;
    case MemberStatus::Tombstoned:
      return ProofVerdict::Rejected;
    case MemberStatus::Unknown:
      return current_ok ? ProofVerdict::Proven : ProofVerdict::Rejected;
  }
  // Reached only for a status outside the named enumerators, which is also rejected.
  return ProofVerdict::Rejected;
}

// keys[i] is paired with peer_entries[i], and a subnet with no entry list is judged against an
// empty one, so nothing matches. An entry counts only if its epoch equals the context's epoch and
// its tag verifies under the peer's role. Any entry in the list may match, so entry order does not
// matter.
ProofJudgement judge_proofs(const std::vector<SubnetKeys>& keys, const std::vector<std::vector<ProofEntry>>& peer_entries,
                            MeshRole peer_role, const std::string& peer_hex, const std::optional<RosterHooks>& hooks) {
  ProofJudgement j;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& k = keys[i];
    // It is static so the fallback reference stays valid for every iteration.
    static const std::vector<ProofEntry> none;
    const auto& entries = i < peer_entries.size() ? peer_entries[i] : none;
    auto matches = [&](const ProofContext& c) {
      return std::any_of(entries.begin(), entries.end(), [&](const ProofEntry& e) {
        return e.epoch == c.epoch && sp::verify_tag(c, c.mesh_key, peer_role, e.tag);
      });
    };
    bool current_ok = matches(k.current);
    // With no previous context, previous_ok is false without any verification.
    bool previous_ok = k.previous && matches(*k.previous);
    MemberStatus status = status_of(hooks, k.subnet, peer_hex);
    switch (verdict(current_ok, previous_ok, status)) {
      case ProofVerdict::Proven:
        j.proven.insert(k.subnet);
        break;
      case ProofVerdict::Stale:
        j.stale.push_back(k.subnet);
        break;
      case ProofVerdict::Rejected:
        break;
    }
  }
  return j;
}

// Returns nullopt only when nothing is proven or stale. A stale-only judgement still yields a
// value: proven {} with stale {"a"} returns an empty ProvenSet rather than nullopt.
std::optional<ProvenSet> outcome(const ProofJudgement& judgement) {
  if (judgement.proven.empty() && judgement.stale.empty()) return std::nullopt;
  return judgement.proven;
}

// ---- message bodies -----------------------------------------------------------------------

Bytes encode_snapshot(const std::vector<roster::RosterEntry>& members, const std::vector<roster::Tombstone>& tombstones) {
  // Layout: the member count, then per member pubkey, subnet, label, machine id, address JSON text
  // and last seen as text, then lease epoch as u64. After that come the tombstone count and, per
  // tombstone, pubkey, subnet and stamp. decode_snapshot reads the same order.
  Bytes out;
  put_u32(out, static_cast<uint32_t>(members.size()));
  for (const auto& m : members) {
    put_text(out, m.pubkey_hex);
    put_text(out, m.subnet);
    put_text(out, m.label);
    put_text(out, m.machine_id);
    std::string addr;
    // Empty address text on the wire means no address, and decode_snapshot maps empty back to
    // none.
    if (m.address) {
      try {
        addr = m.address->dump();
      } catch (const nlohmann::json::exception&) {
        addr.clear();  // not writable as JSON text: sent as no address
      }
    }
    put_text(out, addr);
    put_text(out, m.last_seen);
    put_u64(out, m.lease_epoch);
  }
  put_u32(out, static_cast<uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_text(out, t.pubkey_hex);
    put_text(out, t.subnet);
    put_text(out, t.stamp);
  }
  return out;
}

// A short field, invalid UTF-8 text, unparsable address JSON or any trailing byte rejects the
// whole snapshot; there is never a partial result.
std::optional<RosterSnapshot> decode_snapshot(std::span<const uint8_t> body) {
  Reader r(body);
  RosterSnapshot snap;
  auto members = r.u32();
  if (!members) return std::nullopt;
  // Counts come from the body itself; a large count over a short body fails at the first missing
  // field.
  for (uint32_t i = 0; i < *members; ++i) {
    roster::RosterEntry e;
    auto pk = r.text();
    if (!pk) return std::nullopt;
    auto subnet = r.text();
    if (!subnet) return std::nullopt;
    auto label = r.text();
    if (!label) return std::nullopt;
    auto mid = r.text();
    if (!mid) return std::nullopt;
    // The address is read as raw bytes rather than text, so the JSON parser alone decides whether
    // it is acceptable.
    auto addr = r.bytes();
    if (!addr) return std::nullopt;
    if (!addr->empty()) {
      // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
      Json v = Json::parse(addr->begin(), addr->end(), nullptr, /*allow_exceptions=*/false);
      if (v.is_discarded()) return std::nullopt;
      e.address = std::move(v);
    }
    auto seen = r.text();
    if (!seen) return std::nullopt;
    auto lease = r.u64();
    if (!lease) return std::nullopt;
    e.pubkey_hex = std::move(*pk);
    e.subnet = std::move(*subnet);
    e.label = std::move(*label);
    e.machine_id = std::move(*mid);
    e.last_seen = std::move(*seen);
    e.lease_epoch = *lease;
    snap.members.push_back(std::move(e));
  }
  auto tombs = r.u32();
  if (!tombs) return std::nullopt;
  for (uint32_t i = 0; i < *tombs; ++i) {
    auto pk = r.text();
    if (!pk) return std::nullopt;
    auto subnet = r.text();
    if (!subnet) return std::nullopt;
    auto stamp = r.text();
    if (!stamp) return std::nullopt;
    roster::Tombstone t;
    t.pubkey_hex = std::move(*pk);
    t.subnet = std::move(*subnet);
    t.stamp = std::move(*stamp);
    snap.tombstones.push_back(std::move(t));
  }
  if (!r.at_end()) return std::nullopt;
  return snap;
}

// Layout: the grant count, then per grant the subnet text, the seed bytes and the epoch as u64. An
// empty list still encodes to the 4 bytes 00 00 00 00.
Bytes encode_seed_refresh(const std::vector<SeedGrant>& grants) {
  Bytes out;
  put_u32(out, static_cast<uint32_t>(grants.size()));
  for (const auto& g : grants) {
    put_text(out, g.subnet);
    put_bytes(out, g.seed);
    put_u64(out, g.epoch);
  }
  return out;
}

std::optional<std::vector<SeedGrant>> decode_seed_refresh(std::span<const uint8_t> body) {
  Reader r(body);
  auto n = r.u32();
  if (!n) return std::nullopt;
  std::vector<SeedGrant> out;
  for (uint32_t i = 0; i < *n; ++i) {
    auto name = r.text();
    if (!name) return std::nullopt;
    auto seed = r.bytes();
    if (!seed) return std::nullopt;
    auto epoch = r.u64();
    if (!epoch) return std::nullopt;
    out.push_back({std::move(*name), Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

// Stale names missing from own are skipped, so the result can be shorter than stale. Seed and
// epoch are copied from the current entry.
std::vector<SeedGrant> grants_for(const std::vector<std::string>& stale, const SubnetIndex& own) {
  std::vector<SeedGrant> out;
  for (const auto& name : stale) {
    auto it = own.find(name);
    if (it == own.end()) continue;
    out.push_back({name, it->second->seed, it->second->epoch});
  }
  return out;
}

// ---- framing ------------------------------------------------------------------------------

rt::Task<std::optional<Bytes>> read_frame(const RecvStream& recv, size_t max) {
  // The 4-byte big-endian length comes first; for example, 00 00 01 00 announces a 256-byte body.
  auto len = co_await recv.read_exact(4);
  if (!len || len->size() != 4) co_return std::nullopt;
  uint32_t l = (uint32_t((*len)[0]) << 24) | (uint32_t((*len)[1]) << 16) | (uint32_t((*len)[2]) << 8) | (*len)[3];
  // A zero or oversized length is refused before the body is read, so those body bytes stay unread
  // on the stream.
  if (l == 0 || l > max) co_return std::nullopt;
  auto body = co_await recv.read_exact(l);
  if (!body || body->size() != l) co_return std::nullopt;
  co_return std::move(*body);
}

// The length and the body go out as two separate writes, and a failure in either returns false.
rt::Task<bool> write_frame(const SendStream& send, std::span<const uint8_t> body) {
  const uint32_t l = static_cast<uint32_t>(body.size());
  const uint8_t len[4] = {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)};
  const std::span<const uint8_t> head(len, 4);
  auto r1 = co_await send.write_all(head);
  if (!r1) co_return false;
  auto r2 = co_await send.write_all(body);
  co_return r2.has_value();
}

namespace {

rt::Task<bool> send_msg(const SendStream& send, sp::SeedProofMsg msg) {
  const Bytes body = sp::encode_msg(msg);
  const bool ok = co_await write_frame(send, body);
  co_return ok;
}

// Returns nullopt on a bad frame, an undecodable message, or a message of another kind than V,
// such as Proofs when a Hello is expected.
template <class V>
rt::Task<std::optional<V>> read_msg(const RecvStream& recv) {
  auto body = co_await read_frame(recv, MAX_FRAME);
  if (!body) co_return std::nullopt;
  auto msg = sp::decode_msg(*body);
  if (!msg) co_return std::nullopt;
  if (auto* v = std::get_if<V>(&msg->msg)) co_return std::move(*v);
  co_return std::nullopt;
}

// Reads exactly n Proofs messages; the i-th belongs to the i-th common subnet, and any single
// failure discards them all.
rt::Task<std::optional<std::vector<std::vector<ProofEntry>>>> read_proofs(const RecvStream& recv, size_t n) {
  std::vector<std::vector<ProofEntry>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto p = co_await read_msg<sp::SeedProofMsg::Proofs>(recv);
    if (!p) co_return std::nullopt;
    out.push_back(std::move(p->entries));
  }
  co_return out;
}

// Sends one Proofs message per subnet in keys order and stops at the first failed write.
rt::Task<bool> send_proofs(const SendStream& send, const std::vector<SubnetKeys>& keys, MeshRole role) {
  for (const auto& k : keys) {
    sp::SeedProofMsg msg{sp::SeedProofMsg::Proofs{own_proofs(k, role)}};
    const bool ok = co_await send_msg(send, std::move(msg));
    if (!ok) co_return false;
  }
  co_return true;
}

// The result of finish is ignored; callers end the exchange either way.
rt::Task<void> finish(const SendStream& send) {
  auto r = co_await send.finish();
  (void)r;
}

}  // namespace

// ---- roster and seed-grant phases ---------------------------------------------------------

rt::Task<void> dialer_roster_exchange(const SendStream& send, const RecvStream& recv,
                                      const std::optional<RosterHooks>& hooks, const Json& own_card,
                                      const ProvenSet& proven) {
  // With no hooks, this phase neither writes nor reads on the stream.
  if (!hooks) co_return;
  // The dialer writes its snapshot before reading, mirroring the acceptor, which reads first. It
  // applies nothing unless both its own write and the peer's snapshot succeed.
  RosterSnapshot snap = hooks->snapshot(proven, own_card);
  Bytes body = encode_snapshot(snap.members, snap.tombstones);
  const bool written = co_await write_frame(send, body);
  if (!written) co_return;
  auto frame = co_await read_frame(recv, MAX_FRAME);
  if (!frame) co_return;
  auto got = decode_snapshot(*frame);
  if (!got) co_return;
  hooks->apply(std::move(got->members), std::move(got->tombstones));
}

rt::Task<void> acceptor_roster_exchange(const SendStream& send, const RecvStream& recv,
                                        const std::optional<RosterHooks>& hooks, const Json& own_card,
                                        const ProvenSet& proven) {
  // Applies the peer's snapshot only if it arrives and decodes, then sends its own snapshot either
  // way.
  if (!hooks) co_return;
  auto frame = co_await read_frame(recv, MAX_FRAME);
  if (frame) {
    if (auto got = decode_snapshot(*frame)) hooks->apply(std::move(got->members), std::move(got->tombstones));
  }
  RosterSnapshot snap = hooks->snapshot(proven, own_card);
  Bytes body = encode_snapshot(snap.members, snap.tombstones);
  const bool written = co_await write_frame(send, body);
  (void)written;
}

namespace {
// adopt_seed's result is discarded, and each grant is tried on its own.
void adopt_all(const RosterHooks& hooks, const std::vector<SeedGrant>& grants) {
  for (const auto& g : grants) (void)hooks.adopt_seed(g.subnet, g.seed, g.epoch);
}
}  // namespace

rt::Task<void> dialer_seed_refresh(const SendStream& send, const RecvStream& recv,
                                   const std::optional<RosterHooks>& hooks, const std::vector<std::string>& stale,
                                   const SubnetIndex& own) {
  // Same write-then-read order as the roster phase. The outgoing grants cover the names this side
  // judged stale in the peer, and incoming grants are adopted only if their whole body decodes.
  if (!hooks) co_return;
  Bytes body = encode_seed_refresh(grants_for(stale, own));
  const bool written = co_await write_frame(send, body);
  if (!written) co_return;
  auto frame = co_await read_frame(recv, MAX_FRAME);
  if (!frame) co_return;
  auto grants = decode_seed_refresh(*frame);
  if (!grants) co_return;
  adopt_all(*hooks, *grants);
}

rt::Task<void> acceptor_seed_refresh(const SendStream& send, const RecvStream& recv,
                                     const std::optional<RosterHooks>& hooks, const std::vector<std::string>& stale,
                                     const SubnetIndex& own) {
  // Reads and adopts first, then sends its own grants whether or not the peer's body arrived.
  if (!hooks) co_return;
  auto frame = co_await read_frame(recv, MAX_FRAME);
  if (frame) {
    if (auto grants = decode_seed_refresh(*frame)) adopt_all(*hooks, *grants);
  }
  Bytes body = encode_seed_refresh(grants_for(stale, own));
  const bool written = co_await write_frame(send, body);
  (void)written;
}

// ---- the two roles ------------------------------------------------------------------------

rt::Task<std::optional<ProvenSet>> run_dialer(SendStream send, RecvStream recv, RoleInputs in) {
  const SubnetIndex& own = *in.own_index;
  const sp::Nonce dialer_nonce = fresh_nonce();
  // The Hello lists every own subnet name, repeats included; the acceptor narrows the list.
  sp::SeedProofMsg::Hello hello{dialer_nonce, {}};
  for (const auto& s : *in.own_subnets) hello.names.push_back(s.name);
  sp::SeedProofMsg first{std::move(hello)};
  const bool sent = co_await send_msg(send, std::move(first));
  if (!sent) co_return std::nullopt;

  auto reply = co_await read_msg<sp::SeedProofMsg::Hello>(recv);
  if (!reply) co_return std::nullopt;
  const sp::Nonce acceptor_nonce = reply->nonce;
  // The reply's names are the common list. It is refused if empty or if any name is not owned
  // here: for own {a,b}, the reply {"a","c"} ends the exchange.
  const std::vector<std::string>& common = reply->names;
  if (common.empty() || std::any_of(common.begin(), common.end(), [&](const auto& n) { return !own.contains(n); })) {
    co_await finish(send);
    co_return std::nullopt;
  }
  auto keys = proof_contexts(common, own, in.dialer_key, in.acceptor_key, dialer_nonce, acceptor_nonce);
  if (!keys) co_return std::nullopt;
  // The dialer sends its proofs before reading the acceptor's, and run_acceptor does the reverse.
  const bool proofs_sent = co_await send_proofs(send, *keys, MeshRole::Dialer);
  if (!proofs_sent) co_return std::nullopt;
  auto peer = co_await read_proofs(recv, keys->size());
  if (!peer) co_return std::nullopt;

  // The acceptor's tags are checked under MeshRole::Acceptor, the role they were made with.
  ProofJudgement j = judge_proofs(*keys, *peer, MeshRole::Acceptor, in.peer_hex, in.hooks);
  // This is the same test outcome uses; the exchange ends here before any roster or seed traffic.
  if (j.proven.empty() && j.stale.empty()) {
    co_await finish(send);
    co_return std::nullopt;
  }
  // Roster, then seed refresh, in the same order run_acceptor uses. A grant frame is exchanged
  // even when stale is empty, as long as hooks are present.
  co_await dialer_roster_exchange(send, recv, in.hooks, in.own_card, j.proven);
  co_await dialer_seed_refresh(send, recv, in.hooks, j.stale, own);
  co_await finish(send);
  // This always has a value here, because of the check above.
  co_return outcome(j);
}

rt::Task<std::optional<ProvenSet>> run_acceptor(SendStream send, RecvStream recv, RoleInputs in) {
  const SubnetIndex& own = *in.own_index;
  auto hello = co_await read_msg<sp::SeedProofMsg::Hello>(recv);
  if (!hello) co_return std::nullopt;
  const sp::Nonce dialer_nonce = hello->nonce;
  // common is sorted with no repeats and is sent back, so the dialer uses the same list in the
  // same order.
  std::vector<std::string> common = common_names(hello->names, own);

  const sp::Nonce acceptor_nonce = fresh_nonce();
  sp::SeedProofMsg answer{sp::SeedProofMsg::Hello{acceptor_nonce, common}};
  const bool sent = co_await send_msg(send, std::move(answer));
  if (!sent) co_return std::nullopt;
  // The Hello with an empty list still goes out, so the dialer sees it and stops as well.
  if (common.empty()) {
    co_await finish(send);
    co_return std::nullopt;
  }
  auto keys = proof_contexts(common, own, in.dialer_key, in.acceptor_key, dialer_nonce, acceptor_nonce);
  // This cannot be nullopt here, because common_names only keeps names present in own.
  if (!keys) co_return std::nullopt;
  // The acceptor reads all of the dialer's proofs before sending its own.
  auto peer = co_await read_proofs(recv, keys->size());
  if (!peer) co_return std::nullopt;
  const bool proofs_sent = co_await send_proofs(send, *keys, MeshRole::Acceptor);
  if (!proofs_sent) co_return std::nullopt;

  ProofJudgement j = judge_proofs(*keys, *peer, MeshRole::Dialer, in.peer_hex, in.hooks);
  if (j.proven.empty() && j.stale.empty()) {
    co_await finish(send);
    co_return std::nullopt;
  }
  co_await acceptor_roster_exchange(send, recv, in.hooks, in.own_card, j.proven);
  co_await acceptor_seed_refresh(send, recv, in.hooks, j.stale, own);
  co_await finish(send);
  co_return outcome(j);
}

rt::Task<std::optional<ProvenSet>> exchange(net::endpoint::Connection connection, MeshRole role,
                                            identity::PublicKey own_key, std::vector<MeshSubnet> own_subnets,
                                            std::optional<RosterHooks> hooks, Json own_card) {
  // The peer's key comes from the connection's remote id; an id that does not form a public key
  // ends the exchange before any stream exists.
  const identity::Bytes32 remote = connection.remote_id();
  auto peer = identity::public_key_from_bytes(remote);
  if (!peer) co_return std::nullopt;
  // Keys are placed by role rather than as own and peer, so both sides build identical contexts:
  // dialer_key is always the dialing side's key.
  RoleInputs in{role == MeshRole::Dialer ? own_key : *peer, role == MeshRole::Dialer ? *peer : own_key};
  in.peer_hex = identity::public_key_hex(*peer);
  // index and own_subnets live in this coroutine frame. RoleInputs points at them, which holds
  // only because run_dialer or run_acceptor is awaited below.
  SubnetIndex index = index_subnets(own_subnets);
  in.own_index = &index;
  in.own_subnets = &own_subnets;
  in.hooks = std::move(hooks);
  in.own_card = std::move(own_card);

  // (No co_await inside a conditional expression: g++ 12 miscompiles that.)
  std::optional<net::endpoint::BiStream> stream;
  // The dialer opens the stream and the acceptor waits for one.
  if (role == MeshRole::Dialer) {
    auto opened = co_await connection.open_bi();
    if (opened) stream = std::move(*opened);
  } else {
    auto accepted = co_await connection.accept_bi();
    if (accepted) stream = std::move(*accepted);
  }
  if (!stream) co_return std::nullopt;
  std::optional<ProvenSet> result;
  if (role == MeshRole::Dialer) {
    result = co_await run_dialer(stream->send, stream->recv, std::move(in));
  } else {
    result = co_await run_acceptor(stream->send, stream->recv, std::move(in));
  }
  co_return result;
}

}  // namespace qev::seedproofx
