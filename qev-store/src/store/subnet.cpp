/*
 * Reads the subnet document, an object or array whose "subnets" list holds records in object or
 * array form, and decodes a record's hex seed on request. Both shapes use Repeats::Any, so any key
 * given twice refuses.
 */
#include "store/subnet.hpp"

#include "store/docfile.hpp"
#include "store/json.hpp"
#include "store/perch.hpp"

namespace qev::subnet {

namespace {

// Returns -1 for anything outside 0-9, a-f and A-F, including each byte of a multi-byte UTF-8
// sequence.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::array<std::string_view, 1> kStoreFields{"subnets"};
constexpr std::array<std::string_view, 7> kRecordFields{"name", "seed_hex", "epoch", "prev_seed_hex",
                                                       "user", "created",  "hide_new_endpoints"};
const json::RecordShape kStoreShape{"struct SubnetStore", kStoreFields, 0, json::Repeats::Any};
// Minimum six values: an array of six leaves hide_new_endpoints false, and a seventh value sets
// it.
const json::RecordShape kRecordShape{"struct SubnetRecord", kRecordFields, 6, json::Repeats::Any};

SubnetRecord read_record(const json::Node& node) {
  auto f = json::record(node, kRecordShape);
  SubnetRecord r;
  r.name = json::need_string(f[0], "name");
  r.seed_hex = json::need_string(f[1], "seed_hex");
  r.epoch = json::need_u64(f[2], "epoch");
  r.prev_seed_hex = json::opt_string(f[3], "prev_seed_hex");
  r.user = json::opt_string(f[4], "user");
  r.created = json::need_string(f[5], "created");
  // An absent key keeps the false default, but a present null is refused by need_bool.
  if (f[6] != nullptr) r.hide_new_endpoints = json::need_bool(f[6], "hide_new_endpoints");
  return r;
}

}  // namespace

std::optional<Seed> decode_seed_hex(std::string_view text) {
  // Counts bytes, not characters, so exactly 40 one-byte characters are needed.
  if (text.size() != 40) return std::nullopt;
  Seed out{};
  for (std::size_t i = 0; i < 20; ++i) {
    const char a = text[2 * i];
    const char b = text[2 * i + 1];
    const int lo = hex_digit(b);
    if (lo < 0) return std::nullopt;
    int hi = 0;
    // A '+' in the high position stands for 0, so "+a" and "0a" both give 10, while "3F" gives
    // 3*16+15 = 63. A '+' in the low position is refused.
    if (a != '+') {
      hi = hex_digit(a);
      if (hi < 0) return std::nullopt;
    }
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

const SubnetRecord* SubnetStore::find(std::string_view name) const {
  for (const auto& r : subnets)
    if (r.name == name) return &r;
  return nullptr;
}

std::optional<SubnetStore> SubnetStore::from_json_text(std::string_view text) {
  return json::read_document(text, kStoreShape, [](const std::vector<const json::Node*>& f) {
    SubnetStore store;
    if (f[0] != nullptr)
      for (const auto& r : json::need_array(f[0], "subnets")) store.subnets.push_back(read_record(r));
    return store;
  });
}

SubnetStore SubnetStore::load_from(const std::filesystem::path& path) {
  return docfile::load_or_empty<SubnetStore>(path);
}

SubnetStore SubnetStore::load() { return load_from(perch::subnet_path()); }

}  // namespace qev::subnet
