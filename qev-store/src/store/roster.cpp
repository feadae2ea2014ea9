/*
 * Holds the roster as two lists, members and tombstones, each keyed by the pair (subnet,
 * pubkey_hex) and searched by linear scans that stop at the first match. Reading goes from text
 * through json::read_document to read_member and read_tombstone; writing goes through to_json and
 * docfile. Only update_at may write a loaded store back. Neither list is kept free of duplicate
 * keys, so get and upsert act on the first match while clear_tombstone removes all of them.
 */
#include "store/roster.hpp"

#include <algorithm>
#include <array>

#include "store/docfile.hpp"
#include "store/perch.hpp"

namespace qev::roster {

namespace {

// The arguments are the stored subnet, the stored key, the wanted subnet and the wanted key; both
// parts compare as exact bytes.
bool same_key(std::string_view s, std::string_view k, std::string_view subnet, std::string_view key) {
  return s == subnet && k == key;
}

constexpr std::array<std::string_view, 2> kStoreFields{"members", "tombstones"};
constexpr std::array<std::string_view, 7> kMemberFields{"pubkey_hex", "subnet",    "label",      "machine_id",
                                                        "address",    "last_seen", "lease_epoch"};
constexpr std::array<std::string_view, 3> kTombstoneFields{"pubkey_hex", "subnet", "stamp"};

// Repeats defaults to Listed: "members" or "tombstones" given twice refuses, while unknown keys
// may repeat.
const json::RecordShape kStoreShape{"struct RosterStore", kStoreFields, 0};
// An array-form member needs all seven values. In object form a missing field reads as null and
// its need_ call refuses it, except "address".
const json::RecordShape kMemberShape{"struct RosterEntry", kMemberFields, 7};
const json::RecordShape kTombstoneShape{"struct Tombstone", kTombstoneFields, 3};

RosterEntry read_member(const json::Node& node) {
  auto f = json::record(node, kMemberShape);
  RosterEntry e;
  e.pubkey_hex = json::need_string(f[0], "pubkey_hex");
  e.subnet = json::need_string(f[1], "subnet");
  e.label = json::need_string(f[2], "label");
  e.machine_id = json::need_string(f[3], "machine_id");
  // A missing and a null address both give none, which to_json writes back as an absent key, so a
  // round trip keeps the member equal.
  if (f[4] != nullptr && !f[4]->is(json::Node::Kind::Null)) e.address = json::to_value(*f[4]);
  e.last_seen = json::need_string(f[5], "last_seen");
  e.lease_epoch = json::need_u64(f[6], "lease_epoch");
  return e;
}

Tombstone read_tombstone(const json::Node& node) {
  auto f = json::record(node, kTombstoneShape);
  return Tombstone{json::need_string(f[0], "pubkey_hex"), json::need_string(f[1], "subnet"),
                   json::need_string(f[2], "stamp")};
}

}  // namespace

// The pointer points into members, so a later push_back in upsert or upsert_parts may leave it
// dangling.
const RosterEntry* RosterStore::get(std::string_view subnet, std::string_view pubkey_hex) const {
  for (const auto& m : members)
    if (same_key(m.subnet, m.pubkey_hex, subnet, pubkey_hex)) return &m;
  return nullptr;
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(),
                     [&](const Tombstone& t) { return same_key(t.subnet, t.pubkey_hex, subnet, pubkey_hex); });
}

bool RosterStore::is_live(std::string_view subnet, std::string_view pubkey_hex) const {
  return get(subnet, pubkey_hex) != nullptr && !is_tombstoned(subnet, pubkey_hex);
}

UpsertOutcome RosterStore::upsert(RosterEntry entry) {
  for (auto& m : members) {
    if (!same_key(m.subnet, m.pubkey_hex, entry.subnet, entry.pubkey_hex)) continue;
    // Strictly greater: a stored epoch of 5 with an incoming 5 gives Unchanged even when label or
    // address differ, and an incoming 6 replaces the whole entry. Only the first matching member
    // is considered.
    if (entry.lease_epoch > m.lease_epoch) {
      m = std::move(entry);
      return UpsertOutcome::Updated;
    }
    return UpsertOutcome::Unchanged;
  }
  members.push_back(std::move(entry));
  return UpsertOutcome::Inserted;
}

