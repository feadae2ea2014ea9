#pragma once
// `peer-addrs.json`: the last address card recorded for each peer key, and the machine name.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "proto/ioerror.hpp"
#include "store/json.hpp"

namespace qev::peeraddrs {

struct PeerAddrStore {
  // std::map orders keys by their bytes, which is the written order.
  std::map<std::string, json::Value, std::less<>> addrs;

  // False (and nothing changed) when the key already holds a JSON-equal value.
  bool upsert(std::string_view key, json::Value value);

  // Creates the folder, writes the pretty layout and replaces the file atomically; refuses a
  // layout that load_from would not read back.
  [[nodiscard]] std::expected<void, IoError> save_to(const std::filesystem::path& path) const;

  // Never fails: a missing, unreadable or refused file gives the empty store (for readers;
  // record() is the writer).
  [[nodiscard]] static PeerAddrStore load_from(const std::filesystem::path& path);
  [[nodiscard]] static std::optional<PeerAddrStore> from_json_text(std::string_view text);
  [[nodiscard]] json::Value to_json() const;
};

// Load, upsert, and save only when the map changed (an equal card leaves the file untouched),
// as one step under the file's filelock::DocumentLock, serialised with every other record into
// that file in any process; a change the reader would refuse is an error. A file that
// cannot be read fails the record and is left as it is; one that does not parse is set aside
// before it is replaced.
[[nodiscard]] std::expected<void, IoError> record(const std::filesystem::path& path, std::string_view key,
                                                  json::Value value);

// The data folder, "identity", "peer-addrs.json"; worked out anew at each call.
[[nodiscard]] std::filesystem::path path();

// COMPUTERNAME trimmed; none when unset, not UTF-8 or only white space.
[[nodiscard]] std::optional<std::string> machine_name();

}  // namespace qev::peeraddrs
