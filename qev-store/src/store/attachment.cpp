/*
 * Reads the set of subnet names this machine has detached from a JSON document, and filters a
 * SubnetStore by that set. from_json_text checks the document against kShape and collects each
 * string in the "detached" array into a sorted set. load and load_from go through
 * docfile::load_or_empty, so any read or parse failure gives a store with nothing detached.
 */
#include "store/attachment.hpp"

#include <array>

#include "store/docfile.hpp"
#include "store/json.hpp"
#include "store/perch.hpp"

namespace qev::attachment {

namespace {
constexpr std::array<std::string_view, 1> kFields{"detached"};
// By record()'s rules, this shape takes an object with an optional "detached" key, or an array of
// zero or one element standing for that field.
const json::RecordShape kShape{"struct AttachmentStore", kFields, 0, json::Repeats::Any};
}  // namespace

std::filesystem::path path() { return perch::join(perch::join(perch::data_home(), "identity"), "attachment.json"); }

void AttachmentStore::drop_detached(subnet::SubnetStore& subnets) const {
  std::erase_if(subnets.subnets, [&](const subnet::SubnetRecord& r) { return is_detached(r.name); });
}

std::optional<AttachmentStore> AttachmentStore::from_json_text(std::string_view text) {
  return json::read_document(text, kShape, [](const std::vector<const json::Node*>& f) {
    AttachmentStore store;
    // An absent field leaves nothing detached; a name listed twice is kept once by the set.
    if (f[0] != nullptr)
      for (const auto& name : json::need_array(f[0], "detached"))
        store.detached.insert(json::need_string(&name, "detached"));
    return store;
  });
}

AttachmentStore AttachmentStore::load_from(const std::filesystem::path& path) {
  return docfile::load_or_empty<AttachmentStore>(path);
}

AttachmentStore AttachmentStore::load() { return load_from(path()); }

}  // namespace qev::attachment
