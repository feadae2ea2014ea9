/*
 * Derives per-subnet mesh keys from a seed and computes and checks HMAC proof tags over both
 * peers' keys and nonces, keyed by that mesh key. It also encodes and decodes the four
 * proof-stream messages, whose first byte is the variant index. decode_msg dispatches on that byte
 * to fixed 32-byte values or to the Hello and Proofs parsers. Each parser rejects truncated input
 * and trailing bytes.
 */
#include "net/mesh/seedproof.hpp"

#include <algorithm>

#include "net/crypto.hpp"
#include "proto/fatal.hpp"

namespace qev::net::mesh::seedproof {

namespace {
// Each label opens the HKDF info or the HMAC message it belongs to, so a mesh key and a proof tag
// never hash the same bytes.
constexpr std::string_view MK_LABEL = "qev-core/mesh/mk/v1";
constexpr std::string_view TAG_LABEL = "qev-core/mesh/seedproof/v1";
// Reservation for names when a Hello announces its count; a large count must not reserve much.
constexpr size_t NAME_RESERVE_CAP = 64;

using crypto::get_u32;
using crypto::get_u64;
using crypto::put_bytes;
using crypto::put_text;
using crypto::put_u32;
using crypto::put_u64;

// Every decode failure is the same empty DecodeError; callers learn only that the message is
// malformed.
std::expected<SeedProofMsg, DecodeError> fail() { return std::unexpected(DecodeError{}); }

std::expected<SeedProofMsg, DecodeError> decode_hello(std::span<const uint8_t> p) {
  // 36 bytes is the 32-byte nonce plus the 4-byte name count.
  if (p.size() < 36) return fail();
  SeedProofMsg::Hello hello;
  std::copy_n(p.begin(), 32, hello.nonce.begin());
  const uint32_t n = get_u32(p.subspan(32));
  size_t pos = 36;
  // The count comes from the wire, so the reservation is capped. A huge count still fails once the
  // bytes run out, because each name needs at least 4 bytes.
  hello.names.reserve(std::min<size_t>(n, NAME_RESERVE_CAP));
  for (uint32_t i = 0; i < n; ++i) {
    if (p.size() - pos < 4) return fail();
    const uint32_t len = get_u32(p.subspan(pos));
    pos += 4;
    if (p.size() - pos < len) return fail();
    auto name = p.subspan(pos, len);
    if (!valid_utf8(name)) return fail();
    hello.names.emplace_back(name.begin(), name.end());
    pos += len;
  }
  // Bytes left after the last announced name make the whole message invalid.
  if (pos != p.size()) return fail();
  return SeedProofMsg{std::move(hello)};
}

std::expected<SeedProofMsg, DecodeError> decode_proofs(std::span<const uint8_t> p) {
  if (p.size() < 4) return fail();
  const uint32_t n = get_u32(p);
  // At most MAX_PROOF_ENTRIES entries are accepted, so the reserve below stays small.
  if (n > MAX_PROOF_ENTRIES) return fail();
  size_t pos = 4;
  SeedProofMsg::Proofs proofs;
  proofs.entries.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Each entry is 40 bytes: an 8-byte epoch followed by a 32-byte tag.
    if (p.size() - pos < 40) return fail();
    ProofEntry e;
    e.epoch = get_u64(p.subspan(pos));
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(pos + 8), 32, e.tag.begin());
    proofs.entries.push_back(e);
    pos += 40;
  }
  if (pos != p.size()) return fail();
  return SeedProofMsg{std::move(proofs)};
}
}  // namespace

std::vector<uint8_t> mesh_key_info(std::string_view subnet, uint64_t epoch) {
  std::vector<uint8_t> info;
  // The 31 extra bytes are the 19-byte label, the 4-byte subnet length and the 8-byte epoch.
  info.reserve(subnet.size() + 31);
  put_text(info, MK_LABEL);
  // The subnet is length-prefixed, so the subnet and the epoch that follows it cannot be shifted
  // into one another.
  put_u32(info, static_cast<uint32_t>(subnet.size()));
  put_text(info, subnet);
  put_u64(info, epoch);
  return info;
}

