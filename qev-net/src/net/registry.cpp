/*
 * Turns JSON text into a SubnetRegistry and back, and prunes nodes from it. Each record is cut
 * into fields by a json::RecordShape, and each field is read by its index in that shape. Any
 * refusal met while reading abandons the whole document; from_json_text returns the refusal's text
 * as the error. Writing omits absent optional fields and empty adapter lists, but always writes
 * both top-level maps.
 */
#include "net/registry.hpp"

#include <algorithm>
#include <array>

namespace qev::net::registry {

namespace {

// The order must match Status: status_from_name casts the index it finds, and status_name indexes
// by the enum value. For example, "Suspended" sits at index 2 and maps to Status::Suspended.
constexpr std::array<std::string_view, 4> kStatusNames{"Active", "Dormant", "Suspended", "Offline"};

constexpr std::array<std::string_view, 2> kRegistryFields{"by_id", "node_labels"};
// The order here fixes the indexes that read_instance uses: f[1] is status, f[5] is
// shell_adapters. Reordering this list without changing those reads would misread fields.
constexpr std::array<std::string_view, 9> kInstanceFields{"node",           "status",     "epoch",
                                                          "resources",      "last_active_ms", "shell_adapters",
                                                          "node_label",     "machine_id", "endpoint_type"};
constexpr std::array<std::string_view, 2> kLabelFields{"label", "epoch"};

const json::RecordShape kRegistryShape{"struct SubnetRegistry", kRegistryFields, 0};
// The last number equals how many leading fields read_instance and read_label read with need_* or
// read_status. The registry shape has 0, since both of its maps may be absent.
const json::RecordShape kInstanceShape{"struct Instance", kInstanceFields, 3};
const json::RecordShape kLabelShape{"struct NodeLabel", kLabelFields, 2};

Status status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == name) return static_cast<Status>(i);
  // Nothing follows, so a refusal ends the read; from_json_text turns it into the returned error.
  json::refuse("unknown variant `" + std::string(name) +
               "`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`");
}

// A name, or an object whose only key is a name and whose value is null.
Status read_status(const json::Node* node) {
  // Unlike the optional fields, a missing status is refused rather than defaulted to Active.
  if (node == nullptr) json::refuse("missing field `status`");
  if (node->is(json::Node::Kind::String)) return status_from_name(node->text);
  // {"Dormant": null} reads as Dormant. {"Dormant": 1} is refused only after the name is checked,
  // so an unknown name is reported first.
  if (node->is(json::Node::Kind::Object) && node->members.size() == 1) {
    Status s = status_from_name(node->members[0].first);
    if (!node->members[0].second.is(json::Node::Kind::Null)) json::refuse("invalid type: expected unit variant");
    return s;
  }
  json::refuse("invalid type: expected variant identifier");
}

Instance read_instance(const json::Node& node) {
  auto f = json::record(node, kInstanceShape);
  Instance in;
  in.node = json::need_string(f[0], "node");
  in.status = read_status(f[1]);
  in.epoch = json::need_u64(f[2], "epoch");
  in.resources = json::opt_string(f[3], "resources");
  in.last_active_ms = json::opt_u64(f[4], "last_active_ms");
  // An absent list and [] both give an empty vector, and to_json omits it, so either one is
  // written back as absent.
  if (f[5] != nullptr)
    for (const auto& a : json::need_array(f[5], "shell_adapters"))
      in.shell_adapters.push_back(json::need_string(&a, "shell_adapters"));
  in.node_label = json::opt_string(f[6], "node_label");
  in.machine_id = json::opt_string(f[7], "machine_id");
  in.endpoint_type = json::opt_string(f[8], "endpoint_type");
  return in;
}

NodeLabel read_label(const json::Node& node) {
  auto f = json::record(node, kLabelShape);
  return NodeLabel{json::need_string(f[0], "label"), json::need_u64(f[1], "epoch")};
}

}  // namespace

std::string_view status_name(Status s) { return kStatusNames.at(static_cast<std::size_t>(s)); }

// Each instance is compared against the whole list. Duplicate names in nodes do not count twice,
// because each instance is erased at most once.
std::uint64_t SubnetRegistry::remove_nodes(const std::vector<std::string>& nodes) {
  std::uint64_t removed = 0;
  for (auto& [id, list] : by_id)
    removed += std::erase_if(list, [&](const Instance& i) {
      return std::find(nodes.begin(), nodes.end(), i.node) != nodes.end();
    });
  std::erase_if(by_id, [](const auto& entry) { return entry.second.empty(); });
  return removed;
}

std::expected<SubnetRegistry, std::string> SubnetRegistry::from_json_text(std::string_view text) {
  auto root = json::parse(text);
  // A parse failure gives only this fixed text; refusals carry their own message.
  if (!root) return std::unexpected(std::string("invalid JSON text"));
  try {
    auto f = json::record(*root, kRegistryShape);
    SubnetRegistry reg;
    // Map keys that repeat keep their last value.
    if (f[0] != nullptr)
      for (const auto& [id, list] : json::need_object(f[0], "by_id")) {
        std::vector<Instance> instances;
        for (const auto& i : json::need_array(&list, "by_id")) instances.push_back(read_instance(i));
        reg.by_id[id] = std::move(instances);
      }
    if (f[1] != nullptr)
      for (const auto& [key, label] : json::need_object(f[1], "node_labels")) reg.node_labels[key] = read_label(label);
    return reg;
  } catch (const json::Refused& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// This plain-string form is one of the two forms read_status accepts.
json::Value to_json(Status status) { return json::Value(std::string(status_name(status))); }

json::Value to_json(const Instance& in) {
  json::Value o = json::Value::object();
  o["node"] = in.node;
  o["status"] = to_json(in.status);
  o["epoch"] = in.epoch;
  if (in.resources) o["resources"] = *in.resources;
  if (in.last_active_ms) o["last_active_ms"] = *in.last_active_ms;
  if (!in.shell_adapters.empty()) o["shell_adapters"] = in.shell_adapters;
  if (in.node_label) o["node_label"] = *in.node_label;
  if (in.machine_id) o["machine_id"] = *in.machine_id;
  if (in.endpoint_type) o["endpoint_type"] = *in.endpoint_type;
  return o;
}

json::Value to_json(const NodeLabel& label) {
  json::Value o = json::Value::object();
  o["label"] = label.label;
  o["epoch"] = label.epoch;
  return o;
}

json::Value SubnetRegistry::to_json() const {
  json::Value ids = json::Value::object();
  for (const auto& [id, list] : by_id) {
    json::Value arr = json::Value::array();
    for (const auto& i : list) arr.push_back(registry::to_json(i));
    ids[id] = std::move(arr);
  }
  json::Value labels = json::Value::object();
  for (const auto& [key, label] : node_labels) labels[key] = registry::to_json(label);
  json::Value doc = json::Value::object();
  doc["by_id"] = std::move(ids);
  doc["node_labels"] = std::move(labels);
  return doc;
}

}  // namespace qev::net::registry
