#pragma once
// `attachment.json`: the subnets this machine has detached from, read only.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "store/subnet.hpp"

namespace qev::attachment {

// The data folder, "identity", "attachment.json"; worked out anew at each call.
[[nodiscard]] std::filesystem::path path();

struct AttachmentStore {
  std::set<std::string, std::less<>> detached;

  [[nodiscard]] bool is_detached(std::string_view name) const { return detached.contains(name); }
  // Removes every detached subnet from `subnets`, keeping the others' order.
  void drop_detached(subnet::SubnetStore& subnets) const;

  // Never fail: a missing, unreadable or refused file gives nothing detached.
  [[nodiscard]] static AttachmentStore load_from(const std::filesystem::path& path);
  [[nodiscard]] static AttachmentStore load();
  [[nodiscard]] static std::optional<AttachmentStore> from_json_text(std::string_view text);

  bool operator==(const AttachmentStore&) const = default;
};

}  // namespace qev::attachment
