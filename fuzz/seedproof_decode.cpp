// Decodes arbitrary proof-stream bodies; whatever decodes must re-encode to the same bytes.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "net/mesh/seedproof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qev::net::mesh::seedproof;
  const std::span<const uint8_t> body(data, size);
  auto msg = decode_msg(body);
  if (!msg) return 0;
  // A decoded Proofs message must never carry more than MAX_PROOF_ENTRIES entries.
  if (const auto* p = std::get_if<SeedProofMsg::Proofs>(&msg->msg); p && p->entries.size() > MAX_PROOF_ENTRIES) std::abort();
  const auto again = encode_msg(*msg);
  // Any input that decodes must have exactly one encoding: the same length and the same bytes.
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