MeshKey mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch) {
  const auto info = mesh_key_info(subnet, epoch);
  auto okm = crypto::hkdf_sha256(seed, {}, info, MK_LEN);
  // hkdf_sha256 can only fail on an output length, and MK_LEN is fixed, so failure here is treated
  // as impossible.
  if (!okm) fatal("MK_LEN is a valid HKDF-SHA-256 output length");
  MeshKey key{};
  std::copy(okm->begin(), okm->end(), key.begin());
  return key;
}

std::string_view role_name(MeshRole role) { return role == MeshRole::Dialer ? "dialer" : "acceptor"; }

Tag proof_tag(const ProofContext& context, std::span<const uint8_t, MK_LEN> mesh_key, MeshRole role) {
  const auto name = role_name(role);
  std::vector<uint8_t> msg;
  msg.reserve(TAG_LABEL.size() + name.size() + 4 + context.subnet.size() + 8 + 4 * 32);
  put_text(msg, TAG_LABEL);
  // The role name is part of the message, so a tag made for the dialer never verifies as the
  // acceptor's.
  put_text(msg, name);
  put_u32(msg, static_cast<uint32_t>(context.subnet.size()));
  put_text(msg, context.subnet);
  put_u64(msg, context.epoch);
  // Keys and nonces go in (dialer, acceptor) order regardless of role, so both peers hash
  // identical bytes.
  put_bytes(msg, context.dialer_key.bytes());
  put_bytes(msg, context.acceptor_key.bytes());
  put_bytes(msg, context.dialer_nonce);
  put_bytes(msg, context.acceptor_nonce);
  auto tag = crypto::hmac_sha256(mesh_key, msg);
  if (!tag) fatal("HMAC accepts any key length");
  return *tag;
}

bool verify_tag(const ProofContext& context, std::span<const uint8_t, MK_LEN> mesh_key, MeshRole role,
                std::span<const uint8_t> tag) {
  // A tag of any other length is refused before any HMAC is computed.
  if (tag.size() != 32) return false;
  const Tag expected = proof_tag(context, mesh_key, role);
  return crypto::ct_equal(expected, tag);
}

std::vector<uint8_t> encode_msg(const SeedProofMsg& message) {
  std::vector<uint8_t> out;
  // The variant index becomes the wire tag byte that decode_msg switches on.
  const auto tag = static_cast<uint8_t>(message.msg.index());
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SeedProofMsg::Value0> || std::is_same_v<M, SeedProofMsg::Value1>) {
          out.reserve(33);
          out.push_back(tag);
          put_bytes(out, m.value);
        } else if constexpr (std::is_same_v<M, SeedProofMsg::Hello>) {
          // The 16 bytes per name are only a size estimate; the vector still grows if names are
          // longer.
          out.reserve(37 + 16 * m.names.size());
          out.push_back(tag);
          put_bytes(out, m.nonce);
          put_u32(out, static_cast<uint32_t>(m.names.size()));
          for (const auto& name : m.names) {
            put_u32(out, static_cast<uint32_t>(name.size()));
            put_text(out, name);
          }
        } else {
          out.reserve(5 + 40 * m.entries.size());
          out.push_back(tag);
          put_u32(out, static_cast<uint32_t>(m.entries.size()));
          for (const auto& e : m.entries) {
            put_u64(out, e.epoch);
            put_bytes(out, e.tag);
          }
        }
      },
      message.msg);
  return out;
}

std::expected<SeedProofMsg, DecodeError> decode_msg(std::span<const uint8_t> body) {
  if (body.empty()) return fail();
  const auto payload = body.subspan(1);
  switch (body[0]) {
    case 0:
    case 1: {
      // Value0 and Value1 carry exactly 32 bytes; any other payload length fails.
      if (payload.size() != 32) return fail();
      std::array<uint8_t, 32> v{};
      std::copy(payload.begin(), payload.end(), v.begin());
      if (body[0] == 0) return SeedProofMsg{SeedProofMsg::Value0{v}};
      return SeedProofMsg{SeedProofMsg::Value1{v}};
    }
    case 2:
      return decode_hello(payload);
    case 3:
      return decode_proofs(payload);
    default:
      return fail();
  }
}

// The lead byte picks the sequence length. C0, C1 and F5 to FF fail, as do bare continuation
// bytes. Narrowed second-byte bounds then reject overlong forms after E0 and F0, surrogates after
// ED and code points above U+10FFFF after F4. For example, ED A0 80 fails because A0 is above 9F.
bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input fails.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace qev::net::mesh::seedproof
