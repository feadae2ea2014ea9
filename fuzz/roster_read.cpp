// Reads arbitrary roster.json texts; whatever reads must write, and the written text must
// read back to a store that writes the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/roster.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qev::roster::RosterStore;
  auto store = RosterStore::from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!store) return 0;
  auto first = qev::json::pretty(store->to_json());
  if (!first) std::abort();  // read text is valid UTF-8, so writing cannot fail
  auto again = RosterStore::from_json_text(*first);
  if (!again) std::abort();
  auto second = qev::json::pretty(again->to_json());
  if (!second || *second != *first) std::abort();
  // The in-memory operations on whatever was read.
  for (const auto& m : store->members) {
    if (store->get(m.subnet, m.pubkey_hex) == nullptr) std::abort();
    RosterStore part = store->for_subnet(m.subnet);
    part.tombstone(m.subnet, m.pubkey_hex, "1");
    if (part.is_live(m.subnet, m.pubkey_hex) || !part.clear_tombstone(m.subnet, m.pubkey_hex)) std::abort();
  }
  return 0;
}
