/*
 * Keeps a JSON map from key to address value in identity/peer-addrs.json as {"addrs": {...}}.
 * record loads the file leniently, upserts one entry and saves only when that changed it;
 * machine_name reads the COMPUTERNAME variable.
 */
#include "peeraddrs.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include "atomic.hpp"
#include "perch.hpp"
#include "text.hpp"

namespace qev::peeraddrs {

namespace {
constexpr std::array<std::string_view, 1> kFields{"addrs"};
const json::RecordShape kShape{"struct PeerAddrStore", kFields, 0, json::Repeats::Listed};
}  // namespace

// True only when the map changed; an equal value returns false, so record skips the write.
bool PeerAddrStore::upsert(std::string_view key, json::Value value) {
  auto it = addrs.find(key);
  if (it != addrs.end()) {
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

// The same steps as docfile::save_pretty, over to_json().
std::expected<void, IoError> PeerAddrStore::save_to(const std::filesystem::path& path) const {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(IoError{static_cast<std::errc>(ec.value()), ec.message(), ec.value()});
  }
  auto bytes = json::pretty(to_json());
  if (!bytes) return std::unexpected(IoError::other(bytes.error()));
  return atomic::write(path, std::string_view(*bytes));
}

std::optional<PeerAddrStore> PeerAddrStore::from_json_text(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::nullopt;
  try {
    auto f = json::record(*root, kShape);
    PeerAddrStore store;
    // An absent "addrs" leaves the map empty.
    if (f[0] != nullptr)
      // A map: a repeated key keeps its last value.
      for (const auto& [k, v] : json::need_object(f[0], "addrs")) store.addrs[k] = json::to_value(v);
    return store;
  } catch (const json::Refused&) {
    return std::nullopt;
  }
}

PeerAddrStore PeerAddrStore::load_from(const std::filesystem::path& path) {
  auto text = text::read_utf8_file(path);
  if (!text) return {};
  return from_json_text(*text).value_or(PeerAddrStore{});
}

// A refused or unreadable file loads as empty, so after the upsert the saved file holds only this
// entry.
std::expected<void, IoError> record(const std::filesystem::path& path, std::string_view key, json::Value value) {
  PeerAddrStore store = PeerAddrStore::load_from(path);
  if (!store.upsert(key, std::move(value))) return {};
  return store.save_to(path);
}

std::filesystem::path path() { return perch::join(perch::join(perch::data_home(), "identity"), "peer-addrs.json"); }

// Unset, non-UTF-8 or blank after trimming gives nullopt; otherwise the trimmed value.
std::optional<std::string> machine_name() {
  const char* raw = std::getenv("COMPUTERNAME");
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  if (!text::is_utf8(v)) return std::nullopt;
  auto trimmed = text::trim(v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace qev::peeraddrs
