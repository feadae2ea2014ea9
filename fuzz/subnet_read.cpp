// Reads arbitrary subnet.json texts and decodes every seed found.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/subnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qev::subnet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_seed_hex(text);
  auto store = SubnetStore::from_json_text(text);
  if (!store) return 0;
  for (const auto& r : store->subnets) {
    if (store->find(r.name) == nullptr) std::abort();
    auto seed = r.seed_bytes();
    // A seed that decodes must come from exactly 40 hex characters, that is 20 bytes.
    if (seed && r.seed_hex.size() != 40) std::abort();
  }
  return 0;
}
