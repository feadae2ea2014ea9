// Reads arbitrary texts as attachment.json and peer-addrs.json; a peer-address store that
// reads must write, read back equal, and write the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/attachment.hpp"
#include "store/peeraddrs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = qev::attachment::AttachmentStore::from_json_text(text)) {
    for (const auto& name : a->detached)
      if (!a->is_detached(name)) std::abort();
  }
  auto store = qev::peeraddrs::PeerAddrStore::from_json_text(text);
  if (!store) return 0;
  auto first = qev::json::pretty(store->to_json());
  if (!first) std::abort();
  auto again = qev::peeraddrs::PeerAddrStore::from_json_text(*first);
  if (!again || again->addrs.size() != store->addrs.size()) std::abort();
  auto second = qev::json::pretty(again->to_json());
  if (!second || *second != *first) std::abort();
  // Every value equals itself, and upserting it back changes nothing.
  for (const auto& [k, v] : again->addrs) {
    if (!qev::json::equal(v, v)) std::abort();
    auto copy = *again;
    if (copy.upsert(k, v)) std::abort();
  }
  return 0;
}
