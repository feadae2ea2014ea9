// Decodes arbitrary seed-grant bodies; whatever decodes must re-encode to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "daemon/host/seedproofx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qev::seedproofx;
  auto grants = decode_seed_refresh(std::span<const uint8_t>(data, size));
  if (!grants) return 0;
  auto body = encode_seed_refresh(*grants);
  if (body.size() != size || !std::equal(body.begin(), body.end(), data)) std::abort();
  return 0;
}
