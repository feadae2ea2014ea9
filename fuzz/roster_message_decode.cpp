// Decodes arbitrary roster-message bodies; whatever decodes must encode to a body that
// decodes again to the same number of members and tombstones.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "daemon/host/seedproofx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qev::seedproofx;
  auto snap = decode_snapshot(std::span<const uint8_t>(data, size));
  if (!snap) return 0;
  auto again = decode_snapshot(encode_snapshot(snap->members, snap->tombstones));
  if (!again || again->members.size() != snap->members.size() || again->tombstones != snap->tombstones) std::abort();
  return 0;
}