void RosterStore::upsert_parts(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                               std::string_view machine_id, std::optional<json::Value> address,
                               std::string_view last_seen, std::uint64_t lease_epoch) {
  // The entry is built first so that the first member with the key is overwritten whole;
  // tombstones are left untouched.
  RosterEntry e{std::string(pubkey_hex), std::string(subnet), std::string(label), std::string(machine_id),
                std::move(address),      std::string(last_seen), lease_epoch};
  for (auto& m : members) {
    if (same_key(m.subnet, m.pubkey_hex, subnet, pubkey_hex)) {
      m = std::move(e);
      return;
    }
  }
  members.push_back(std::move(e));
}

void RosterStore::tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp) {
  // Adds at most one tombstone per call; duplicates read from a file stay as they were read.
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

bool RosterStore::clear_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  // Also removes duplicates, which tombstone() never creates but a read file may hold.
  auto n = std::erase_if(tombstones,
                         [&](const Tombstone& t) { return same_key(t.subnet, t.pubkey_hex, subnet, pubkey_hex); });
  return n > 0;
}

// Returns an independent copy in list order; this store is unchanged.
RosterStore RosterStore::for_subnet(std::string_view subnet) const {
  RosterStore out;
  for (const auto& m : members)
    if (m.subnet == subnet) out.members.push_back(m);
  for (const auto& t : tombstones)
    if (t.subnet == subnet) out.tombstones.push_back(t);
  return out;
}

std::optional<RosterStore> RosterStore::from_json_text(std::string_view text) {
  auto fill = [](const std::vector<const json::Node*>& f) {
    RosterStore store;
    // A missing "members" or "tombstones" gives an empty list. A present one must be an array, and
    // any refused entry refuses the whole document.
    if (f[0] != nullptr)
      for (const auto& m : json::need_array(f[0], "members")) store.members.push_back(read_member(m));
    if (f[1] != nullptr)
      for (const auto& t : json::need_array(f[1], "tombstones")) store.tombstones.push_back(read_tombstone(t));
    return store;
  };
  // Values of ignored keys may nest past the limit; everything kept may not.
  return json::read_document(text, kStoreShape, fill, /*limit_ignored=*/false);
}

json::Value RosterStore::to_json() const {
  json::Value doc = json::Value::object();
  json::Value ms = json::Value::array();
  for (const auto& m : members) {
    json::Value o = json::Value::object();
    // Keys are written in kMemberFields order, because Value keeps insertion order.
    o["pubkey_hex"] = m.pubkey_hex;
    o["subnet"] = m.subnet;
    o["label"] = m.label;
    o["machine_id"] = m.machine_id;
    if (m.address) o["address"] = *m.address;
    o["last_seen"] = m.last_seen;
    // Written as an unsigned integer, the kind need_u64 reads back.
    o["lease_epoch"] = m.lease_epoch;
    ms.push_back(std::move(o));
  }
  json::Value ts = json::Value::array();
  for (const auto& t : tombstones) {
    json::Value o = json::Value::object();
    o["pubkey_hex"] = t.pubkey_hex;
    o["subnet"] = t.subnet;
    o["stamp"] = t.stamp;
    ts.push_back(std::move(o));
  }
  doc["members"] = std::move(ms);
  doc["tombstones"] = std::move(ts);
  return doc;
}

RosterStore RosterStore::load_from(const std::filesystem::path& path) {
  return docfile::load_or_empty<RosterStore>(path);
}

RosterStore RosterStore::load() { return load_from(perch::roster_path()); }

std::expected<void, RosterError> RosterStore::update_at(const std::filesystem::path& path,
                                                        const std::function<void(RosterStore&)>& change) {
  auto done = docfile::update<RosterStore>(path, [&](RosterStore& store) {
    // The change's effect is not tracked: every call reports true to docfile::update, as if the
    // store changed.
    change(store);
    return true;
  });
  // Only the IoError's message text survives, wrapped in RosterError.
  if (!done) return std::unexpected(RosterError{done.error().message()});
  return {};
}

std::expected<void, RosterError> RosterStore::update(const std::function<void(RosterStore&)>& change) {
  return update_at(perch::roster_path(), change);
}

std::expected<void, RosterError> RosterStore::save_to(const std::filesystem::path& path) const {
  // On failure only the message text is kept; the error's type is lost.
  auto saved = docfile::save_checked(path, *this);
  if (!saved) return std::unexpected(RosterError{saved.error().message()});
  return {};
}

std::expected<void, RosterError> RosterStore::save() const { return save_to(perch::roster_path()); }

}  // namespace qev::roster
