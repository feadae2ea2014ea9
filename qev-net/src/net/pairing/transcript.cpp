/*
 * Builds the bytes that bind both sides of the ceremony. The password is the code text's bytes. An
 * identity is a label followed by the role name, subnet, epoch, step and both public keys, each
 * length-prefixed. A confirm tag is an HMAC-SHA-256 keyed with the session key over a label, the
 * role name, both SPAKE messages, the subnet, epoch, step and both keys. The two roles differ only
 * in their role name, so each role gets its own identity and its own tag.
 */
#include "net/pairing/transcript.hpp"

#include "proto/fatal.hpp"

namespace qev::net::pairing::transcript {

namespace {
constexpr std::string_view ID_LABEL = "qev-core/pairing/id/v1";
constexpr std::string_view CONFIRM_LABEL = "qev-core/pairing/confirm/v1";

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes the most significant byte first, so 1 becomes seven zero bytes followed by 01.
std::array<uint8_t, 8> be64(uint64_t v) {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return out;
}

std::array<uint8_t, 4> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
}  // namespace

std::string_view role_name(Role role) { return role == Role::Initiator ? "initiator" : "responder"; }

// A 4-byte length before each field keeps the concatenation unambiguous; for example, subnet "ab"
// followed by a field "c" cannot collide with subnet "a" followed by "bc".
void put_lp(std::vector<uint8_t>& out, std::span<const uint8_t> field) {
  crypto::put_u32(out, static_cast<uint32_t>(field.size()));
  crypto::put_bytes(out, field);
}

// Uses the same framing as put_lp but feeds it straight into the running MAC instead of building a
// buffer.
void mac_lp(crypto::HmacSha256& mac, std::span<const uint8_t> field) {
  mac.update(be32(static_cast<uint32_t>(field.size())));
  mac.update(field);
}

std::vector<uint8_t> password(std::string_view code_text) { return {code_text.begin(), code_text.end()}; }

std::vector<uint8_t> identity(const TranscriptContext& ctx, Role role) {
  std::vector<uint8_t> out;
  // The reservation is only an estimate; the vector grows if the fields are longer.
  out.reserve(135 + ctx.subnet.size());
  crypto::put_text(out, ID_LABEL);
  put_lp(out, as_bytes(role_name(role)));
  put_lp(out, as_bytes(ctx.subnet));
  put_lp(out, be64(ctx.epoch));
  put_lp(out, be64(ctx.step));
  put_lp(out, ctx.initiator_key.bytes());
  put_lp(out, ctx.responder_key.bytes());
  return out;
}

ConfirmTag confirm_tag(const TranscriptContext& ctx, std::span<const uint8_t> key, Role role,
                       std::span<const uint8_t> msg_a, std::span<const uint8_t> msg_b) {
  auto mac = crypto::HmacSha256::start(key);
  if (!mac) fatal("HMAC accepts any key length");
  mac->update(as_bytes(CONFIRM_LABEL));
  // The role name has no length prefix here. Both "initiator" and "responder" are nine bytes long,
  // so its width is fixed.
  mac->update(as_bytes(role_name(role)));
  mac_lp(*mac, msg_a);
  mac_lp(*mac, msg_b);
  mac_lp(*mac, as_bytes(ctx.subnet));
  // Epoch and step are fixed 8-byte fields here, written without the prefixes that identity uses.
  mac->update(be64(ctx.epoch));
  mac->update(be64(ctx.step));
  mac->update(ctx.initiator_key.bytes());
  mac->update(ctx.responder_key.bytes());
  return mac->finish();
}

bool verify_confirm_tag(const TranscriptContext& ctx, std::span<const uint8_t> key, Role role,
                        std::span<const uint8_t> msg_a, std::span<const uint8_t> msg_b,
                        std::span<const uint8_t> received) {
  if (received.size() != TAG_LEN) return false;
  const ConfirmTag expected = confirm_tag(ctx, key, role, msg_a, msg_b);
  // The expected tag is recomputed from the same inputs and compared with the received one through
  // ct_equal.
  return crypto::ct_equal(expected, received);
}

}  // namespace qev::net::pairing::transcript
