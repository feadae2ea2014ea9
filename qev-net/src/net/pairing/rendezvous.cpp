/*
 * Derives a subnet's rendezvous secret as SHA-256 over a framed byte string: a fixed label, the
 * name's length in 4 bytes, the name, and the step in 8 bytes. The length prefix makes the
 * boundary between the name and the step unambiguous.
 */
#include "net/pairing/rendezvous.hpp"

#include <limits>

#include "net/crypto.hpp"
#include "proto/fatal.hpp"

namespace qev::net::pairing::rendezvous {

std::vector<uint8_t> secret_input(std::string_view subnet, uint64_t step) {
  // Aborts instead of writing a truncated length field.
  if (subnet.size() > std::numeric_limits<uint32_t>::max()) fatal("a subnet name fits a u32 length");
  std::vector<uint8_t> in;
  in.reserve(kSecretLabel.size() + 4 + subnet.size() + 8);
  crypto::put_text(in, kSecretLabel);
  crypto::put_u32(in, static_cast<uint32_t>(subnet.size()));
  crypto::put_text(in, subnet);
  crypto::put_u64(in, step);
  return in;
}

Secret secret(std::string_view subnet, uint64_t step) { return crypto::sha256(secret_input(subnet, step)); }

}  // namespace qev::net::pairing::rendezvous
