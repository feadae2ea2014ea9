#pragma once
// The roster: members and tombstones per subnet, keyed by (subnet, pubkey_hex), kept in
// `roster.json` in the identity folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/json.hpp"

namespace qev::roster {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<json::Value> address;  // the member's address card, carried opaque
  std::string last_seen;               // decimal Unix seconds, never parsed here
  std::uint64_t lease_epoch = 0;

  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;  // decimal Unix seconds, never parsed here

  bool operator==(const Tombstone&) const = default;
};

enum class UpsertOutcome { Inserted, Updated, Unchanged };

// A failed save: the text of the folder creation, JSON writing or file replacement error.
struct RosterError {
  std::string text;
  std::string message() const { return "roster store io: " + text; }
};

// A plain value; copies are deep. Keys are compared as exact bytes. Lookups are linear
// scans in list order (rosters are small) and pick the first match.
class RosterStore {
 public:
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  RosterStore() = default;

  // The first member with that key, valid until the store next changes; null when none.
  [[nodiscard]] const RosterEntry* get(std::string_view subnet, std::string_view pubkey_hex) const;
  [[nodiscard]] bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // A member exists and no tombstone has its key.
  [[nodiscard]] bool is_live(std::string_view subnet, std::string_view pubkey_hex) const;

  // Replaces a stored member only for a greater lease_epoch; tombstones are not consulted.
  UpsertOutcome upsert(RosterEntry entry);
  // Replaces a stored member whatever the lease epochs are, or appends.
  void upsert_parts(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                    std::string_view machine_id, std::optional<json::Value> address, std::string_view last_seen,
                    std::uint64_t lease_epoch);
  // An existing tombstone keeps its stamp; the member list is never touched.
  void tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
  // Removes every tombstone with that key; true when any was removed.
  bool clear_tombstone(std::string_view subnet, std::string_view pubkey_hex);

  [[nodiscard]] RosterStore for_subnet(std::string_view subnet) const;

  // Never fail: a missing, unreadable or refused file gives the empty store. For readers:
  // a store loaded this way must not be saved back over the file (use update_at).
  [[nodiscard]] static RosterStore load_from(const std::filesystem::path& path);
  [[nodiscard]] static RosterStore load();
  // Load, change and save the file as one step under its filelock::DocumentLock, serialised
  // with every other update of that file in any process (a caller may hold that lock around
  // it). A missing file starts empty; a file that cannot be read (a symbolic link included)
  // stops the update with its error and stays as it is; a file that does not parse is set
  // aside (with a diagnostic line) before it is replaced; a change the reader would refuse
  // (more than text::kMaxFileBytes) is an error and the file stays as it is.
  [[nodiscard]] static std::expected<void, RosterError> update_at(const std::filesystem::path& path,
                                                                  const std::function<void(RosterStore&)>& change);
  [[nodiscard]] static std::expected<void, RosterError> update(const std::function<void(RosterStore&)>& change);
  // Creates the folder, writes the pretty layout and replaces the file atomically; refuses a
  // layout that load_from would not read back.
  [[nodiscard]] std::expected<void, RosterError> save_to(const std::filesystem::path& path) const;
  [[nodiscard]] std::expected<void, RosterError> save() const;

  // The JSON form on its own: none when the text is refused (never a partial store).
  [[nodiscard]] static std::optional<RosterStore> from_json_text(std::string_view text);
  [[nodiscard]] json::Value to_json() const;

  bool operator==(const RosterStore&) const = default;
};

}  // namespace qev::roster
