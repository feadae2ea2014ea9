/*
 * Runs the seed-proof handshake that gates a mesh connection, then the roster and seed-grant
 * exchange that follows it. exchange opens (dialer) or accepts (acceptor) one bidirectional stream
 * and hands it to run_dialer or run_acceptor. Each side trades Hello messages carrying fresh
 * nonces and subnet names, then one Proofs message per common subnet, and judges the peer's tags
 * against its own current and previous seeds and the roster lookup hook. When anything is proven
 * or stale, the sides trade one roster snapshot frame and one seed-grant frame, then finish their
 * send sides. What the peer sends is filtered to what the connection earned: roster entries to
 * proven subnets, and grants to subnets where the peer proved a newer epoch.
 */
#include "daemon/host/seedproofx.hpp"

#include <algorithm>

#include "net/crypto.hpp"
#include "proto/diag.hpp"
#include "proto/fatal.hpp"
#include "store/json.hpp"

namespace qev::seedproofx {

namespace {

// Big-endian, most significant byte first: put_u32(out, 0x01020304) appends 01 02 03 04, and
// Reader::u32 reads them back in that order.
void put_u32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_u64(Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// A length-prefixed field is a 4-byte length followed by the bytes; an empty span writes just four
// zero bytes, which Reader::bytes reads back as an empty span.
void put_bytes(Bytes& out, std::span<const uint8_t> b) {
  put_u32(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}
// Text goes as its raw bytes with no terminator; Reader::text rejects it unless it is valid UTF-8.
void put_text(Bytes& out, std::string_view s) {
  put_bytes(out, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Reads from the front of a body; every read fails once the body is short.
class Reader {
 public:
  // The span is not copied, so the body must outlive the Reader and every span that bytes()
  // returns.
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  std::optional<uint32_t> u32() {
    // pos_ never passes b_.size(), so the subtraction cannot wrap; a failed read leaves pos_ where
    // it was.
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
  std::optional<std::span<const uint8_t>> bytes() {
    auto n = u32();
    // The length is checked against what remains before taking the subspan, so a length that
    // claims more than the body holds fails instead of reading past the end.
    if (!n || b_.size() - pos_ < *n) return std::nullopt;
    auto s = b_.subspan(pos_, *n);
    pos_ += *n;
    return s;
  }
  std::optional<std::string> text() {
    auto s = bytes();
    if (!s || !sp::valid_utf8(*s)) return std::nullopt;
    return std::string(s->begin(), s->end());
  }
  // Decoders call this last, so bytes left after the expected fields make the whole body invalid.
  bool at_end() const { return pos_ == b_.size(); }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Without installed hooks every peer reads as NoHooks, which verdict treats like a member.
MemberStatus status_of(const std::optional<RosterHooks>& hooks, const std::string& subnet,
                                      const std::string& peer_hex) {
  if (!hooks) return MemberStatus::NoHooks;
  return hooks->lookup(subnet, peer_hex);
}

}  // namespace

// ---- pure pieces --------------------------------------------------------------------------

SubnetIndex index_subnets(const std::vector<MeshSubnet>& subnets) {
  // Stores pointers into subnets, so the vector must stay alive and unchanged for as long as the
  // index is used.
  SubnetIndex idx;
  for (const auto& s : subnets) idx[s.name] = &s;  // later entries win
  return idx;
}

// Keeps only names this side also has, sorted and without duplicates. The dialer proves in the
// returned order, so both sides pair proofs with subnets by position. Example: dialer names
// {"b","a","b","z"} with own {"a","b"} give {"a","b"}.
std::vector<std::string> common_names(const std::vector<std::string>& dialer_names, const SubnetIndex& own) {
  std::vector<std::string> out;
  for (const auto& n : dialer_names)
    if (own.contains(n)) out.push_back(n);
  // std::string compares by unsigned char values, i.e. by bytes.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each side draws its own nonce per exchange, and both nonces go into every ProofContext built
// below.
sp::Nonce fresh_nonce() {
  sp::Nonce n;
  net::crypto::random_fill(n);
  return n;
}

// Returns nullopt if any name is missing from own. Each context binds the subnet name, epoch, both
// keys, both nonces and the sp::mesh_key of the seed; a subnet with a previous seed also gets a
// second context for that seed.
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
    // The same keys and nonces go into the current and previous contexts, so only the seed and the
    // epoch differ between them.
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

// The current proof always comes first and the previous one second, when there is one;
// judge_proofs relies on a peer's first entry being its current seed.
std::vector<ProofEntry> own_proofs(const SubnetKeys& keys, MeshRole own_role) {
  std::vector<ProofEntry> out;
  out.push_back({keys.current.epoch, sp::proof_tag(keys.current, keys.current.mesh_key, own_role)});
  if (keys.previous) out.push_back({keys.previous->epoch, sp::proof_tag(*keys.previous, keys.previous->mesh_key, own_role)});
  return out;
}

// Member or NoHooks: a current match is Proven, a match on the previous seed alone is Stale, and
// no match is Rejected. Tombstoned is always Rejected. Unknown is Proven only on a current match;
// the previous seed alone earns it no seed refresh.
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
  // Reached only for a value outside the enum.
  return ProofVerdict::Rejected;
}

ProofJudgement judge_proofs(const std::vector<SubnetKeys>& keys, const std::vector<std::vector<ProofEntry>>& peer_entries,
                            MeshRole peer_role, const std::string& peer_hex, const std::optional<RosterHooks>& hooks) {
  ProofJudgement j;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& k = keys[i];
    static const std::vector<ProofEntry> none;
    // If the peer sent fewer proof lists than there are keys, the remaining subnets get an empty
    // list, and with an empty list they can only be Rejected.
    const auto& entries = i < peer_entries.size() ? peer_entries[i] : none;
    // Index of the first entry that verifies against c, or entries.size().
    auto match_at = [&](const ProofContext& c) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const ProofEntry& e) {
        // A match needs both the same epoch and a tag that verifies for the peer's role.
        return e.epoch == c.epoch && sp::verify_tag(c, c.mesh_key, peer_role, e.tag);
      });
      return static_cast<size_t>(it - entries.begin());
    };
    const size_t cur_at = match_at(k.current);
    bool current_ok = cur_at < entries.size();
    bool previous_ok = k.previous && match_at(*k.previous) < entries.size();
    // A peer's first entry is its current seed; our current matching a later one means the
    // peer moved on to the first entry's epoch.
    const bool ahead = current_ok && cur_at > 0 && entries[0].epoch > k.current.epoch;
    MemberStatus status = status_of(hooks, k.subnet, peer_hex);
    switch (verdict(current_ok, previous_ok, status)) {
      case ProofVerdict::Proven:
        j.proven.insert(k.subnet);
        // The claim keeps our context and the peer's first entry, so filter_grants can later check
        // a granted seed against the tag the peer made with it.
        if (ahead) j.peer_ahead.insert_or_assign(k.subnet, AheadClaim{k.current, peer_role, entries[0]});
        break;
      case ProofVerdict::Stale:
        // Stale means proven only with our previous seed; grants_body answers these subnets with
        // our current seed.
        j.stale.push_back(k.subnet);
        break;
      case ProofVerdict::Rejected:
        break;
    }
  }
  return j;
}

std::optional<ProvenSet> outcome(const ProofJudgement& judgement) {
  // Nothing proven and nothing stale is a failed exchange. A stale-only result still succeeds, but
  // with an empty set, after the seed refresh has run.
  if (judgement.proven.empty() && judgement.stale.empty()) return std::nullopt;
  return judgement.proven;
}

// ---- message bodies -----------------------------------------------------------------------

namespace {

// The address field's text: compact JSON, empty when absent or not writable as JSON.
std::string address_text(const roster::RosterEntry& m) {
  // No address and an unwritable address both give an empty field, which decode_snapshot reads
  // back as no address.
  if (!m.address) return {};
  try {
    // With its default error handler, nlohmann's dump throws a type_error on strings that are not
    // valid UTF-8.
    return m.address->dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // not writable as JSON text: sent as no address
  }
}

// Must match put_member byte for byte: six text fields, each with a 4-byte length, plus the 8-byte
// lease epoch. Example: all strings empty and no address give 32 bytes.
size_t member_size(const roster::RosterEntry& m, const std::string& addr) {
  return 6 * 4 + m.pubkey_hex.size() + m.subnet.size() + m.label.size() + m.machine_id.size() + addr.size() +
         m.last_seen.size() + 8;
}

// Three text fields, each with a 4-byte length; must match put_tombstone.
size_t tombstone_size(const roster::Tombstone& t) { return 3 * 4 + t.pubkey_hex.size() + t.subnet.size() + t.stamp.size(); }

// The field order is the wire layout, and decode_snapshot reads the fields back in exactly this
// order.
void put_member(Bytes& out, const roster::RosterEntry& m, const std::string& addr) {
  put_text(out, m.pubkey_hex);
  put_text(out, m.subnet);
  put_text(out, m.label);
  put_text(out, m.machine_id);
  put_text(out, addr);
  put_text(out, m.last_seen);
  put_u64(out, m.lease_epoch);
}

void put_tombstone(Bytes& out, const roster::Tombstone& t) {
  put_text(out, t.pubkey_hex);
  put_text(out, t.subnet);
  put_text(out, t.stamp);
}

}  // namespace

// Layout: the member count, the members, the tombstone count, then the tombstones.
Bytes encode_snapshot(const std::vector<roster::RosterEntry>& members, const std::vector<roster::Tombstone>& tombstones) {
  Bytes out;
  put_u32(out, static_cast<uint32_t>(members.size()));
  for (const auto& m : members) put_member(out, m, address_text(m));
  put_u32(out, static_cast<uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) put_tombstone(out, t);
  return out;
}

FittedSnapshot encode_snapshot_fitting(const std::vector<roster::RosterEntry>& members,
                                       const std::vector<roster::Tombstone>& tombstones, size_t max) {
  // Sizes first (each address written once), then the body of what fits.
  std::vector<std::string> addrs;
  addrs.reserve(members.size());
  // Starts at 8 for the two 4-byte counts.
  size_t whole = 8;
  for (const auto& m : members) {
    addrs.push_back(address_text(m));
    whole += member_size(m, addrs.back());
  }
  for (const auto& t : tombstones) whole += tombstone_size(t);
  FittedSnapshot out;
  std::vector<bool> take_m(members.size(), true), take_t(tombstones.size(), true);
  out.members_sent = members.size();
  out.tombstones_sent = tombstones.size();
  // Within the limit everything goes. Over it, tombstones get first claim on the room and members
  // take what is left, each taken greedily in order: one that is too big is skipped, but later
  // smaller ones can still fit. Example: max 100 leaves room 92; tombstones of 20 and 30 leave 42;
  // of members sized 50 and 40 only the second goes, leaving 2.
  if (whole > max) {
    // With max under 8 no entry fits, but the two counts are still written.
    size_t room = max >= 8 ? max - 8 : 0;
    for (size_t i = 0; i < tombstones.size(); ++i) {
      const size_t n = tombstone_size(tombstones[i]);
      if (n > room) {
        take_t[i] = false;
        --out.tombstones_sent;
      } else {
        room -= n;
      }
    }
    for (size_t i = 0; i < members.size(); ++i) {
      const size_t n = member_size(members[i], addrs[i]);
      if (n > room) {
        take_m[i] = false;
        --out.members_sent;
      } else {
        room -= n;
      }
    }
  }
  out.body.reserve(std::min(whole, max));
  // The count written is of the entries actually taken, so the body decodes as a consistent,
  // shorter snapshot.
  put_u32(out.body, static_cast<uint32_t>(out.members_sent));
  for (size_t i = 0; i < members.size(); ++i)
    if (take_m[i]) put_member(out.body, members[i], addrs[i]);
  put_u32(out.body, static_cast<uint32_t>(out.tombstones_sent));
  for (size_t i = 0; i < tombstones.size(); ++i)
    if (take_t[i]) put_tombstone(out.body, tombstones[i]);
  return out;
}

// Any short field, text that is not valid UTF-8, unparsable or refused address JSON, or a byte
// left over rejects the whole snapshot; nothing partial is returned.
std::optional<RosterSnapshot> decode_snapshot(std::span<const uint8_t> body) {
  Reader r(body);
  RosterSnapshot snap;
  auto members = r.u32();
  if (!members) return std::nullopt;
  // The count comes from the peer. Each entry consumes at least 32 bytes and a short read stops
  // the loop, so a count larger than the body holds fails rather than looping on.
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
    // The address is read as raw bytes and checked by the JSON parser rather than as text; an
    // empty field means no address.
    auto addr = r.bytes();
    if (!addr) return std::nullopt;
    if (!addr->empty()) {
      // The strict layer: bounded nesting, no recursion on what the peer sent.
      auto node = json::parse(std::string_view(reinterpret_cast<const char*>(addr->data()), addr->size()));
      if (!node) return std::nullopt;
      try {
        e.address = json::to_value(*node);
      } catch (const json::Refused&) {
        return std::nullopt;
      }
    }
    auto seen = r.text();
    if (!seen) return std::nullopt;
    auto lease = r.u64();
    if (!lease) return std::nullopt;
    // Fields are moved into the entry only after every read for that entry has succeeded.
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

// Layout: a count, then for each grant the subnet name as text, the seed as length-prefixed bytes
// and the epoch as 8 bytes.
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

// As strict as decode_snapshot: any short field, bad name text or trailing byte rejects every
// grant.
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

// Pairs each stale subnet with our current seed and epoch. Names we no longer hold are skipped, so
// the result can be shorter than stale.
std::vector<SeedGrant> grants_for(const std::vector<std::string>& stale, const SubnetIndex& own) {
  std::vector<SeedGrant> out;
  for (const auto& name : stale) {
    auto it = own.find(name);
    if (it == own.end()) continue;
    out.push_back({name, it->second->seed, it->second->epoch});
  }
  return out;
}

// A grant's size is its single-grant encoding minus the 4-byte count. Grants are taken greedily in
// order, skipping any that would pass max. Example: max 60 with grants of 30, 40 and 20 bytes:
// used goes 4 to 34, the 40 is skipped, the 20 takes it to 54, and two are sent.
std::pair<Bytes, size_t> encode_seed_refresh_fitting(const std::vector<SeedGrant>& grants, size_t max) {
  Bytes whole = encode_seed_refresh(grants);
  if (whole.size() <= max) return {std::move(whole), grants.size()};
  std::vector<SeedGrant> kept;
  size_t used = 4;
  for (const auto& g : grants) {
    const size_t n = encode_seed_refresh({g}).size() - 4;
    if (used + n > max) continue;
    used += n;
    kept.push_back(g);
  }
  return {encode_seed_refresh(kept), kept.size()};
}

// Entries are moved out of snap; dropped counts members and tombstones together.
Filtered filter_snapshot(RosterSnapshot snap, const ProvenSet& proven) {
  Filtered out;
  for (auto& m : snap.members) {
    if (proven.contains(m.subnet)) {
      out.kept.members.push_back(std::move(m));
    } else {
      ++out.dropped;
    }
  }
  for (auto& t : snap.tombstones) {
    if (proven.contains(t.subnet)) {
      out.kept.tombstones.push_back(std::move(t));
    } else {
      ++out.dropped;
    }
  }
  return out;
}

// The grant must name the claim's subnet and carry the epoch of the peer's first entry. A context
// rebuilt with the granted seed's mesh key must then verify that entry's tag, so only the seed the
// peer itself proved with is accepted.
bool grant_verifies(const AheadClaim& claim, const SeedGrant& grant) {
  if (grant.subnet != claim.context.subnet || grant.epoch != claim.entry.epoch) return false;
  ProofContext c = claim.context;
  // The context keeps the claim's keys, nonces and subnet name; only the epoch and the mesh key
  // are replaced.
  c.epoch = grant.epoch;
  c.mesh_key = sp::mesh_key(grant.seed, grant.subnet, grant.epoch);
  return sp::verify_tag(c, c.mesh_key, claim.peer_role, claim.entry.tag);
}

// A grant is kept only for a proven subnet where the peer was ahead, and only if it verifies. Once
// a grant for a subnet is kept, later grants for that subnet are dropped even if they verify.
// Every grant not kept is counted as dropped.
std::pair<std::vector<SeedGrant>, size_t> filter_grants(std::vector<SeedGrant> grants, const ProofJudgement& judgement) {
  std::vector<SeedGrant> kept;
  size_t dropped = 0;
  std::set<std::string, std::less<>> seen;
  for (auto& g : grants) {
    auto it = judgement.peer_ahead.find(g.subnet);
    const bool earned = it != judgement.peer_ahead.end() && judgement.proven.contains(g.subnet) &&
                        !seen.contains(g.subnet) && grant_verifies(it->second, g);
    if (!earned) {
      ++dropped;
      continue;
    }
    seen.insert(g.subnet);
    kept.push_back(std::move(g));
  }
  return {std::move(kept), dropped};
}

// ---- framing ------------------------------------------------------------------------------

rt::Task<std::optional<Bytes>> read_frame(const RecvStream& recv, size_t max) {
  // Unbuffered and one frame at a time, separate from FrameReader.
  auto len = co_await recv.read_exact(4);
  if (!len || len->size() != 4) co_return std::nullopt;
  uint32_t l = (uint32_t((*len)[0]) << 24) | (uint32_t((*len)[1]) << 16) | (uint32_t((*len)[2]) << 8) | (*len)[3];
  // A zero length is refused as well as an oversized one, so an empty frame never reaches the
  // caller.
  if (l == 0 || l > max) co_return std::nullopt;
  auto body = co_await recv.read_exact(l);
  if (!body || body->size() != l) co_return std::nullopt;
  co_return std::move(*body);
}

namespace {

// Frames back to back in one buffer, to be handed over whole: one copy, one write. Nothing
// when a body is over the frame limit. (Not a coroutine: the list dies with the call.)
std::optional<Bytes> frames_of(std::initializer_list<std::span<const uint8_t>> bodies) {
  size_t total = 0;
  for (auto body : bodies) {
    if (body.size() > MAX_FRAME) return std::nullopt;
    total += 4 + body.size();
  }
  Bytes frames;
  frames.reserve(total);
  for (auto body : bodies) put_bytes(frames, body);  // a frame is its body with a 4-byte length
  return frames;
}

// frames is taken by value, so the buffer lives in the coroutine frame until the write ends. A
// nullopt from frames_of becomes a failed write without touching the stream.
rt::Task<bool> write_whole(const SendStream& send, std::optional<Bytes> frames) {
  if (!frames) co_return false;
  auto op = send.write_all(std::move(*frames));
  auto r = co_await std::move(op);
  co_return r.has_value();
}

}  // namespace

// frames_of runs when write_frame is called and copies the body, so the caller's span only has to
// last for the call, not for the returned task.
rt::Task<bool> write_frame(const SendStream& send, std::span<const uint8_t> body) {
  return write_whole(send, frames_of({body}));
}

// Grows buf_ until at least n unread bytes lie past off_. Each read asks for at least kReadAhead
// bytes, so several small frames can come from one chunk. Consumed bytes are dropped before new
// ones are appended. An error, or the end of the stream before n bytes arrive, returns false.
rt::Task<bool> FrameReader::fill(size_t n) {
  while (buf_.size() - off_ < n) {
    const size_t missing = n - (buf_.size() - off_);
    auto r = co_await recv_.read_chunk(std::max(missing, kReadAhead));
    if (!r || !*r) co_return false;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
    // An empty buffer takes the chunk by move, which saves a copy.
    if (buf_.empty()) buf_ = std::move(**r);
    else buf_.insert(buf_.end(), (*r)->begin(), (*r)->end());
  }
  co_return true;
}

rt::Task<std::optional<Bytes>> FrameReader::next() {
  // Once broken, the reader stays broken: after a failure its position in the stream is unknown,
  // so a later read could start mid-frame.
  if (broken_) co_return std::nullopt;
  if (!co_await fill(4)) {
    broken_ = true;
    co_return std::nullopt;
  }
  const uint8_t* p = buf_.data() + off_;
  const uint32_t l = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  // The same limits as read_frame, with MAX_FRAME as the bound.
  if (l == 0 || l > MAX_FRAME) {
    broken_ = true;
    co_return std::nullopt;
  }
  if (!co_await fill(4 + size_t(l))) {
    broken_ = true;
    co_return std::nullopt;
  }
  const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(off_ + 4);
  Bytes body(from, from + l);
  // The frame's bytes stay in buf_ until the next fill drops them.
  off_ += 4 + l;
  co_return body;
}

namespace {

rt::Task<bool> send_msg(const SendStream& send, sp::SeedProofMsg msg) {
  const Bytes body = sp::encode_msg(msg);
  const bool ok = co_await write_frame(send, body);
  co_return ok;
}

// A frame that is not a message, or a message of another kind than V, gives nullopt just like a
// broken stream, but the reader itself is not marked broken.
template <class V>
rt::Task<std::optional<V>> read_msg(FrameReader& recv) {
  auto body = co_await recv.next();
  if (!body) co_return std::nullopt;
  auto msg = sp::decode_msg(*body);
  if (!msg) co_return std::nullopt;
  if (auto* v = std::get_if<V>(&msg->msg)) co_return std::move(*v);
  co_return std::nullopt;
}

// Reads exactly n Proofs messages, one per subnet in the agreed order; a missing or wrong message
// fails them all.
rt::Task<std::optional<std::vector<std::vector<ProofEntry>>>> read_proofs(FrameReader& recv, size_t n) {
  std::vector<std::vector<ProofEntry>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto p = co_await read_msg<sp::SeedProofMsg::Proofs>(recv);
    if (!p) co_return std::nullopt;
    out.push_back(std::move(p->entries));
  }
  co_return out;
}

// Sends one Proofs message per key, in key order, which is the order the peer's read_proofs pairs
// with its own keys.
rt::Task<bool> send_proofs(const SendStream& send, const std::vector<SubnetKeys>& keys, MeshRole role) {
  for (const auto& k : keys) {
    sp::SeedProofMsg msg{sp::SeedProofMsg::Proofs{own_proofs(k, role)}};
    const bool ok = co_await send_msg(send, std::move(msg));
    if (!ok) co_return false;
  }
  co_return true;
}

// The finish result is ignored because the exchange's outcome is already settled by then.
rt::Task<void> finish(const SendStream& send) {
  auto r = co_await send.finish();
  (void)r;
}

}  // namespace

// ---- roster and seed-grant phases ---------------------------------------------------------

namespace {

// The snapshot as one frame body that fits, with a line when it had to be cut.
Bytes snapshot_body(const RosterSnapshot& snap) {
  // Cut to MAX_FRAME so the snapshot always goes as one frame, which the peer reads with a single
  // next().
  FittedSnapshot f = encode_snapshot_fitting(snap.members, snap.tombstones, MAX_FRAME);
  if (f.members_sent != snap.members.size() || f.tombstones_sent != snap.tombstones.size()) {
    diag::line("mesh: snapshot cut to fit one frame: sent " + std::to_string(f.members_sent) + " of " +
               std::to_string(snap.members.size()) + " members and " + std::to_string(f.tombstones_sent) + " of " +
               std::to_string(snap.tombstones.size()) + " tombstones");
  }
  return std::move(f.body);
}

// The frame is sent even when nothing is stale; an empty grant list encodes as a zero count.
Bytes grants_body(const ProofJudgement& j, const SubnetIndex& own) {
  const std::vector<SeedGrant> grants = grants_for(j.stale, own);
  auto [body, sent] = encode_seed_refresh_fitting(grants, MAX_FRAME);
  if (sent != grants.size()) {
    diag::line("mesh: seed grants cut to fit one frame: sent " + std::to_string(sent) + " of " +
               std::to_string(grants.size()));
  }
  return std::move(body);
}

// An undecodable body is dropped silently and does not change the connection's outcome.
void apply_received(const RosterHooks& hooks, const Bytes& body, const ProvenSet& proven, const std::string& peer_hex) {
  auto got = decode_snapshot(body);
  if (!got) return;
  Filtered f = filter_snapshot(std::move(*got), proven);
  if (f.dropped) {
    diag::line("mesh: dropped " + std::to_string(f.dropped) + " roster entries from " + peer_hex +
               " outside the subnets proven on this connection");
  }
  hooks.apply(std::move(f.kept.members), std::move(f.kept.tombstones));
}

// The flag that adopt_seed returns is ignored.
void adopt_received(const RosterHooks& hooks, const Bytes& body, const ProofJudgement& j, const std::string& peer_hex) {
  auto grants = decode_seed_refresh(body);
  if (!grants) return;
  auto [kept, dropped] = filter_grants(std::move(*grants), j);
  if (dropped) {
    diag::line("mesh: dropped " + std::to_string(dropped) + " seed grants from " + peer_hex +
               " that this connection did not earn");
  }
  for (const auto& g : kept) (void)hooks.adopt_seed(g.subnet, g.seed, g.epoch);
}

}  // namespace

rt::Task<void> dialer_roster_exchange(FrameReader& recv, const RosterHooks& hooks, const ProvenSet& proven,
                                      const std::string& peer_hex) {
  auto frame = co_await recv.next();
  if (!frame) co_return;
  apply_received(hooks, *frame, proven, peer_hex);
}

// Acceptor order: read the dialer's snapshot, apply it, then answer with its own. The answer is
// written whether or not the read succeeded.
rt::Task<void> acceptor_roster_exchange(const SendStream& send, FrameReader& recv,
                                        const std::optional<RosterHooks>& hooks, const Json& own_card,
                                        const ProvenSet& proven, const std::string& peer_hex) {
  if (!hooks) co_return;
  auto frame = co_await recv.next();
  if (frame) apply_received(*hooks, *frame, proven, peer_hex);
  // The snapshot hook is given only the proven names, so nothing is offered for a subnet that is
  // merely stale.
  const Bytes body = snapshot_body(hooks->snapshot(proven, own_card));
  const bool written = co_await write_frame(send, body);
  (void)written;
}

rt::Task<void> dialer_seed_refresh(FrameReader& recv, const RosterHooks& hooks, const ProofJudgement& judgement,
                                   const std::string& peer_hex) {
  auto frame = co_await recv.next();
  if (!frame) co_return;
  adopt_received(hooks, *frame, judgement, peer_hex);
}

rt::Task<void> dialer_phases(const SendStream& send, FrameReader& recv, const std::optional<RosterHooks>& hooks,
                             const Json& own_card, const ProofJudgement& judgement, const SubnetIndex& own,
                             const std::string& peer_hex) {
  // Without hooks, this side neither sends nor reads roster or grant frames.
  if (!hooks) co_return;
  // The grants do not depend on the peer's snapshot and the acceptor reads the two frames in
  // turn, so both go out at once: the same bytes, one round trip less. A failed write
  // fails both, and nothing is read.
  const Bytes roster = snapshot_body(hooks->snapshot(judgement.proven, own_card));
  const Bytes grants = grants_body(judgement, own);
  auto write = write_whole(send, frames_of({roster, grants}));
  const bool written = co_await std::move(write);
  if (!written) co_return;
  // Reads in the order the acceptor writes: its snapshot first, then its grants.
  co_await dialer_roster_exchange(recv, *hooks, judgement.proven, peer_hex);
  co_await dialer_seed_refresh(recv, *hooks, judgement, peer_hex);
}

rt::Task<void> acceptor_seed_refresh(const SendStream& send, FrameReader& recv,
                                     const std::optional<RosterHooks>& hooks, const ProofJudgement& judgement,
                                     const SubnetIndex& own, const std::string& peer_hex,
                                     const std::function<void()>& reads_done) {
  // Without hooks, reads_done was already called in run_acceptor.
  if (!hooks) co_return;
  auto frame = co_await recv.next();
  // Called right after the grants frame is read, whether or not the read succeeded, because it is
  // the exchange's last read; from then on the peer's new streams are held rather than refused.
  if (reads_done) reads_done();
  if (frame) adopt_received(*hooks, *frame, judgement, peer_hex);
  const Bytes body = grants_body(judgement, own);
  const bool written = co_await write_frame(send, body);
  (void)written;
}

// ---- the two roles ------------------------------------------------------------------------

rt::Task<std::optional<ProvenSet>> run_dialer(SendStream send, RecvStream recv_half, RoleInputs in) {
  // Dialer order: send a Hello with every own subnet name, read the acceptor's Hello, send proofs,
  // read proofs, judge, then run the roster and grant phases.
  const SubnetIndex& own = *in.own_index;
  FrameReader recv(std::move(recv_half));
  const sp::Nonce dialer_nonce = fresh_nonce();
  sp::SeedProofMsg::Hello hello{dialer_nonce, {}};
  for (const auto& s : *in.own_subnets) hello.names.push_back(s.name);
  sp::SeedProofMsg first{std::move(hello)};
  const bool sent = co_await send_msg(send, std::move(first));
  if (!sent) co_return std::nullopt;

  auto reply = co_await read_msg<sp::SeedProofMsg::Hello>(recv);
  if (!reply) co_return std::nullopt;
  const sp::Nonce acceptor_nonce = reply->nonce;
  const std::vector<std::string>& common = reply->names;
  // The acceptor's list must be non-empty and name only subnets this side offered; otherwise the
  // send side is finished and the exchange fails.
  if (common.empty() || std::any_of(common.begin(), common.end(), [&](const auto& n) { return !own.contains(n); })) {
    co_await finish(send);
    co_return std::nullopt;
  }
  auto keys = proof_contexts(common, own, in.dialer_key, in.acceptor_key, dialer_nonce, acceptor_nonce);
  // Every name was checked against own just above, so this only guards.
  if (!keys) co_return std::nullopt;
  const bool proofs_sent = co_await send_proofs(send, *keys, MeshRole::Dialer);
  if (!proofs_sent) co_return std::nullopt;
  auto peer = co_await read_proofs(recv, keys->size());
  if (!peer) co_return std::nullopt;

  // The dialer judges the acceptor's tags in the Acceptor role.
  ProofJudgement j = judge_proofs(*keys, *peer, MeshRole::Acceptor, in.peer_hex, in.hooks);
  if (j.proven.empty() && j.stale.empty()) {
    co_await finish(send);
    co_return std::nullopt;
  }
  co_await dialer_phases(send, recv, in.hooks, in.own_card, j, own, in.peer_hex);
  co_await finish(send);
  co_return outcome(j);
}

rt::Task<std::optional<ProvenSet>> run_acceptor(SendStream send, RecvStream recv_half, RoleInputs in) {
  // Acceptor order: read the dialer's Hello, answer with its own nonce and the common names, read
  // the dialer's proofs before sending its own, judge, then run the roster and grant phases.
  const SubnetIndex& own = *in.own_index;
  FrameReader recv(std::move(recv_half));
  auto hello = co_await read_msg<sp::SeedProofMsg::Hello>(recv);
  if (!hello) co_return std::nullopt;
  const sp::Nonce dialer_nonce = hello->nonce;
  std::vector<std::string> common = common_names(hello->names, own);

  const sp::Nonce acceptor_nonce = fresh_nonce();
  sp::SeedProofMsg answer{sp::SeedProofMsg::Hello{acceptor_nonce, common}};
  // The answer is sent even when common is empty, so the dialer sees an empty list and stops.
  const bool sent = co_await send_msg(send, std::move(answer));
  if (!sent) co_return std::nullopt;
  if (common.empty()) {
    co_await finish(send);
    co_return std::nullopt;
  }
  auto keys = proof_contexts(common, own, in.dialer_key, in.acceptor_key, dialer_nonce, acceptor_nonce);
  if (!keys) co_return std::nullopt;
  auto peer = co_await read_proofs(recv, keys->size());
  if (!peer) co_return std::nullopt;
  // Without hooks the proofs are the last thing read from the dialer.
  if (!in.hooks && in.reads_done) in.reads_done();
  const bool proofs_sent = co_await send_proofs(send, *keys, MeshRole::Acceptor);
  if (!proofs_sent) co_return std::nullopt;

  ProofJudgement j = judge_proofs(*keys, *peer, MeshRole::Dialer, in.peer_hex, in.hooks);
  if (j.proven.empty() && j.stale.empty()) {
    co_await finish(send);
    co_return std::nullopt;
  }
  // Each phase reads and writes in the order that dialer_phases writes and reads.
  co_await acceptor_roster_exchange(send, recv, in.hooks, in.own_card, j.proven, in.peer_hex);
  co_await acceptor_seed_refresh(send, recv, in.hooks, j, own, in.peer_hex, in.reads_done);
  co_await finish(send);
  co_return outcome(j);
}

namespace {

// Runs beside the acceptor's exchange until it ends (it is cancelled then). Nothing is
// awaited between taking a stream and recording it, so a cancellation never loses one.
rt::Task<void> watch_early_streams(net::endpoint::Connection connection, std::shared_ptr<EarlyStreams> early) {
  for (;;) {
    // Streams are held only once open is set and while fewer than EARLY_STREAMS_HELD_CAP are held;
    // earlier or extra ones are stopped, reset with STREAM_REFUSED_CODE and counted.
    auto bi = co_await connection.accept_bi();
    if (!bi) {
      // The connection is gone; the exchange fails on its own.
      co_await rt::sleep(std::chrono::hours(24));
      co_return;
    }
    // early->m guards open, held and refused, which the reads_done callback in exchange shares.
    std::lock_guard lk(early->m);
    if (early->open && early->held.size() < EARLY_STREAMS_HELD_CAP) {
      early->held.push_back(std::move(*bi));
    } else {
      bi->recv.stop(STREAM_REFUSED_CODE);
      bi->send.reset(STREAM_REFUSED_CODE);
      ++early->refused;
    }
  }
}

}  // namespace

rt::Task<std::optional<ProvenSet>> exchange(net::endpoint::Connection connection, MeshRole role,
                                            identity::PublicKey own_key, std::vector<MeshSubnet> own_subnets,
                                            std::optional<RosterHooks> hooks, Json own_card,
                                            std::shared_ptr<EarlyStreams> early) {
  auto peer = connection.remote_key();
  if (!peer) co_return std::nullopt;
  // RoleInputs takes the dialer's key first and the acceptor's key second, so both sides build
  // their contexts with the keys in the same order.
  RoleInputs in{role == MeshRole::Dialer ? own_key : *peer, role == MeshRole::Dialer ? *peer : own_key};
  in.peer_hex = identity::public_key_hex(*peer);
  // index points into own_subnets; both live in this coroutine's frame for the whole exchange,
  // which keeps the pointers valid across every await.
  SubnetIndex index = index_subnets(own_subnets);
  in.own_index = &index;
  in.own_subnets = &own_subnets;
  in.hooks = std::move(hooks);
  in.own_card = std::move(own_card);

  // (No co_await inside a conditional expression: g++ 12 miscompiles that.)
  std::optional<net::endpoint::BiStream> stream;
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
  } else if (!early) {
    result = co_await run_acceptor(stream->send, stream->recv, std::move(in));
  } else {
    using namespace asio::experimental::awaitable_operators;
    // Once the acceptor's last read is done, the watcher starts holding the peer's new streams
    // instead of refusing them.
    in.reads_done = [early] {
      std::lock_guard lk(early->m);
      early->open = true;
    };
    auto role_task = run_acceptor(stream->send, stream->recv, std::move(in));
    auto watch = watch_early_streams(connection, early);
    // The first task to finish cancels the other. Only the acceptor's result counts; if the
    // watcher finishes first, result stays empty.
    auto r = co_await (std::move(role_task) || std::move(watch));
    if (r.index() == 0) result = std::move(std::get<0>(r));
  }
  co_return result;
}

}  // namespace qev::seedproofx
