#pragma once
// `subnet.json`: the subnets this machine belongs to, read only (another program writes it).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev::subnet {

using Seed = std::array<std::uint8_t, 20>;

// 40 bytes of text read as 20 base-16 pairs, each two hex digits or "+" and one digit.
// Any other pair (a non-ASCII byte included) gives none.
[[nodiscard]] std::optional<Seed> decode_seed_hex(std::string_view text);

struct SubnetRecord {
  std::string name;
  std::string seed_hex;  // checked only when decoded
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;

  [[nodiscard]] std::optional<Seed> seed_bytes() const { return decode_seed_hex(seed_hex); }
  bool operator==(const SubnetRecord&) const = default;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;  // file order; names not kept unique

  // The first record whose name equals `name` byte for byte; null when none.
  [[nodiscard]] const SubnetRecord* find(std::string_view name) const;

  // Never fail: a missing, unreadable or refused file gives the empty store.
  [[nodiscard]] static SubnetStore load_from(const std::filesystem::path& path);
  [[nodiscard]] static SubnetStore load();
  // None when the text is refused as a whole.
  [[nodiscard]] static std::optional<SubnetStore> from_json_text(std::string_view text);

  bool operator==(const SubnetStore&) const = default;
};

}  // namespace qev::subnet
