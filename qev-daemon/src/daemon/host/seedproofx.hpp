#pragma once
// The seed-proof exchange on one bidirectional stream of a mesh connection, followed (when
// something ended proven or stale and hooks are installed) by the roster snapshots and the
// seed grants. Every failure ends the exchange with nothing; it never produces an error text.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/host/nethost.hpp"
#include "net/endpoint.hpp"
#include "net/mesh/seedproof.hpp"

namespace qev::seedproofx {

using nethost::Bytes;
using nethost::Json;
using nethost::MemberStatus;
using nethost::MeshSubnet;
using nethost::ProvenSet;
using nethost::RosterHooks;
using nethost::RosterSnapshot;
namespace sp = net::mesh::seedproof;
using sp::MeshRole;
using sp::ProofContext;
using sp::ProofEntry;

inline constexpr size_t MAX_FRAME = 65'536;

// Own subnets by name; a name listed twice is found as its later entry.
using SubnetIndex = std::map<std::string, const MeshSubnet*, std::less<>>;

struct SubnetKeys {
  std::string subnet;
  ProofContext current;
  std::optional<ProofContext> previous;
};

enum class ProofVerdict { Proven, Stale, Rejected };

// Where the peer proved our current seed only with a later entry, its first entry claims a
// newer seed. Nothing of it is checked yet (we lack that seed): the claim only says which
// tag a grant's seed has to make verify.
struct AheadClaim {
  ProofContext context;  // this connection's keys and nonces (seed and epoch not used)
  MeshRole peer_role = MeshRole::Dialer;
  ProofEntry entry;      // the peer's first entry, as received
};

struct ProofJudgement {
  ProvenSet proven;
  std::vector<std::string> stale;  // in common-list order
  // Proven subnets where the peer claims to be ahead. A grant is taken only for these, and
  // only when its seed, at its epoch, verifies the claimed entry.
  std::map<std::string, AheadClaim, std::less<>> peer_ahead;
};

struct SeedGrant {
  std::string subnet;
  Bytes seed;
  uint64_t epoch = 0;
  bool operator==(const SeedGrant&) const = default;
};

// ---- pure pieces --------------------------------------------------------------------------

[[nodiscard]] SubnetIndex index_subnets(const std::vector<MeshSubnet>& subnets);
// The acceptor's common list: the dialer's names that it has, sorted by bytes, no repeats.
[[nodiscard]] std::vector<std::string> common_names(const std::vector<std::string>& dialer_names,
                                                    const SubnetIndex& own);
[[nodiscard]] sp::Nonce fresh_nonce();
[[nodiscard]] std::optional<std::vector<SubnetKeys>> proof_contexts(const std::vector<std::string>& names,
                                                                    const SubnetIndex& own,
                                                                    const identity::PublicKey& dialer_key,
                                                                    const identity::PublicKey& acceptor_key,
                                                                    const sp::Nonce& dialer_nonce,
                                                                    const sp::Nonce& acceptor_nonce);
[[nodiscard]] std::vector<ProofEntry> own_proofs(const SubnetKeys& keys, MeshRole own_role);
[[nodiscard]] ProofVerdict verdict(bool current_ok, bool previous_ok, MemberStatus status);
[[nodiscard]] ProofJudgement judge_proofs(const std::vector<SubnetKeys>& keys,
                                          const std::vector<std::vector<ProofEntry>>& peer_entries,
                                          MeshRole peer_role, const std::string& peer_hex,
                                          const std::optional<RosterHooks>& hooks);
[[nodiscard]] std::optional<ProvenSet> outcome(const ProofJudgement& judgement);

// Roster message and seed-grant message bodies.
[[nodiscard]] Bytes encode_snapshot(const std::vector<roster::RosterEntry>& members,
                                    const std::vector<roster::Tombstone>& tombstones);
[[nodiscard]] std::optional<RosterSnapshot> decode_snapshot(std::span<const uint8_t> body);
[[nodiscard]] Bytes encode_seed_refresh(const std::vector<SeedGrant>& grants);
[[nodiscard]] std::optional<std::vector<SeedGrant>> decode_seed_refresh(std::span<const uint8_t> body);
[[nodiscard]] std::vector<SeedGrant> grants_for(const std::vector<std::string>& stale, const SubnetIndex& own);

// A body that fits one frame: tombstones first (removals survive the cut), then members in
// their order, each one that no longer fits skipped.
struct FittedSnapshot {
  Bytes body;
  size_t members_sent = 0;
  size_t tombstones_sent = 0;
};
[[nodiscard]] FittedSnapshot encode_snapshot_fitting(const std::vector<roster::RosterEntry>& members,
                                                     const std::vector<roster::Tombstone>& tombstones,
                                                     size_t max = 65'536);
// Grants in order while they fit.
[[nodiscard]] std::pair<Bytes, size_t> encode_seed_refresh_fitting(const std::vector<SeedGrant>& grants,
                                                                   size_t max = 65'536);

// Whether `grant` is the seed the peer proved with its claimed entry: the entry's epoch is
// the grant's, and the grant's seed at that epoch makes the entry's tag on this connection.
[[nodiscard]] bool grant_verifies(const AheadClaim& claim, const SeedGrant& grant);

// What a connection may deliver: entries and tombstones of the subnets proven on it, grants
// only where the peer judged this side stale and the granted seed verifies the peer's proof.
// The rest is dropped and counted.
struct Filtered {
  RosterSnapshot kept;
  size_t dropped = 0;
};
[[nodiscard]] Filtered filter_snapshot(RosterSnapshot snap, const ProvenSet& proven);
[[nodiscard]] std::pair<std::vector<SeedGrant>, size_t> filter_grants(std::vector<SeedGrant> grants,
                                                                      const ProofJudgement& judgement);

// ---- on the stream ------------------------------------------------------------------------

using net::endpoint::RecvStream;
using net::endpoint::SendStream;

// One frame body of 1..max bytes, or nothing; a refused length consumes only its 4 bytes.
[[nodiscard]] rt::Task<std::optional<Bytes>> read_frame(const RecvStream& recv, size_t max);
// Refuses (writes nothing, false) a body over the frame limit the peer enforces.
[[nodiscard]] rt::Task<bool> write_frame(const SendStream& send, std::span<const uint8_t> body);

// Frames of one stream. After a refused length or a failed read the stream is no longer
// aligned on frames, so every later read gives nothing instead of reading inside a body.
// It reads what has arrived rather than one field at a time, so frames sent together are
// taken in one read; it holds at most one frame and kReadAhead bytes past it.
class FrameReader {
 public:
  explicit FrameReader(RecvStream recv) : recv_(std::move(recv)) {}
  [[nodiscard]] rt::Task<std::optional<Bytes>> next();
  bool broken() const { return broken_; }

 private:
  static constexpr size_t kReadAhead = 16 * 1024;
  // Until n bytes are buffered; false when the stream ends or fails first.
  rt::Task<bool> fill(size_t n);
  RecvStream recv_;
  Bytes buf_;
  size_t off_ = 0;  // buf_[off_..] is not yet handed out
  bool broken_ = false;
};

struct RoleInputs {
  identity::PublicKey dialer_key;
  identity::PublicKey acceptor_key;
  const SubnetIndex* own_index = nullptr;
  const std::vector<MeshSubnet>* own_subnets = nullptr;
  std::string peer_hex;
  std::optional<RosterHooks> hooks;
  Json own_card;
  // Acceptor: called once nothing more will be read from the dialer, before the writes that
  // let the dialer's side finish (streams the peer opens from then on are genuine).
  std::function<void()> reads_done;
};

[[nodiscard]] rt::Task<std::optional<ProvenSet>> run_dialer(SendStream send, RecvStream recv, RoleInputs in);
[[nodiscard]] rt::Task<std::optional<ProvenSet>> run_acceptor(SendStream send, RecvStream recv, RoleInputs in);

// The dialer writes its snapshot and grants frames together (dialer_phases), then reads the
// acceptor's answers to each: the two read halves.
rt::Task<void> dialer_phases(const SendStream& send, FrameReader& recv, const std::optional<RosterHooks>& hooks,
                             const Json& own_card, const ProofJudgement& judgement, const SubnetIndex& own,
                             const std::string& peer_hex);
rt::Task<void> dialer_roster_exchange(FrameReader& recv, const RosterHooks& hooks, const ProvenSet& proven,
                                      const std::string& peer_hex);
rt::Task<void> acceptor_roster_exchange(const SendStream& send, FrameReader& recv,
                                        const std::optional<RosterHooks>& hooks, const Json& own_card,
                                        const ProvenSet& proven, const std::string& peer_hex);
rt::Task<void> dialer_seed_refresh(FrameReader& recv, const RosterHooks& hooks, const ProofJudgement& judgement,
                                   const std::string& peer_hex);
rt::Task<void> acceptor_seed_refresh(const SendStream& send, FrameReader& recv,
                                     const std::optional<RosterHooks>& hooks, const ProofJudgement& judgement,
                                     const SubnetIndex& own, const std::string& peer_hex,
                                     const std::function<void()>& reads_done);

// Streams the peer opened while the acceptor's exchange ran. Before the exchange has read
// its last frame they get no room (read stopped, write reset); afterwards they are genuine
// and held for registration.
struct EarlyStreams {
  std::mutex m;
  bool open = false;
  std::vector<net::endpoint::BiStream> held;
  uint64_t refused = 0;
};
inline constexpr uint64_t STREAM_REFUSED_CODE = 0x71;
inline constexpr size_t EARLY_STREAMS_HELD_CAP = 256;

// The whole exchange on a fresh stream of `connection` (opened by the dialer). An acceptor
// given `early` refuses or holds the other streams the peer opens meanwhile.
[[nodiscard]] rt::Task<std::optional<ProvenSet>> exchange(net::endpoint::Connection connection, MeshRole role,
                                                          identity::PublicKey own_key,
                                                          std::vector<MeshSubnet> own_subnets,
                                                          std::optional<RosterHooks> hooks, Json own_card,
                                                          std::shared_ptr<EarlyStreams> early = nullptr);

}  // namespace qev::seedproofx
