/*
 * Keeps the set of detached subnet names in identity/attachment.json under the data home, and
 * removes those subnets from a SubnetStore. Loading is lenient: a missing, unreadable, non-JSON or
 * refused file gives an empty store.
 */
#include "attachment.hpp"

#include <array>

#include "json.hpp"
#include "perch.hpp"
#include "text.hpp"

namespace qev::attachment {

namespace {
constexpr std::array<std::string_view, 1> kFields{"detached"};
// Describes a record with the single field "detached"; f[0] is null when the field is absent.
const json::RecordShape kShape{"struct AttachmentStore", kFields, 0, json::Repeats::Any};
}  // namespace

std::filesystem::path path() { return perch::join(perch::join(perch::data_home(), "identity"), "attachment.json"); }

// Removes every subnet record for which is_detached(name) holds.
void AttachmentStore::drop_detached(subnet::SubnetStore& subnets) const {
  std::erase_if(subnets.subnets, [&](const subnet::SubnetRecord& r) { return is_detached(r.name); });
}

std::optional<AttachmentStore> AttachmentStore::from_json_text(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::nullopt;
  // A Refused thrown by any json helper refuses the whole text, which load_from turns into an
  // empty store.
  try {
    auto f = json::record(*root, kShape);
    AttachmentStore store;
    if (f[0] != nullptr)
      for (const auto& name : json::need_array(f[0], "detached"))
        store.detached.insert(json::need_string(&name, "detached"));
    return store;
  } catch (const json::Refused&) {
    return std::nullopt;
  }
}

AttachmentStore AttachmentStore::load_from(const std::filesystem::path& path) {
  auto text = text::read_utf8_file(path);
  if (!text) return {};
  return from_json_text(*text).value_or(AttachmentStore{});
}

AttachmentStore AttachmentStore::load() { return load_from(path()); }

}  // namespace qev::attachment
