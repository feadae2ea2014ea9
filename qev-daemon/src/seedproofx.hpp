#pragma once
// The seed-proof exchange on one bidirectional stream of a mesh connection, followed (when
// something ended proven or stale and hooks are installed) by the roster snapshots and the
// seed grants. Every failure ends the exchange with nothing; it never produces an error text.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "net/mesh/seedproof.hpp"
#include "nethost.hpp"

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

struct ProofJudgement {
  ProvenSet proven;
  std::vector<std::string> stale;  // in common-list order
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

// ---- on the stream ------------------------------------------------------------------------

using net::endpoint::RecvStream;
using net::endpoint::SendStream;

// One frame body of 1..max bytes, or nothing; a refused length consumes only its 4 bytes.
[[nodiscard]] rt::Task<std::optional<Bytes>> read_frame(const RecvStream& recv, size_t max);
[[nodiscard]] rt::Task<bool> write_frame(const SendStream& send, std::span<const uint8_t> body);

struct RoleInputs {
  identity::PublicKey dialer_key;
  identity::PublicKey acceptor_key;
  const SubnetIndex* own_index = nullptr;
  const std::vector<MeshSubnet>* own_subnets = nullptr;
  std::string peer_hex;
  std::optional<RosterHooks> hooks;
  Json own_card;
};

[[nodiscard]] rt::Task<std::optional<ProvenSet>> run_dialer(SendStream send, RecvStream recv, RoleInputs in);
[[nodiscard]] rt::Task<std::optional<ProvenSet>> run_acceptor(SendStream send, RecvStream recv, RoleInputs in);

rt::Task<void> dialer_roster_exchange(const SendStream& send, const RecvStream& recv,
                                      const std::optional<RosterHooks>& hooks, const Json& own_card,
                                      const ProvenSet& proven);
rt::Task<void> acceptor_roster_exchange(const SendStream& send, const RecvStream& recv,
                                        const std::optional<RosterHooks>& hooks, const Json& own_card,
                                        const ProvenSet& proven);
rt::Task<void> dialer_seed_refresh(const SendStream& send, const RecvStream& recv,
                                   const std::optional<RosterHooks>& hooks, const std::vector<std::string>& stale,
                                   const SubnetIndex& own);
rt::Task<void> acceptor_seed_refresh(const SendStream& send, const RecvStream& recv,
                                     const std::optional<RosterHooks>& hooks, const std::vector<std::string>& stale,
                                     const SubnetIndex& own);

// The whole exchange on a fresh stream of `connection` (opened by the dialer).
[[nodiscard]] rt::Task<std::optional<ProvenSet>> exchange(net::endpoint::Connection connection, MeshRole role,
                                                          identity::PublicKey own_key,
                                                          std::vector<MeshSubnet> own_subnets,
                                                          std::optional<RosterHooks> hooks, Json own_card);

}  // namespace qev::seedproofx
