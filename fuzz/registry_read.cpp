// Reads arbitrary subnet registry texts; whatever reads must write and read back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/registry.hpp"

// Once a text reads, the written form must read back equal to it, and then removing every node
// named in the registry must empty it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qev::net::registry::SubnetRegistry;
  auto reg = SubnetRegistry::from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reg) return 0;
  auto text = qev::json::pretty(reg->to_json());
  if (!text) std::abort();
  auto back = SubnetRegistry::from_json_text(*text);
  // The written text must read back to a registry equal to the one read, which is stronger than
  // merely parsing.
  if (!back || !(*back == *reg)) std::abort();
  std::vector<std::string> nodes;
  for (const auto& [id, list] : reg->by_id)
    for (const auto& i : list) nodes.push_back(i.node);
  std::uint64_t total = 0;
  for (const auto& [id, list] : reg->by_id) total += list.size();
  // Total counts list entries rather than distinct names, so the check expects one removal per
  // entry; a node listed under two ids counts twice.
  if (back->remove_nodes(nodes) != total || !back->by_id.empty()) std::abort();
  return 0;
}
