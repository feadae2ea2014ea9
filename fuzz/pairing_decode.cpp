// Pairing frame bodies from the joiner: any bytes must decode or fail cleanly, and a decoded
// Seed must survive being encoded again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/pairing/wire.hpp"
#include "proto/fatal.hpp"

namespace wire = qev::net::pairing::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = wire::decode_msg(std::span<const uint8_t>(data, size));
  if (!msg) {
    (void)msg.error().message();
    return 0;
  }
  (void)msg->kind();
  if (const auto* seed = msg->get<wire::SeedMsg>()) {
    auto body = wire::encode_seed(seed->seed, seed->epoch, seed->roster.members, seed->roster.tombstones);
    auto again = wire::decode_msg(body);
    if (!again || !again->is<wire::SeedMsg>()) qev::fatal("re-encoded Seed does not decode");
    const auto& r = again->get<wire::SeedMsg>()->roster;
    if (r.members.size() != seed->roster.members.size() || r.tombstones.size() != seed->roster.tombstones.size()) {
      qev::fatal("re-encoded Seed changed its roster");
    }
  }
  return 0;
}
