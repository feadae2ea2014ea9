#pragma once
// Pure pieces of the mesh seed proof: per-subnet membership keys, proof tags over both sides'
// identities and nonces, and the codec of the proof-stream messages.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/identity.hpp"

namespace qev::net::mesh::seedproof {

inline constexpr size_t MK_LEN = 32;
using MeshKey = std::array<uint8_t, MK_LEN>;
using Tag = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 32>;

enum class MeshRole { Dialer, Acceptor };

// What a tag is computed over, for one subnet and one of its seeds. Keys and nonces are always
// in (dialer, acceptor) order, so both sides build the same context.
struct ProofContext {
  std::string subnet;
  uint64_t epoch = 0;
  identity::PublicKey dialer_key;
  identity::PublicKey acceptor_key;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
  MeshKey mesh_key{};
};

struct ProofEntry {
  uint64_t epoch = 0;
  Tag tag{};
  bool operator==(const ProofEntry&) const = default;
};

struct SeedProofMsg {
  struct Value0 {
    std::array<uint8_t, 32> value{};
    bool operator==(const Value0&) const = default;
  };
  struct Value1 {
    std::array<uint8_t, 32> value{};
    bool operator==(const Value1&) const = default;
  };
  struct Hello {
    Nonce nonce{};
    std::vector<std::string> names;
    bool operator==(const Hello&) const = default;
  };
  struct Proofs {
    std::vector<ProofEntry> entries;
    bool operator==(const Proofs&) const = default;
  };
  // The index is the tag byte on the wire.
  std::variant<Value0, Value1, Hello, Proofs> msg;
  bool operator==(const SeedProofMsg&) const = default;
};

// The decoder gives no detail: the exchange treats every failure as no message.
struct DecodeError {
  std::string message() const { return "malformed seed-proof message"; }
  bool operator==(const DecodeError&) const = default;
};

inline constexpr size_t MAX_PROOF_ENTRIES = 2;

[[nodiscard]] MeshKey mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch);
// The HKDF info string mesh_key expands with.
[[nodiscard]] std::vector<uint8_t> mesh_key_info(std::string_view subnet, uint64_t epoch);
[[nodiscard]] std::string_view role_name(MeshRole role);
// `role` is the side whose proof this is.
[[nodiscard]] Tag proof_tag(const ProofContext& context, std::span<const uint8_t, MK_LEN> mesh_key, MeshRole role);
[[nodiscard]] bool verify_tag(const ProofContext& context, std::span<const uint8_t, MK_LEN> mesh_key, MeshRole role,
                              std::span<const uint8_t> tag);

[[nodiscard]] std::vector<uint8_t> encode_msg(const SeedProofMsg& message);
[[nodiscard]] std::expected<SeedProofMsg, DecodeError> decode_msg(std::span<const uint8_t> body);

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::span<const uint8_t> bytes);

}  // namespace qev::net::mesh::seedproof
