#pragma once
// The subnet registry files after a pairing: a machine that comes back under a new key keeps
// its label and machine identifier, so its old keys are tombstoned in the roster, reported,
// dropped from the subnet's registry file and listed in repair-evict.meta. It only warns and
// records; it never refuses the new key.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/pairing/wire.hpp"
#include "net/registry.hpp"
#include "proto/ioerror.hpp"
#include "store/roster.hpp"

namespace qev::registryhost {

using Intro = net::pairing::wire::Intro;

// Rename attempts of write_atomic, and the first pause (doubled after each failed try).
inline constexpr int kRenameTries = 5;
inline constexpr std::chrono::milliseconds kFirstPause{20};

// True when the subnet name is one plain file-name component: not empty, not "." or "..",
// without "/" or a NUL byte. Other names never reach the file system.
[[nodiscard]] bool is_plain_name(std::string_view subnet);

// folder/<subnet>.json; none for a name that is not a plain file-name component.
[[nodiscard]] std::optional<std::filesystem::path> entry_path(const std::filesystem::path& folder,
                                                              std::string_view subnet);
[[nodiscard]] std::filesystem::path evict_meta_path(const std::filesystem::path& folder);
// The temporary name of a write: the last extension replaced by "json.tmp".
[[nodiscard]] std::filesystem::path temp_path(const std::filesystem::path& target);

// The file operations write_atomic uses, replaceable in tests.
struct FileOps {
  std::function<std::expected<void, IoError>(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;
  std::function<void(std::chrono::milliseconds)> sleep;
  static FileOps real();
};

// Under the target's filelock::DocumentLock (shared by every process; nested when held):
// writes the bytes to the temporary file, created exclusively and never through a link after
// removing a leftover of that fixed name, 0600 or the target's mode when narrower, and flushed;
// then renames it over the target, up to 5 tries with pauses of 20, 40, 80 and 160 ms. A failed
// rename leaves the temporary file behind (the next write removes it). Once the rename is done
// the write succeeds; a failed folder flush after it is a diagnostic line.
[[nodiscard]] std::expected<void, IoError> write_atomic(const std::filesystem::path& path,
                                                        std::span<const uint8_t> bytes);
[[nodiscard]] std::expected<void, IoError> write_atomic_with(const std::filesystem::path& path,
                                                             std::span<const uint8_t> bytes, const FileOps& ops);

// Nodes other than new_key whose node_label and machine_id equal the intro's, in by_id key
// order, each once.
[[nodiscard]] std::vector<std::string> old_keys(const net::registry::SubnetRegistry& registry, const Intro& intro,
                                                std::string_view new_key);

// System-clock Unix seconds (not the ceremony clock); 0 before 1970.
[[nodiscard]] uint64_t now_secs();

// The registry update after a pairing whose joiner introduced itself. Never fails: a missing
// or invalid registry file, or a symbolic link in its place, skips it, failed writes are
// ignored; tombstones land in `roster`. Holds each file's DocumentLock across its read,
// change and write: the registry file's, then the eviction list's.
void record_machine(roster::RosterStore& roster, std::string_view subnet, std::string_view new_key,
                    const Intro& intro, const std::filesystem::path& folder);

}  // namespace qev::registryhost
