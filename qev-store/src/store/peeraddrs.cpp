/*
 * Keeps the last address card recorded per peer key as one JSON document whose only field,
 * "addrs", maps each key to an opaque value. Readers reach from_json_text through
 * docfile::load_or_empty, while record() runs upsert inside docfile::update and hands it upsert's
 * bool, which says whether the map changed.
 */
#include "store/peeraddrs.hpp"

#include <array>
#include <cstdlib>

#include "store/docfile.hpp"
#include "store/perch.hpp"
#include "store/text.hpp"

namespace qev::peeraddrs {

namespace {
constexpr std::array<std::string_view, 1> kFields{"addrs"};
// Minimum 0: an array form may be empty, and a document without "addrs" reads as the empty store.
const json::RecordShape kShape{"struct PeerAddrStore", kFields, 0, json::Repeats::Listed};
}  // namespace

bool PeerAddrStore::upsert(std::string_view key, json::Value value) {
  auto it = addrs.find(key);
  if (it != addrs.end()) {
    // json::equal ignores member order but keeps number kinds, so {"port":1} equals itself with
    // its members reordered, yet not {"port":1.0}.
    if (json::equal(it->second, value)) return false;
    it->second = std::move(value);
    return true;
  }
  addrs.emplace(std::string(key), std::move(value));
  return true;
}

json::Value PeerAddrStore::to_json() const {
  json::Value map = json::Value::object();
  for (const auto& [k, v] : addrs) map[k] = v;
  json::Value doc = json::Value::object();
  doc["addrs"] = std::move(map);
  return doc;
}

std::expected<void, IoError> PeerAddrStore::save_to(const std::filesystem::path& path) const {
  return docfile::save_checked(path, *this);
}

std::optional<PeerAddrStore> PeerAddrStore::from_json_text(std::string_view text) {
  return json::read_document(text, kShape, [](const std::vector<const json::Node*>& f) {
    PeerAddrStore store;
    if (f[0] != nullptr)
      // A map: a repeated key keeps its last value.
      for (const auto& [k, v] : json::need_object(f[0], "addrs")) store.addrs[k] = json::to_value(v);
    return store;
  });
}

PeerAddrStore PeerAddrStore::load_from(const std::filesystem::path& path) {
  return docfile::load_or_empty<PeerAddrStore>(path);
}

std::expected<void, IoError> record(const std::filesystem::path& path, std::string_view key, json::Value value) {
  // The lambda returns upsert's change flag. Of docfile::update's result only the error is kept,
  // and it is passed on unchanged.
  auto done = docfile::update<PeerAddrStore>(path, [&](PeerAddrStore& store) { return store.upsert(key, std::move(value)); });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::filesystem::path path() { return perch::join(perch::join(perch::data_home(), "identity"), "peer-addrs.json"); }

std::optional<std::string> machine_name() {
  const char* raw = std::getenv("COMPUTERNAME");
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  // The check runs before trimming, so invalid bytes give none even when they sit in surrounding
  // white space.
  if (!text::is_utf8(v)) return std::nullopt;
  auto trimmed = text::trim(v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace qev::peeraddrs
