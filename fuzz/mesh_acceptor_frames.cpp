// Feeds a peer's frames through the acceptor's decoding path: a stream of length-prefixed
// frames, the first taken as the roster snapshot, the second as the seed grants, each
// decoded and filtered to what the connection earned (proven "home"; the peer claiming to
// be ahead in "home" at epoch 2 with a proof made from the seed 20 x 0x07). Checks that
// nothing outside that survives, that a kept grant is that seed, and that whatever is sent
// back fits one frame.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "daemon/host/seedproofx.hpp"

namespace {

// The frame reader's rules: a 4-byte big-endian length of 1..65,536, then that many bytes;
// anything else ends the stream (it is no longer aligned on frames).
std::optional<std::span<const uint8_t>> next_frame(std::span<const uint8_t>& in) {
  if (in.size() < 4) return std::nullopt;
  const uint32_t l = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
  if (l == 0 || l > qev::seedproofx::MAX_FRAME || in.size() - 4 < l) return std::nullopt;
  auto body = in.subspan(4, l);
  in = in.subspan(4 + l);
  return body;
}

// The judgement of a connection whose peer proved "home" at epoch 2 with the seed 20 x 0x07.
qev::seedproofx::ProofJudgement ahead_judgement() {
  using namespace qev::seedproofx;
  const std::array<uint8_t, 32> d{1}, a{2};
  const auto dk = qev::identity::public_key(qev::identity::from_secret_bytes(d));
  const auto ak = qev::identity::public_key(qev::identity::from_secret_bytes(a));
  const std::vector<MeshSubnet> peer{{"home", Bytes(20, 7), std::nullopt, 2}};
  auto keys = proof_contexts({"home"}, index_subnets(peer), dk, ak, {}, {});
  ProofJudgement j;
  j.proven = {"home"};
  j.peer_ahead.insert_or_assign(
      "home", AheadClaim{(*keys)[0].current, MeshRole::Dialer, own_proofs((*keys)[0], MeshRole::Dialer)[0]});
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qev::seedproofx;
  std::span<const uint8_t> in(data, size);
  const ProvenSet proven{"home"};
  static const ProofJudgement j = ahead_judgement();

  auto first = next_frame(in);
  if (!first) return 0;
  if (auto snap = decode_snapshot(*first)) {
    const size_t total = snap->members.size() + snap->tombstones.size();
    Filtered f = filter_snapshot(std::move(*snap), proven);
    if (f.kept.members.size() + f.kept.tombstones.size() + f.dropped != total) std::abort();
    for (const auto& m : f.kept.members)
      if (m.subnet != "home") std::abort();
    for (const auto& t : f.kept.tombstones)
      if (t.subnet != "home") std::abort();
    FittedSnapshot out = encode_snapshot_fitting(f.kept.members, f.kept.tombstones);
    if (out.body.size() > MAX_FRAME) std::abort();
    auto again = decode_snapshot(out.body);
    if (!again || again->members.size() != out.members_sent || again->tombstones.size() != out.tombstones_sent)
      std::abort();
  }
  auto second = next_frame(in);
  if (!second) return 0;
  if (auto grants = decode_seed_refresh(*second)) {
    const size_t total = grants->size();
    auto [kept, dropped] = filter_grants(std::move(*grants), j);
    if (kept.size() + dropped != total || kept.size() > 1) std::abort();
    for (const auto& g : kept)
      if (g.subnet != "home" || g.epoch != 2 || g.seed != Bytes(20, 7)) std::abort();
  }
  return 0;
}
