#pragma once
// Subnet registry records: one subnet's machines as node instances grouped under opaque
// identifiers, plus node labels. This system only reads, prunes and writes them back.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/json.hpp"

namespace qev::net::registry {

enum class Status { Active, Dormant, Suspended, Offline };

[[nodiscard]] std::string_view status_name(Status s);

struct Instance {
  std::string node;  // the node's pubkey_hex, as far as this system cares
  Status status = Status::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;

  bool operator==(const Instance&) const = default;
};

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;

  bool operator==(const NodeLabel&) const = default;
};

struct SubnetRegistry {
  // Both maps iterate and are written in ascending byte order of their keys.
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;

  // Drops every instance whose node is listed (exact bytes), then every entry left with an
  // empty list (also ones that were empty already). Returns how many instances went.
  std::uint64_t remove_nodes(const std::vector<std::string>& nodes);

  // The refusal text names what was expected ("struct Instance with 9 elements", ...);
  // nothing of a refused document survives.
  [[nodiscard]] static std::expected<SubnetRegistry, std::string> from_json_text(std::string_view text);
  [[nodiscard]] json::Value to_json() const;

  bool operator==(const SubnetRegistry&) const = default;
};

[[nodiscard]] json::Value to_json(const Instance& instance);
[[nodiscard]] json::Value to_json(const NodeLabel& label);
[[nodiscard]] json::Value to_json(Status status);

}  // namespace qev::net::registry
